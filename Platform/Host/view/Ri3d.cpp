/*
 * Measures a view's 3D content, moves its camera and turns pixel picks into points. For a bounding
 * box, _3Root gathers the shown scans and meshes, wraps them in nodes that cache their boxes and
 * hands these to a visitor that sums them; viewAll fits the camera to the sum. Camera moves push
 * the state they leave to NavigationCtrl, and activatePreviousCam pops it. A pick tests the scans'
 * points against a ray and passes the hit to the camera. Root and navigation hold plain pointers
 * to each other, which OglViewer clears when it removes either.
 */
#include "Host/view/Ri3d.h"

#include <algorithm>
#include <cmath>

#include "Host/base/JsonVectors.h"
#include "Host/engines/FileImport.h"
#include "Host/model/Mesh.h"
#include "Host/model/ProjectObjects.h"
#include "Host/ui/Commands.h"
#include "Host/view/FixtureState.h"

// The second name is the base class that isDerivedFrom follows in BoundingBoxVisitor::visit:
// ignoring _3Mesh also ignores _3ProjectMesh.
RV_DEFINE_CLASS(Ri3d::PickPointHandler, Yx::EventHandler)
RV_DEFINE_ROOT_CLASS(Ri3d::_3Node)
RV_DEFINE_CLASS(Ri3d::_3ScanCloud, Ri3d::_3Node)
RV_DEFINE_CLASS(Ri3d::_3FixedNode, Ri3d::_3Node)
RV_DEFINE_CLASS(Ri3d::_3PointSet, Ri3d::_3FixedNode)
RV_DEFINE_CLASS(Ri3d::_3Mesh, Ri3d::_3FixedNode)
RV_DEFINE_CLASS(Ri3d::_3ProjectMesh, Ri3d::_3Mesh)

namespace Yx {

void Box::add(double x, double y, double z)
{
    // The first point replaces the inverted default corners (1 and -1), which would otherwise
    // stretch the box around the origin. A single point leaves min equal to max, which does not
    // count as empty.
    if (isEmpty()) {
        min = {x, y, z};
        max = {x, y, z};
        return;
    }
    min = {std::min(min.x, x), std::min(min.y, y), std::min(min.z, z)};
    max = {std::max(max.x, x), std::max(max.y, y), std::max(max.z, z)};
}

void Box::add(const Box& other)
{
    // Without this check, the inverted corners of an empty box would be added as if they were two
    // real points.
    if (other.isEmpty())
        return;
    add(other.min.x, other.min.y, other.min.z);
    add(other.max.x, other.max.y, other.max.z);
}

} // namespace Yx

namespace Ri3d {

namespace {

using V = RV_1_1::Vec3d<double>;

constexpr double PI = 3.14159265358979323846;

V operator+(V a, V b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V operator-(V a, V b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V operator*(V a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V cross(V a, V b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double length(V a) { return std::sqrt(dot(a, a)); }
bool finite(V a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

// The unit vector of `a`; false for a zero or non-finite vector.
bool normalise(V& a)
{
    const double l = length(a);
    // Written as a negated comparison so that a NaN length fails too. On failure the vector keeps
    // its old value.
    if (!(l > 1e-12) || !std::isfinite(l))
        return false;
    a = a * (1.0 / l);
    return true;
}

// `up` made a unit vector perpendicular to the unit `direction`; when it is
// parallel to it, z up (or y) is used instead.
V perpendicularUp(V direction, V up)
{
    for (V candidate : {up, V{0, 0, 1}, V{0, 1, 0}}) {
        // Removes the part of the candidate that runs along the direction. Looking along z with z
        // up leaves nothing for the first two candidates, so y is taken. An up with NaN in it
        // fails the length test and is passed over as well.
        V u = candidate - direction * dot(candidate, direction);
        if (length(u) > 1e-6 && normalise(u))
            return u;
    }
    return {1, 0, 0};
}

Json::Value callArgs(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value a(Json::objectValue);
    for (const auto& [k, v] : members)
        a[k] = v;
    return a;
}

} // namespace

// ---------------------------------------------------------------- Camera

Camera::Camera(_3Root& root) : root_(root) {}

// Must run before the state is changed, since it stores the current one. It also ends a pending
// setCamDir, so another move in between makes the next viewAll record its own step.
void Camera::record()
{
    directionPending_ = false;
    if (NavigationCtrl* nav = root_.getNavigation())
        nav->push(state_);
}

void Camera::setCamDir(const RV_1_1::Vec3d<float>& direction, const RV_1_1::Vec3d<float>& up)
{
    Yx::recordViewCall("setCamDir", root_.getOwner(), callArgs({{"Direction", Yx::JSONWriter::toJson(V{direction.x, direction.y, direction.z})},
                                                 {"Up", Yx::JSONWriter::toJson(V{up.x, up.y, up.z})}}));
    V d{direction.x, direction.y, direction.z};
    if (!normalise(d))
        return;
    record();
    // Set only after record(), which clears the flag.
    directionPending_ = true;
    state_.direction = d;
    state_.up = perpendicularUp(d, V{up.x, up.y, up.z});
}

void Camera::viewAll(bool animate)
{
    Yx::recordViewCall("viewAll", root_.getOwner(), callArgs({{"Animate", animate}}));
    lastAnimated_ = animate;
    const Yx::Box box = root_.getBoundingBox();
    // With nothing to fit the camera stays put, but the pending direction ends here, so a later
    // viewAll records a step of its own.
    if (box.isEmpty()) {
        directionPending_ = false;
        return;
    }
    const V lo{box.min.x, box.min.y, box.min.z};
    const V hi{box.max.x, box.max.y, box.max.z};
    const V centre = (lo + hi) * 0.5;
    // Half the box diagonal is the radius of its bounding sphere. The lower limit keeps the camera
    // off the centre when the content is a single point.
    const double radius = std::max(length(hi - lo) * 0.5, 1e-3);
    // Dividing by 360 instead of 180 gives half the field of view in radians. The sine applies
    // because the edge of the view touches the sphere as a tangent. A 2 x 2 x 1 box has diagonal 3
    // and radius 1.5; at 60 degrees the distance is 1.5 / 0.5 = 3.
    const double distance = radius / std::sin(state_.fieldOfView * PI / 360.0);
    // After setCamDir the history already holds the state from before the turn; recording again
    // would make the user step back twice.
    if (!directionPending_)
        record();
    directionPending_ = false;
    state_.position = centre - state_.direction * distance;
}

void Camera::flyTo(const RV_1_1::Vec3d<double>& point)
{
    if (!finite(point))
        return;
    record();
    V toPoint = point - state_.position;
    const double distance = length(toPoint);
    // When the camera already sits on the point there is no direction to it, so the old direction
    // and up are kept.
    if (normalise(toPoint)) {
        state_.direction = toPoint;
        state_.up = perpendicularUp(toPoint, state_.up);
    }
    // Comes closer but does not back away: from 10 m the camera ends 2 m from the point, from 0.5
    // m it stays at 0.5 m. Only when it sits on the point does it move back the full 2 m.
    const double keep = distance > 1e-12 ? std::min(distance, FLY_TO_DISTANCE) : FLY_TO_DISTANCE;
    state_.position = point - state_.direction * keep;
    setRotationPoint(point);
}

bool Camera::setState(const CameraState& state)
{
    V d = state.direction;
    // All checks come before record(), so a rejected state leaves no entry in the history. The
    // negated range test also rejects a NaN field of view.
    if (!finite(state.position) || !normalise(d) || !(state.fieldOfView > 0 && state.fieldOfView < 180))
        return false;
    record();
    state_.position = state.position;
    state_.direction = d;
    state_.up = perpendicularUp(d, state.up);
    state_.fieldOfView = state.fieldOfView;
    return true;
}

// Not a camera move: the state is unchanged and nothing goes into the history.
void Camera::setRotationPoint(const RV_1_1::Vec3d<double>& point)
{
    hasRotationPoint_ = true;
    rotationPoint_ = point;
}

Json::Value Camera::toJson() const
{
    Json::Value json(Json::objectValue);
    json["Position"] = Yx::JSONWriter::toJson(state_.position);
    json["Direction"] = Yx::JSONWriter::toJson(state_.direction);
    json["Up"] = Yx::JSONWriter::toJson(state_.up);
    json["FieldOfView"] = state_.fieldOfView;
    return json;
}

Yx::ErrorPtr Camera::fromJson(const Json::Value& json, bool apply)
{
    auto invalid = [] { return std::make_unique<Yx::InvalidValueError>(Yx::BaseViewer::JSON_ATTR_CAMERA); };
    if (!json.isObject())
        return invalid();
    // Works on a copy of the current state, so absent members keep their present values and an
    // error halfway through leaves the camera untouched.
    CameraState next = state_;
    for (auto [key, target] : {std::pair<const char*, V*>{"Position", &next.position},
                               {"Direction", &next.direction}, {"Up", &next.up}}) {
        if (!json.isMember(key))
            continue;
        if (Yx::JSONReader::read(json, key, *target, nullptr))
            return invalid();
    }
    if (json.isMember("FieldOfView")) {
        const Json::Value& fov = json["FieldOfView"];
        // A boolean is refused explicitly so that true cannot pass as 1 degree.
        if (!fov.isNumeric() || fov.isBool())
            return invalid();
        next.fieldOfView = fov.asDouble();
    }
    V d = next.direction;
    // Repeats setState's direction and field of view tests, because with `apply` false setState is
    // not called.
    if (!normalise(d) || !(next.fieldOfView > 0 && next.fieldOfView < 180))
        return invalid();
    if (apply && !setState(next))
        return invalid();
    return nullptr;
}

// ---------------------------------------------------------------- nodes

namespace {
// Transforms the points themselves, not the corners of a ready box, so the result stays tight
// under a rotation. Without points the default empty box is returned.
Yx::Box transformedBox(const Yx::ScanPoints& points, const Yx::Mat4& t)
{
    // Each point under the transformation (row-major: x' = t0 x + t1 y + t2 z + t3).
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const Yx::ScanPoint& p : points.points) {
        const double x = p.x, y = p.y, z = p.z;
        const double w[3] = {t[0] * x + t[1] * y + t[2] * z + t[3], t[4] * x + t[5] * y + t[6] * z + t[7],
                             t[8] * x + t[9] * y + t[10] * z + t[11]};
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], w[i]);
            hi[i] = std::max(hi[i], w[i]);
        }
    }
    Yx::Box box;
    if (!points.points.empty()) {
        box.min = {lo[0], lo[1], lo[2]};
        box.max = {hi[0], hi[1], hi[2]};
    }
    return box;
}

// Whether `object` is `top` or lies below it.
bool isWithin(const Yx::Object* object, const Yx::Object* top)
{
    for (const Yx::Object* o = object; o; o = o->getParent())
        if (o == top)
            return true;
    return false;
}
} // namespace

_3ScanCloud::_3ScanCloud(RV_1_1::SmartPtr<Yx::PtSetObject> scan) : scan_(std::move(scan)) {}

RV_1_1::SmartPtr<Yx::Object> _3ScanCloud::getObject() const
{
    return scan_;
}

Yx::Box _3ScanCloud::getBox() const
{
    std::shared_ptr<const Yx::ScanPoints> points = scan_->points();
    if (!points)
        return {};
    const Yx::Mat4 t = scan_->getTransformation();
    std::lock_guard<std::mutex> lock(mutex_);
    // The box is reused while both the loaded points and the transformation are the same. The weak
    // pointer does not keep the points in memory; once they are released it locks to null, so
    // reloaded points are measured again.
    if (points_.lock() != points || transformation_ != t) {
        box_ = transformedBox(*points, t);
        points_ = points;
        transformation_ = t;
    }
    return box_;
}

// The base is initialised before mesh_, so `mesh` is still valid when its pointer is read and is
// moved from only afterwards. The base gets an empty box because getBox here answers from its own.
_3ProjectMesh::_3ProjectMesh(RV_1_1::SmartPtr<Yx::MeshObject> mesh)
    : _3Mesh(RV_1_1::SmartPtr<Yx::Object>(mesh.get()), Yx::Box()), mesh_(std::move(mesh))
{
}

Yx::Box _3ProjectMesh::getBox() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!measured_) {
        // Set before the attempt, so a file that cannot be read is not tried again by this node. A
        // new attempt needs a new node, which invalidateBounds brings about.
        measured_ = true;
        std::array<double, 3> lo{}, hi{};
        if (auto* made = dynamic_cast<const Yx::Mesh*>(mesh_.get())) {
            // A mesh made in the project: the box of its vertices in memory.
            if (auto data = made->data())
                for (const auto& v : data->vertices)
                    box_.add(float(v[0]), float(v[1]), float(v[2]));
        } else if (mesh_ && Yx::FileImport::readMeshBounds(mesh_->getMeshFile(), lo, hi)) {
            box_.add(float(lo[0]), float(lo[1]), float(lo[2]));
            box_.add(float(hi[0]), float(hi[1]), float(hi[2]));
        }
    }
    return box_;
}

void BoundingBoxVisitor::addClassToIgnore(const RV_1_1::YxClass& nodeClass)
{
    // Only the address is kept, so the class object must outlive the visitor.
    ignored_.push_back(&nodeClass);
}

Yx::Box BoundingBoxVisitor::measure(const _3Node& node) const
{
    return node.getBox();
}

void BoundingBoxVisitor::visit(const _3Node& node)
{
    // Tested before measuring, so getBox is not called for an ignored node and its points are not
    // loaded for nothing.
    for (const RV_1_1::YxClass* c : ignored_)
        if (node.getClass().isDerivedFrom(*c))
            return;
    box_.add(measure(node));
}

KavenBoundingBoxVisitor::KavenBoundingBoxVisitor(RV_1_1::SmartPtr<Yx::Object> object, bool restrict,
                                                 RV_1_1::SmartPtr<Yx::Object> second,
                                                 const RV_1_1::Mat4d<double>& matrix, bool includeHidden,
                                                 int firstLayer, uint32_t layerMask)
    : object_(std::move(object)), restrict_(restrict), second_(std::move(second)), matrix_(matrix),
      includeHidden_(includeHidden), firstLayer_(firstLayer), layerMask_(layerMask)
{
}

Yx::Box KavenBoundingBoxVisitor::measure(const _3Node& node) const
{
    // With `restrict` set but no object given, nothing is filtered. Under an active restriction a
    // node without a project object is left out.
    if (restrict_ && object_) {
        const RV_1_1::SmartPtr<Yx::Object> of = node.getObject();
        if (!of || !(isWithin(of.get(), object_.get()) || (second_ && isWithin(of.get(), second_.get()))))
            return {};
    }
    static const RV_1_1::Mat4d<double> identity{{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}};
    const Yx::Box box = node.getBox();
    // The empty case must leave here: transformBox would not write min and max, and the add calls
    // below would then turn them into a box.
    if (box.isEmpty() || matrix_.m == identity.m)
        return box;
    RV_1_1::Vec3d<double> min, max;
    transformBox(box, matrix_, min, max);
    Yx::Box out;
    out.add(min.x, min.y, min.z);
    out.add(max.x, max.y, max.z);
    return out;
}

// Here the translation sits in the last row, unlike Mat4 in transformedBox, which has it at t[3],
// t[7] and t[11]. The fourth column is not used, so there is no perspective division.
void transformBox(const Yx::Box& box, const RV_1_1::Mat4d<double>& m, RV_1_1::Vec3d<double>& min,
                  RV_1_1::Vec3d<double>& max)
{
    if (box.isEmpty())
        return;
    const auto& a = m.m;
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int corner = 0; corner < 8; ++corner) {
        // The three bits of `corner` choose min or max per axis: corner 5 (binary 101) is max x,
        // min y, max z.
        const double x = corner & 1 ? box.max.x : box.min.x;
        const double y = corner & 2 ? box.max.y : box.min.y;
        const double z = corner & 4 ? box.max.z : box.min.z;
        for (int k = 0; k < 3; ++k) {
            const double w = a[0][k] * x + a[1][k] * y + a[2][k] * z + a[3][k];
            lo[k] = std::min(lo[k], w);
            hi[k] = std::max(hi[k], w);
        }
    }
    min = {lo[0], lo[1], lo[2]};
    max = {hi[0], hi[1], hi[2]};
}

// ---------------------------------------------------------------- _3Root

_3Root::_3Root(RV_1_1::SmartPtr<Yx::Object> shown, Yx::ModelContext* context)
    : shown_(std::move(shown)), context_(context), camera_(std::make_unique<Camera>(*this))
{
}

_3Root::~_3Root() = default;

std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> _3Root::getScans() const
{
    if (!shown_)
        return {};
    if (auto scan = RV_1_1::dynamicCast<Yx::PtSetObject>(shown_))
        return {scan};
    // Held until the scans are collected, since the walk reads the object tree. A shown object
    // that is itself a scan needs no walk and returns above without the lock.
    Yx::AllocMain lock(context_ != nullptr, context_);
    return Yx::collectScans(*shown_);
}

namespace {
// Depth first, with a mesh listed before the meshes below it. The starting object itself is not
// listed; getMeshes deals with that case, and takes the lock for the walk.
void collectMeshes(const Yx::Object& object, std::vector<RV_1_1::SmartPtr<Yx::MeshObject>>& out)
{
    for (const auto& child : object.getChildren()) {
        if (auto mesh = RV_1_1::dynamicCast<Yx::MeshObject>(child))
            out.push_back(mesh);
        collectMeshes(*child, out);
    }
}
} // namespace

std::vector<RV_1_1::SmartPtr<Yx::MeshObject>> _3Root::getMeshes() const
{
    if (!shown_)
        return {};
    if (auto mesh = RV_1_1::dynamicCast<Yx::MeshObject>(shown_))
        return {mesh};
    Yx::AllocMain lock(context_ != nullptr, context_);
    std::vector<RV_1_1::SmartPtr<Yx::MeshObject>> meshes;
    collectMeshes(*shown_, meshes);
    return meshes;
}

NodeList _3Root::getNodes() const
{
    // Both lists are collected before nodesMutex_ is taken, so the model lock and this mutex are
    // not held together here.
    const auto scans = getScans();
    const auto meshes = getMeshes();
    std::lock_guard<std::mutex> lock(nodesMutex_);
    std::vector<std::shared_ptr<const _3ScanCloud>> next;
    next.reserve(scans.size());
    for (const auto& scan : scans) {
        // Nodes are matched by object identity, so a scan that is still shown keeps its node and
        // cached box. If A and B had nodes and B and C are shown now, B's node is reused, C gets a
        // new one and A's is dropped from the list.
        auto kept = std::find_if(scanNodes_.begin(), scanNodes_.end(),
                                 [&](const auto& n) { return n->getScan().get() == scan.get(); });
        next.push_back(kept != scanNodes_.end() ? *kept : std::make_shared<const _3ScanCloud>(scan));
    }
    scanNodes_ = next;
    std::vector<std::shared_ptr<const _3ProjectMesh>> nextMeshes;
    nextMeshes.reserve(meshes.size());
    for (const auto& mesh : meshes) {
        auto kept = std::find_if(meshNodes_.begin(), meshNodes_.end(),
                                 [&](const auto& n) { return n->getMesh().get() == mesh.get(); });
        nextMeshes.push_back(kept != meshNodes_.end() ? *kept : std::make_shared<const _3ProjectMesh>(mesh));
    }
    meshNodes_ = nextMeshes;
    NodeList nodes(next.begin(), next.end());
    nodes.insert(nodes.end(), nextMeshes.begin(), nextMeshes.end());
    nodes.insert(nodes.end(), added_.begin(), added_.end());
    return nodes;
}

void _3Root::addNode(std::shared_ptr<const _3Node> node)
{
    if (!node)
        return;
    std::lock_guard<std::mutex> lock(nodesMutex_);
    added_.push_back(std::move(node));
}

void _3Root::accept(const NodeList& nodes, BoundingBoxVisitor& visitor, int)
{
    for (const auto& node : nodes)
        visitor.visit(*node);
}

// getNodes returns a copy of the list, so nodesMutex_ is already free while the visitor measures,
// which may load points.
void _3Root::accept(BoundingBoxVisitor& visitor, int mode) const
{
    accept(getNodes(), visitor, mode);
}

Yx::Box _3Root::getBoundingBox() const
{
    BoundingBoxVisitor visitor;
    accept(visitor, 2);
    return visitor.getBBoxMaybeEmpty();
}

// Nodes added through addNode stay. Lists handed out earlier share ownership of their nodes and
// remain valid; the next getNodes builds fresh nodes that measure again.
void _3Root::invalidateBounds()
{
    std::lock_guard<std::mutex> lock(nodesMutex_);
    scanNodes_.clear();
    meshNodes_.clear();
}

// ---------------------------------------------------------------- NavigationCtrl

bool NavigationCtrl::activatePreviousCam()
{
    Yx::recordViewCall("activatePreviousCam", root_ ? root_->getOwner() : Yx::Uuid());
    Camera* camera = root_ ? root_->getCamera() : nullptr;
    if (!camera || history_.empty())
        return false;
    // Uses restore and not setState, which would push the state being left and make a second call
    // return to it.
    camera->restore(history_.back());
    // The step opened by setCamDir is undone, so a following viewAll must record its own.
    camera->directionPending_ = false;
    history_.pop_back();
    return true;
}

void NavigationCtrl::push(const CameraState& state)
{
    history_.push_back(state);
    // Drops the oldest states first: the 33rd push discards the first one.
    while (history_.size() > HISTORY_SIZE)
        history_.pop_front();
}

// ---------------------------------------------------------------- OglViewer

OglViewer::OglViewer(RV_1_1::SmartPtr<Yx::Object> shown, Yx::ModelContext* context)
    : root_(std::make_unique<_3Root>(std::move(shown), context)), navigation_(std::make_unique<NavigationCtrl>(*root_))
{
    root_->navigation_ = navigation_.get();
}

OglViewer::~OglViewer()
{
    if (root_)
        root_->navigation_ = nullptr;
}

void OglViewer::removeRoot()
{
    // Cleared before the root is destroyed; activatePreviousCam then finds null and returns false.
    if (navigation_)
        navigation_->root_ = nullptr;
    root_.reset();
}

void OglViewer::removeNavigationCtrl()
{
    // Once this is null, Camera::record skips the history, so the camera still moves but its steps
    // cannot be undone.
    if (root_)
        root_->navigation_ = nullptr;
    navigation_.reset();
}

// ---------------------------------------------------------------- PickPointHandler

std::string PickPointHandler::getName() const
{
    switch (behaviour_) {
    case FLY_TO_POINT:
        return "FlyToPoint";
    case SET_ROTATION_POINT:
        return "RotationPoint";
    default:
        return "PickPoint";
    }
}

void PickPointHandler::pointPicked(Yx::Base3dViewer& viewer, const RV_1_1::Vec3d<double>& point)
{
    RV_1_1::SmartPtr<Yx::EventHandler> self(this); // the stack may hold the last reference
    Yx::recordViewCall("pointPicked", viewer.getUuid(),
                       callArgs({{"Point", Yx::JSONWriter::toJson(point)}, {"Handler", getName()}}));
    Camera* camera = viewer.getOglViewer() && viewer.getOglViewer()->getRoot()
        ? viewer.getOglViewer()->getRoot()->getCamera()
        : nullptr;
    // SET_PICK_POINT matches neither branch: the pick is recorded and the handler leaves the stack
    // without touching the camera.
    if (camera) {
        if (behaviour_ == FLY_TO_POINT)
            camera->flyTo(point);
        else if (behaviour_ == SET_ROTATION_POINT)
            camera->setRotationPoint(point);
    }
    viewer.removeHandler(this);
}

bool PickPointHandler::pickAt(Yx::Base3dViewer& viewer, int x, int y, int width, int height)
{
    OglViewer* ogl = viewer.getOglViewer();
    _3Root* root = ogl ? ogl->getRoot() : nullptr;
    Camera* camera = root ? root->getCamera() : nullptr;
    if (!camera || width <= 0 || height <= 0 || x < 0 || y < 0 || x >= width || y >= height)
        return false;
    const CameraState s = camera->getState();
    // Direction and up are perpendicular unit vectors, so this is one too. The default camera
    // looks along y with z up, which gives +x as right.
    const V right = cross(s.direction, s.up);
    // Half the height of the image plane at distance 1: about 0.577 for 60 degrees.
    const double halfHeight = std::tan(s.fieldOfView * PI / 360.0);
    const double aspect = static_cast<double>(width) / height;
    // Aims through the pixel's centre. At width 100, x = 0 maps to -0.99 and x = 99 to 0.99. The
    // vertical term has the opposite sign because pixel rows count downwards.
    V ray = s.direction + right * ((2.0 * (x + 0.5) / width - 1.0) * halfHeight * aspect)
        + s.up * ((1.0 - 2.0 * (y + 0.5) / height) * halfHeight);
    if (!normalise(ray))
        return false;
    const double cosTolerance = std::cos(PICK_TOLERANCE_DEG * PI / 180.0);
    bool found = false;
    double bestDepth = INFINITY;
    V best{};
    // Only scan points can be picked; meshes and added nodes are not tested.
    for (const auto& scan : root->getScans()) {
        auto points = scan->points();
        if (!points)
            continue;
        const Yx::Mat4 t = scan->getTransformation();
        for (const Yx::ScanPoint& p : points->points) {
            const V w{t[0] * p.x + t[1] * p.y + t[2] * p.z + t[3], t[4] * p.x + t[5] * p.y + t[6] * p.z + t[7],
                      t[8] * p.x + t[9] * p.y + t[10] * p.z + t[11]};
            const V v = w - s.position;
            const double depth = dot(v, ray);
            // Skips points behind the camera and those no nearer than the best so far. A positive
            // depth also means that length(v) below is not zero.
            if (depth <= 0 || depth >= bestDepth)
                continue;
            // Depth over distance is the cosine of the angle to the ray. At 10 m depth a point
            // 0.17 m to the side passes and one 0.18 m to the side does not. Among the points that
            // pass, the smallest depth wins, even over a farther point closer to the ray.
            if (depth / length(v) >= cosTolerance) {
                bestDepth = depth;
                best = w;
                found = true;
            }
        }
    }
    if (found)
        pointPicked(viewer, best);
    return found;
}

} // namespace Ri3d

namespace Yx {

namespace {

// The OpenGL viewer of the active lead view when that is a 3D view of the
// context (what a state context's getOglViewer answers).
Ri3d::OglViewer* leadOglViewerOf(const ModelContext* context)
{
    BaseViewer* lead = BaseViewer::getActiveLeadViewer();
    // dynamic_cast reads the object behind the pointer, so isKnownViewer is asked first.
    auto* viewer = BaseViewer::isKnownViewer(lead) ? dynamic_cast<Base3dViewer*>(lead) : nullptr;
    if (!viewer || !context || viewer->getModelContext() != context)
        return nullptr;
    return viewer->getOglViewer();
}

// Registers the lookup during static initialisation; the variable exists only to run that call,
// and the comma expression gives it a value.
[[maybe_unused]] const bool oglViewerLookupSet = (StateContext::setOglViewerLookup(&leadOglViewerOf), true);

} // namespace

} // namespace Yx
