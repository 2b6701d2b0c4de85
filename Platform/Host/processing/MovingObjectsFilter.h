#pragma once

// The host's moving-objects filter: scans are compared pairwise with the
// scans that overlap them most, and the points that a reference scanner saw
// through (see Geometry/filters/moving/Occlusion.h) are removed from their
// scans. The framework reads the scans' points without the model lock (the
// scans guard their own data), decides everything first and only then
// writes: a cancelled run changes nothing.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Geometry/Types.h"
#include "Host/base/SmartPtr.h"
#include "Zeduvo/CancelInfo.h"
#include "Zeduvo/Progress.h"

namespace Geo::Moving {
class RangeGrid;
}

namespace Yx {

class PtSetObject;

// A failure of the filter. Codes: UNSUPPORTED_SCAN (0) a scan without a
// usable angular grid or scanner origin; UNREADABLE_POINTS (1) a scan's
// points cannot be read; WRITE_FAILED (2) a changed point file cannot be
// written.
class FilterException : public std::exception {
public:
    static constexpr std::int32_t UNSUPPORTED_SCAN = 0;
    static constexpr std::int32_t UNREADABLE_POINTS = 1;
    static constexpr std::int32_t WRITE_FAILED = 2;

    FilterException(std::int32_t code, std::string message) : code(code), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

    std::int32_t code;

private:
    std::string message_;
};

// Decides which points of a scan to remove, given reference scans.
class PairwiseFilter : public RV_1_1::RefCounted {
public:
    ~PairwiseFilter() override = default;
    void setCancelInfo(std::shared_ptr<ICancelInfo> cancel) { cancel_ = std::move(cancel); }
    // Flags (1 = remove) per point of `scan`; empty when cancelled.
    virtual std::vector<std::uint8_t> filter(const Geo::ScanCloud& scan, const Geo::Pose& pose,
                                             const std::vector<const Geo::Moving::RangeGrid*>& references) = 0;

protected:
    bool canceled() const { return cancel_ && cancel_->isCanceled(); }
    std::shared_ptr<ICancelInfo> cancel_;
};

// Removes what a reference scanner saw through: the reference's nearest
// return around the point's direction lies farther than the point by more
// than `sensitivity` times the point's distance.
class OcclusionBasedFilter : public PairwiseFilter {
public:
    std::vector<std::uint8_t> filter(const Geo::ScanCloud& scan, const Geo::Pose& pose,
                                     const std::vector<const Geo::Moving::RangeGrid*>& references) override;
    float sensitivity = 0.1f;
};

// The overlap of two scans: the share of an even sample of `sampleSize`
// points of the first scan that the second scanner sees, a sample point
// counting as seen when the second scan's return in its direction is not
// nearer than `rangeRatio` times the point's distance.
class ScanOverlapCalculator : public RV_1_1::RefCounted {
public:
    ScanOverlapCalculator(double rangeRatio, std::int64_t sampleSize);
    double overlap(const Geo::ScanCloud& scan, const Geo::Pose& pose, const Geo::Moving::RangeGrid& reference) const;
    double rangeRatio() const { return rangeRatio_; }
    std::int64_t sampleSize() const { return sampleSize_; }

private:
    double rangeRatio_;
    std::int64_t sampleSize_;
};

// Runs a pairwise filter over a group of scans: for each scan, up to
// `maxRefScans` reference scans whose overlap with it is at least
// `overlapThreshold` (0..1), best first. The points the filter flags are
// removed: each changed scan's point file is rewritten (a temporary file
// renamed over it), its points in the tree replaced, and its project marked
// modified. Fewer than two scans: nothing to compare, nothing changes.
class PairwiseFilterFramework {
public:
    PairwiseFilterFramework(std::vector<RV_1_1::SmartPtr<PtSetObject>> scans, RV_1_1::SmartPtr<PairwiseFilter> filter,
                            RV_1_1::SmartPtr<ScanOverlapCalculator> calculator);
    ~PairwiseFilterFramework();

    void setProgress(std::shared_ptr<IProgress> progress) { progress_ = std::move(progress); }
    void setCancelInfo(std::shared_ptr<ICancelInfo> cancel) { cancel_ = std::move(cancel); }

    // Throws FilterException (and whatever the allocator throws). Returns
    // early, changing nothing, when cancelled before the point files are
    // written.
    void execute();

    // After execute: points removed per scan (in the order given).
    const std::vector<std::uint64_t>& removedPoints() const { return removed_; }

    std::int32_t maxRefScans = 1;
    double overlapThreshold = 0.5;

private:
    bool canceled() const { return cancel_ && cancel_->isCanceled(); }
    void report(double percent) const
    {
        if (progress_)
            progress_->setProgress(percent);
    }

    std::vector<RV_1_1::SmartPtr<PtSetObject>> scans_;
    RV_1_1::SmartPtr<PairwiseFilter> filter_;
    RV_1_1::SmartPtr<ScanOverlapCalculator> calculator_;
    std::shared_ptr<IProgress> progress_;
    std::shared_ptr<ICancelInfo> cancel_;
    std::vector<std::uint64_t> removed_;
};

} // namespace Yx
