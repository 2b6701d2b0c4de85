/*
 * Names the registration methods and turns registration settings into engine parameters through
 * one process-wide reader function.
 */
#include "Host/processing/RegistrationParameters.h"

#include <atomic>

namespace Yx {

namespace {
std::atomic<RegSettingsReader> reader{nullptr};
} // namespace

const char* registrationMethodText(int method)
{
    switch (method) {
    case RegistrationParameters::TARGET:
        return "Target";
    case RegistrationParameters::TOP_VIEW:
        return "TopView";
    case RegistrationParameters::CLOUD_TO_CLOUD:
        return "CloudToCloud";
    case RegistrationParameters::TOP_VIEW_AND_CLOUD_TO_CLOUD:
        return "TopViewAndCloudToCloud";
    default:
        return "";
    }
}

void setRegSettingsReader(RegSettingsReader r)
{
    reader.store(r);
}

RegistrationParameters readRegSettings(const RegSettings* settings)
{
    // Loaded once, so that the null test and the call use the same reader even if another thread
    // sets a new one in between.
    const RegSettingsReader r = reader.load();
    return settings && r ? r(*settings) : RegistrationParameters{};
}

} // namespace Yx
