#pragma once

// The 3D side of a viewer: the content graph root with the camera, the
// navigation control with the camera history, and the point-picking handler.
// Geometry is real: a view's bounds come from its scans' points under their
// transformations, and the camera is fitted and aimed by those numbers.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <json/value.h>

#include "Host/base/Math.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/YxClass.h"
#include "Host/model/ScanPoints.h"
#include "Host/view/Viewers.h"

namespace Yx {
class MeshObject;
class ModelContext;
class Object;
class PtSetObject;

// An axis-aligned box; empty when a minimum coordinate exceeds the maximum
// one on any axis (the default). Corners are doubles: content far from the
// project's origin (real-world coordinates) keeps its millimetres.
struct Box {
    RV_1_1::Vec3d<double> min{1, 1, 1};
    RV_1_1::Vec3d<double> max{-1, -1, -1};
    bool isEmpty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }
    void add(double x, double y, double z);
    void add(const Box& other);
};
} // namespace Yx

namespace Ri3d {

class _3Root;
class NavigationCtrl;

// A node of a viewer's 3D content: what it draws of one project object,
// measured in the project frame.
class _3Node {
    RV_DECLARE_ROOT_CLASS(_3Node)
public:
    virtual ~_3Node() = default;
    // The project object the node draws (may be null).
    virtual RV_1_1::SmartPtr<Yx::Object> getObject() const = 0;
    // The node's box in the project frame; empty when it has nothing to measure.
    virtual Yx::Box getBox() const = 0;
};

// A scan's points as the project point cloud draws them: the points under
// the scan's transformation. The box is kept for the loaded points and the
// transformation it was computed for.
class _3ScanCloud : public _3Node {
    RV_DECLARE_CLASS(_3ScanCloud)
public:
    explicit _3ScanCloud(RV_1_1::SmartPtr<Yx::PtSetObject> scan);
    RV_1_1::SmartPtr<Yx::Object> getObject() const override;
    const RV_1_1::SmartPtr<Yx::PtSetObject>& getScan() const { return scan_; }
    // Loads the points when they are not loaded; unreadable points measure nothing.
    Yx::Box getBox() const override;

private:
    RV_1_1::SmartPtr<Yx::PtSetObject> scan_;
    mutable std::mutex mutex_;
    mutable std::weak_ptr<const Yx::ScanPoints> points_;
    mutable Yx::Mat4 transformation_{};
    mutable Yx::Box box_;
};

// Content of fixed extent beside the project point cloud (a point set of
// its own, a mesh).
class _3FixedNode : public _3Node {
    RV_DECLARE_CLASS(_3FixedNode)
public:
    _3FixedNode(RV_1_1::SmartPtr<Yx::Object> object, const Yx::Box& box) : object_(std::move(object)), box_(box) {}
    RV_1_1::SmartPtr<Yx::Object> getObject() const override { return object_; }
    Yx::Box getBox() const override { return box_; }

private:
    RV_1_1::SmartPtr<Yx::Object> object_;
    Yx::Box box_;
};

class _3PointSet : public _3FixedNode {
    RV_DECLARE_CLASS(_3PointSet)
public:
    using _3FixedNode::_3FixedNode;
};

class _3Mesh : public _3FixedNode {
    RV_DECLARE_CLASS(_3Mesh)
public:
    using _3FixedNode::_3FixedNode;
};

// A mesh of the project (a MeshObject) as a view shows it: its box is read
// from the mesh file when it is first measured and kept; a file that cannot
// be read measures nothing.
class _3ProjectMesh : public _3Mesh {
    RV_DECLARE_CLASS(_3ProjectMesh)
public:
    explicit _3ProjectMesh(RV_1_1::SmartPtr<Yx::MeshObject> mesh);
    const RV_1_1::SmartPtr<Yx::MeshObject>& getMesh() const { return mesh_; }
    Yx::Box getBox() const override;

private:
    RV_1_1::SmartPtr<Yx::MeshObject> mesh_;
    mutable std::mutex mutex_;
    mutable bool measured_ = false;
    mutable Yx::Box box_;
};

using NodeList = std::vector<std::shared_ptr<const _3Node>>;

// Sums the boxes of the nodes it visits; nodes of an ignored class (or
// derived from one) are skipped.
class BoundingBoxVisitor {
public:
    virtual ~BoundingBoxVisitor() = default;
    void addClassToIgnore(const RV_1_1::YxClass& nodeClass);
    void visit(const _3Node& node);
    // The box of the measured nodes; empty when none measured anything.
    Yx::Box getBBoxMaybeEmpty() const { return box_; }

protected:
    // What the visitor adds for a node that is not ignored (empty: nothing).
    virtual Yx::Box measure(const _3Node& node) const;

private:
    std::vector<const RV_1_1::YxClass*> ignored_;
    Yx::Box box_;
};

// The application's bounding-box visitor. With `restrict`, only nodes whose
// object is `object` or lies below it (or below `second`, when given) are
// measured. Each measured box is taken into the frame of `matrix` (row-vector
// form) at all eight corners. `includeHidden`, `firstLayer` and `layerMask`
// select content by layer; the host's content has no hidden nodes and one
// layer, so every node passes them.
class KavenBoundingBoxVisitor : public BoundingBoxVisitor {
public:
    KavenBoundingBoxVisitor(RV_1_1::SmartPtr<Yx::Object> object, bool restrict, RV_1_1::SmartPtr<Yx::Object> second,
                            const RV_1_1::Mat4d<double>& matrix, bool includeHidden, int firstLayer,
                            uint32_t layerMask);

protected:
    Yx::Box measure(const _3Node& node) const override;

private:
    RV_1_1::SmartPtr<Yx::Object> object_;
    bool restrict_;
    RV_1_1::SmartPtr<Yx::Object> second_;
    RV_1_1::Mat4d<double> matrix_;
    bool includeHidden_;
    int firstLayer_;
    uint32_t layerMask_;
};

// `box` (corners taken as doubles) through a row-vector transformation
// (p' = p M) at its eight corners: `min` and `max` receive the
// component-wise minimum and maximum of the transformed corners. Nothing is
// written for an empty box.
void transformBox(const Yx::Box& box, const RV_1_1::Mat4d<double>& m, RV_1_1::Vec3d<double>& min,
                  RV_1_1::Vec3d<double>& max);

// Where a camera is: position, unit viewing direction, unit up vector
// (perpendicular to the direction) and vertical field of view in degrees.
struct CameraState {
    RV_1_1::Vec3d<double> position{0, -10, 0};
    RV_1_1::Vec3d<double> direction{0, 1, 0};
    RV_1_1::Vec3d<double> up{0, 0, 1};
    double fieldOfView = 60.0;
};

// The camera of a 3D view. Every move (view all, fly to, a new direction
// followed by view all, a camera set through the view JSON) first records
// the state it leaves in the navigation control's history.
class Camera {
public:
    static constexpr double FLY_TO_DISTANCE = 2.0; // metres from a fly-to target
    explicit Camera(_3Root& root);

    CameraState getState() const { return state_; }
    RV_1_1::Vec3d<double> getPosition() const { return state_.position; }
    RV_1_1::Vec3d<double> getDirection() const { return state_.direction; }
    RV_1_1::Vec3d<double> getUp() const { return state_.up; }
    double getFieldOfView() const { return state_.fieldOfView; }

    // Turns the camera to look along `direction` with `up` (normalised; up is
    // made perpendicular, and replaced when parallel to the direction). A
    // zero direction changes nothing. The position stays; a following
    // viewAll completes the same step of the history.
    void setCamDir(const RV_1_1::Vec3d<float>& direction, const RV_1_1::Vec3d<float>& up);
    // Fits the camera to all content: keeps the direction and moves the
    // position back along it until the bounding sphere of the content's box
    // fills the field of view. Empty content changes nothing.
    void viewAll(bool animate);
    // Aims the camera at the point from at most FLY_TO_DISTANCE away, and
    // makes it the rotation point.
    void flyTo(const RV_1_1::Vec3d<double>& point);
    // Sets the whole state (recorded in the history); false, changing
    // nothing, for a zero direction or a field of view outside (0, 180).
    bool setState(const CameraState& state);

    bool hasRotationPoint() const { return hasRotationPoint_; }
    RV_1_1::Vec3d<double> getRotationPoint() const { return rotationPoint_; }
    void setRotationPoint(const RV_1_1::Vec3d<double>& point);

    // Whether the last view-all was asked to animate (a headless camera
    // lands at once either way).
    bool lastViewAllAnimated() const { return lastAnimated_; }

    // JSON form: {"Position": [x, y, z], "Direction": [...], "Up": [...],
    // "FieldOfView": degrees}.
    Json::Value toJson() const;
    // Reads that form; every member is optional; InvalidValueError naming
    // "Camera" for a value of the wrong form. `apply` false only checks.
    Yx::ErrorPtr fromJson(const Json::Value& json, bool apply);

private:
    friend class NavigationCtrl;
    void record();
    void restore(const CameraState& state) { state_ = state; }

    _3Root& root_;
    CameraState state_;
    bool hasRotationPoint_ = false;
    RV_1_1::Vec3d<double> rotationPoint_{};
    bool lastAnimated_ = false;
    bool directionPending_ = false; // setCamDir recorded; the next viewAll does not record again
};

// Root of a viewer's 3D content: the shown object's scans and the camera.
class _3Root {
public:
    _3Root(RV_1_1::SmartPtr<Yx::Object> shown, Yx::ModelContext* context);
    ~_3Root();

    // The view's camera, or null (when the fixture removes it).
    Camera* getCamera() const { return camera_.get(); }
    void setCamera(std::unique_ptr<Camera> camera) { camera_ = std::move(camera); }
    RV_1_1::SmartPtr<Yx::Object> getShownObject() const { return shown_; }
    NavigationCtrl* getNavigation() const { return navigation_; }

    // The scans the view shows: the shown object itself when it is a scan,
    // else every scan below it (read under the model lock of the context).
    std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> getScans() const;
    // The meshes the view shows, found in the same way.
    std::vector<RV_1_1::SmartPtr<Yx::MeshObject>> getMeshes() const;
    // The content nodes: one _3ScanCloud per shown scan, then one
    // _3ProjectMesh per shown mesh (each kept while its object is shown),
    // then the nodes the host added.
    NodeList getNodes() const;
    void addNode(std::shared_ptr<const _3Node> node);
    // Lets the visitor visit the nodes; traversal mode 2 visits every node
    // (the one mode of this host's flat content).
    void accept(BoundingBoxVisitor& visitor, int mode) const;
    static void accept(const NodeList& nodes, BoundingBoxVisitor& visitor, int mode);
    // Box of all content in the project frame (a plain bounding-box visitor
    // over the nodes); loads points that are not loaded.
    Yx::Box getBoundingBox() const;
    // Drops the kept scan and mesh nodes and their boxes (the update request).
    void invalidateBounds();
    // The viewer the content belongs to (names it in recorded calls).
    void setOwner(const Yx::Uuid& owner) { owner_ = owner; }
    const Yx::Uuid& getOwner() const { return owner_; }

private:
    friend class OglViewer;
    RV_1_1::SmartPtr<Yx::Object> shown_;
    Yx::ModelContext* context_;
    Yx::Uuid owner_;
    std::unique_ptr<Camera> camera_;
    NavigationCtrl* navigation_ = nullptr;
    mutable std::mutex nodesMutex_;
    mutable std::vector<std::shared_ptr<const _3ScanCloud>> scanNodes_;
    mutable std::vector<std::shared_ptr<const _3ProjectMesh>> meshNodes_;
    NodeList added_;
};

// Navigation of a 3D view: the history of camera states left by moves
// (at most HISTORY_SIZE, newest last).
class NavigationCtrl {
public:
    static constexpr std::size_t HISTORY_SIZE = 32;
    explicit NavigationCtrl(_3Root& root) : root_(&root) {}
    // Returns the camera to the state before the last move; nothing when the
    // history is empty or the root has no camera. True when it moved.
    bool activatePreviousCam();
    void push(const CameraState& state);
    void clearHistory() { history_.clear(); }
    std::size_t historySize() const { return history_.size(); }

private:
    friend class OglViewer;
    _3Root* root_; // null once the root is gone
    std::deque<CameraState> history_;
};

// The OpenGL viewer of a 3D view: the content root and the navigation control.
class OglViewer {
public:
    OglViewer(RV_1_1::SmartPtr<Yx::Object> shown, Yx::ModelContext* context);
    ~OglViewer();
    _3Root* getRoot() const { return root_.get(); }
    NavigationCtrl* getNavigationCtrl() const { return navigation_.get(); }
    // Fixture: remove parts to reproduce a broken viewer.
    void removeRoot();
    void removeNavigationCtrl();

private:
    std::unique_ptr<_3Root> root_;
    std::unique_ptr<NavigationCtrl> navigation_;
};

// Waits on a viewer's handler stack for the user's pick of a point, then
// flies to it or makes it the rotation point, and leaves the stack.
class PickPointHandler : public Yx::EventHandler {
    RV_DECLARE_CLASS(PickPointHandler)
public:
    enum PickPtHandlerBehaviour { SET_ROTATION_POINT = 0, SET_PICK_POINT = 1, FLY_TO_POINT = 2 };
    explicit PickPointHandler(PickPtHandlerBehaviour behaviour) : behaviour_(behaviour) {}
    PickPtHandlerBehaviour getBehaviour() const { return behaviour_; }
    // "FlyToPoint", "RotationPoint", "PickPoint".
    std::string getName() const override;

    // A pick at the view's pixel (x, y) of a width x height viewport: finds
    // the shown point nearest to the pixel's ray (within a cone of
    // PICK_TOLERANCE_DEG) and acts on it. False when nothing is hit (the
    // handler stays). UI thread.
    static constexpr double PICK_TOLERANCE_DEG = 1.0;
    bool pickAt(Yx::Base3dViewer& viewer, int x, int y, int width, int height);
    // Acts on a picked point (project frame) and leaves the viewer's stack.
    void pointPicked(Yx::Base3dViewer& viewer, const RV_1_1::Vec3d<double>& point);

private:
    PickPtHandlerBehaviour behaviour_;
};

} // namespace Ri3d

