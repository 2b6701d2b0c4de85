/*
 * Turns the spheres that coincide under the scans' present poses into forced correspondences for
 * later registration. While the visitor walks the tree, visit gathers scans, either directly or
 * through a cluster's scan manager. After the walk, finalize finds the sphere centres of each scan
 * and compares them pairwise within a cluster. It then stores the matches in the registration
 * state of that cluster's manager.
 */
#include "Host/processing/ForceCurrentCorrespondencesVisitor.h"

#include <algorithm>
#include <map>

#include "Geometry/Types.h"
#include "Host/processing/ClusterRegistration.h"

namespace Yx {

namespace {

// The scan manager of the cluster that holds the scan (nearest first).
ScanManager* clusterManagerOf(const Object& scan)
{
    // At each level the ancestor itself is tried first, then its direct children, so a manager
    // lying beside the scan's branch is found too. Null when no level up to the root has one.
    for (Object* o = scan.getParent(); o; o = o->getParent()) {
        if (auto* manager = dynamic_cast<ScanManager*>(o))
            return manager;
        for (const auto& child : o->getChildren())
            if (auto* manager = dynamic_cast<ScanManager*>(child.get()))
                return manager;
    }
    return nullptr;
}

} // namespace

ForceCurrentCorrespondencesVisitor::ForceCurrentCorrespondencesVisitor(bool, const RV_1_1::SmartPtr<RegSettings>& settings)
    : GeneralVisitor(0, NO_LIMIT), parameters_(readRegSettings(settings.get()))
{
}

RV_1_1::VisitorCore::VisitResult ForceCurrentCorrespondencesVisitor::visit(Object* object)
{
    const auto add = [this](PtSetObject* scan) {
        // A scan may be reached both directly and through its manager. Kept twice, it would be
        // paired with itself, and its spheres would match at distance 0.
        const bool known = std::any_of(scans_.begin(), scans_.end(),
                                       [scan](const RV_1_1::SmartPtr<PtSetObject>& s) { return s.get() == scan; });
        if (!known)
            scans_.push_back(RV_1_1::SmartPtr<PtSetObject>(scan));
    };
    if (auto* scan = dynamic_cast<PtSetObject*>(object)) {
        add(scan);
    } else if (auto* manager = dynamic_cast<ScanManager*>(object)) {
        // A cluster's scan manager stands for the cluster's scans.
        if (Object* cluster = manager->clusterObject(); cluster && cluster != manager)
            for (const auto& scan : collectScans(*cluster))
                add(scan.get());
    }
    return RV_1_1::VisitorCore::GO_ON;
}

ErrorPtr ForceCurrentCorrespondencesVisitor::finalize()
{
    struct Seen {
        const PtSetObject* scan;
        ScanManager* manager;
        Geo::Pose pose;
        std::vector<Eigen::Vector3d> centres;
    };
    std::vector<Seen> seen;
    for (const auto& scan : scans_) {
        ErrorPtr error;
        const std::shared_ptr<const ScanPoints> points = scan->points(&error);
        // Leaving here changes no registration state, since the stored correspondences are touched
        // only after all scans have been read.
        if (!points)
            return error ? std::move(error) : std::make_unique<ReadError>(scan->getName().stringUTF8());
        long long stamp = 0;
        scan->getPreviewTimestamp(stamp);
        const Mat4 m = scan->getTransformation();
        seen.push_back({scan.get(), clusterManagerOf(*scan), Geo::poseFromRowMajor(m.data()),
                        sphereCentres(scan->getUuid(), stamp, *points, parameters_.sphereRadii)});
    }
    std::map<ScanManager*, std::vector<ForcedCorrespondence>> found;
    for (std::size_t a = 0; a < seen.size(); ++a)
        for (std::size_t b = a + 1; b < seen.size(); ++b) {
            if (!seen[a].manager || seen[a].manager != seen[b].manager)
                continue;
            for (const auto& ca : seen[a].centres)
                for (const auto& cb : seen[b].centres) {
                    // Centres are moved into the common frame for the comparison only: with an
                    // unrotated pose at (10, 0, 0), the centre (1, 0, 0) becomes (11, 0, 0). The
                    // stored pair keeps the scanner-frame centres, which stay valid when a pose
                    // changes.
                    const Eigen::Vector3d wa = seen[a].pose.block<3, 3>(0, 0) * ca + seen[a].pose.block<3, 1>(0, 3);
                    const Eigen::Vector3d wb = seen[b].pose.block<3, 3>(0, 0) * cb + seen[b].pose.block<3, 1>(0, 3);
                    if ((wa - wb).norm() < MATCH_DISTANCE)
                        found[seen[a].manager].push_back(
                            {seen[a].scan->getUuid(), seen[b].scan->getUuid(), ca, cb});
                }
        }
    // Each cluster replaces what it kept for these scans.
    for (const Seen& s : seen) {
        if (!s.manager)
            continue;
        ClusterRegistrationState& state = s.manager->registrationState();
        std::lock_guard<std::mutex> data(state.data);
        // One visited scan is enough for removal: if A and B were visited, a stored pair of A and
        // C goes as well, even when no new match was found.
        std::erase_if(state.forced, [&](const ForcedCorrespondence& f) {
            return f.scanA == s.scan->getUuid() || f.scanB == s.scan->getUuid();
        });
    }
    // Inserting waits until the removal is done for every scan; in a single loop, a later scan
    // would erase pairs just added for an earlier one.
    for (auto& [manager, list] : found) {
        ClusterRegistrationState& state = manager->registrationState();
        std::lock_guard<std::mutex> data(state.data);
        state.forced.insert(state.forced.end(), list.begin(), list.end());
    }
    return nullptr;
}

} // namespace Yx
