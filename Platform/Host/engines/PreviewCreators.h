#pragma once

// The host's preview creators: functions that draw the preview image of a
// point set, registered per point-set class.

#include <functional>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Host/base/YxClass.h"

namespace Yx {

class PtSetObject;

namespace PointSetOps {

// The class of a point set as the creator registry keys it; an empty key
// (no class) stands for every class.
struct KeyType {
    const RV_1_1::YxClass* type = nullptr;
    bool empty() const { return type == nullptr; }
};

// Draws the preview of `scan` into `image` at `width` x `height` (0 where
// not given: the creator chooses); false when it cannot.
using PreviewCreator = std::function<bool(cv::Mat& image, PtSetObject* scan, int width, int height)>;

struct CreatePreviewImage {
    using Entry = std::pair<KeyType, PreviewCreator>;
    // The registered creators, in registration order; read-only once built.
    static const std::vector<Entry>& exec();
};

// The point-set class of the scan (empty for a null scan).
KeyType getPointSetType(PtSetObject* scan);

// The panoramic preview of the scan: its points in a spherical (equirect-
// angular) projection seen from the scan's own position, the nearest point
// of each pixel drawn in its colour when the scan has colour, else by its
// intensity. A 0 width or height follows from the other one at 2:1; both 0
// gives 512 x 256. False for a scan without readable points, a side above
// PreviewImage::MAX_SIDE or more pixels than PreviewImage::MAX_PIXELS.
bool renderPanoramaPreview(cv::Mat& image, PtSetObject* scan, int width, int height);

} // namespace PointSetOps
} // namespace Yx
