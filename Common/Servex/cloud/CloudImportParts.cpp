// The choice of the cloud client and log that a new import service gets.

#include <mutex>

#include "Servex/cloud/CloudImportCloud.h"

namespace Yx {

namespace {

std::mutex factoryMutex;
CloudImportPartsFactory factory = nullptr;

} // namespace


void setCloudImportPartsFactory(CloudImportPartsFactory f)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    factory = f;
}

CloudImportParts makeCloudImportParts()
{
    CloudImportPartsFactory f;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        f = factory;
    }
    if (f)
        return f();
    return {makeTesselImportDownloader(), makeCloudImportFileLog()};
}

} // namespace Yx
