// The JSON forms of the object classes: what toJson writes, what
// createFromJson and updateFromJson accept. Changes are all or nothing: every
// member is checked before the first is applied.

#include <cmath>

#include "Host/model/ObjectForm.h"
#include "Host/model/ProjectObjects.h"
#include "Host/model/TransformObjects.h"

namespace Yx {

namespace {

const char* const K_UUID = "Uuid";
const char* const K_CLASS = "Class";
const char* const K_NAME = "Name";
const char* const K_PARENT_UUID = "ParentUuid";
const char* const K_TRANSFORMATION = "Transformation";
const char* const K_POINT_COUNT = "PointCount";
const char* const K_GRID_WIDTH = "GridWidth";
const char* const K_GRID_HEIGHT = "GridHeight";
const char* const K_HAS_COLOR = "HasColor";
const char* const K_IS_LOADED = "IsLoaded";
const char* const K_IMAGE_FILE = "ImageFile";

// Does nothing for an object without a context.
void markModified(const Object* object)
{
    if (ModelContext* ctx = findContextOf(object))
        ctx->setModified(true);
}

// Checks every member of `body` against `object`'s form; `skip` names keys
// the caller handles itself.
ErrorPtr checkMembers(const Object& object, const Json::Value& body, std::initializer_list<const char*> skip)
{
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string key = it.name();
        bool skipped = false;
        for (const char* s : skip)
            skipped = skipped || key == s;
        if (skipped)
            continue;
        // Read-only and unknown keys fail alike, with the key named in the error. Only the key is
        // looked at here; the value is left to checkValue.
        if (object.keyAccess(key) != Object::KeyAccess::Writable)
            return std::make_unique<InvalidValueError>(key);
    }
    return nullptr;
}

} // namespace

// ---- Object -------------------------------------------------------------------

Object::KeyAccess Object::keyAccess(const std::string& key) const
{
    if (key == K_NAME)
        return KeyAccess::Writable;
    // Known but not writable: a body that sends one of these back is refused, even with an
    // unchanged value.
    if (key == K_UUID || key == K_CLASS || key == K_PARENT_UUID)
        return KeyAccess::ReadOnly;
    return KeyAccess::Unknown;
}

bool Object::canHold(const RV_1_1::YxClass& /*childClass*/) const
{
    // By default an object takes no children; a class that holds some has to override this.
    return false;
}

void Object::writeAttributes(ObjectForm& /*form*/) const
{
}

ErrorPtr Object::checkValue(const std::string& key, const Json::Value& value) const
{
    if (key == K_NAME && !value.isString())
        return std::make_unique<InvalidValueError>(key);
    // Keys without a rule of their own pass, so a subclass must check its keys before it hands the
    // rest on to this method.
    return nullptr;
}

// Expects a value that checkValue has accepted; it reports no errors itself.
void Object::applyValue(const std::string& key, const Json::Value& value)
{
    if (key == K_NAME)
        setName(RV_1_1::String::fromUTF8(value.asString()));
}

void Object::writeForm(ObjectForm& form) const
{
    form.uuid(K_UUID, &uuid_);
    form.text(K_CLASS, getClassNameUtf8());
    form.text(K_NAME, name_);
    // An object without a parent, such as the root, gets a null ParentUuid.
    form.uuid(K_PARENT_UUID, parent_ ? &parent_->getUuid() : nullptr);
    // Class-specific members come after the common four.
    writeAttributes(form);
}

void Object::toJson(Json::Value& out) const
{
    // Replaces whatever out held, and makes it an object even before the first member is written.
    out = Json::Value(Json::objectValue);
    JsonValueForm form(out);
    writeForm(form);
}

void Object::appendJsonText(std::string& out) const
{
    out.push_back('{');
    JsonTextForm form(out);
    writeForm(form);
    out.push_back('}');
}

// Runs three passes: keys, values, then changes. With a good Name and a bad Transformation the
// second pass returns the error and the name stays as it was. A null body counts as no change and
// succeeds.
ErrorPtr Object::updateFromJson(const Json::Value& body)
{
    if (body.isNull())
        return nullptr;
    if (!body.isObject())
        return std::make_unique<InvalidValueError>();
    if (ErrorPtr error = checkMembers(*this, body, {}))
        return error;
    for (auto it = body.begin(); it != body.end(); ++it)
        if (ErrorPtr error = checkValue(it.name(), *it))
            return error;
    for (auto it = body.begin(); it != body.end(); ++it)
        applyValue(it.name(), *it);
    // An empty object succeeds without marking the project as modified.
    if (!body.empty())
        markModified(this);
    return nullptr;
}

// The object this is called on only picks the tree; the parent comes from the body or from the
// class default. The new object joins the tree as the last change, so an error on the way leaves
// the tree untouched.
ErrorPtr Object::createFromJson(const Json::Value& body, RV_1_1::SmartPtr<AttrContainer>& created)
{
    if (!body.isObject())
        return std::make_unique<InvalidValueError>();
    if (!body.isMember(K_CLASS))
        return std::make_unique<MissingElementError>(K_CLASS);
    const Json::Value& cls = body[K_CLASS];
    if (!cls.isString())
        return std::make_unique<InvalidValueError>(K_CLASS);
    // Holds the new object until the parent takes it; an early return releases it.
    RV_1_1::SmartPtr<Object> object;
    if (cls.asString() == "Folder")
        object = new Folder();
    else if (cls.asString() == "PtSetFolder")
        object = new PtSetFolder();
    else
        return std::make_unique<InvalidValueError>(K_CLASS);

    Object* top = getTop();
    RV_1_1::SmartPtr<Object> parent;
    if (body.isMember(K_PARENT_UUID)) {
        const Json::Value& p = body[K_PARENT_UUID];
        Uuid id;
        // A ParentUuid that is no uuid is an invalid value; a well-formed one that is not in this
        // tree is an unknown resource.
        if (!p.isString() || !id.fromStr(p.asString()))
            return std::make_unique<InvalidValueError>(K_PARENT_UUID);
        parent = top->find(id);
        if (!parent)
            return std::make_unique<UnknownResourceError>(K_PARENT_UUID);
    } else if (object->getClassType().isDerivedFrom(PtSetFolder::Class())) {
        // Without a root object at the top the parent stays null and the check below refuses the
        // request.
        if (auto* root = dynamic_cast<RootObject*>(top))
            parent = RV_1_1::SmartPtr<Object>(root->getScanManager().get());
    } else {
        parent = top;
    }
    if (!parent || !parent->canHold(object->getClassType()))
        return std::make_unique<InvalidValueError>(K_PARENT_UUID);
    // The new object has no children yet, so its own level is the deepest one added: a parent at
    // MAX_TREE_DEPTH - 1 is still accepted, one at MAX_TREE_DEPTH is not.
    if (parent->depth() + 1 > MAX_TREE_DEPTH)
        return std::make_unique<NotAllowedError>(
            "The object tree would be deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels.", nullptr);

    // Class and ParentUuid are read-only in keyAccess but needed here, so they are skipped. Uuid
    // is not skipped: a body cannot choose the new object's uuid.
    if (ErrorPtr error = checkMembers(*object, body, {K_CLASS, K_PARENT_UUID}))
        return error;
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.name() != K_CLASS && it.name() != K_PARENT_UUID)
            if (ErrorPtr error = object->checkValue(it.name(), *it))
                return error;
    for (auto it = body.begin(); it != body.end(); ++it)
        if (it.name() != K_CLASS && it.name() != K_PARENT_UUID)
            object->applyValue(it.name(), *it);
    parent->addChild(object);
    // The context is looked up from the object, which has a place in the tree only after addChild.
    markModified(object.get());
    created = RV_1_1::SmartPtr<AttrContainer>(object.get());
    return nullptr;
}

// ---- Scans and pictures ---------------------------------------------------------

Object::KeyAccess PtSetObject::keyAccess(const std::string& key) const
{
    if (key == K_TRANSFORMATION)
        return KeyAccess::Writable;
    if (key == K_POINT_COUNT || key == K_GRID_WIDTH || key == K_GRID_HEIGHT || key == K_HAS_COLOR || key == K_IS_LOADED)
        return KeyAccess::ReadOnly;
    return Object::keyAccess(key);
}

void PtSetObject::writeAttributes(ObjectForm& form) const
{
    // Held across the whole list, so the counts, the color flag and the loaded flag belong to one
    // state of the scan.
    std::lock_guard<std::mutex> lock(mutex_);
    form.numbers(K_TRANSFORMATION, transformation_.data(), transformation_.size());
    form.count(K_POINT_COUNT, count_);
    form.count(K_GRID_WIDTH, width_);
    form.count(K_GRID_HEIGHT, height_);
    form.flag(K_HAS_COLOR, color_);
    form.flag(K_IS_LOADED, points_ != nullptr);
}

ErrorPtr PtSetObject::checkValue(const std::string& key, const Json::Value& value) const
{
    if (key == K_TRANSFORMATION) {
        if (!value.isArray() || value.size() != 16)
            return std::make_unique<InvalidValueError>(key);
        Mat4 m;
        for (Json::ArrayIndex i = 0; i < 16; ++i) {
            const Json::Value& v = value[i];
            // The type is tested first because asDouble throws for values it cannot convert, such
            // as arrays.
            if (!v.isNumeric() || !std::isfinite(v.asDouble()))
                return std::make_unique<InvalidValueError>(key);
            m[i] = v.asDouble();
        }
        // A scan is placed, never scaled, sheared, mirrored or projected.
        if (!Transform::isRigid(m))
            return std::make_unique<InvalidValueError>(key);
        return nullptr;
    }
    return Object::checkValue(key, value);
}

void PtSetObject::applyValue(const std::string& key, const Json::Value& value)
{
    // Relies on checkValue for the 16 numbers. They stand row by row with the translation at 3, 7
    // and 11: a shift of 5 along x starts with 1, 0, 0, 5.
    if (key == K_TRANSFORMATION) {
        Mat4 m;
        for (Json::ArrayIndex i = 0; i < 16; ++i)
            m[i] = value[i].asDouble();
        setTransformation(m);
        return;
    }
    Object::applyValue(key, value);
}

Object::KeyAccess Picture::keyAccess(const std::string& key) const
{
    if (key == K_IMAGE_FILE)
        return KeyAccess::ReadOnly;
    return Object::keyAccess(key);
}

void Picture::writeAttributes(ObjectForm& form) const
{
    // The generic form uses forward slashes, so the JSON reads the same on every platform.
    form.text(K_IMAGE_FILE, getImageFile().generic_string());
}

} // namespace Yx
