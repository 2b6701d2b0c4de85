#pragma once

// The figures a cluster's registration leaves: point statistics per scan
// pair (C2CRegStatisticsContainer) and target tensions per target
// observation (TargetTensionsField), each with its JSON form and the
// quality the report thresholds give each figure ("Good", "Acceptable",
// "Bad").

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/Uuid.h"
#include "Host/model/Attributes.h"
#include "Host/processing/RegistrationParameters.h"

namespace Yx {

// "Good" up to `good`, "Bad" beyond `bad`, else "Acceptable" (for figures
// where more is worse).
const char* qualityOf(double value, double good, double bad);
// The same where more is better (overlap).
const char* qualityOfAtLeast(double value, double good, double bad);

struct ScanRef {
    Uuid uuid;
    std::string name;
};

class C2CRegStatisticsContainer : public AttrContainer {
public:
    struct Pair {
        ScanRef first, second;
        double overlap = 0, meanError = 0, rmsError = 0, maxError = 0;
        uint64_t correspondences = 0;
    };

    C2CRegStatisticsContainer(std::vector<Pair> pairs, const RegistrationParameters& thresholds);
    bool isEmpty() const { return pairs_.empty(); }
    const std::vector<Pair>& pairs() const { return pairs_; }
    // Whether every pair is within the "bad" thresholds.
    bool allAcceptable() const;
    // {"Class": "C2CRegStatisticsContainer", "Pairs": [{"Scan1": {"Uuid", "Name"}, "Scan2",
    //  "Overlap", "MeanError", "RmsError", "MaxError", "Correspondences", "OverlapQuality",
    //  "ErrorQuality"}]}
    void toJson(Json::Value& out) const override;

private:
    std::vector<Pair> pairs_;
    RegistrationParameters thresholds_;
};

class TargetTensionsField : public AttrContainer {
public:
    struct Tension {
        std::string target; // "Sphere 1", ...
        ScanRef scan;
        double distance = 0, vertical = 0, horizontal = 0, angle = 0;
    };

    TargetTensionsField(std::vector<Tension> tensions, const RegistrationParameters& thresholds);
    bool isEmpty() const { return tensions_.empty(); }
    const std::vector<Tension>& tensions() const { return tensions_; }
    bool allAcceptable() const;
    // {"Class": "TargetTensionsField", "Tensions": [{"Target", "Scan": {"Uuid", "Name"},
    //  "DistanceError", "VerticalDistanceError", "HorizontalDistanceError", "AngleError",
    //  "Quality"}]}
    void toJson(Json::Value& out) const override;

private:
    std::vector<Tension> tensions_;
    RegistrationParameters thresholds_;
};

} // namespace Yx
