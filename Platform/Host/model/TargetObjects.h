#pragma once

// Targets found in a scan by its pre-processing: reference spheres, planes
// and checkerboards, each a child of its scan, in the scan's own frame.

#include <mutex>
#include <string>
#include <vector>

#include "Host/model/Models.h"

namespace Yx {

// The kind and fitted parameters of one target. Parameters by kind:
//   "Sphere":       centre x, y, z, radius, rms of the fit, points used
//   "Plane":        normal x, y, z (unit, towards the scanner), offset d
//                   (normal . p + d = 0), centroid x, y, z, points, rms
//   "Checkerboard": centre x, y, z, normal x, y, z, square size, then the
//                   inner corners x, y, z row by row
class ScanTarget : public Object {
    RV_DECLARE_CLASS(ScanTarget)
public:
    static inline const std::string SPHERE = "Sphere";
    static inline const std::string PLANE = "Plane";
    static inline const std::string CHECKERBOARD = "Checkerboard";

    explicit ScanTarget(RV_1_1::String name = L"Target", Uuid uuid = Uuid::generate());
    std::string getKind() const;
    std::vector<double> getParameters() const;
    void setTarget(const std::string& kind, std::vector<double> parameters);

protected:
    // JSON form: "TargetKind" (text) and "Parameters" (numbers), read-only.
    void writeAttributes(ObjectForm& form) const override;
    KeyAccess keyAccess(const std::string& key) const override;

private:
    mutable std::mutex mutex_;
    std::string kind_;
    std::vector<double> parameters_;
};

} // namespace Yx
