#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Math.h"
#include "Host/base/String.h"
#include "Zeduvo/Errors.h"

// Host helpers the settings rely on: unit names, colour JSON, list JSON,
// image loading and the renderer's capabilities.

namespace Yx {

// Length units by number: 0 m, 1 cm, 2 mm, 3 km, 4 in, 5 ft, 6 US survey ft, 7 yd, 8 mi.
class LengthUnitConverter {
public:
    static constexpr int UNKNOWN_UNIT = 1000; // answered for an unknown abbreviation
    static RV_1_1::String unitToAbbrev(int unit);
    static int abbrevToUnit(const RV_1_1::String& abbrev);
};

// Angle units by number: 0 degree ("°"), 1 gon, 2 radian.
class AngleUnitConverter {
public:
    static constexpr int UNKNOWN_UNIT = 1000;
    static RV_1_1::String unitToAbbrev(int unit);
    static int abbrevToUnit(const RV_1_1::String& abbrev);
};

// Colours as the user interface writes them: "#RRGGBB".
class JsonColorUtil {
public:
    static Json::Value toJson(const RV_1_1::Vec3d<float>& rgb);
    static bool validate(const Json::Value& value);
    // Components from 0 to 1; call only on a validated value.
    static RV_1_1::Vec3d<float> parseAsRGB(const Json::Value& value);
};

// Lists written into and read from a JSON object under a key.
class JSONWriter {
public:
    static void write(Json::Value& object, const std::string& key, const std::vector<double>& list);
    static void write(Json::Value& object, const std::string& key, const std::vector<int>& list);
    static void write(Json::Value& object, const std::string& key, const std::vector<RV_1_1::String>& list);
};

class JSONReader {
public:
    // Null on success; an invalid-value error naming the key when the member
    // is missing or is not an array of that element type (null reads as empty).
    static std::unique_ptr<IError> read(const Json::Value& object, const std::string& key, std::vector<double>& list);
    static std::unique_ptr<IError> read(const Json::Value& object, const std::string& key, std::vector<int>& list);
    static std::unique_ptr<IError> read(const Json::Value& object, const std::string& key,
                                        std::vector<RV_1_1::String>& list);
};

// Image files the host can load (OpenCV's decoders).
class ImageIO {
public:
    bool loadImage(const RV_1_1::String& path);
};

class EnvironmentMap {
public:
    // The environment map built into the renderer; a path with this file name means it.
    static const RV_1_1::String DEFAULT_ENVIRONMENT_MAP_NAME;
};

} // namespace Yx

namespace Ri3d {

// The renderer's optional features. The host runs headless, so none is
// available unless the program (or a test) says otherwise.
class GLRender3D {
public:
    static bool staticIsSuperSamplingAvailable();
    static bool staticIsGapfillerAvailable();
    static bool staticIsClearViewPostProcessAvailable();
    static bool staticIsStereoAvailable();

    struct Capabilities {
        bool superSampling = false;
        bool gapFiller = false;
        bool clearView = false;
        bool stereo = false;
    };
    static void setCapabilities(const Capabilities& capabilities);
};

// The 3D model context of the renderer; the headless host has none.
class _3ModelContext {
public:
    void* getEnvironmentMapTexture(bool reload);
};

class _3Models {
public:
    static _3ModelContext* theContext();
};

} // namespace Ri3d
