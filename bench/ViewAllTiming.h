#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace bench {

struct ViewAllTiming {
    int runs = 0;
    std::size_t points = 0;
    double medianMillis = 0;
    double maxMillis = 0;
    std::string error; // empty on success
};

// Opens the sample project (three scans at the full grid, point files under
// `directory`) in the running real host, opens a 3D view of it, loads the
// points with a first view-all, then times view-all through the view
// service (the UI-thread round trip included). Closes view and project again.
ViewAllTiming timeViewAll(const std::filesystem::path& directory);

} // namespace bench
