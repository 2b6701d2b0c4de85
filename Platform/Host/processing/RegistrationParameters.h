#pragma once

// What a registration of the host's engine is told: the method and its
// settings, the sphere radii to look for and the report thresholds that
// decide whether it succeeded. The application builds it from its
// registration settings (Yx::RegSettings, on a higher floor) through the
// reader it sets when the library loads.

#include <vector>

namespace Yx {

class RegSettings;

struct RegistrationParameters {
    enum Method { TARGET = 0, TOP_VIEW = 1, CLOUD_TO_CLOUD = 2, TOP_VIEW_AND_CLOUD_TO_CLOUD = 3 };
    int method = TOP_VIEW_AND_CLOUD_TO_CLOUD;

    double subsamplingC2C = 0.05;
    int maxIterationsC2C = 50;
    double maxSearchRadiusC2C = 0.5;
    bool calcTargetStatisticsC2C = true;

    double subsamplingTVB = 0.05;
    double reliabilityTVB = 0.5;
    bool calcTargetStatisticsTVB = true;

    bool calcPointStatisticsTB = false;
    std::vector<double> sphereRadii{0.0725, 0.1};

    // Report thresholds: a figure worse than "bad" fails the registration;
    // between "good" and "bad" it is acceptable.
    double pointErrorGood = 0.005, pointErrorBad = 0.02;
    double overlapGood = 0.4, overlapBad = 0.15;
    double targetDistanceGood = 0.005, targetDistanceBad = 0.02;
    double targetVerticalGood = 0.005, targetVerticalBad = 0.02;
    double targetHorizontalGood = 0.005, targetHorizontalBad = 0.02;
    double targetAngleGood = 0.0175, targetAngleBad = 0.0524; // radians
};

// The method's text ("Target", "TopView", "CloudToCloud",
// "TopViewAndCloudToCloud"); empty for another value.
const char* registrationMethodText(int method);

using RegSettingsReader = RegistrationParameters (*)(const RegSettings& settings);
void setRegSettingsReader(RegSettingsReader reader);
// The parameters of `settings` (defaults when null or no reader is set).
RegistrationParameters readRegSettings(const RegSettings* settings);

} // namespace Yx
