/*
 * Grades registration figures against a pair of thresholds and writes them as JSON, one entry per
 * scan pair or target observation. Both containers keep their own copy of the thresholds, so
 * grades and the overall verdict stay tied to the parameters the registration ran with. The
 * verdict tests the "bad" bounds directly, with the same inclusive limits as the grading
 * functions.
 */
#include "Host/processing/RegistrationStatistics.h"

#include <algorithm>

namespace Yx {

namespace {

Json::Value scanJson(const ScanRef& scan)
{
    Json::Value out(Json::objectValue);
    out["Uuid"] = scan.uuid.str();
    out["Name"] = scan.name;
    return out;
}

// The worse of two qualities.
const char* worse(const char* a, const char* b)
{
    // The parameter is a std::string so that the comparison is by text and not by pointer. "Good"
    // and any unknown text rank 0; on a tie the first argument is returned.
    const auto rank = [](const std::string& q) { return q == "Bad" ? 2 : (q == "Acceptable" ? 1 : 0); };
    return rank(a) >= rank(b) ? a : b;
}

} // namespace

const char* qualityOf(double value, double good, double bad)
{
    // Both bounds are inclusive. With good 0.005 and bad 0.02, a value of 0.005 is "Good", 0.02 is
    // still "Acceptable" and 0.021 is "Bad".
    if (value <= good)
        return "Good";
    return value > bad ? "Bad" : "Acceptable";
}

const char* qualityOfAtLeast(double value, double good, double bad)
{
    // The order of the thresholds is reversed here, good being the larger. With good 0.4 and bad
    // 0.15, an overlap of 0.15 is "Acceptable" and 0.1 is "Bad".
    if (value >= good)
        return "Good";
    return value < bad ? "Bad" : "Acceptable";
}

C2CRegStatisticsContainer::C2CRegStatisticsContainer(std::vector<Pair> pairs, const RegistrationParameters& thresholds)
    : pairs_(std::move(pairs)), thresholds_(thresholds)
{
}

bool C2CRegStatisticsContainer::allAcceptable() const
{
    // An empty list gives true, so a caller that needs actual figures has to ask isEmpty as well.
    // The mean and maximum errors are reported but do not count here.
    return std::all_of(pairs_.begin(), pairs_.end(), [this](const Pair& p) {
        return p.rmsError <= thresholds_.pointErrorBad && p.overlap >= thresholds_.overlapBad;
    });
}

void C2CRegStatisticsContainer::toJson(Json::Value& out) const
{
    out = Json::Value(Json::objectValue);
    out[JSON_ATTR_CLASS] = "C2CRegStatisticsContainer";
    Json::Value list(Json::arrayValue);
    for (const Pair& p : pairs_) {
        Json::Value entry(Json::objectValue);
        entry["Scan1"] = scanJson(p.first);
        entry["Scan2"] = scanJson(p.second);
        entry["Overlap"] = p.overlap;
        entry["MeanError"] = p.meanError;
        entry["RmsError"] = p.rmsError;
        entry["MaxError"] = p.maxError;
        entry["Correspondences"] = Json::UInt64(p.correspondences);
        // The overlap is graded with the "at least" form because more of it is better; the error
        // grade rests on the RMS error, as in allAcceptable.
        entry["OverlapQuality"] = qualityOfAtLeast(p.overlap, thresholds_.overlapGood, thresholds_.overlapBad);
        entry["ErrorQuality"] = qualityOf(p.rmsError, thresholds_.pointErrorGood, thresholds_.pointErrorBad);
        list.append(entry);
    }
    out["Pairs"] = list;
}

TargetTensionsField::TargetTensionsField(std::vector<Tension> tensions, const RegistrationParameters& thresholds)
    : tensions_(std::move(tensions)), thresholds_(thresholds)
{
}

bool TargetTensionsField::allAcceptable() const
{
    // One figure beyond its bound is enough to fail the whole set; an empty set passes.
    return std::all_of(tensions_.begin(), tensions_.end(), [this](const Tension& t) {
        return t.distance <= thresholds_.targetDistanceBad && t.vertical <= thresholds_.targetVerticalBad &&
               t.horizontal <= thresholds_.targetHorizontalBad && t.angle <= thresholds_.targetAngleBad;
    });
}

void TargetTensionsField::toJson(Json::Value& out) const
{
    out = Json::Value(Json::objectValue);
    out[JSON_ATTR_CLASS] = "TargetTensionsField";
    Json::Value list(Json::arrayValue);
    const RegistrationParameters& t = thresholds_;
    for (const Tension& tension : tensions_) {
        Json::Value entry(Json::objectValue);
        entry["Target"] = tension.target;
        entry["Scan"] = scanJson(tension.scan);
        entry["DistanceError"] = tension.distance;
        entry["VerticalDistanceError"] = tension.vertical;
        entry["HorizontalDistanceError"] = tension.horizontal;
        entry["AngleError"] = tension.angle;
        // The entry gets the worst of its four grades: "Good", "Acceptable", "Good", "Good" gives
        // "Acceptable". A new figure must be added both here and in allAcceptable, or the two will
        // disagree.
        const char* quality = qualityOf(tension.distance, t.targetDistanceGood, t.targetDistanceBad);
        quality = worse(quality, qualityOf(tension.vertical, t.targetVerticalGood, t.targetVerticalBad));
        quality = worse(quality, qualityOf(tension.horizontal, t.targetHorizontalGood, t.targetHorizontalBad));
        quality = worse(quality, qualityOf(tension.angle, t.targetAngleGood, t.targetAngleBad));
        entry["Quality"] = quality;
        list.append(entry);
    }
    out["Tensions"] = list;
}

} // namespace Yx
