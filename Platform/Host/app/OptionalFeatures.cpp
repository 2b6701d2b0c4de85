/*
 * Guards the feature map with one mutex; readers get a copy, so later changes never reach a map
 * already handed out.
 */
#include "Host/app/OptionalFeatures.h"

namespace Yx {

std::map<RV_1_1::String, RV_1_1::String> OptionalFeaturesService::getOptionalFeatures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return features_;
}

void OptionalFeaturesService::setFeature(const RV_1_1::String& name, const RV_1_1::String& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    features_[name] = value;
}

} // namespace Yx
