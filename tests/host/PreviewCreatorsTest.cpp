#include <gtest/gtest.h>

#include "Host/engines/PreviewCreators.h"
#include "Host/model/ProjectObjects.h"

namespace {

using Yx::ScanPoint;

RV_1_1::SmartPtr<Yx::PtSetObject> scanOf(std::vector<ScanPoint> points, bool colour)
{
    auto data = std::make_shared<Yx::ScanPoints>();
    data->hasColor = colour;
    data->points = std::move(points);
    RV_1_1::SmartPtr<Yx::PtSetObject> scan(new Yx::PtSetObject());
    scan->setPoints(data);
    return scan;
}

ScanPoint at(float x, float y, float z, uint8_t r, uint8_t g, uint8_t b, float intensity = 0.5f)
{
    ScanPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.r = r;
    p.g = g;
    p.b = b;
    p.intensity = intensity;
    return p;
}

TEST(PreviewCreators, PanoramaPutsEachDirectionAtItsPixelAndTheNearestPointWins)
{
    // Ahead (+x), to the left (+y), straight up; ahead twice, the nearer red.
    auto scan = scanOf({at(5, 0, 0, 0, 0, 255), at(2, 0, 0, 255, 0, 0), at(0, 3, 0, 0, 255, 0),
                        at(0.001f, 0, 4, 255, 255, 255)},
                       true);
    cv::Mat image;
    ASSERT_TRUE(Yx::PointSetOps::renderPanoramaPreview(image, scan.get(), 360, 180));
    ASSERT_EQ(image.size(), cv::Size(360, 180));
    EXPECT_EQ(image.at<cv::Vec3b>(90, 180), cv::Vec3b(0, 0, 255)); // red (BGR), the nearer of the two ahead
    EXPECT_EQ(image.at<cv::Vec3b>(90, 90), cv::Vec3b(0, 255, 0));  // +y is a quarter turn to the left
    EXPECT_EQ(image.at<cv::Vec3b>(0, 180), cv::Vec3b(255, 255, 255));
    int drawn = 0;
    for (auto it = image.begin<cv::Vec3b>(); it != image.end<cv::Vec3b>(); ++it)
        drawn += *it != cv::Vec3b(0, 0, 0);
    EXPECT_EQ(drawn, 3);

    // Without colour the intensity is drawn; 0 sizes follow 2:1 or the default.
    auto grey = scanOf({at(1, 1, 0, 0, 0, 0, 1.0f)}, false);
    ASSERT_TRUE(Yx::PointSetOps::renderPanoramaPreview(image, grey.get(), 0, 100));
    EXPECT_EQ(image.size(), cv::Size(200, 100));
    EXPECT_EQ(image.at<cv::Vec3b>(50, 75), cv::Vec3b(255, 255, 255)); // azimuth 45 degrees
    ASSERT_TRUE(Yx::PointSetOps::renderPanoramaPreview(image, grey.get(), 0, 0));
    EXPECT_EQ(image.size(), cv::Size(512, 256));
    EXPECT_FALSE(Yx::PointSetOps::renderPanoramaPreview(image, grey.get(), 16385, 0));
    EXPECT_FALSE(Yx::PointSetOps::renderPanoramaPreview(image, nullptr, 10, 10));
}

TEST(PreviewCreators, TheStampHoldsUntilThePointsChange)
{
    RV_1_1::SmartPtr<Yx::PtSetObject> empty(new Yx::PtSetObject());
    long long stamp = 0;
    EXPECT_EQ(empty->getPreviewTimestamp(stamp), 1); // nothing to preview
    auto scan = scanOf({at(1, 0, 0, 1, 2, 3)}, true);
    ASSERT_EQ(scan->getPreviewTimestamp(stamp), 0);
    long long again = 0;
    scan->getPreviewTimestamp(again);
    EXPECT_EQ(again, stamp);
    scan->setPoints(std::make_shared<Yx::ScanPoints>());
    scan->getPreviewTimestamp(again);
    EXPECT_GT(again, stamp);
}

// A scan large enough to be drawn in several blocks of points and several
// bands of rows gives the image a single pass over the points gives.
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
