#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "Host/model/ProjectObjects.h"

namespace Yx {

namespace {

std::atomic<long long> lastStamp{0};

// Nanoseconds since the epoch, as a stamp.
long long nanosSinceEpoch(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

} // namespace

long long nextPreviewStamp(long long previous)
{
    long long wanted = std::max(previous + 1, nanosSinceEpoch(std::chrono::system_clock::now()));
    long long seen = lastStamp.load();
    for (;;) {
        const long long next = std::max(wanted, seen + 1);
        if (lastStamp.compare_exchange_weak(seen, next))
            return next;
    }
}

int PtSetObject::getPreviewTimestamp(long long& stamp) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (previewStamp_ == 0) {
        // First asked: the points on disk are what the preview shows, so the
        // stamp is their file's write time (the same in every session that
        // opens the unchanged project).
        if (pointFile_.empty() && !points_)
            return 1;
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(pointFile_, ec);
        if (ec && !points_)
            return 1;
        previewStamp_ = ec ? nextPreviewStamp(0)
                           : nanosSinceEpoch(std::chrono::file_clock::to_sys(written));
    }
    stamp = previewStamp_;
    return 0;
}

} // namespace Yx
