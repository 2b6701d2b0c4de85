/*
 * Keeps the point and bitmap readers in atomics, so setting one and loading it on another thread
 * does not race, and sends point reads through whichever reader is set.
 */
#include "Host/model/ObjectFiles.h"

#include <atomic>

namespace Yx::ObjectFiles {

namespace {
std::atomic<PointReader> pointReader{nullptr};
std::atomic<BitmapReader> bitmapReaderSet{nullptr};
} // namespace

void setPointReader(PointReader reader)
{
    pointReader.store(reader);
}

void setBitmapReader(BitmapReader reader)
{
    bitmapReaderSet.store(reader);
}

BitmapReader bitmapReader()
{
    return bitmapReaderSet.load();
}

ErrorPtr readPoints(const std::filesystem::path& file, ScanPoints& points)
{
    // Loaded once, so the null check and the call use the same reader.
    const PointReader reader = pointReader.load();
    if (!reader)
        return std::make_unique<ReadError>(file.string());
    return reader(file, points);
}

} // namespace Yx::ObjectFiles
