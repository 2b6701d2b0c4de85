// Registration settings from a registration request's JSON, and the reader
// that gives the registration engine (Host/processing) their values.

#include <cmath>
#include <limits>
#include <numbers>

#include "Host/app/AppAttributes.h"
#include "Host/app/AppInterface.h"
#include "Host/app/AttrTable.h"
#include "Host/app/SettingsObjects.h"
#include "Host/model/Models.h"
#include "Host/processing/RegistrationParameters.h"

namespace Yx {

namespace {

// Null while there is no Models object; callers then fall back to their defaults. It loads the
// existing pointer and creates nothing.
AppInterface* application()
{
    Models* models = Models::list.load();
    return models ? models->appInterface() : nullptr;
}

// The position in this array is the number stored in registrationType_, so reordering the names
// would change what a request selects. "CloudToCloud" stores 2.
const char* const METHODS[] = {"Target", "TopView", "CloudToCloud", "TopViewAndCloudToCloud"};

// The numeric members (not booleans) and their ranges.
struct NumberKey {
    // One flat member name: the dot belongs to the key and doesn't lead into a nested object.
    const char* key;
    uint32_t attribute;
    double min, max;
    // Shuts out min itself: a Subsampling of 0 is refused, while a Reliability of 0 passes. The
    // value of max is allowed either way.
    bool minExclusive;
};

// createFromJson writes these with setAttr<double>, so an attribute stored as a flag or an int
// doesn't belong in this table.
const NumberKey NUMBER_KEYS[] = {
    {"CloudSettings.Subsampling", REG_ATTR_SUBSAMPLING_C2C, 0.0, 10.0, true},
    {"CloudSettings.MaxSearchDistance", REG_ATTR_MAX_SEARCH_RADIUS_C2C, 0.0, 100.0, true},
    {"TopViewSettings.Subsampling", REG_ATTR_SUBSAMPLING_TVB, 0.0, 10.0, true},
    {"TopViewSettings.Reliability", REG_ATTR_RELIABILITY_TVB, 0.0, 1.0, false},
    {"Report.PointErrorGood", REG_ATTR_REGISTRATION_REPORT_POINT_ERROR_GOOD, 0.0, 1e9, false},
    {"Report.PointErrorBad", REG_ATTR_REGISTRATION_REPORT_POINT_ERROR_BAD, 0.0, 1e9, false},
    {"Report.OverlapGood", REG_ATTR_REGISTRATION_REPORT_OVERLAP_GOOD, 0.0, 1.0, false},
    {"Report.OverlapBad", REG_ATTR_REGISTRATION_REPORT_OVERLAP_BAD, 0.0, 1.0, false},
    {"Report.TargetDistanceErrorGood", REG_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD, 0.0, 1e9, false},
    {"Report.TargetDistanceErrorBad", REG_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_BAD, 0.0, 1e9, false},
    {"Report.TargetVerticalDistanceErrorGood", REG_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_GOOD, 0.0, 1e9, false},
    {"Report.TargetVerticalDistanceErrorBad", REG_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_BAD, 0.0, 1e9, false},
    {"Report.TargetHorizontalDistanceErrorGood", REG_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_GOOD, 0.0, 1e9, false},
    {"Report.TargetHorizontalDistanceErrorBad", REG_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_BAD, 0.0, 1e9, false},
    {"Report.TargetAngleErrorGood", REG_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_GOOD, 0.0, std::numbers::pi, false},
    {"Report.TargetAngleErrorBad", REG_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_BAD, 0.0, std::numbers::pi, false},
};

struct FlagKey {
    const char* key;
    uint32_t attribute;
};

const FlagKey FLAG_KEYS[] = {
    {"CloudSettings.CalculateTargetStatistics", REG_ATTR_CALC_TARGET_STATISTICS_C2C},
    {"TopViewSettings.CalculateTargetStatistics", REG_ATTR_CALC_TARGET_STATISTICS_TVB},
    {"TargetSettings.CalculatePointStatistics", REG_ATTR_CALC_SCAN_POINT_BASED_STATS_TB},
};

// Largest ICP iteration count a request may ask for.
constexpr Json::Int64 MAX_ITERATIONS = 100000;

// Copies the settings into the plain struct the registration engine works with. It is handed over
// as a function pointer through setRegSettingsReader.
RegistrationParameters readParameters(const RegSettings& s)
{
    RegistrationParameters p;
    // The getter resolves an unset type here, so the struct carries a concrete method and not -1.
    p.method = s.getRegistrationType();
    p.subsamplingC2C = s.getSubsamplingC2C();
    p.maxIterationsC2C = s.getMaxIterationsC2C();
    p.maxSearchRadiusC2C = s.getMaxSearchRadiusC2C();
    p.calcTargetStatisticsC2C = s.getCalcTargetStatisticsC2C();
    p.subsamplingTVB = s.getSubsamplingTVB();
    p.reliabilityTVB = s.getReliabilityTVB();
    p.calcTargetStatisticsTVB = s.getCalcTargetStatisticsTVB();
    p.calcPointStatisticsTB = s.getCalcScanPointBasedStatsTB();
    p.pointErrorGood = s.getReportPointErrorGood();
    p.pointErrorBad = s.getReportPointErrorBad();
    p.overlapGood = s.getReportOverlapGood();
    p.overlapBad = s.getReportOverlapBad();
    // Reads by attribute number; double is the stored type of these limits, whose rows carry a
    // non-negative number rule.
    const auto d = [&s](uint32_t n) { return getAttr<double>(s, n); };
    p.targetDistanceGood = d(REG_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_GOOD);
    p.targetDistanceBad = d(REG_ATTR_REGISTRATION_REPORT_TARGET_DISTANCE_ERROR_BAD);
    p.targetVerticalGood = d(REG_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_GOOD);
    p.targetVerticalBad = d(REG_ATTR_REGISTRATION_REPORT_TARGET_VERTICAL_DISTANCE_ERROR_BAD);
    p.targetHorizontalGood = d(REG_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_GOOD);
    p.targetHorizontalBad = d(REG_ATTR_REGISTRATION_REPORT_TARGET_HORIZONTAL_DISTANCE_ERROR_BAD);
    p.targetAngleGood = d(REG_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_GOOD);
    p.targetAngleBad = d(REG_ATTR_REGISTRATION_REPORT_TARGET_ANGLE_ERROR_BAD);
    if (AppInterface* app = application()) {
        // The radii come from the application and not from the settings object. An empty list
        // leaves the struct's own default in place.
        const auto radii = getAttr<std::vector<double>>(*app, APP_ATTR_TARGET_DETECTION_SPHERE_RADII);
        if (!radii.empty())
            p.sphereRadii = radii;
    }
    return p;
}

// Installed when the library loads.
const bool readerInstalled = (setRegSettingsReader(&readParameters), true);

} // namespace

// Tries this object's own type, then the application's attribute, then a fixed default. With -1
// here and 2 in the application the result is 2; with 7 in the application it is the default,
// because only 0 to 3 are taken over.
int RegSettings::getRegistrationType() const
{
    if (registrationType_ >= 0)
        return registrationType_;
    if (AppInterface* app = application()) {
        const int method = getAttr<int>(*app, APP_ATTR_AUTOMATIC_REGISTRATION_METHOD);
        if (method >= 0 && method <= 3)
            return method;
    }
    return AppInterface::TOP_VIEW_AND_CLOUD_TO_CLOUD;
}

// Builds registration settings from a request: a base object first, then the members present in
// the JSON on top. Members not looked up here are ignored, unlike in
// PreprocessSettings::createFromJson, which refuses unknown names.
std::unique_ptr<IError> RegSettings::createFromJson(const Json::Value& json, RV_1_1::SmartPtr<RegSettings>& settings)
{
    (void)readerInstalled;
    if (!json.isNull() && !json.isObject())
        return std::make_unique<InvalidValueError>("RegistrationSettings");
    // This local hides the function application() for the rest of the method.
    const RV_1_1::SmartPtr<RegSettings> application = AppInterface::staticGetRegSettings();
    // Working on a copy leaves the application's own settings unchanged, and keys the request
    // omits keep the application's values. Without application settings the factory values are the
    // base.
    RV_1_1::SmartPtr<RegSettings> made(application ? new RegSettings(1, application.get()) : new RegSettings());
    // Set separately because the copying constructor transfers attributes only, and the type is a
    // plain member. Storing the resolved value also fixes the method now, so a later change of the
    // application's attribute doesn't alter this object.
    made->registrationType_ = application ? application->getRegistrationType() : made->getRegistrationType();
    if (json.isNull()) {
        settings = made;
        return nullptr;
    }
    if (json.isMember("Method")) {
        const Json::Value& v = json["Method"];
        int method = -1;
        // The isString test in the loop condition keeps asString away from other kinds of value;
        // method then stays -1 and the request is refused.
        for (int i = 0; i < 4 && v.isString(); ++i)
            if (v.asString() == METHODS[i])
                method = i;
        if (method < 0)
            return std::make_unique<InvalidValueError>("Method");
        made->registrationType_ = method;
    }
    for (const NumberKey& k : NUMBER_KEYS) {
        if (!json.isMember(k.key))
            continue;
        const Json::Value& v = json[k.key];
        // Booleans are named explicitly so that true is never taken as 1.0.
        if (!v.isNumeric() || v.isBool())
            return std::make_unique<InvalidValueError>(k.key);
        const double value = v.asDouble();
        // NaN compares false with both limits, so it needs the isfinite test to be caught.
        if (!std::isfinite(value) || value < k.min || (k.minExclusive && value == k.min) || value > k.max)
            return std::make_unique<InvalidValueError>(k.key);
        setAttr<double>(*made, k.attribute, value);
    }
    for (const FlagKey& k : FLAG_KEYS) {
        if (!json.isMember(k.key))
            continue;
        if (!json[k.key].isBool())
            return std::make_unique<InvalidValueError>(k.key);
        setAttr<bool>(*made, k.attribute, json[k.key].asBool());
    }
    if (json.isMember("CloudSettings.MaxIterations")) {
        // Checked as a 64-bit integer before it is narrowed.
        const Json::Value& v = json["CloudSettings.MaxIterations"];
        // The order matters: asInt64 is called only once isInt64 holds, as JsonCpp raises an error
        // for a number outside that range. 100000 passes, while 0, 2.5 and 100001 are refused.
        if (v.isBool() || !v.isIntegral() || !v.isInt64() || v.asInt64() < 1 || v.asInt64() > MAX_ITERATIONS)
            return std::make_unique<InvalidValueError>("CloudSettings.MaxIterations");
        setAttr<int>(*made, REG_ATTR_MAX_ITERATIONS_C2C, static_cast<int>(v.asInt64()));
    }
    // Reached only when the members looked up have passed; an earlier error return leaves the
    // caller's pointer as it was.
    settings = made;
    return nullptr;
}

} // namespace Yx
