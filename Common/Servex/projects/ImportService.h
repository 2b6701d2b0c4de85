#pragma once

// Import of files into the open project: the service serialises the host's
// imports and turns their result codes into errors; POST /kv/v1/import.

#include <memory>
#include <mutex>

#include "Host/base/String.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"
#include "Zeduvo/Progress.h"

namespace Json {
class Value;
}

namespace Yx {

class JsonRequestCallback;

class IImportService : public IStatelessService {
public:
    ~IImportService() override = default;
    // Imports the file into the open project, reporting progress; null on success.
    virtual std::unique_ptr<IError> import(const RV_1_1::String& path, std::shared_ptr<IProgress> progress) const = 0;
    // Resets the host import's apply-to-all choice; null on success.
    virtual std::unique_ptr<IError> resetApplyToAll() const = 0;
};

class ImportService : public IImportService {
public:
    ~ImportService() override = default;
    std::unique_ptr<IError> import(const RV_1_1::String& path, std::shared_ptr<IProgress> progress) const override;
    std::unique_ptr<IError> resetApplyToAll() const override;

private:
    mutable std::mutex mutex_; // one import at a time
};

} // namespace Yx

namespace ImportHandler {
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}
