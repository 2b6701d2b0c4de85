// The panorama of a scan large enough to be drawn in several blocks of
// points and several bands of rows: the result is the one a single pass
// over the points gives.

#include <gtest/gtest.h>

#include "Host/engines/PreviewCreators.h"
#include "Host/model/ProjectObjects.h"

namespace {

Yx::ScanPoint at(float x, float y, float z, uint8_t r, uint8_t g, uint8_t b)
{
    Yx::ScanPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.r = r;
    p.g = g;
    p.b = b;
    return p;
}

TEST(PreviewCreators, NearestAndFirstWinAcrossBlocksAndBands)
{
    // 4.5 million points, most at the origin (no direction, not drawn); the
    // drawn ones sit early and late, so that they meet across the blocks of
    // points, in the top and the bottom half of the image.
    auto data = std::make_shared<Yx::ScanPoints>();
    data->hasColor = true;
    data->points.assign(4'500'000, at(0, 0, 0, 9, 9, 9));
    auto& p = data->points;
    p[0] = at(5, 0, 0, 255, 0, 0);                      // ahead, far: loses to the later, nearer one
    p[4'300'000] = at(2, 0, 0, 0, 255, 0);
    p[10] = at(0, 3, 1, 0, 0, 255);                     // left and up (top half): as near as a later one, and first
    p[4'400'000] = at(0, 3, 1, 255, 255, 255);
    p[4'200'000] = at(0.001f, 0, -4, 255, 255, 0);      // straight down (bottom row): the nearer one is first
    p[4'499'999] = at(0.001f, 0, -6, 0, 255, 255);
    p[20] = at(-3, 0.001f, 1, 200, 100, 50);            // behind, a little up, alone
    RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject());
    scan->setPoints(data);

    cv::Mat image;
    ASSERT_TRUE(Yx::PointSetOps::renderPanoramaPreview(image, scan.get(), 360, 180));
    EXPECT_EQ(image.at<cv::Vec3b>(90, 180), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(image.at<cv::Vec3b>(71, 90), cv::Vec3b(255, 0, 0));   // blue, BGR; 18.4 degrees up
    EXPECT_EQ(image.at<cv::Vec3b>(179, 180), cv::Vec3b(0, 255, 255)); // yellow, BGR
    int drawn = 0;
    for (auto it = image.begin<cv::Vec3b>(); it != image.end<cv::Vec3b>(); ++it)
        drawn += *it != cv::Vec3b(0, 0, 0);
    EXPECT_EQ(drawn, 4);
}

} // namespace
