/*
 * Gets a picture's bitmap through the registered reader, and hands out bitmap pixels as OpenCV
 * matrices.
 */
#include "Host/model/Bitmap.h"
#include "Host/model/ObjectFiles.h"
#include "Host/model/ProjectObjects.h"

namespace Yx {

RV_1_1::SmartPtr<BitmapBase> Picture::getBitmap(bool load) const
{
    const std::filesystem::path file = getImageFile();
    const ObjectFiles::BitmapReader read = ObjectFiles::bitmapReader();
    if (!load || file.empty() || !read)
        return {};
    return read(file);
}

bool BitmapBase::generateCVMat(cv::Mat& image) const
{
    if (image_.empty())
        return false;
    // Copying a cv::Mat shares its pixels; the clone lets the caller change them freely.
    image = image_.clone();
    return true;
}

} // namespace Yx
