/*
 * Reads an item's last write time and converts it to the two halves of a FILETIME.
 */
#include <chrono>
#include <system_error>

#include "Host/base/FileSystem.h"

namespace RV_1_1 {

bool FileSystemItem::getLastWriteTime(FILETIME* time) const
{
    if (!time)
        return false;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(fsPath_, ec);
    if (ec)
        return false;
    // 1601-01-01 lies 11644473600 seconds before the Unix epoch.
    constexpr long long EPOCH_DIFFERENCE = 11644473600LL * 10000000LL;
    // The file clock may count from an epoch of its own, so the time goes to the system clock
    // before the offset is added.
    const auto sinceUnix = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const long long ticks =
        std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(sinceUnix).count()
        + EPOCH_DIFFERENCE;
    // The Unix epoch itself gives 116444736000000000, or 0x019DB1DED53E8000: high half 0x019DB1DE,
    // low half 0xD53E8000.
    const auto value = static_cast<unsigned long long>(ticks);
    time->dwLowDateTime = static_cast<uint32_t>(value & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<uint32_t>(value >> 32);
    return true;
}

} // namespace RV_1_1
