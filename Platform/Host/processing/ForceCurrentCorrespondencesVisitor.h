#pragma once

// Fixes the target correspondences of scans as they stand: the visitor
// collects the scans of the objects it visits; finalize() finds their
// spheres and takes the observations that coincide at the scans' current
// placement as one target each. Those correspondences are kept by the
// scans' clusters and used, as given, by their next target-based
// registration instead of the distance pattern.

#include <memory>
#include <vector>

#include "Host/base/SmartPtr.h"
#include "Host/base/Visitor.h"
#include "Host/model/ProjectObjects.h"
#include "Host/processing/RegistrationParameters.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class RegSettings;

class ForceCurrentCorrespondencesVisitor : public RV_1_1::GeneralVisitor<Object> {
public:
    // Observations closer than this (metres) at the current placement are one target.
    static constexpr double MATCH_DISTANCE = 0.1;

    ForceCurrentCorrespondencesVisitor(bool flag, const RV_1_1::SmartPtr<RegSettings>& settings);
    RV_1_1::VisitorCore::VisitResult visit(Object* object) override;
    // Null on success; the error of a scan whose points cannot be read (then
    // nothing is changed).
    ErrorPtr finalize();
    size_t scanCount() const { return scans_.size(); }

private:
    RegistrationParameters parameters_;
    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans_;
};

} // namespace Yx
