#pragma once

// How model objects read the files they refer to: a scan's point file, a
// picture's image file. The model knows no file format: the engines set the
// readers when the library loads (Host/engines/PointFile.cpp,
// Host/engines/ImageOps.cpp).

#include <filesystem>

#include "Host/base/SmartPtr.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class BitmapBase;
struct ScanPoints;

namespace ObjectFiles {

// Reads a point file into `points`; null on success.
using PointReader = ErrorPtr (*)(const std::filesystem::path& file, ScanPoints& points);
// The bitmap of an image file; null when it gives none.
using BitmapReader = RV_1_1::SmartPtr<BitmapBase> (*)(const std::filesystem::path& file);

void setPointReader(PointReader reader);
void setBitmapReader(BitmapReader reader);
// The bitmap reader; null while none is set.
BitmapReader bitmapReader();

// Reads the point file with the point reader; a ReadError naming the file
// when there is none.
ErrorPtr readPoints(const std::filesystem::path& file, ScanPoints& points);

} // namespace ObjectFiles

} // namespace Yx
