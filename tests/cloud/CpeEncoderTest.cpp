// The CPE stream on its own: many blocks compressed apart still make one
// zlib stream that decodes to every point, and a point the quantization
// cannot hold fails the stream instead of wrapping around.

#include <gtest/gtest.h>

#include <cmath>

#include "Host/cloud/ExportPoints.h"
#include "peers/cloud/CloudPeer.h"

namespace {

// Points on a helix far from the origin, batch by batch.
class HelixSource : public Yx::PointSource {
public:
    // An offset other than 0 moves x further by that amount with each point, so a long run leaves
    // any fixed range.
    HelixSource(size_t count, bool known, double offset = 0) : count_(count), known_(known), offset_(offset) {}
    bool hasColor() const override { return true; }
    // 0 stands for a count the source cannot tell in advance.
    uint64_t exactCount() const override { return known_ ? count_ : 0; }
    // Hands out up to 50000 points a call and keeps its place in at_, so 700000 points take 14
    // calls and the next one returns an empty batch. The source runs once; a second pass needs a
    // new object.
    Yx::ErrorPtr next(std::vector<Yx::ExportPoint>& batch, bool) override
    {
        batch.clear();
        for (size_t n = 0; n < 50000 && at_ < count_; ++n, ++at_)
            batch.push_back(point(at_));
        return nullptr;
    }
    // Depends on the index alone, not on at_, so a test can compute a point again after the
    // encoder has used up the source.
    Yx::ExportPoint point(size_t i) const
    {
        Yx::ExportPoint p;
        const double t = double(i) * 1e-3;
        p.x = 2650000.5 + std::cos(t) * 10 + offset_ * double(i);
        p.y = 1250000.25 + std::sin(t) * 10;
        p.z = 400 + t * 0.01;
        // Red and green hold the two low bytes of the index, which shows up points lost or out of
        // order: point 997 gets r 229 and g 3.
        p.r = static_cast<uint8_t>(i);
        p.g = static_cast<uint8_t>(i >> 8);
        p.b = 7;
        // Runs from 0 to exactly 1, so both ends of the reflection range occur.
        p.intensity = float(i % 1000) / 999.0f;
        return p;
    }

private:
    size_t count_;
    bool known_;
    double offset_;
    size_t at_ = 0;
};

// Pulls the stream piece by piece until produce returns 0 at the end or size_t(-1) on failure.
// After a failure the bytes so far are returned, which need not decode.
std::string encode(Yx::CpeEncoder& encoder, bool& failed)
{
    std::string bytes;
    char buffer[70000];
    failed = false;
    for (;;) {
        const size_t n = encoder.produce(buffer, sizeof buffer);
        if (n == static_cast<size_t>(-1)) {
            failed = true;
            return bytes;
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, n);
    }
}

TEST(CpeEncoderTest, ManyBlocksDecodeAsOneStreamToEveryPoint)
{
    for (bool known : {true, false}) {
        SCOPED_TRACE(known ? "count known" : "count unknown");
        const size_t count = 700000; // several blocks of the encoder
        HelixSource source(count, known);
        Yx::CloudExportSettings settings;
        settings.quantization = 0.0005f;
        settings.colorDepth = 1;
        settings.reflections = true;
        Yx::CpeEncoder encoder(settings, source);
        bool failed = false;
        const std::string bytes = encode(encoder, failed);
        ASSERT_FALSE(failed) << encoder.error();
        EXPECT_EQ(encoder.pointsWritten(), count);
        cloudpeer::CpeData data;
        std::string error;
        ASSERT_TRUE(cloudpeer::decodeCpe(bytes, data, error)) << error;
        EXPECT_EQ(data.flags, 1u | 2u | 4u);
        // An unknown count is declared as 0; the decoder must still find every point.
        EXPECT_EQ(data.declaredCount, known ? count : 0u);
        ASSERT_EQ(data.points.size(), count);
        // Rounding to the nearest step loses at most half of it, here 0.00025, plus a little for
        // floating-point error.
        const double tolerance = double(settings.quantization) / 2 + 1e-7;
        // Every 997th point is enough: 703 samples spread over the whole stream.
        for (size_t i = 0; i < count; i += 997) {
            const auto want = source.point(i);
            const auto& got = data.points[i];
            ASSERT_NEAR(got.x, want.x, tolerance) << i;
            ASSERT_NEAR(got.y, want.y, tolerance) << i;
            ASSERT_NEAR(got.z, want.z, tolerance) << i;
            ASSERT_EQ(got.r, want.r);
            ASSERT_EQ(got.g, want.g);
            ASSERT_EQ(got.reflection, std::lround(double(want.intensity) * 65535.0));
        }
    }
}

TEST(CpeEncoderTest, APointBeyondTheQuantizationsRangeFailsTheStream)
{
    // 8 micrometres a step: int32 reaches about 17 km from the origin.
    HelixSource source(300000, true, 0.1);
    // The last x lies about 30 km from the first. Counted from the first point, 17.18 km is passed
    // after some 171,800 points, so a failure may come long after the first bytes were produced.
    Yx::CloudExportSettings settings;
    settings.quantization = 0.000008f;
    Yx::CpeEncoder encoder(settings, source);
    bool failed = false;
    encode(encoder, failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(encoder.error().find("range"), std::string::npos) << encoder.error();
}

} // namespace
