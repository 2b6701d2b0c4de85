/*
 * Converts between three-component vectors and JSON arrays. Reading goes through one template for
 * both precisions, which gathers the numbers in a local array and assigns the result only once all
 * have passed. Writing goes through the double form, so floats are widened first.
 */
#include "Host/base/JsonVectors.h"

#include <cmath>

namespace Yx {

namespace {
template <class T>
RV_1_1::SmartPtr<ReadAttributeException> readVector(const Json::Value& json, const std::string& key,
                                                    RV_1_1::Vec3d<T>& out)
{
    auto fail = [&] {
        return RV_1_1::SmartPtr<ReadAttributeException>(new ReadAttributeException(RV_1_1::String::fromUTF8(key)));
    };
    if (!json.isObject())
        return fail();
    // The lookup adds no member, unlike operator[] on a non-const value, and needs the object
    // check above.
    const Json::Value* v = json.find(key.data(), key.data() + key.size());
    if (!v || !v->isArray() || v->size() != 3)
        return fail();
    double c[3];
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        const Json::Value& e = (*v)[i];
        if (!e.isNumeric() || e.isBool())
            return fail();
        c[i] = e.asDouble();
        // Tested again after narrowing: 1e39 is finite as a double but beyond a float's range of
        // about 3.4e38, so it is refused for a float vector and accepted for a double one.
        if (!std::isfinite(c[i]) || !std::isfinite(static_cast<T>(c[i])))
            return fail();
    }
    out = {static_cast<T>(c[0]), static_cast<T>(c[1]), static_cast<T>(c[2])};
    return {};
}
} // namespace

namespace JSONReader {
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const std::string& key,
                                              RV_1_1::Vec3d<float>& out, const Object*)
{
    return readVector(json, key, out);
}
RV_1_1::SmartPtr<ReadAttributeException> read(const Json::Value& json, const std::string& key,
                                              RV_1_1::Vec3d<double>& out, const Object*)
{
    return readVector(json, key, out);
}
} // namespace JSONReader

namespace JSONWriter {
Json::Value toJson(const RV_1_1::Vec3d<double>& value)
{
    Json::Value a(Json::arrayValue);
    a.append(value.x);
    a.append(value.y);
    a.append(value.z);
    return a;
}
void write(Json::Value& json, const std::string& key, const RV_1_1::Vec3d<double>& value)
{
    if (json.isNull())
        json = Json::Value(Json::objectValue);
    // Replaces a member that is already there. `json` must be an object by now, as jsoncpp does
    // not index other kinds by name.
    json[key] = toJson(value);
}
void write(Json::Value& json, const std::string& key, const RV_1_1::Vec3d<float>& value)
{
    // Widening is exact, so a float read back is unchanged, though 0.1f is stored as about
    // 0.10000000149.
    write(json, key, RV_1_1::Vec3d<double>{value.x, value.y, value.z});
}
} // namespace JSONWriter

} // namespace Yx
