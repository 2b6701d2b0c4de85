#pragma once

#include <memory>

#include <json/value.h>

#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

// Shows and hides the project point cloud in the active lead 3D view.
class IPcVisibilityService : public IService {
public:
    ~IPcVisibilityService() override = default;
    // Shows or hides the point cloud layers in the lead view when the shown
    // state differs from `visible`; a change marks the project modified.
    virtual std::unique_ptr<IError> setVisibility(bool visible) = 0;
    // Whether the lead view shows the point cloud.
    virtual std::unique_ptr<IError> getVisibility(bool& visible) = 0;
    // Whether there is a lead 3D view and a point cloud layer to work on.
    virtual bool isVisibilityAvailable() = 0;
};

// Keeps no state: the visibility lives in the lead view's visibility
// manager. The layers are looked up on the calling thread under the model
// lock; the lead view is confirmed in the viewer registry, read and changed
// on the UI thread, where viewers live and close.
class PcVisibilityService : public IPcVisibilityService {
public:
    std::unique_ptr<IError> setVisibility(bool visible) override;
    std::unique_ptr<IError> getVisibility(bool& visible) override;
    bool isVisibilityAvailable() override;
};

} // namespace Yx

// GET and POST /kv/v1/ppc_visibility.
namespace PcVisibilityHandler {
void get(Yx::JsonRequestCallback& request);
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}
