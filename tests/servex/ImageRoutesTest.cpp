// End to end: the picture, image-file, scan preview and project preview
// routes on a copy of the sample project.

#include <cstdio>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "Host/ui/ProgressBar.h"
#include "servex/ObjectRoutesFixture.h"
#include "support/TestHttp.h"

namespace {

using objecttests::ObjectRoutesTest;
namespace fs = std::filesystem;

using testsupport::percentEncode;

// Returns an empty size when the body is empty or cannot be decoded, so the comparison in the test
// fails with a readable message. The empty body is sorted out first because imdecode does not
// accept an empty buffer.
cv::Size jpegSize(const testsupport::HttpResponse& r)
{
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    const std::vector<uchar> bytes(r.body.begin(), r.body.end());
    const cv::Mat image = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
    return image.empty() ? cv::Size() : image.size();
}

// The file is PNG data whatever its name says.
void writeImage(const fs::path& file, int width, int height)
{
    // cv::Mat takes rows before columns, so the height comes first here, while cv::Size takes the
    // width first.
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(10, 120, 200));
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(".png", image, bytes));
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a request reads it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ImageRoutesTest : public ObjectRoutesTest {
protected:
    std::string fileUrl(const fs::path& file, const std::string& query = "")
    {
        // Encoding the slashes as well keeps the whole file path within one segment of the route.
        return "/kv/v1/images/file/" + percentEncode(file.string()) + query;
    }
    std::string projectUrl(const fs::path& dir, const std::string& query = "")
    {
        return "/kv/v1/projects/" + percentEncode(dir.string()) + "/previewimage" + query;
    }
    std::string scanUuid() { return uuidOf("PtSetObject"); }
    // Gives the object behind the identifier, so that a test can change it directly while the
    // server runs.
    RV_1_1::SmartPtr<Yx::PtSetObject> scan(const std::string& uuid)
    {
        Yx::Uuid id;
        id.fromStr(uuid);
        return RV_1_1::dynamicCast<Yx::PtSetObject>(context()->findObject(id));
    }
};

struct SizeCase {
    std::string query;
    long status;
    cv::Size size;      // for 200
    std::string error;  // for 400/500: the cause's type, and its name or id
    std::string detail;
};

TEST_F(ImageRoutesTest, ImageFileIsScaledAsAskedAndRefusesBadSizes)
{
    // The extension is in capitals to show that its case does not matter.
    const fs::path file = projectDir_ / "Photo.PNG";
    writeImage(file, 400, 300);
    // The image is 4:3. One side given keeps the aspect, so a height of 100 gives a width of
    // 133.3, cut to 133, while two sides stretch the image to 200 x 200. Zero counts as not given.
    // Leading digits are enough, so "12abc" is 12 and gives 12 x 9, but "abc" has none and is
    // refused. 16384 is the largest side: as a width it passes, and the error then names the
    // height of 16385.
    const std::vector<SizeCase> cases = {
        {"", 200, {400, 300}, "", ""},
        {"?width=200", 200, {200, 150}, "", ""},
        {"?height=100", 200, {133, 100}, "", ""},
        {"?width=200&height=200", 200, {200, 200}, "", ""},
        {"?width=0", 200, {400, 300}, "", ""},
        {"?width=12abc", 200, {12, 9}, "", ""},
        {"?width=-1", 400, {}, "InvalidValueError", "width"},
        {"?width=abc", 400, {}, "InvalidValueError", "width"},
        {"?width=99999999999", 400, {}, "InvalidValueError", "width"},
        {"?width=16385", 400, {}, "InvalidValueError", "width"},
        {"?width=16384&height=16385", 400, {}, "InvalidValueError", "height"},
        {"?width=10&height=x", 400, {}, "InvalidValueError", "height"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = call("GET", fileUrl(file, c.query));
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(jpegSize(r), c.size);
        } else {
            EXPECT_EQ(r.json()["Cause"]["Type"], c.error);
            EXPECT_EQ(r.json()["Cause"]["Name"], c.detail);
        }
    }

    // Missing files and files of other kinds are not found alike; a file
    // with an image extension that holds no image cannot be read.
    std::ofstream(projectDir_ / "notes.txt") << "text";
    // The extension lets this file past the check that turns notes.txt away, so it fails only when
    // it is read.
    std::ofstream(projectDir_ / "broken.jpg") << "no image";
    EXPECT_EQ(call("GET", fileUrl(projectDir_ / "missing.png")).status, 404);
    EXPECT_EQ(call("GET", fileUrl(projectDir_ / "notes.txt")).status, 404);
    auto broken = call("GET", fileUrl(projectDir_ / "broken.jpg"));
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.json()["Cause"]["Type"], "ReadError");
    EXPECT_EQ(broken.json()["Cause"]["Name"], (projectDir_ / "broken.jpg").string());

    // A thin image asked for at its largest height would be millions of
    // pixels wide: refused with its own site id, the server keeps serving.
    const fs::path thin = projectDir_ / "thin.png";
    // Keeping the aspect of 2000 x 1 at a height of 16384 would need a width of 2000 * 16384 =
    // 32768000 pixels.
    writeImage(thin, 2000, 1);
    auto huge = call("GET", fileUrl(thin, "?height=16384"));
    EXPECT_EQ(huge.status, 500);
    EXPECT_EQ(huge.json()["Cause"]["Id"], "9279CFDB-73AF-42FA-B51B-42B2B780119B");
    EXPECT_EQ(call("GET", fileUrl(file)).status, 200);
}

TEST_F(ImageRoutesTest, PictureRouteServesTheBitmapAndItsErrors)
{
    const std::string picture = uuidOf("Picture");
    ASSERT_FALSE(picture.empty());
    auto r = call("GET", "/kv/v1/images/" + picture);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(jpegSize(r), cv::Size(800, 400));
    EXPECT_EQ(jpegSize(call("GET", "/kv/v1/images/" + picture + "?width=400")), cv::Size(400, 200));
    // Two sides are a box to fit into here: 800 x 400 becomes 100 x 50. The image file route
    // stretches to both sides instead.
    EXPECT_EQ(jpegSize(call("GET", "/kv/v1/images/" + picture + "?width=100&height=100")), cv::Size(100, 50));

    auto bad = call("GET", "/kv/v1/images/" + picture + "?width=-1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["Cause"]["Name"], "width");

    // An object of another kind gives a bare 404, while a malformed identifier gives a 404 with a
    // cause. Clients can tell the two apart only by "Cause".
    auto notPicture = call("GET", "/kv/v1/images/" + scanUuid());
    EXPECT_EQ(notPicture.status, 404);
    EXPECT_FALSE(notPicture.json().isMember("Cause"));
    auto malformed = call("GET", "/kv/v1/images/not-a-uuid");
    EXPECT_EQ(malformed.status, 404);
    EXPECT_EQ(malformed.json()["Cause"]["Type"], "InvalidValueError");
    EXPECT_EQ(malformed.json()["Cause"]["Name"], "uuid");

    // Without its image file the picture has no bitmap; the progress block is left again.
    Yx::Uuid id;
    id.fromStr(picture);
    // The path is taken from the object itself, and the project is a copy, so the sample stays
    // whole.
    fs::remove(RV_1_1::dynamicCast<Yx::Picture>(context()->findObject(id))->getImageFile());
    auto missing = call("GET", "/kv/v1/images/" + picture);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.json()["Cause"]["Id"], "07fe0e3a-e3e0-40f1-9dd2-4bbcc6ec3d68");
    // There may be no progress bar. The wait is bounded at 200 * 5 ms = 1 s, so a block that is
    // never left fails the check below and does not hang the test.
    if (auto* bar = Yx::ProgressBar::ProgressBarControl::theBar()) {
        // The handler leaves the block just after its reply is out.
        for (int i = 0; i < 200 && bar->globalBlockDepth() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(bar->globalBlockDepth(), 0);
    }

    // This comes last because it changes the host the earlier requests relied on. The answer is
    // now 404, no longer the 400 for a picture without its file.
    startHost(false);
    EXPECT_EQ(call("GET", "/kv/v1/images/" + picture).status, 404);
}

TEST_F(ImageRoutesTest, ScanPreviewIsRenderedWithTagsThatHoldUntilThePointsChange)
{
    const std::string uuid = scanUuid();
    const std::string url = "/kv/v1/scans/" + uuid + "/previewimage";
    auto first = call("GET", url);
    ASSERT_EQ(first.status, 200) << first.body;
    // The default panorama is twice as wide as high, and a width of 64 further down gives 32 rows
    // for the same reason.
    EXPECT_EQ(jpegSize(first), cv::Size(512, 256));
    EXPECT_EQ(first.header("Cache-Control"), "max-age=60");
    const std::string tag = first.header("ETag");
    ASSERT_FALSE(tag.empty());
    // The panorama shows the room: far from a blank image.
    const std::vector<uchar> bytes(first.body.begin(), first.body.end());
    cv::Mat grey = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
    // Grey values up to 20 count as black, which leaves room for JPEG noise. More than half of the
    // 512 * 256 = 131072 pixels must be brighter.
    EXPECT_GT(cv::countNonZero(grey > 20), grey.total() / 2);

    auto again = call("GET", url, Json::Value(), {"If-None-Match: " + tag});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    // The tag is compared as a whole string. Quotes, a weak prefix or a list around it make it a
    // different one, and the full image is sent.
    for (const std::string& other : {"\"" + tag + "\"", "W/" + tag, tag + ", 1"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(call("GET", url, Json::Value(), {"If-None-Match: " + other}).status, 200);
    }
    EXPECT_EQ(jpegSize(call("GET", url + "?width=64")), cv::Size(64, 32));
    EXPECT_EQ(call("GET", url + "?height=20000").status, 400);

    // Unloading and reloading keeps the tag; new points change it.
    auto s = scan(uuid);
    // The 304 that follows shows that the tag does not depend on the points being in memory.
    s->unload();
    EXPECT_EQ(call("GET", url, Json::Value(), {"If-None-Match: " + tag}).status, 304);
    // The points are copied before they are cut in half, so the scan sees the change only through
    // setPoints().
    auto points = std::make_shared<Yx::ScanPoints>(*s->points());
    points->points.resize(points->points.size() / 2);
    s->setPoints(points);
    // The old tag is sent on purpose: it must no longer match, so the client gets the new image
    // and not a 304.
    auto changed = call("GET", url, Json::Value(), {"If-None-Match: " + tag});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("ETag"), tag);
    EXPECT_EQ(changed.header("Cache-Control"), "max-age=60");

    // An object that is no scan and an identifier that belongs to nothing get the same answer.
    EXPECT_EQ(call("GET", "/kv/v1/scans/" + uuidOf("Picture") + "/previewimage").status, 404);
    EXPECT_EQ(call("GET", "/kv/v1/scans/" + Yx::Uuid::generate().str() + "/previewimage").status, 404);
}

TEST_F(ImageRoutesTest, ProjectPreviewServesScalesAndReplacesTheFile)
{
    const std::string url = projectUrl(projectDir_);
    auto first = call("GET", url);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(jpegSize(first), cv::Size(320, 240));
    const std::string tag = first.header("ETag");
    ASSERT_FALSE(tag.empty());
    auto same = call("GET", url, Json::Value(), {"If-None-Match: " + tag});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    // Here too a quoted tag is not the same tag.
    EXPECT_EQ(call("GET", url, Json::Value(), {"If-None-Match: \"" + tag + "\""}).status, 200);

    EXPECT_EQ(jpegSize(call("GET", projectUrl(projectDir_, "?width=160"))), cv::Size(160, 120));
    EXPECT_EQ(jpegSize(call("GET", projectUrl(projectDir_, "?height=60"))), cv::Size(80, 60));
    // Text without digits is ignored and the full size is served, whereas the image file route
    // refuses it with 400.
    EXPECT_EQ(jpegSize(call("GET", projectUrl(projectDir_, "?width=abc"))), cv::Size(320, 240));
    // Sizes below zero or too large all end in one 500 with the same site id, which does not say
    // which side was wrong.
    for (const std::string query : {"?width=-1", "?height=-5", "?width=20000", "?width=1&height=99999999",
                                    "?height=99999999999"}) {
        SCOPED_TRACE(query);
        auto r = call("GET", projectUrl(projectDir_, query));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.json()["Cause"]["Id"], "DBB1C299-8D41-4059-B93E-3BFA4AD2E133");
    }
    // The encoded slash keeps "relative/dir" in one segment, so the route does receive it and
    // turns it down for not being an absolute path.
    EXPECT_EQ(call("GET", "/kv/v1/projects/relative%2Fdir/previewimage").status, 404);
    // A folder inside the project is not itself a project with a preview.
    EXPECT_EQ(call("GET", projectUrl(projectDir_ / "Scans")).status, 404);

    // Replacing the preview: errors first, then a real copy with a new tag.
    const std::string post = url;
    Json::Value body;
    // The bodies get further one step at a time: no "Path", a "Path" that is no string, a relative
    // one, and an absolute one whose file does not exist.
    EXPECT_EQ(call("POST", post, Json::Value(Json::objectValue)).json()["Cause"]["Type"], "MissingElementError");
    body["Path"] = 5;
    EXPECT_EQ(call("POST", post, body).json()["Cause"]["Type"], "InvalidValueError");
    body["Path"] = "relative.png";
    auto relative = call("POST", post, body);
    EXPECT_EQ(relative.status, 400);
    EXPECT_EQ(relative.json()["Cause"]["Name"], "Path");
    body["Path"] = (projectDir_ / "none.png").string();
    auto none = call("POST", post, body);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.json()["Cause"]["Type"], "ReadError");
    // The source is the project's own preview file, and naming it must not be an error.
    body["Path"] = (projectDir_ / "preview.jpg").string();
    EXPECT_EQ(call("POST", post, body).status, 200);

    const fs::path replacement = projectDir_ / "new.png";
    // The size differs from the old 320 x 240, so the reply shows which file was used. The source
    // is a PNG, yet jpegSize() still expects a JPEG reply.
    writeImage(replacement, 64, 48);
    body["Path"] = replacement.string();
    EXPECT_EQ(call("POST", post, body).status, 200);
    // Sending the tag of the old preview shows that the replaced file no longer matches it.
    auto replaced = call("GET", url, Json::Value(), {"If-None-Match: " + tag});
    ASSERT_EQ(replaced.status, 200);
    EXPECT_EQ(jpegSize(replaced), cv::Size(64, 48));
    EXPECT_NE(replaced.header("ETag"), tag);

    // Done last, as no preview is left to serve afterwards.
    fs::remove(projectDir_ / "preview.jpg");
    EXPECT_EQ(call("GET", url).status, 404);
}

} // namespace
