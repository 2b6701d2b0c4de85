/*
 * Translates settings values between the host's types and their text or JSON form, and keeps the
 * renderer's capability flags. Unit numbers are indexes into name tables, colours become hex
 * strings, and lists become JSON arrays. The list readers share one template that checks an
 * element before converting it and hands over the result once the whole array has passed. The
 * capability flags form one struct behind a mutex, written as a whole and read as a copy.
 */
#include "Host/app/SettingsSupport.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include <opencv2/imgcodecs.hpp>

#include "Host/base/Hex.h"

namespace Yx {

namespace {

// The position is the unit number, so reordering changes the meaning of numbers already in use.
// The bounds 9 and 3 in the unitToAbbrev methods must follow the lengths of these two tables.
const wchar_t* const kLengthUnits[] = {L"m", L"cm", L"mm", L"km", L"in", L"ft", L"ftUS", L"yd", L"mi"};
const wchar_t* const kAngleUnits[] = {L"\u00B0", L"gon", L"rad"};

// N comes from the array itself, so the search covers a table that has grown without a change
// here.
template <size_t N>
int lookup(const wchar_t* const (&names)[N], const RV_1_1::String& abbrev, int unknown)
{
    for (size_t i = 0; i < N; ++i)
        if (abbrev.compareEquality(names[i]))
            return static_cast<int>(i);
    return unknown;
}

// Fills `list` only when every element passes: [1, "x"] read as doubles fails at the second
// element and leaves the caller's list as it was. A missing key is an error, while a null member
// gives an empty list.
template <class T, class Test, class Convert>
std::unique_ptr<IError> readList(const Json::Value& object, const std::string& key, std::vector<T>& list, Test test,
                                 Convert convert)
{
    // A value that is no object is treated like one without the key, and find is not called on it.
    const Json::Value* member = object.isObject() ? object.find(key.data(), key.data() + key.size()) : nullptr;
    if (!member)
        return std::make_unique<InvalidValueError>(key);
    std::vector<T> out;
    if (!member->isNull()) {
        if (!member->isArray())
            return std::make_unique<InvalidValueError>(key);
        for (const Json::Value& item : *member) {
            if (!test(item))
                return std::make_unique<InvalidValueError>(key);
            out.push_back(convert(item));
        }
    }
    list = std::move(out);
    return nullptr;
}

} // namespace

RV_1_1::String LengthUnitConverter::unitToAbbrev(int unit)
{
    // A number outside the table, UNKNOWN_UNIT included, gives an empty string.
    return unit >= 0 && unit < 9 ? RV_1_1::String(kLengthUnits[unit]) : RV_1_1::String();
}

int LengthUnitConverter::abbrevToUnit(const RV_1_1::String& abbrev)
{
    return lookup(kLengthUnits, abbrev, UNKNOWN_UNIT);
}

RV_1_1::String AngleUnitConverter::unitToAbbrev(int unit)
{
    return unit >= 0 && unit < 3 ? RV_1_1::String(kAngleUnits[unit]) : RV_1_1::String();
}

int AngleUnitConverter::abbrevToUnit(const RV_1_1::String& abbrev)
{
    return lookup(kAngleUnits, abbrev, UNKNOWN_UNIT);
}

Json::Value JsonColorUtil::toJson(const RV_1_1::Vec3d<float>& rgb)
{
    // Clamping to 0..1 keeps the result within 0..255, hence two hex digits. For example 0.5 gives
    // 127.5, which lround takes to 128, written "80".
    auto channel = [](float v) {
        const float clamped = v < 0.f ? 0.f : v > 1.f ? 1.f : v;
        return static_cast<unsigned>(std::lround(clamped * 255.f));
    };
    // Exactly '#', six digits and the terminating zero.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", channel(rgb.x), channel(rgb.y), channel(rgb.z));
    return Json::Value(text);
}

// Establishes what parseAsRGB relies on: seven characters with hex digits at positions 1 to 6,
// which it reads without checks of its own.
bool JsonColorUtil::validate(const Json::Value& value)
{
    if (!value.isString())
        return false;
    const std::string text = value.asString();
    if (text.size() != 7 || text[0] != '#')
        return false;
    for (size_t i = 1; i < text.size(); ++i)
        if (RV_1_1::hexDigitValue(text[i]) < 0)
            return false;
    return true;
}

RV_1_1::Vec3d<float> JsonColorUtil::parseAsRGB(const Json::Value& value)
{
    const std::string text = value.asString();
    // Two digits make one channel: "80" is 8 * 16 + 0 = 128, and 128 / 255 is about 0.502. A
    // colour of 0.5 therefore comes back slightly changed after a round trip through toJson.
    auto channel = [&text](size_t at) { return static_cast<float>(RV_1_1::hexDigitValue(text[at]) * 16 + RV_1_1::hexDigitValue(text[at + 1])) / 255.f; };
    return {channel(1), channel(3), channel(5)};
}

void JSONWriter::write(Json::Value& object, const std::string& key, const std::vector<double>& list)
{
    Json::Value array(Json::arrayValue);
    for (double d : list)
        array.append(d);
    // Replaces a member already under the key. An empty list is written as [] and not as null.
    object[key] = std::move(array);
}

void JSONWriter::write(Json::Value& object, const std::string& key, const std::vector<int>& list)
{
    Json::Value array(Json::arrayValue);
    for (int i : list)
        array.append(i);
    object[key] = std::move(array);
}

void JSONWriter::write(Json::Value& object, const std::string& key, const std::vector<RV_1_1::String>& list)
{
    Json::Value array(Json::arrayValue);
    for (const auto& text : list)
        array.append(text.stringUTF8());
    object[key] = std::move(array);
}

std::unique_ptr<IError> JSONReader::read(const Json::Value& object, const std::string& key, std::vector<double>& list)
{
    // Integers count as numeric too, so [1, 2.5] is a valid list of doubles.
    return readList(object, key, list, [](const Json::Value& v) { return v.isNumeric(); },
                    [](const Json::Value& v) { return v.asDouble(); });
}

std::unique_ptr<IError> JSONReader::read(const Json::Value& object, const std::string& key, std::vector<int>& list)
{
    return readList(
        object, key, list,
        [](const Json::Value& v) {
            // isInt alone would also accept a real without a fraction, such as 3.0, so the stored
            // type is tested first. isInt then turns down integers beyond the range of int, such
            // as 2147483648.
            return (v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt();
        },
        [](const Json::Value& v) { return v.asInt(); });
}

std::unique_ptr<IError> JSONReader::read(const Json::Value& object, const std::string& key,
                                         std::vector<RV_1_1::String>& list)
{
    return readList(object, key, list, [](const Json::Value& v) { return v.isString(); },
                    [](const Json::Value& v) { return RV_1_1::String::fromUTF8(v.asString()); });
}

bool ImageIO::loadImage(const RV_1_1::String& path)
{
    try {
        // The decoded pixels are dropped; the answer is whether OpenCV could decode the file.
        // imread reports a missing or unknown file by an empty matrix, but can also throw.
        return !cv::imread(path.stringUTF8(), cv::IMREAD_UNCHANGED).empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

const RV_1_1::String EnvironmentMap::DEFAULT_ENVIRONMENT_MAP_NAME = L"DefaultEnvironmentMap.hdr";

} // namespace Yx

namespace Ri3d {

namespace {
std::mutex capabilitiesMutex;
GLRender3D::Capabilities capabilities;

// Returns a copy, so the lock is released before the caller looks at a flag.
GLRender3D::Capabilities current()
{
    std::lock_guard<std::mutex> lock(capabilitiesMutex);
    return capabilities;
}
} // namespace

bool GLRender3D::staticIsSuperSamplingAvailable() { return current().superSampling; }
bool GLRender3D::staticIsGapfillerAvailable() { return current().gapFiller; }
bool GLRender3D::staticIsClearViewPostProcessAvailable() { return current().clearView; }
bool GLRender3D::staticIsStereoAvailable() { return current().stereo; }

void GLRender3D::setCapabilities(const Capabilities& value)
{
    std::lock_guard<std::mutex> lock(capabilitiesMutex);
    // Sets all four flags together; a field the caller leaves at its default turns that feature
    // off.
    capabilities = value;
}

void* _3ModelContext::getEnvironmentMapTexture(bool /*reload*/)
{
    return nullptr;
}

// Null in every case, so a caller has to test the result before using it.
_3ModelContext* _3Models::theContext()
{
    return nullptr;
}

} // namespace Ri3d
