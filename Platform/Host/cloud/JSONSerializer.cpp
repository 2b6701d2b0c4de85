/*
 * Converts between objects of the project tree and JSON attributes, and computes the difference
 * between two JSON forms. The read overloads and readObject look keys up through member() and
 * report failure by returning an exception object, so a null result means success and a set one
 * means failure. readObject is the main path: attributesOf picks the keys that the object's class
 * may receive, the placement is checked, and only then are name, placement and box values set. No
 * function here takes a lock or keeps changing state; each works on what the caller passes in.
 */
#include "Host/cloud/JSONSerializer.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "Host/base/Json.h"
#include "Host/model/TransformObjects.h"

namespace Yx {

// Pastes the L prefix onto a narrow literal, so YX_KEY(ATTR_UUID, "Uuid") defines
// JSONSerializer::ATTR_UUID as L"Uuid". These texts are the member names looked up in cloud JSON,
// so changing one means that existing data is no longer found under it. The order of static
// initialisation across source files is not fixed, so static initialisers elsewhere must not rely
// on these constants.
#define YX_KEY(name, text) const RV_1_1::String JSONSerializer::name = L##text;
YX_KEY(ATTR_CLASS, "Class")
YX_KEY(ATTR_UUID, "Uuid")
YX_KEY(ATTR_NAME, "Name")
YX_KEY(ATTR_PARENT_UUID, "ParentUuid")
YX_KEY(ATTR_CHILDREN, "Children")
YX_KEY(ATTR_DISPLAY_NAME, "DisplayName")
YX_KEY(ATTR_MODIFICATION_TIME, "ModificationTime")
YX_KEY(ATTR_RECORDING_TIME, "RecordingTime")
YX_KEY(ATTR_EXPORT_VERSION, "ExportVersion")
YX_KEY(ATTR_READ_PUBLIC, "ReadPublic")
YX_KEY(ATTR_WRITE_PUBLIC, "WritePublic")
YX_KEY(ATTR_REVISION, "Revision")
YX_KEY(ATTR_TRANSFORMATION_LOCAL, "TransformationLocal")
YX_KEY(ATTR_TRANSFORMATION_GLOBAL, "TransformationGlobal")
YX_KEY(ATTR_DESCRIPTION, "Description")
YX_KEY(ATTR_HYPERLINKS, "Hyperlinks")
YX_KEY(ATTR_TYPE, "Type")
YX_KEY(ATTR_DISPLAY_TYPE, "DisplayType")
YX_KEY(ATTR_SIZE, "Size")
YX_KEY(ATTR_KEEP_INSIDE, "KeepInside")
YX_KEY(ATTR_ENABLED, "Enabled")
YX_KEY(ATTR_PROJECT_UUID, "ProjectUuid")
YX_KEY(ATTR_EXPORT_UUID, "ExportUuid")
YX_KEY(ATTR_UPLOAD_STATE, "UploadState")
YX_KEY(ATTR_STATE, "State")
YX_KEY(ATTR_CLASS_NAME, "ClassName")
YX_KEY(ATTR_ROUTE, "Route")
YX_KEY(CLASS_CLOUD_OBJECT, "CloudObject")
YX_KEY(CLASS_OBJECT, "Object")
YX_KEY(CLASS_TRANSFORM, "Transform")
YX_KEY(CLASS_PT_SET_OBJECT, "PtSetObject")
YX_KEY(CLASS_DOCUMENTATION_OBJECT, "DocumentationObject")
YX_KEY(CLASS_MEASURE_OBJECT, "MeasureObject")
YX_KEY(CLASS_CLIPPING_BOX, "ClippingBox")
YX_KEY(KEYWORD_PROCESSING, "Processing")
YX_KEY(KEYWORD_COMPLETED, "Completed")
YX_KEY(KEYWORD_PUBLISHED, "Published")
#undef YX_KEY

const std::vector<RV_1_1::String>& JSONSerializer::measureKeys()
{
    // Built on the first call and shared afterwards; the language makes this initialisation
    // thread-safe, and the returned reference stays valid for callers that keep it.
    static const std::vector<RV_1_1::String> keys = {
        L"Type", L"DisplayType", L"Distance", L"PointsLocal", L"PointsGlobal", L"PointStates", L"SegmentStates",
        L"Distances", L"DistanceStartEnd", L"DistanceHorizontalLocal", L"DistanceHorizontalGlobal",
        L"DistanceVerticalLocal", L"DistanceVerticalGlobal", L"DistanceXLocal", L"DistanceXGlobal",
        L"DistanceYLocal", L"DistanceYGlobal", L"AxisPointLocal", L"AxisPointGlobal", L"ObjectUuids",
        L"ObjectClasses", L"ObjectPaths", L"Area", L"CentroidLocal", L"CentroidGlobal", L"AreaValid",
        L"PointScans"};
    return keys;
}

RV_1_1::String JSONSerializer::getJSONClassName(const Object& object)
{
    return object.getClassName();
}

bool JSONSerializer::sameValue(const Json::Value& a, const Json::Value& b)
{
    // Booleans are kept out of the numeric comparison so that true does not agree with 1.
    const bool aNum = a.isNumeric() && !a.isBool();
    const bool bNum = b.isNumeric() && !b.isBool();
    // Numbers are settled before the type check below, because jsoncpp gives 1 and 1.0 different
    // types. If just one side is a number, the values differ.
    if (aNum || bNum)
        return aNum && bNum && a.asDouble() == b.asDouble();
    if (a.type() != b.type())
        return false;
    if (a.isArray()) {
        if (a.size() != b.size())
            return false;
        // Order counts in arrays: [1, 2] and [2, 1] differ.
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i]))
                return false;
        return true;
    }
    if (a.isObject()) {
        if (a.size() != b.size())
            return false;
        // With equal sizes, finding each member of a in b is enough; b can then hold no further
        // key. isMember comes first so that a missing key does not pass for a null value.
        for (auto it = a.begin(); it != a.end(); ++it)
            if (!b.isMember(it.name()) || !sameValue(*it, b[it.name()]))
                return false;
        return true;
    }
    return a == b;
}

// Walks the union of both key sets and keeps the keys whose values differ or that one side lacks.
// With first {"A": 1, "B": 2} and second {"A": 1.0, "C": 3}, A agrees, so before becomes {"B": 2,
// "C": null} and after {"B": null, "C": 3}. A form that is no object counts as having no keys.
void JSONSerializer::buildChangeValue(Json::Value& out, const Json::Value& first, const Json::Value& second,
                                      const RV_1_1::String& beforeKey, const RV_1_1::String& afterKey, bool, bool,
                                      const std::vector<RV_1_1::String>& ignore)
{
    // Clears the result before the inputs are read, so `out` must not be the same value as `first`
    // or `second`.
    out = Json::Value(Json::objectValue);
    std::set<std::string> ignored;
    for (const auto& k : ignore)
        ignored.insert(k.stringUTF8());
    std::set<std::string> keys;
    for (const Json::Value* v : {&first, &second})
        if (v->isObject())
            for (const auto& name : v->getMemberNames())
                keys.insert(name);
    Json::Value before(Json::objectValue);
    Json::Value after(Json::objectValue);
    for (const auto& key : keys) {
        if (ignored.count(key))
            continue;
        const bool inFirst = first.isObject() && first.isMember(key);
        const bool inSecond = second.isObject() && second.isMember(key);
        // Presence is compared as well as value: a key that is null on one side and missing on the
        // other is still reported, with null on both sides.
        if (inFirst && inSecond && sameValue(first[key], second[key]))
            continue;
        before[key] = inFirst ? first[key] : Json::Value();
        after[key] = inSecond ? second[key] : Json::Value();
    }
    // before and after receive the same keys, so testing one of them covers both.
    if (before.empty())
        return;
    out[beforeKey.stringUTF8()] = std::move(before);
    out[afterKey.stringUTF8()] = std::move(after);
}

namespace JSONReader {

namespace {

// Builds the non-null result with which the read overloads signal failure; `why` is the reason
// text stored beside the key.
RV_1_1::SmartPtr<ReadAttributeException> failure(const RV_1_1::String& key, const wchar_t* why)
{
    return RV_1_1::SmartPtr<ReadAttributeException>(new ReadAttributeException(key, why));
}

// Looks a key up without inserting it. The result points into `json` and is valid only while that
// value lives unchanged. A member holding null is found, so the readers report it as a wrong type,
// not as missing.
const Json::Value* member(const Json::Value& json, const RV_1_1::String& key)
{
    // jsoncpp's find accepts only objects and null, so other types have to be turned away first.
    if (!json.isObject())
        return nullptr;
    const std::string name = key.stringUTF8();
    return json.find(name.data(), name.data() + name.size());
}

// Takes exactly 16 finite numbers. Elements are stored as they are checked, so after a false
// result `out` may be partly overwritten and must not be used.
bool readMatrix(const Json::Value& value, Mat4& out)
{
    if (!value.isArray() || value.size() != 16)
        return false;
    for (Json::ArrayIndex i = 0; i < 16; ++i) {
        if (!value[i].isNumeric() || value[i].isBool() || !std::isfinite(value[i].asDouble()))
            return false;
        out[i] = value[i].asDouble();
    }
    return true;
}

// The parent's placement in the project's frame, column-vector form.
Mat4 parentGlobal(const Object& object)
{
    if (!object.getParent())
        return identityMat4();
    const RV_1_1::Mat4d<double> g = object.getParent()->calcTrafoTo(nullptr);
    Mat4 m{};
    // Transposes while copying, because the source matrix keeps its translation in the last row:
    // the x shift in g.m[3][0] lands in m[3], the last column of the first row.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i * 4 + j] = g.m[j][i];
    return m;
}

// Climbs from the object's own class towards the base and stops at the first class listed. Lists
// are not merged, so an entry for a derived class must itself name the inherited keys it wants.
// The result points into `classAttributes`; null means that no class of the chain is listed.
const std::vector<RV_1_1::String>* attributesOf(const Object& object, const ClassAttributes& classAttributes)
{
    for (const RV_1_1::YxClass* c = &object.getClass(); c; c = c->getBase()) {
        std::string name = c->getName();
        // Drops any namespace: "Yx::ClippingBox" becomes "ClippingBox". Without a colon rfind
        // gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        name = name.substr(name.rfind(':') + 1);
        auto it = classAttributes.find(RV_1_1::String::fromUTF8(name));
        if (it != classAttributes.end())
            return &it->second;
    }
    return nullptr;
}

} // namespace

RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key,
                                              RV_1_1::String& out, const Object*, bool)
{
    const Json::Value* v = member(json, key);
    if (!v)
        return failure(key, L"missing");
    if (!v->isString())
        return failure(key, L"not a text");
    out = RV_1_1::String::fromUTF8(v->asString());
    return {};
}

RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key, bool& out)
{
    const Json::Value* v = member(json, key);
    if (!v)
        return failure(key, L"missing");
    if (!v->isBool())
        return failure(key, L"not a boolean");
    out = v->asBool();
    return {};
}

RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key,
                                              std::vector<RV_1_1::String>& out)
{
    const Json::Value* v = member(json, key);
    if (!v)
        return failure(key, L"missing");
    if (!v->isArray())
        return failure(key, L"not a list");
    // Collected apart from `out`, so a wrong element late in the list leaves the caller's list as
    // it was. An empty array succeeds and gives an empty list.
    std::vector<RV_1_1::String> list;
    for (const auto& e : *v) {
        if (!e.isString())
            return failure(key, L"not a list of texts");
        list.push_back(RV_1_1::String::fromUTF8(e.asString()));
    }
    out = std::move(list);
    return {};
}

RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key,
                                              std::vector<Uuid>& out)
{
    const Json::Value* v = member(json, key);
    if (!v)
        return failure(key, L"missing");
    if (!v->isArray())
        return failure(key, L"not a list");
    std::vector<Uuid> list;
    for (const auto& e : *v) {
        Uuid id;
        if (!e.isString() || !id.fromStr(e.asString()))
            return failure(key, L"not a list of identifiers");
        list.push_back(id);
    }
    out = std::move(list);
    return {};
}

RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const RV_1_1::String& key, Uuid& out,
                                              const Object*, bool)
{
    const Json::Value* v = member(json, key);
    if (!v)
        return failure(key, L"missing");
    // Parsed into a local so that a failed fromStr cannot touch the caller's identifier.
    Uuid id;
    if (!v->isString() || !id.fromStr(v->asString()))
        return failure(key, L"not an identifier");
    out = id;
    return {};
}

RV_1_1::SmartPtr<JSONException> readObject(Object& object, ImportErrors& errors, const Json::Value& cloud,
                                           const ClassAttributes& classAttributes, const Json::Value&)
{
    if (!cloud.isObject())
        return RV_1_1::SmartPtr<JSONException>(new ReadAttributeException(L"", L"not an object"));
    const std::vector<RV_1_1::String>* keys = attributesOf(object, classAttributes);
    // A class without an entry may receive nothing; that counts as success, and the context is not
    // marked as modified.
    if (!keys)
        return {};
    // True only if the key is both allowed for the class and present in the cloud object. The
    // unchecked dereferences of member() below depend on this test coming first.
    auto has = [&](const RV_1_1::String& key) {
        for (const auto& k : *keys)
            if (k == key)
                return member(cloud, key) != nullptr;
        return false;
    };
    auto record = [&](const RV_1_1::String& key, const wchar_t* why) {
        errors[object.getUuid()].push_back(RV_1_1::SmartPtr<JSONException>(new ReadAttributeException(key, why)));
    };

    // The placement first: a refused one fails the whole object.
    auto* transform = dynamic_cast<Transform*>(&object);
    std::optional<Mat4> placement;
    if (transform) {
        Mat4 m{};
        if (has(JSONSerializer::ATTR_TRANSFORMATION_LOCAL)) {
            if (!readMatrix(*member(cloud, JSONSerializer::ATTR_TRANSFORMATION_LOCAL), m) || !Transform::isRigid(m))
                return RV_1_1::SmartPtr<JSONException>(new ReadAttributeException(
                    JSONSerializer::ATTR_TRANSFORMATION_LOCAL, L"no rigid transformation"));
            // The local form wins: when it is present, the global one is not even checked.
            placement = m;
        } else if (has(JSONSerializer::ATTR_TRANSFORMATION_GLOBAL)) {
            if (!readMatrix(*member(cloud, JSONSerializer::ATTR_TRANSFORMATION_GLOBAL), m) || !Transform::isRigid(m))
                return RV_1_1::SmartPtr<JSONException>(new ReadAttributeException(
                    JSONSerializer::ATTR_TRANSFORMATION_GLOBAL, L"no rigid transformation"));
            // Takes the parent's placement out of the global one. With a parent shifted by 10
            // along x and a global x of 12, the local x becomes 2. The object must already hang
            // under its final parent, since the present parent is used.
            placement = multiplyMat4(rigidInverseMat4(parentGlobal(object)), m);
        }
    }

    if (has(JSONSerializer::ATTR_NAME)) {
        const Json::Value& name = *member(cloud, JSONSerializer::ATTR_NAME);
        if (name.isString())
            object.setName(RV_1_1::String::fromUTF8(name.asString()));
        else
            record(JSONSerializer::ATTR_NAME, L"not a text");
    }
    // A placement is set only inside the `transform` branch above, so the pointer is not null
    // here.
    if (placement)
        transform->setLocalTransformation(*placement);

    if (auto* box = dynamic_cast<ClippingBox*>(&object)) {
        // Works on a copy that is handed back once through setBox, so each refused value simply
        // keeps its present setting.
        ClippingBox::Box b = box->getBox();
        if (has(JSONSerializer::ATTR_SIZE)) {
            const Json::Value& s = *member(cloud, JSONSerializer::ATTR_SIZE);
            // All three sizes are checked before the first is stored, so a bad one cannot leave a
            // mixed size. Zero is accepted, negative and non-finite values are not.
            bool ok = s.isArray() && s.size() == 3;
            for (Json::ArrayIndex i = 0; ok && i < 3; ++i)
                ok = s[i].isNumeric() && !s[i].isBool() && std::isfinite(s[i].asDouble()) && s[i].asDouble() >= 0;
            if (ok)
                for (Json::ArrayIndex i = 0; i < 3; ++i)
                    b.size[i] = s[i].asDouble();
            else
                record(JSONSerializer::ATTR_SIZE, L"not three sizes");
        }
        for (auto [key, target] : {std::pair{&JSONSerializer::ATTR_KEEP_INSIDE, &b.keepInside},
                                   std::pair{&JSONSerializer::ATTR_ENABLED, &b.enabled}}) {
            if (!has(*key))
                continue;
            const Json::Value& v = *member(cloud, *key);
            if (v.isBool())
                *target = v.asBool();
            else
                record(*key, L"not a boolean");
        }
        if (has(JSONSerializer::ATTR_DISPLAY_TYPE)) {
            const Json::Value& d = *member(cloud, JSONSerializer::ATTR_DISPLAY_TYPE);
            if (d.isString() || (d.isNumeric() && !d.isBool()))
                b.displayType = d;
            else
                record(JSONSerializer::ATTR_DISPLAY_TYPE, L"not a number or text");
        }
        box->setBox(b);
    }
    // Reached even when single attributes were refused and recorded; an object outside a context
    // has nothing to mark.
    if (ModelContext* context = findContextOf(&object))
        context->setModified(true);
    return {};
}

bool getYXClassName(RV_1_1::String& className, const Json::Value& cloud, const Object*)
{
    RV_1_1::String name;
    // read returns an exception on failure, so a set result here means there is no usable class
    // text. `className` is assigned only after both checks pass.
    if (read(cloud, JSONSerializer::ATTR_CLASS, name, nullptr, false))
        return false;
    if (!ObjectFactory::isHostClass(name.stringUTF8()))
        return false;
    className = name;
    return true;
}

RV_1_1::SmartPtr<JSONException> parseFile(const RV_1_1::String& path, Json::Value& out)
{
    std::ifstream in(path.stringUTF8(), std::ios::binary);
    if (!in)
        return RV_1_1::SmartPtr<JSONException>(new LegacyException(14, path, L""));
    std::ostringstream text;
    // Reads the whole file in binary mode, so the bytes reach the parser unaltered.
    text << in.rdbuf();
    if (!StringToJson(text.str(), out))
        return RV_1_1::SmartPtr<JSONException>(new ReadAttributeException(path, L"not JSON"));
    return {};
}

} // namespace JSONReader

namespace JSONWriter {

RV_1_1::SmartPtr<WriteObjectException> exportWithoutChildrenTo(Json::Value& json, const Object* object)
{
    if (!object)
        return RV_1_1::SmartPtr<WriteObjectException>(new WriteObjectException(L"", L"no object"));
    object->toJson(json);
    // Set after toJson so that the object's name replaces any display name written there.
    json[JSONSerializer::ATTR_DISPLAY_NAME.stringUTF8()] = object->getName().stringUTF8();
    return {};
}

void write(Json::Value& json, const RV_1_1::String& key, const std::vector<RV_1_1::String>& list)
{
    // Starting from an array value makes an empty list come out as [] and not as null. Any earlier
    // member under the key is replaced.
    Json::Value array(Json::arrayValue);
    for (const auto& s : list)
        array.append(s.stringUTF8());
    json[key.stringUTF8()] = std::move(array);
}

void write(Json::Value& json, const RV_1_1::String& key, const Uuid& id)
{
    json[key.stringUTF8()] = id.str();
}

} // namespace JSONWriter

} // namespace Yx
