/*
 * Deletes from a group of scans the points that another scan's scanner saw through. execute()
 * copies each scan into a plain cloud and pose, builds one range grid per scan, then ranks the
 * other grids by overlap for each scan and hands the best to the filter, which answers with one
 * flag per point. The flags of the whole group are gathered before the first scan is written, so
 * every decision rests on unfiltered points. The geometry is left to Geo::Moving; the filter and
 * calculator classes mainly pass their settings on to it.
 */
#include "Host/processing/MovingObjectsFilter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Geometry/filters/moving/Occlusion.h"
#include "Host/engines/PointFile.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"

namespace Yx {

namespace {

// The poses' angular error the range lookup absorbs (degrees).
constexpr double ANGULAR_TOLERANCE_DEG = 1.5;

// Kept per scan for the whole run. The cloud stays in the scan's own frame with the pose beside
// it; points shares ownership of the original, so the write step can still copy from it.
struct ScanData {
    std::shared_ptr<const ScanPoints> points;
    Geo::ScanCloud cloud;
    Geo::Pose pose;
};

ScanData readScan(PtSetObject& scan)
{
    ScanData d;
    ErrorPtr error;
    d.points = scan.points(&error);
    if (!d.points)
        throw FilterException(FilterException::UNREADABLE_POINTS,
                              "the points of " + scan.getName().stringUTF8() + " cannot be read");
    const ScanPoints& p = *d.points;
    // One grid index per point is required, because the write step copies points and gridIndex by
    // the same position.
    if (p.width == 0 || p.height == 0 || p.gridIndex.size() != p.points.size())
        throw FilterException(FilterException::UNSUPPORTED_SCAN, scan.getName().stringUTF8() + " has no angular grid");
    const Mat4 m = scan.getTransformation();
    d.pose = Geo::poseFromRowMajor(m.data());
    if (!d.pose.allFinite())
        throw FilterException(FilterException::UNSUPPORTED_SCAN, scan.getName().stringUTF8() + " has no scanner origin");
    d.cloud.width = p.width;
    d.cloud.height = p.height;
    d.cloud.points.reserve(p.points.size());
    for (const ScanPoint& q : p.points)
        d.cloud.points.emplace_back(q.x, q.y, q.z);
    d.cloud.gridIndex = p.gridIndex;
    return d;
}

} // namespace

std::vector<std::uint8_t> OcclusionBasedFilter::filter(const Geo::ScanCloud& scan, const Geo::Pose& pose,
                                                       const std::vector<const Geo::Moving::RangeGrid*>& references)
{
    return Geo::Moving::seenThrough(scan, pose, references, sensitivity, [this] { return canceled(); });
}

// A sample size of zero or less is raised to 1: overlap() casts it to an unsigned type, where -1
// would become a huge count.
ScanOverlapCalculator::ScanOverlapCalculator(double rangeRatio, std::int64_t sampleSize)
    : rangeRatio_(rangeRatio), sampleSize_(std::max<std::int64_t>(1, sampleSize))
{
}

double ScanOverlapCalculator::overlap(const Geo::ScanCloud& scan, const Geo::Pose& pose,
                                      const Geo::Moving::RangeGrid& reference) const
{
    const auto sample = Geo::Moving::samplePoints(scan, pose, static_cast<std::size_t>(sampleSize_));
    return Geo::Moving::overlap(sample, reference, rangeRatio_);
}

PairwiseFilterFramework::PairwiseFilterFramework(std::vector<RV_1_1::SmartPtr<PtSetObject>> scans,
                                                 RV_1_1::SmartPtr<PairwiseFilter> filter,
                                                 RV_1_1::SmartPtr<ScanOverlapCalculator> calculator)
    : scans_(std::move(scans)), filter_(std::move(filter)), calculator_(std::move(calculator))
{
}

// Defined here, where PtSetObject is a complete type; the header only forward-declares it.
PairwiseFilterFramework::~PairwiseFilterFramework() = default;

void PairwiseFilterFramework::execute()
{
    const std::size_t n = scans_.size();
    // Sized before the early return, so removedPoints() has a zero for every scan even when there
    // is nothing to compare.
    removed_.assign(n, 0);
    if (n < 2 || !filter_ || !calculator_)
        return;
    report(0);

    std::vector<ScanData> data;
    data.reserve(n);
    for (auto& scan : scans_) {
        data.push_back(readScan(*scan));
        if (canceled())
            return;
    }
    // Held by pointer, so the addresses collected in refs stay good while the vector grows.
    std::vector<std::unique_ptr<Geo::Moving::RangeGrid>> grids;
    for (const ScanData& d : data)
        grids.push_back(std::make_unique<Geo::Moving::RangeGrid>(d.cloud, d.pose, ANGULAR_TOLERANCE_DEG));
    if (canceled())
        return;
    report(20);

    // References of each scan: the others whose overlap passes the
    // threshold, best first, at most maxRefScans.
    std::vector<std::vector<std::uint8_t>> flags(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::pair<double, std::size_t>> candidates;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i)
                continue;
            // Overlap has a direction: points of scan i are tested against the grid of scan j. So
            // j can serve as a reference for i without i serving for j.
            const double o = calculator_->overlap(data[i].cloud, data[i].pose, *grids[j]);
            if (o >= overlapThreshold)
                candidates.emplace_back(o, j);
        }
        if (canceled())
            return;
        // Scans with equal overlap keep their group order. With overlaps 0.6, 0.4 and 0.9, a
        // threshold of 0.5 and maxRefScans 1, the second is never a candidate and only the third
        // remains after the cut.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        // A negative maxRefScans counts as 0, which leaves no references and so an unchanged scan.
        if (candidates.size() > static_cast<std::size_t>(std::max(0, maxRefScans)))
            candidates.resize(static_cast<std::size_t>(std::max(0, maxRefScans)));
        if (!candidates.empty()) {
            std::vector<const Geo::Moving::RangeGrid*> refs;
            for (const auto& c : candidates)
                refs.push_back(grids[c.second].get());
            flags[i] = filter_->filter(data[i].cloud, data[i].pose, refs);
            // A cancelled filter returns no flags, which would otherwise read as nothing to
            // remove.
            if (canceled())
                return;
        }
        // This phase covers 20 to 80 percent: with four scans it reports 35, 50, 65 and 80.
        report(20.0 + 60.0 * double(i + 1) / double(n));
    }
    grids.clear();

    // Everything is decided: write the changed scans.
    for (std::size_t i = 0; i < n; ++i) {
        const auto& f = flags[i];
        // A scan without references has an empty flag vector and counts 0, so it is skipped before
        // f[k] is read.
        const auto count = static_cast<std::uint64_t>(std::count(f.begin(), f.end(), std::uint8_t(1)));
        if (count == 0)
            continue;
        const ScanPoints& old = *data[i].points;
        auto kept = std::make_shared<ScanPoints>();
        kept->width = old.width;
        kept->height = old.height;
        kept->hasColor = old.hasColor;
        kept->points.reserve(old.points.size() - count);
        kept->gridIndex.reserve(old.points.size() - count);
        for (std::size_t k = 0; k < old.points.size(); ++k) {
            if (f[k])
                continue;
            kept->points.push_back(old.points[k]);
            kept->gridIndex.push_back(old.gridIndex[k]);
        }
        PtSetObject& scan = *scans_[i];
        const std::filesystem::path file = scan.getPointFile();
        if (!file.empty()) {
            // The file is written before the tree is touched: if writing fails, this scan keeps
            // its old points in memory.
            if (ErrorPtr error = PointFile::write(file, *kept))
                throw FilterException(FilterException::WRITE_FAILED,
                                      "the points of " + scan.getName().stringUTF8() + " cannot be written");
        }
        scan.setPoints(kept);
        // Must follow setPoints(), which leaves the points marked as changed although the file
        // already holds them.
        if (!file.empty())
            scan.markPointsSaved(file);
        if (ModelContext* context = findContextOf(&scan))
            context->setModified(true);
        removed_[i] = count;
        report(80.0 + 20.0 * double(i + 1) / double(n));
    }
    report(100);
}

} // namespace Yx
