#pragma once

#include <map>
#include <mutex>

#include "Host/base/String.h"
#include "Zeduvo/IService.h"

namespace Yx {

// The application's optional features (licensed or switched-on extras),
// each a name with a value text. The host registers it in the service locator.
class IOptionalFeaturesService : public IStatefulService {
public:
    ~IOptionalFeaturesService() override = default;
    // Name to value text, in ascending name order.
    virtual std::map<RV_1_1::String, RV_1_1::String> getOptionalFeatures() const = 0;
};

class OptionalFeaturesService : public IOptionalFeaturesService {
public:
    std::map<RV_1_1::String, RV_1_1::String> getOptionalFeatures() const override;
    // Adds or replaces a feature.
    void setFeature(const RV_1_1::String& name, const RV_1_1::String& value);

private:
    mutable std::mutex mutex_;
    std::map<RV_1_1::String, RV_1_1::String> features_;
};

} // namespace Yx
