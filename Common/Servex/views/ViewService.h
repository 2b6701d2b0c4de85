#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <json/value.h>

#include "Host/base/Math.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Zeduvo/Errors.h"
#include "Zeduvo/IService.h"

namespace Yx {

class Object;
class PtSetFolder;
class PtSetObject;

// Optional settings of a view-all request: a camera direction with its up
// direction, and whether the camera animates.
struct ViewAllParameters {
    static const std::string JSON_ATTR_CAMERA_DIRECTION;    // "CameraDirection"
    static const std::string JSON_ATTR_CAMERA_UP_DIRECTION; // "CameraUpDirection"
    static const std::string JSON_ATTR_CAMERA_ANIMATION;    // "CameraAnimation"

    std::optional<RV_1_1::Vec3d<float>> cameraDirection;
    std::optional<RV_1_1::Vec3d<float>> cameraUpDirection;
    std::optional<bool> cameraAnimation;

    ViewAllParameters() = default;
    // Reads the members that are present and readable; never fails (a value
    // that is no object has no members).
    explicit ViewAllParameters(const Json::Value& json);
};

// The one place through which the request handlers act on the host's
// viewers. Every operation that touches a viewer runs on the UI thread and
// returns when it has run there.
class IViewService : public IStatelessService {
public:
    ~IViewService() override = default;

    virtual ErrorPtr getViewObject(const Uuid& view, Json::Value& out) const = 0;
    virtual ErrorPtr getActiveLeadViewObject(Json::Value& out) const = 0;
    // Throws UiCallError when the UI thread cannot be reached.
    virtual std::vector<Uuid> getViews() const = 0;

    virtual ErrorPtr create3dView(const RV_1_1::SmartPtr<Object>& object, Uuid& view, bool viewAllOnOpen) const = 0;
    virtual ErrorPtr create3dView(const Uuid& object, Uuid& view, bool viewAllOnOpen) const = 0;
    virtual ErrorPtr createCorrespondenceView(const RV_1_1::SmartPtr<PtSetFolder>& cluster, Uuid& view,
                                              bool viewAllOnOpen, bool showManipulators) const = 0;
    virtual ErrorPtr createCorrespondenceView(const Uuid& cluster, Uuid& view, bool viewAllOnOpen,
                                              bool showManipulators) const = 0;
    virtual ErrorPtr createSplitView(const Uuid& leftScan, const Uuid& rightScan, Uuid& leftView, Uuid& rightView,
                                     bool findCorrespondencesOnOpen) const = 0;
    virtual ErrorPtr createSplitView(Uuid& leftView, Uuid& rightView, RV_1_1::SmartPtr<PtSetObject> leftScan,
                                     RV_1_1::SmartPtr<PtSetObject> rightScan, bool findCorrespondencesOnOpen) const = 0;
    virtual ErrorPtr createQuickView(const RV_1_1::SmartPtr<PtSetObject>& scan, Uuid& view) const = 0;
    virtual ErrorPtr createQuickView(const Uuid& scan, Uuid& view) const = 0;
    virtual ErrorPtr createPlanarView(const RV_1_1::SmartPtr<PtSetObject>& scan, Uuid& view) const = 0;
    virtual ErrorPtr createPlanarView(const Uuid& scan, Uuid& view) const = 0;
    // Throws UiCallError when the UI thread cannot be reached.
    virtual void showTreeView() const = 0;

    virtual ErrorPtr updateViewObject(const Uuid& view, const Json::Value& json) const = 0;
    virtual ErrorPtr deleteViewObject(const Uuid& view) const = 0;

    virtual ErrorPtr flyToPoint(const Uuid& view) const = 0;
    virtual ErrorPtr setRotationPoint(const Uuid& view) const = 0;
    virtual ErrorPtr viewAll(const Uuid& view, const ViewAllParameters* parameters) const = 0;
    virtual ErrorPtr activateLastCameraPosition(const Uuid& view) const = 0;
    virtual ErrorPtr activateView(const Uuid& view) const = 0;
    virtual ErrorPtr toggleColorMode(const Uuid& view) const = 0;
};

// Thrown by the operations without an error result when their work cannot
// reach the UI thread (no application, no UI queue, the queue has stopped);
// carries the error to answer with.
class UiCallError : public std::exception {
public:
    explicit UiCallError(ErrorPtr error) : error_(std::move(error)) {}
    const char* what() const noexcept override { return "the UI thread cannot be reached"; }
    ErrorPtr takeError() { return std::move(error_); }

private:
    ErrorPtr error_;
};

class ViewService : public IViewService {
public:
    ViewService() = default;
    ~ViewService() override = default;

    ErrorPtr getViewObject(const Uuid& view, Json::Value& out) const override;
    ErrorPtr getActiveLeadViewObject(Json::Value& out) const override;
    std::vector<Uuid> getViews() const override;

    ErrorPtr create3dView(const RV_1_1::SmartPtr<Object>& object, Uuid& view, bool viewAllOnOpen) const override;
    ErrorPtr create3dView(const Uuid& object, Uuid& view, bool viewAllOnOpen) const override;
    ErrorPtr createCorrespondenceView(const RV_1_1::SmartPtr<PtSetFolder>& cluster, Uuid& view, bool viewAllOnOpen,
                                      bool showManipulators) const override;
    ErrorPtr createCorrespondenceView(const Uuid& cluster, Uuid& view, bool viewAllOnOpen,
                                      bool showManipulators) const override;
    ErrorPtr createSplitView(const Uuid& leftScan, const Uuid& rightScan, Uuid& leftView, Uuid& rightView,
                             bool findCorrespondencesOnOpen) const override;
    ErrorPtr createSplitView(Uuid& leftView, Uuid& rightView, RV_1_1::SmartPtr<PtSetObject> leftScan,
                             RV_1_1::SmartPtr<PtSetObject> rightScan, bool findCorrespondencesOnOpen) const override;
    ErrorPtr createQuickView(const RV_1_1::SmartPtr<PtSetObject>& scan, Uuid& view) const override;
    ErrorPtr createQuickView(const Uuid& scan, Uuid& view) const override;
    ErrorPtr createPlanarView(const RV_1_1::SmartPtr<PtSetObject>& scan, Uuid& view) const override;
    ErrorPtr createPlanarView(const Uuid& scan, Uuid& view) const override;
    void showTreeView() const override;

    ErrorPtr updateViewObject(const Uuid& view, const Json::Value& json) const override;
    ErrorPtr deleteViewObject(const Uuid& view) const override;

    ErrorPtr flyToPoint(const Uuid& view) const override;
    ErrorPtr setRotationPoint(const Uuid& view) const override;
    ErrorPtr viewAll(const Uuid& view, const ViewAllParameters* parameters) const override;
    ErrorPtr activateLastCameraPosition(const Uuid& view) const override;
    ErrorPtr activateView(const Uuid& view) const override;
    ErrorPtr toggleColorMode(const Uuid& view) const override;

private:
    ErrorPtr activatePickPtHandler(const Uuid& view, int behaviour) const;
};

} // namespace Yx
