/*
 * Works out where objects sit relative to one another and implements the annotation objects of a
 * project tree. localTransformation gives the step from an object to its parent, and calcTrafoTo
 * chains these steps along the parent links. Viewpoints store their data as numbered attributes,
 * while a measurement remembers its frame object by uuid and searches the tree for it on demand.
 */
#include "Host/model/AnnotationObjects.h"

#include "Host/model/ProjectObjects.h"
#include "Host/model/TransformObjects.h"

RV_DEFINE_CLASS(Yx::DocumentationObject, Yx::Object)
RV_DEFINE_CLASS(Yx::Viewpoint, Yx::Object)
RV_DEFINE_CLASS(Yx::MeasureObject, Yx::Object)

namespace Yx {

namespace {

// The object's transformation into the frame of its tree's root.
Mat4 toRoot(const Object& object)
{
    Mat4 m = identityMat4();
    // Each parent's step is multiplied on the left because points are column vectors: for A under
    // B under root R the result is B * A. The root's own transformation is left out.
    for (const Object* o = &object; o && o->getParent(); o = o->getParent())
        m = multiplyMat4(localTransformation(*o), m);
    return m;
}

} // namespace

Mat4 localTransformation(const Object& object)
{
    if (auto* scan = dynamic_cast<const PtSetObject*>(&object))
        return scan->getTransformation();
    if (auto* doc = dynamic_cast<const DocumentationObject*>(&object))
        return doc->getPlacement();
    if (auto* transform = dynamic_cast<const Transform*>(&object))
        return transform->getLocalTransformation();
    return identityMat4();
}

RV_1_1::Mat4d<double> Object::calcTrafoTo(const Object* target) const
{
    Mat4 m = identityMat4();
    // A null target means the root's frame, so the walk to the top already gives the answer.
    bool reached = target == nullptr;
    for (const Object* o = this; o && o != target && o->getParent(); o = o->getParent()) {
        m = multiplyMat4(localTransformation(*o), m);
        if (o->getParent() == target)
            reached = true;
    }
    if (target == this)
        reached = true, m = identityMat4();
    // Both objects must share a root, since the two chains are joined in its frame.
    if (!reached) {
        // `target` is not above this object: through the root into its frame.
        m = multiplyMat4(rigidInverseMat4(toRoot(*target)), toRoot(*this));
    }
    RV_1_1::Mat4d<double> out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out.m[j][i] = m[i * 4 + j]; // row-vector form: the transpose
    return out;
}

DocumentationObject::DocumentationObject(RV_1_1::String name, Uuid uuid)
    : Object(std::move(name), uuid), placement_(identityMat4())
{
}

Mat4 DocumentationObject::getPlacement() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return placement_;
}

void DocumentationObject::setPlacement(const Mat4& placement)
{
    std::lock_guard<std::mutex> lock(mutex_);
    placement_ = placement;
}

Viewpoint::Viewpoint(RV_1_1::String name, Uuid uuid) : Object(std::move(name), uuid)
{
    // The overflow list must exist before the setters run: ensureAttribute creates absent numbers
    // 10 and 11 in it, growing it from zero slots to 11 and then 12.
    setOverflow(0, 0);
    setPosition({});
    setDirection({1, 0, 0});
}

void Viewpoint::setPosition(const RV_1_1::Vec3d<float>& position)
{
    ensureAttribute(ATTR_POSITION)->setValue(position);
}

void Viewpoint::setDirection(const RV_1_1::Vec3d<float>& direction)
{
    ensureAttribute(ATTR_DIRECTION)->setValue(direction);
}

MeasureObject::MeasureObject(RV_1_1::String name, Uuid uuid) : Object(std::move(name), uuid) {}

RV_1_1::SmartPtr<Object> MeasureObject::getFrameObject() const
{
    if (!hasFrame_)
        return nullptr;
    const Object* root = this;
    while (root->getParent())
        root = root->getParent();
    return root->find(frame_);
}

void MeasureObject::setFrameObject(const Object* frame)
{
    hasFrame_ = frame != nullptr;
    frame_ = frame ? frame->getUuid() : Uuid();
}

} // namespace Yx
