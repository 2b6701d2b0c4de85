#pragma once

// The registration state a scan manager keeps, and the engine that
// registers a set of scans with the geometry library.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "Geometry/Types.h"
#include "Host/base/SmartPtr.h"
#include "Host/base/Uuid.h"
#include "Host/model/ScanPoints.h"
#include "Host/processing/RegistrationParameters.h"
#include "Host/processing/RegistrationStatistics.h"
#include "Zeduvo/Errors.h"

class IProgress;

namespace Yx {

// A correspondence of two target observations fixed by hand: the sphere
// centres (scanner frames) of two scans that name one target.
struct ForcedCorrespondence {
    Uuid scanA, scanB;
    Eigen::Vector3d centreA, centreB;
};

struct ClusterRegistrationState {
    // One registration of the cluster at a time. Taken before any model
    // lock and never while one is held.
    std::mutex run;

    // A leaf lock over the members below.
    mutable std::mutex data;
    RegistrationParameters parameters;
    bool registered = false;
    bool successful = false;
    bool locked = false;
    int method = -1;
    RV_1_1::SmartPtr<C2CRegStatisticsContainer> points;
    RV_1_1::SmartPtr<TargetTensionsField> targets;
    std::vector<ForcedCorrespondence> forced;
};

// The spheres found in a scan's points (scanner frame), kept per scan
// while its points stay the same.
std::vector<Eigen::Vector3d> sphereCentres(const Uuid& scan, long long pointsStamp, const ScanPoints& points,
                                           const std::vector<double>& radii);

Geo::ScanCloud toScanCloud(const ScanPoints& points);

struct EngineScan {
    Uuid uuid;
    std::string name;
    Geo::Pose pose = Geo::Pose::Identity(); // stored pose
    bool fixed = false;
    long long pointsStamp = 0;
    std::shared_ptr<const ScanPoints> points;
};

struct EngineOutcome {
    std::vector<Geo::Pose> poses;
    RV_1_1::SmartPtr<C2CRegStatisticsContainer> points;
    RV_1_1::SmartPtr<TargetTensionsField> targets;
    bool connected = false;
    bool successful = false;
    bool cancelled = false;
};

// Registers the scans with the parameters' method; progress in percent.
// Null on success (the outcome then tells whether the registration
// succeeded or was cancelled); an error when it could not run.
ErrorPtr runRegistrationEngine(const std::vector<EngineScan>& scans, const RegistrationParameters& parameters,
                               const std::vector<ForcedCorrespondence>& forced,
                               const std::function<void(double)>& progress, const std::function<bool()>& stop,
                               EngineOutcome& outcome);

} // namespace Yx
