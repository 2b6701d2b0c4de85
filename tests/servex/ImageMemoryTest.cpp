// End to end: the image routes keep within their memory bound. Files that
// declare more pixels than the cap are refused before decoding; the largest
// accepted images are made with a bounded peak, also several at once; the
// scan preview route keeps rendered previews and serves a changed scan anew.

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "Host/engines/ImageOps.h"
#include "Host/engines/PreviewCreators.h"
#include "Servex/projects/PreviewCache.h"
#include "servex/ObjectRoutesFixture.h"
#include "support/TestHttp.h"

namespace {

using objecttests::ObjectRoutesTest;
namespace fs = std::filesystem;

constexpr long long MB = 1 << 20;

// ThreadSanitizer's shadow memory and allocator count as the process's own,
// so memory bounds are checked only in builds without it (what the routes
// answer is checked in every build).
#if defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_MEASURED = false;
#else
constexpr bool MEMORY_MEASURED = true;
#endif
#define EXPECT_MEMORY_BELOW(measured, bound) \
    do {                                     \
        if (MEMORY_MEASURED) {               \
            EXPECT_LT(measured, bound);      \
        }                                    \
    } while (0)

using testsupport::percentEncode;

void putBigEndian(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

void putChunk(std::string& out, const char* type, const std::string& data)
{
    putBigEndian(out, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    putBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A black one-bit greyscale PNG of any size, compressed row by row: a
// 32768 x 32768 one is about half a megabyte on disk and 3 GB decoded.
void writeBlackPng(const fs::path& file, uint32_t width, uint32_t height)
{
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    putBigEndian(header, width);
    putBigEndian(header, height);
    header += std::string("\x01\x00\x00\x00\x00", 5); // depth 1, grey, deflate, no filter, not interlaced
    putChunk(png, "IHDR", header);
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    std::vector<unsigned char> row(1 + (width + 7) / 8, 0), out(1 << 16);
    std::string data;
    for (uint32_t y = 0; y <= height; ++y) {
        z.next_in = row.data();
        z.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
        const int flush = y < height ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    putChunk(png, "IDAT", data);
    putChunk(png, "IEND", "");
    std::ofstream(file, std::ios::binary) << png;
}

// The peak of the resident memory since the last reset, above what was
// resident then (kB figures of /proc/self/status).
class PeakMemory {
public:
    PeakMemory()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        base_ = read("VmRSS:");
    }
    long long aboveStart() const { return read("VmHWM:") - base_; }
    long long residentAboveStart() const { return read("VmRSS:") - base_; }
    bool available() const { return base_ > 0 && read("VmHWM:") > 0; }

private:
    static long long read(const std::string& key)
    {
        std::ifstream in("/proc/self/status");
        std::string word;
        while (in >> word)
            if (word == key) {
                long long kb = 0;
                in >> kb;
                return kb * 1024;
            }
        return 0;
    }
    long long base_ = 0;
};

cv::Mat decodeJpeg(const testsupport::HttpResponse& r)
{
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    const std::vector<uchar> bytes(r.body.begin(), r.body.end());
    return bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// A million points on the walls of a room around the scanner, in colour.
std::shared_ptr<Yx::ScanPoints> roomScan(size_t count, uint8_t tint)
{
    auto points = std::make_shared<Yx::ScanPoints>();
    points->hasColor = true;
    points->points.resize(count);
    uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(state >> 40) / 16777216.0f;
    };
    for (auto& p : points->points) {
        const float a = 6.2831853f * next(), z = 2 * next() - 1, r = std::sqrt(1 - z * z);
        const float scale = 3.0f + 2.0f * std::fabs(std::cos(2 * a));
        p.x = scale * r * std::cos(a);
        p.y = scale * r * std::sin(a);
        p.z = scale * z;
        p.r = static_cast<uint8_t>(255 * next());
        p.g = tint;
        p.b = static_cast<uint8_t>(128 * (z + 1));
    }
    return points;
}

class ImageMemoryTest : public ObjectRoutesTest {
protected:
    std::string fileUrl(const fs::path& file, const std::string& query = "")
    {
        return "/kv/v1/images/file/" + percentEncode(file.string()) + query;
    }
    RV_1_1::SmartPtr<Yx::PtSetObject> firstScan()
    {
        Yx::Uuid id;
        id.fromStr(uuidOf("PtSetObject"));
        return RV_1_1::dynamicCast<Yx::PtSetObject>(context()->findObject(id));
    }
    RV_1_1::SmartPtr<Yx::Picture> picture()
    {
        Yx::Uuid id;
        id.fromStr(uuidOf("Picture"));
        return RV_1_1::dynamicCast<Yx::Picture>(context()->findObject(id));
    }
};

TEST_F(ImageMemoryTest, ImagesBeyondThePixelCapAreRefusedWithoutBeingDecoded)
{
    const fs::path huge = projectDir_ / "huge.png";
    writeBlackPng(huge, 32768, 32768);
    ASSERT_LT(fs::file_size(huge), 2 * MB);
    PeakMemory peak;
    ASSERT_TRUE(peak.available());

    // Image file: unreadable as far as the route is concerned.
    auto file = call("GET", fileUrl(huge, "?width=100"));
    EXPECT_EQ(file.status, 500);
    EXPECT_EQ(file.json()["Cause"]["Type"], "ReadError");
    EXPECT_EQ(file.json()["Cause"]["Name"], huge.string());
    // Picture: the host gives no bitmap of it.
    picture()->setImageFile(huge);
    auto pic = call("GET", "/kv/v1/images/" + uuidOf("Picture"));
    EXPECT_EQ(pic.status, 400);
    EXPECT_EQ(pic.json()["Cause"]["Id"], "07fe0e3a-e3e0-40f1-9dd2-4bbcc6ec3d68");
    // Project preview file: unreadable too.
    fs::copy_file(huge, projectDir_ / "preview.jpg", fs::copy_options::overwrite_existing);
    auto project = call("GET", "/kv/v1/projects/" + percentEncode(projectDir_.string()) + "/previewimage");
    EXPECT_EQ(project.status, 500);
    EXPECT_EQ(project.json()["Cause"]["Type"], "ReadError");
    EXPECT_MEMORY_BELOW(peak.aboveStart(), 64 * MB);

    // One pixel more than the cap is refused as well; one at the cap is served.
    const fs::path over = projectDir_ / "over.png";
    writeBlackPng(over, 8192, 4097);
    EXPECT_EQ(call("GET", fileUrl(over)).status, 500);
    const fs::path atCap = projectDir_ / "cap.png";
    writeBlackPng(atCap, 8192, 4096);
    PeakMemory served;
    auto large = call("GET", fileUrl(atCap));
    ASSERT_EQ(large.status, 200) << large.body;
    EXPECT_EQ(decodeJpeg(large).size(), cv::Size(8192, 4096));
    EXPECT_MEMORY_BELOW(served.aboveStart(), 512 * MB);
}

TEST_F(ImageMemoryTest, RequestedSizesAreCappedByTheirPixelCount)
{
    const fs::path photo = projectDir_ / "photo.png";
    writeBlackPng(photo, 400, 200);
    const std::string scan = "/kv/v1/scans/" + uuidOf("PtSetObject") + "/previewimage";
    const std::string pictureUrl = "/kv/v1/images/" + uuidOf("Picture");
    struct Case {
        std::string url;
        long status;
        std::string cause; // the cause's name (InvalidValueError) or site id (UnexpectedError)
    };
    const std::vector<Case> cases = {
        {fileUrl(photo, "?width=8192&height=4096"), 200, ""},
        {fileUrl(photo, "?width=8192&height=4097"), 400, "height"},
        {fileUrl(photo, "?height=16384&width=16384"), 400, "height"},
        // Width alone: the aspect makes 16384 x 8192, beyond the cap.
        {fileUrl(photo, "?width=16384"), 500, "9279CFDB-73AF-42FA-B51B-42B2B780119B"},
        {pictureUrl + "?width=16384&height=16384", 400, "height"},
        {pictureUrl + "?width=16384", 500, "189a03fe-16ea-4f10-bf75-a16e33c5e31a"},
        {scan + "?width=16384&height=16384", 400, "height"},
        {scan + "?width=16384", 400, "39F25766-C163-47EA-A523-7D45CC4DAAD8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = call("GET", c.url);
        ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
        if (c.status != 200) {
            const Json::Value cause = r.json()["Cause"];
            EXPECT_EQ(cause[cause.isMember("Name") ? "Name" : "Id"], c.cause);
        }
    }
}

TEST_F(ImageMemoryTest, LargeRendersStayWithinTheBoundAlsoSeveralAtOnce)
{
    auto scan = firstScan();
    ASSERT_TRUE(scan);
    scan->setPoints(roomScan(1000000, 90));
    const std::string previewUrl = "/kv/v1/scans/" + uuidOf("PtSetObject") + "/previewimage";
    {
        PeakMemory peak;
        auto r = call("GET", previewUrl + "?width=8192&height=4096");
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
        const cv::Mat image = decodeJpeg(r);
        EXPECT_EQ(image.size(), cv::Size(8192, 4096));
        // A million points on 32 million pixels: about a million drawn.
        EXPECT_GT(cv::countNonZero(image.reshape(1) > 20), 500000);
        EXPECT_MEMORY_BELOW(peak.aboveStart(), 512 * MB);
    }

    // Eight pictures scaled to the largest size at once: they take turns
    // for memory, and all are served.
    PeakMemory peak;
    const std::string url = "/kv/v1/images/" + uuidOf("Picture") + "?width=8192&height=4096";
    std::vector<std::future<std::pair<long, cv::Size>>> replies;
    for (int i = 0; i < 8; ++i)
        replies.push_back(std::async(std::launch::async, [&] {
            auto r = testsupport::httpRequest("GET", host_->url(url));
            return std::make_pair(r.status, r.status == 200 ? decodeJpeg(r).size() : cv::Size());
        }));
    for (auto& reply : replies) {
        const auto [status, size] = reply.get();
        EXPECT_EQ(status, 200);
        EXPECT_EQ(size, cv::Size(8192, 4096));
    }
    EXPECT_MEMORY_BELOW(peak.aboveStart(), 512 * MB);
    // The memory is given back afterwards (the preview cache keeps at most 64 MB).
    EXPECT_MEMORY_BELOW(peak.residentAboveStart(), 128 * MB);
}

TEST_F(ImageMemoryTest, KeptPreviewsAreServedAgainUntilTheScanChanges)
{
    auto scan = firstScan();
    ASSERT_TRUE(scan);
    const std::string url = "/kv/v1/scans/" + uuidOf("PtSetObject") + "/previewimage?width=256";
    auto first = call("GET", url);
    ASSERT_EQ(first.status, 200);
    auto again = call("GET", url);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("ETag"), first.header("ETag"));
    EXPECT_EQ(again.header("Cache-Control"), "max-age=60");
    // Another size is another picture.
    EXPECT_EQ(decodeJpeg(call("GET", url + "&height=64")).size(), cv::Size(256, 64));

    // New points (other colours, the same count): the new picture, exactly
    // as a fresh drawing of them encodes, under a new tag.
    scan->setPoints(roomScan(20000, 250));
    auto changed = call("GET", url);
    ASSERT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("ETag"), first.header("ETag"));
    EXPECT_NE(changed.body, first.body);
    cv::Mat drawn;
    ASSERT_TRUE(Yx::PointSetOps::renderPanoramaPreview(drawn, scan.get(), 256, 0));
    const std::vector<unsigned char> expected = OpenCVHelpers::dumpImageAsJpeg(drawn, 90);
    EXPECT_EQ(changed.body, std::string(expected.begin(), expected.end()));
    EXPECT_EQ(call("GET", url).body, changed.body);
}

TEST(PreviewCache, KeepsWithinItsBytesDropsTheLeastRecentlyUsedAndOtherStamps)
{
    PreviewCache cache(8000);
    auto bytes = [](size_t n) { return std::make_shared<const std::vector<unsigned char>>(n, 7); };
    const Yx::Uuid a = Yx::Uuid::generate(), b = Yx::Uuid::generate();
    cache.insert({a, 1, 10, 0, true}, bytes(900));
    cache.insert({a, 1, 20, 0, true}, bytes(900));
    cache.insert({b, 5, 10, 0, true}, bytes(900));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 2700u);
    EXPECT_TRUE(cache.find({a, 1, 10, 0, true}));
    EXPECT_FALSE(cache.find({a, 1, 10, 0, false})); // the colour mode is part of the key
    EXPECT_FALSE(cache.find({b, 5, 0, 10, true}));  // and so is each side

    // Larger than an eighth of the capacity: not kept.
    cache.insert({b, 5, 30, 0, true}, bytes(1001));
    EXPECT_FALSE(cache.find({b, 5, 30, 0, true}));

    // Beyond the capacity the least recently used go: a's 10 was just found.
    for (int i = 0; i < 7; ++i)
        cache.insert({b, 5, 100 + i, 0, true}, bytes(900));
    EXPECT_LE(cache.bytes(), 8000u);
    EXPECT_TRUE(cache.find({a, 1, 10, 0, true}));
    EXPECT_FALSE(cache.find({a, 1, 20, 0, true}));
    EXPECT_FALSE(cache.find({b, 5, 10, 0, true}));

    // A new stamp of a scan drops what was kept of its earlier one.
    EXPECT_FALSE(cache.find({b, 6, 100, 0, true}));
    EXPECT_FALSE(cache.find({b, 5, 106, 0, true}));
    EXPECT_TRUE(cache.find({a, 1, 10, 0, true}));
    EXPECT_EQ(cache.bytes(), 900u);
}

} // namespace
