/*
 * Keeps custom attributes, placements and clipping settings on tree objects, moves them to and
 * from JSON, and makes objects by class name. Each class handles its own keys and passes the rest
 * to its base, so store, restore and form output run through the whole chain. Restoring checks a
 * level's values into locals, lets the base restore, and only then commits, so a refused document
 * changes nothing at any level. One non-recursive mutex, attributesMutex_, guards the fields of
 * all levels, so it must be free before a getter, setter or base method that locks it is called.
 */
#include "Host/model/TransformObjects.h"

#include <cmath>

#include "Host/model/AnnotationObjects.h"
#include "Host/model/ObjectForm.h"
#include "Host/model/ProjectObjects.h"

RV_DEFINE_CLASS(Yx::AttributedObject, Yx::Object)
RV_DEFINE_CLASS(Yx::Transform, Yx::AttributedObject)
RV_DEFINE_CLASS(Yx::ClippingBox, Yx::Transform)
RV_DEFINE_CLASS(Yx::ClippingBoxContainer, Yx::Transform)
RV_DEFINE_CLASS(Yx::CloudObject, Yx::AttributedObject)

namespace Yx {

const char* const JSON_KEY_TRANSFORMATION_LOCAL = "TransformationLocal";
// Only written to the object form, as a value computed from the tree; storeAttributes saves the
// local placement alone.
const char* const JSON_KEY_TRANSFORMATION_GLOBAL = "TransformationGlobal";

namespace {

const char* const K_CUSTOM = "CustomAttributes";
const char* const K_SIZE = "Size";
const char* const K_KEEP_INSIDE = "KeepInside";
const char* const K_ENABLED = "Enabled";
const char* const K_DISPLAY_TYPE = "DisplayType";
const char* const K_CONTAINER_TYPE = "ContainerType";
const char* const K_CONTAINER_VISIBLE = "ContainerVisible";

// How far a placement may be from a rigid transformation: its rotation's
// columns may be this far from unit length and from perpendicular, its
// determinant this far from 1 and its last row this far from (0, 0, 0, 1).
// Matrices written as text or kept as 32-bit floats are still accepted.
constexpr double RIGID_TOLERANCE = 1e-6;

// Reads sixteen finite numbers in row-major order. On failure out keeps its value, because the
// numbers are gathered in m first.
bool readMatrix(const Json::Value& value, Mat4& out)
{
    if (!value.isArray() || value.size() != 16)
        return false;
    Mat4 m{};
    for (Json::ArrayIndex i = 0; i < 16; ++i) {
        // Bools are refused by name so that true can't pass for 1. The finite test comes last
        // because asDouble needs a numeric value.
        if (!value[i].isNumeric() || value[i].isBool() || !std::isfinite(value[i].asDouble()))
            return false;
        m[i] = value[i].asDouble();
    }
    out = m;
    return true;
}

// Writes the flat array of sixteen numbers that readMatrix accepts.
Json::Value matrixJson(const Mat4& m)
{
    Json::Value out(Json::arrayValue);
    for (double v : m)
        out.append(v);
    return out;
}

} // namespace

RV_1_1::String AttrNames::key(int number)
{
    // Only number 3 has a name here; other numbers give an empty string.
    return number == 3 ? RV_1_1::String(L"FolderType") : RV_1_1::String();
}


// ---- AttributedObject ------------------------------------------------------------

void AttributedObject::addAttribute(const CustAttr<RV_1_1::String>& attribute, const RV_1_1::String& name)
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    // Names are kept as UTF-8, the form that JSON and the object form use, and match exactly, case
    // included. Adding a name again replaces its value.
    custom_[name.stringUTF8()] = attribute.getValue().stringUTF8();
}

RV_1_1::String AttributedObject::getCustomAttribute(const RV_1_1::String& name) const
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    auto it = custom_.find(name.stringUTF8());
    // An absent attribute and one with an empty value both give an empty string; customAttributes
    // can tell them apart.
    return it == custom_.end() ? RV_1_1::String() : RV_1_1::String::fromUTF8(it->second);
}

std::map<std::string, std::string> AttributedObject::customAttributes() const
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    return custom_;
}

void AttributedObject::initialize(int, int) {}

void AttributedObject::storeAttributes(Json::Value& attributes) const
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    // Without custom attributes the key is left out altogether, which restoreAttributes accepts.
    if (custom_.empty())
        return;
    Json::Value custom(Json::objectValue);
    for (const auto& [name, value] : custom_)
        custom[name] = value;
    attributes[K_CUSTOM] = custom;
}

bool AttributedObject::restoreAttributes(const Json::Value& attributes)
{
    // A missing key is valid and leaves the present attributes alone, while a present object
    // replaces the whole map, even when it is empty.
    if (!attributes.isMember(K_CUSTOM))
        return true;
    const Json::Value& custom = attributes[K_CUSTOM];
    if (!custom.isObject())
        return false;
    // Collected apart from custom_, so one value that isn't text refuses the whole set without
    // losing the old one.
    std::map<std::string, std::string> values;
    for (auto it = custom.begin(); it != custom.end(); ++it) {
        if (!it->isString())
            return false;
        values[it.name()] = it->asString();
    }
    std::lock_guard<std::mutex> lock(attributesMutex_);
    custom_ = std::move(values);
    return true;
}

Object::KeyAccess AttributedObject::keyAccess(const std::string& key) const
{
    {
        // The inner block frees the mutex before the base class is asked, so Object::keyAccess
        // never runs under it.
        std::lock_guard<std::mutex> lock(attributesMutex_);
        if (custom_.count(key))
            return KeyAccess::ReadOnly;
    }
    return Object::keyAccess(key);
}

void AttributedObject::writeAttributes(ObjectForm& form) const
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    // The form shows each custom attribute under its own name, not nested under K_CUSTOM as in
    // storage. That is why keyAccess looks the key up in custom_ directly.
    for (const auto& [name, value] : custom_)
        form.text(name.c_str(), std::string_view(value));
}

// ---- Transform -----------------------------------------------------------------

Transform::Transform(RV_1_1::String name, Uuid uuid) : AttributedObject(std::move(name), uuid), local_(identityMat4()) {}

Mat4 Transform::getLocalTransformation() const
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    return local_;
}

// Stores m unchecked; restoreAttributes tests isRigid before it calls this.
void Transform::setLocalTransformation(const Mat4& m)
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    local_ = m;
}

// Tests for a rotation plus a translation. The translation, elements 3, 7 and 11, only has to be
// finite and may be of any size.
bool Transform::isRigid(const Mat4& m)
{
    for (double v : m)
        if (!std::isfinite(v))
            return false;
    const double last[4] = {0.0, 0.0, 0.0, 1.0};
    // Written as "not within tolerance" rather than "beyond tolerance", so that a NaN is refused.
    // In the column test below, huge finite elements can overflow and yield one.
    for (int i = 0; i < 4; ++i)
        if (!(std::abs(m[12 + i] - last[i]) <= RIGID_TOLERANCE))
            return false;
    for (int a = 0; a < 3; ++a)
        for (int b = a; b < 3; ++b) {
            // Dot product of columns a and b: 1 for a column with itself, 0 for two different
            // ones. With a == b this is the squared length, so a scale of 1.001 gives 1.002001 and
            // is refused, and a length may really be off by only about half the tolerance.
            const double p = m[a] * m[b] + m[4 + a] * m[4 + b] + m[8 + a] * m[8 + b];
            if (!(std::abs(p - (a == b ? 1.0 : 0.0)) <= RIGID_TOLERANCE))
                return false;
        }
    // The column tests also pass a mirror image. diag(1, 1, -1) has unit, perpendicular columns
    // but determinant -1, which is 2 away from 1 and is refused here.
    const double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8])
        + m[2] * (m[4] * m[9] - m[5] * m[8]);
    return std::abs(det - 1.0) <= RIGID_TOLERANCE;
}

bool Transform::canHold(const RV_1_1::YxClass& c) const
{
    // A plain Object is accepted, but a class derived from it isn't for that reason alone.
    // ScanTarget, for example, derives directly from Object, is in none of these families and is
    // refused.
    return isPlacedObjectClass(c) || c.isDerivedFrom(Folder::Class()) || c.isDerivedFrom(Picture::Class()) || c.isDerivedFrom(DocumentationObject::Class())
        || c.isDerivedFrom(MeasureObject::Class()) || c.isDerivedFrom(Viewpoint::Class())
        || c.isDerivedFrom(MeshObject::Class());
}

void Transform::storeAttributes(Json::Value& attributes) const
{
    // The base call takes and frees the mutex before getLocalTransformation locks it again;
    // holding it across both would deadlock.
    AttributedObject::storeAttributes(attributes);
    attributes[JSON_KEY_TRANSFORMATION_LOCAL] = matrixJson(getLocalTransformation());
}

bool Transform::restoreAttributes(const Json::Value& attributes)
{
    // Without a stored placement the object goes to identity rather than keeping its present one.
    Mat4 m = identityMat4();
    if (attributes.isMember(JSON_KEY_TRANSFORMATION_LOCAL)
        && (!readMatrix(attributes[JSON_KEY_TRANSFORMATION_LOCAL], m) || !isRigid(m)))
        return false;
    // The base goes after the matrix check because it commits its attributes on success; a bad
    // matrix found later would leave the object half restored.
    if (!AttributedObject::restoreAttributes(attributes))
        return false;
    setLocalTransformation(m);
    return true;
}

Object::KeyAccess Transform::keyAccess(const std::string& key) const
{
    if (key == JSON_KEY_TRANSFORMATION_LOCAL || key == JSON_KEY_TRANSFORMATION_GLOBAL)
        return KeyAccess::ReadOnly;
    return AttributedObject::keyAccess(key);
}

void Transform::writeAttributes(ObjectForm& form) const
{
    AttributedObject::writeAttributes(form);
    // Working on a copy keeps the mutex free while calcTrafoTo runs.
    const Mat4 local = getLocalTransformation();
    form.numbers(JSON_KEY_TRANSFORMATION_LOCAL, local.data(), local.size());
    // calcTrafoTo answers the row-vector form; the JSON shows column-vector
    // form like the local placement.
    const RV_1_1::Mat4d<double> g = calcTrafoTo(nullptr);
    Mat4 global{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            global[i * 4 + j] = g.m[j][i];
    form.numbers(JSON_KEY_TRANSFORMATION_GLOBAL, global.data(), global.size());
}

// ---- ClippingBox ---------------------------------------------------------------

ClippingBox::ClippingBox(RV_1_1::String name, Uuid uuid) : Transform(std::move(name), uuid) {}

ClippingBox::Box ClippingBox::getBox() const
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    return box_;
}

void ClippingBox::setBox(const Box& box)
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    box_ = box;
}

void ClippingBox::storeAttributes(Json::Value& attributes) const
{
    Transform::storeAttributes(attributes);
    // One copy taken under the lock, so the size, flags and display type written below belong
    // together.
    const Box b = getBox();
    Json::Value size(Json::arrayValue);
    for (double v : b.size)
        size.append(v);
    attributes[K_SIZE] = size;
    attributes[K_KEEP_INSIDE] = b.keepInside;
    attributes[K_ENABLED] = b.enabled;
    attributes[K_DISPLAY_TYPE] = b.displayType;
}

bool ClippingBox::restoreAttributes(const Json::Value& attributes)
{
    // Starts from Box's own defaults, so a missing key resets that setting instead of keeping the
    // object's present value.
    Box b;
    if (attributes.isMember(K_SIZE)) {
        const Json::Value& s = attributes[K_SIZE];
        if (!s.isArray() || s.size() != 3)
            return false;
        for (Json::ArrayIndex i = 0; i < 3; ++i) {
            // Zero is allowed, negative is not: [2, 0, 1.5] passes and [2, -1, 1.5] refuses the
            // whole restore.
            if (!s[i].isNumeric() || s[i].isBool() || !std::isfinite(s[i].asDouble()) || s[i].asDouble() < 0)
                return false;
            b.size[i] = s[i].asDouble();
        }
    }
    // Both flags follow one rule: they may be missing, but when present must be real bools, so 1
    // is refused. The pointers lead into the local b, and the object stays untouched until setBox.
    for (auto [key, target] : {std::pair{K_KEEP_INSIDE, &b.keepInside}, std::pair{K_ENABLED, &b.enabled}}) {
        if (!attributes.isMember(key))
            continue;
        if (!attributes[key].isBool())
            return false;
        *target = attributes[key].asBool();
    }
    if (attributes.isMember(K_DISPLAY_TYPE)) {
        const Json::Value& d = attributes[K_DISPLAY_TYPE];
        // Text and numbers are both kept as they came. writeAttributes relies on this, as it
        // writes whatever isn't text as a number.
        if (!(d.isString() || (d.isNumeric() && !d.isBool())))
            return false;
        b.displayType = d;
    }
    if (!Transform::restoreAttributes(attributes))
        return false;
    setBox(b);
    return true;
}

Object::KeyAccess ClippingBox::keyAccess(const std::string& key) const
{
    if (key == K_SIZE || key == K_KEEP_INSIDE || key == K_ENABLED || key == K_DISPLAY_TYPE)
        return KeyAccess::ReadOnly;
    return Transform::keyAccess(key);
}

void ClippingBox::writeAttributes(ObjectForm& form) const
{
    Transform::writeAttributes(form);
    const Box b = getBox();
    form.numbers(K_SIZE, b.size, 3);
    form.flag(K_KEEP_INSIDE, b.keepInside);
    form.flag(K_ENABLED, b.enabled);
    if (b.displayType.isString())
        form.text(K_DISPLAY_TYPE, std::string_view(b.displayType.asString()));
    else
        form.number(K_DISPLAY_TYPE, b.displayType.asDouble());
}

// ---- ClippingBoxContainer ----------------------------------------------------------

ClippingBoxContainer::ClippingBoxContainer(RV_1_1::String name, Uuid uuid) : Transform(std::move(name), uuid) {}

void ClippingBoxContainer::setType(int type)
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    type_ = type;
}

int ClippingBoxContainer::getType() const
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    return type_;
}

void ClippingBoxContainer::setContainerVisible(bool visible)
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    visible_ = visible;
}

bool ClippingBoxContainer::isContainerVisible() const
{
    std::lock_guard<std::mutex> lock(attributesMutex_);
    return visible_;
}

void ClippingBoxContainer::storeAttributes(Json::Value& attributes) const
{
    Transform::storeAttributes(attributes);
    attributes[K_CONTAINER_TYPE] = getType();
    attributes[K_CONTAINER_VISIBLE] = isContainerVisible();
}

bool ClippingBoxContainer::restoreAttributes(const Json::Value& attributes)
{
    // These values apply when the keys are missing, whatever the object held before.
    int type = 0;
    bool visible = false;
    if (attributes.isMember(K_CONTAINER_TYPE)) {
        // isInt also checks the range: 3000000000 doesn't fit a 32-bit int and is refused here,
        // before asInt would have to convert it.
        if (!attributes[K_CONTAINER_TYPE].isInt())
            return false;
        type = attributes[K_CONTAINER_TYPE].asInt();
    }
    if (attributes.isMember(K_CONTAINER_VISIBLE)) {
        if (!attributes[K_CONTAINER_VISIBLE].isBool())
            return false;
        visible = attributes[K_CONTAINER_VISIBLE].asBool();
    }
    // Runs once both own values have passed, since a successful base restore has already changed
    // the placement and custom attributes.
    if (!Transform::restoreAttributes(attributes))
        return false;
    setType(type);
    setContainerVisible(visible);
    return true;
}

Object::KeyAccess ClippingBoxContainer::keyAccess(const std::string& key) const
{
    if (key == K_CONTAINER_TYPE || key == K_CONTAINER_VISIBLE)
        return KeyAccess::ReadOnly;
    return Transform::keyAccess(key);
}

void ClippingBoxContainer::writeAttributes(ObjectForm& form) const
{
    Transform::writeAttributes(form);
    form.count(K_CONTAINER_TYPE, static_cast<uint64_t>(getType()));
    form.flag(K_CONTAINER_VISIBLE, isContainerVisible());
}

// ---- CloudObject ---------------------------------------------------------------

CloudObject::CloudObject(RV_1_1::String name, Uuid uuid) : AttributedObject(std::move(name), uuid) {}

// ---- factory ---------------------------------------------------------------------

namespace {

// One row of the class table; the presence of a creator is what separates isCreatable from
// isHostClass.
struct ClassEntry {
    const char* name;
    ObjectFactory::Creator create; // null: a host class that is not made by name
};

const std::vector<ClassEntry>& classTable()
{
    // Built on the first call, which C++ makes thread-safe for a local static, and const from then
    // on, so the entry pointers that findClass hands out stay valid.
    static const std::vector<ClassEntry> table = {
        {"Object", [](const RV_1_1::String& n, const Uuid& u) { return RV_1_1::SmartPtr<Object>(new Object(n, u)); }},
        {"Folder", [](const RV_1_1::String& n, const Uuid& u) { return RV_1_1::SmartPtr<Object>(new Folder(n, u)); }},
        {"Transform",
         [](const RV_1_1::String& n, const Uuid& u) { return RV_1_1::SmartPtr<Object>(new Transform(n, u)); }},
        {"ClippingBox",
         [](const RV_1_1::String& n, const Uuid& u) { return RV_1_1::SmartPtr<Object>(new ClippingBox(n, u)); }},
        {"ClippingBoxContainer",
         [](const RV_1_1::String& n, const Uuid& u) {
             return RV_1_1::SmartPtr<Object>(new ClippingBoxContainer(n, u));
         }},
        {"CloudObject",
         [](const RV_1_1::String& n, const Uuid& u) { return RV_1_1::SmartPtr<Object>(new CloudObject(n, u)); }},
        {"RootObject", nullptr},
        {"ScanManager", nullptr},
        {"PtSetFolder", nullptr},
        {"PtSetObject", nullptr},
        {"Picture", nullptr},
        {"MeshObject", nullptr},
        {"DocumentationObject", nullptr},
        {"MeasureObject", nullptr},
        {"Viewpoint", nullptr},
    };
    return table;
}

// Searches in table order for an exact, case-sensitive match; null when the name is unknown.
const ClassEntry* findClass(const std::string& name)
{
    for (const auto& e : classTable())
        if (name == e.name)
            return &e;
    return nullptr;
}

} // namespace

bool ObjectFactory::isHostClass(const std::string& className)
{
    // Also true for classes that create refuses: "Picture" is a host class here, yet isCreatable
    // answers false for it.
    return findClass(className) != nullptr;
}

bool ObjectFactory::isCreatable(const std::string& className)
{
    const ClassEntry* e = findClass(className);
    return e && e->create;
}

RV_1_1::SmartPtr<Object> ObjectFactory::create(const std::string& className, const RV_1_1::String& name,
                                               const Uuid& uuid)
{
    const ClassEntry* e = findClass(className);
    // Unknown names and classes without a creator both give a null pointer, so callers must test
    // the result.
    if (!e || !e->create)
        return {};
    return e->create(name, uuid);
}

bool isPlacedObjectClass(const RV_1_1::YxClass& c)
{
    // Compares the class object's address, so the first test accepts Object itself and none of its
    // subclasses; those must come through AttributedObject.
    return &c == &Object::Class() || c.isDerivedFrom(AttributedObject::Class());
}

// Only answers whether the child may be added; it changes neither object.
bool canAddChild(const Object& parent, const Object& child)
{
    if (!parent.canHold(child.getClass()))
        return false;
    // The child's height counts because its whole subtree moves with it. A parent at depth 2 and a
    // child of height 3 give 2 + 1 + 3 = 6, which may equal the limit but not exceed it.
    return parent.depth() + 1 + child.height() <= Object::MAX_TREE_DEPTH;
}

} // namespace Yx
