#pragma once

// Point files of scans: PLY, binary little-endian, with the vertex
// properties x, y, z (float), intensity (float), optionally red, green, blue
// (uchar), and grid_index (int) when the scan records its grid cells.

#include <filesystem>

#include "Host/model/ScanPoints.h"
#include "Zeduvo/Errors.h"

namespace Yx::PointFile {

// Writes the points to `file` (through a temporary file in the same
// directory, renamed over the target); points with a NaN or infinite
// coordinate are left out. The grid's width and height are not
// part of the file; the project's entry file records them. Null on success,
// else a WriteError naming the file.
ErrorPtr write(const std::filesystem::path& file, const ScanPoints& points);
// Reads a point file written by write() or by another tool (x, y, z are
// required; intensity, colour and grid_index are optional). Points with a
// NaN or infinite coordinate are left out. Null on success, else a ReadError
// naming the file (also for a header the PLY reader cannot take).
// `points.width`/`height` are left as they were.
ErrorPtr read(const std::filesystem::path& file, ScanPoints& points);

} // namespace Yx::PointFile
