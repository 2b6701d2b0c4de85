/*
 * Fills PreprocessOptions from the settings' JSON, starting from the struct's defaults. The read
 * helpers take the current value by reference and overwrite it only when the key is there with a
 * usable value, so a missing or odd member leaves the default and raises no error.
 */
#include "Host/processing/PreprocessOptions.h"

#include <cmath>

namespace Yx {

namespace {

void readFlag(const Json::Value& json, const char* key, bool& out)
{
    if (json.isObject() && json.isMember(key) && json[key].isBool())
        out = json[key].asBool();
}

void readNumber(const Json::Value& json, const char* key, double& out)
{
    // Booleans are turned away explicitly, so that true is not read as 1; infinite and NaN values
    // never reach the filters.
    if (json.isObject() && json.isMember(key) && json[key].isNumeric() && !json[key].isBool()
        && std::isfinite(json[key].asDouble()))
        out = json[key].asDouble();
}

void readCount(const Json::Value& json, const char* key, int& out)
{
    // Preloaded with the current count, so that a failed read falls through to the old value. The
    // range is tested before the cast, which cuts fractions: 7.9 gives 7, while 0.5 and 99.5 are
    // ignored.
    double value = out;
    readNumber(json, key, value);
    if (value >= 1 && value <= 99)
        out = static_cast<int>(value);
}

} // namespace

PreprocessOptions PreprocessOptions::fromJson(const Json::Value& s)
{
    PreprocessOptions o;
    readFlag(s, "Processing.AutoRegistration", o.autoRegistration);
    readFlag(s, "Processing.FindCheckerboards", o.findCheckerboards);
    readFlag(s, "Processing.FindSpheres", o.findSpheres);
    readFlag(s, "Processing.FindPlanes", o.findPlanes);
    readFlag(s, "Processing.CreateScanPointClouds", o.createScanPointClouds);
    Geo::GridFilterOptions& f = o.filters;
    readFlag(s, "Processing.DistanceFilter", f.distance);
    readNumber(s, "Processing.DistanceFilter.MinDistance", f.minRange);
    readNumber(s, "Processing.DistanceFilter.MaxDistance", f.maxRange);
    readFlag(s, "Processing.DarkPointFilter", f.dark);
    readNumber(s, "Processing.DarkPointFilter.ReflectanceThreshold", f.darkThreshold);
    readFlag(s, "Processing.StrayPointFilter", f.stray);
    readCount(s, "Processing.StrayPointFilter.GridSize", f.strayGridSize);
    readNumber(s, "Processing.StrayPointFilter.DistanceThreshold", f.strayDistance);
    readNumber(s, "Processing.StrayPointFilter.AllocationThreshold", f.strayAllocation);
    readFlag(s, "Processing.OldEdgeArtifactFilter", f.oldEdge);
    readCount(s, "Processing.OldEdgeArtifactFilter.GridSize", f.oldEdgeGridSize);
    readNumber(s, "Processing.OldEdgeArtifactFilter.DistanceThreshold", f.oldEdgeDistance);
    readNumber(s, "Processing.OldEdgeArtifactFilter.AllocationThreshold", f.oldEdgeAllocation);
    readFlag(s, "Processing.EdgeArtifactFilter", f.edge);
    if (s.isObject() && s.isMember(KEY_SPHERE_RADII) && s[KEY_SPHERE_RADII].isArray()) {
        // An array that is present replaces the default radii as a whole: [0.05, -1, "x"] leaves
        // just 0.05, and an empty array leaves no radius.
        std::vector<double> radii;
        for (const auto& r : s[KEY_SPHERE_RADII])
            if (r.isNumeric() && !r.isBool() && std::isfinite(r.asDouble()) && r.asDouble() > 0)
                radii.push_back(r.asDouble());
        o.sphereRadii = radii;
    }
    return o;
}

} // namespace Yx
