// End-to-end tests of the scan map routes on the sample project: the real
// host and server, tiles decoded as PNG and compared with the scans' points.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Host/app/AppInterface.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

using testsupport::HttpResponse;
using testsupport::ServexHost;

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> JSON = {"Content-Type: application/json"};
const std::vector<std::string> PROGRESS = {"Content-Type: application/json", "X-Progress: 1"};

Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

// The lines of a progress reply: the progress values and the final reply.
struct ProgressReply {
    std::vector<double> values;
    Json::Value response;
};

ProgressReply readProgress(const HttpResponse& reply)
{
    ProgressReply out;
    std::istringstream lines(reply.body);
    for (std::string line; std::getline(lines, line);) {
        const Json::Value json = parse(line);
        if (json["Type"] == "Progress")
            out.values.push_back(json["Body"].asDouble());
        else if (json["Type"] == "Response")
            out.response = json;
    }
    return out;
}

class ScanMapRoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        projectDir = fs::temp_directory_path() / ("servex-maps-" + std::to_string(::getpid()));
        fs::remove_all(projectDir);
        ASSERT_EQ(Yx::SampleProject::write(projectDir), nullptr);
        ServexHost::Options options;
        options.project = projectDir;
        host = new ServexHost(options);
    }
    static void TearDownTestSuite()
    {
        delete host;
        host = nullptr;
        fs::remove_all(projectDir);
    }
    void TearDown() override
    {
        // Every test starts without maps.
        for (const std::string& id : {folder(), scanIds()[0]})
            testsupport::httpRequest("DELETE", host->url("/kv/v1/maps/" + id));
    }

    static Yx::ModelContext* context() { return host->runtime().models().context(Yx::Models::CURRENT); }

    static RV_1_1::SmartPtr<Yx::Object> folderObject()
    {
        auto root = RV_1_1::dynamicCast<Yx::RootObject>(context()->root());
        for (const auto& child : root->getScanManager()->getChildren())
            if (child->getName().stringUTF8() == Yx::SampleProject::SCAN_FOLDER_NAME)
                return child;
        return {};
    }
    static std::string folder() { return folderObject()->getUuid().str(); }
    static std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> scans() { return Yx::collectScans(*folderObject()); }
    static std::vector<std::string> scanIds()
    {
        std::vector<std::string> ids;
        for (const auto& scan : scans())
            ids.push_back(scan->getUuid().str());
        return ids;
    }

    static HttpResponse post(const std::string& id)
    {
        return testsupport::httpRequest("POST", host->url("/kv/v1/maps"), "{\"ObjectUuid\": \"" + id + "\"}", JSON,
                                        30000);
    }
    static HttpResponse tile(const std::string& id, const std::string& zyx, const std::string& query = "")
    {
        return testsupport::httpRequest("GET", host->url("/kv/v1/maps/" + id + "/" + zyx + query));
    }
    static cv::Mat decode(const HttpResponse& reply)
    {
        std::vector<unsigned char> bytes(reply.body.begin(), reply.body.end());
        return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    }

    static inline fs::path projectDir;
    static inline ServexHost* host = nullptr;
};

TEST_F(ScanMapRoutesTest, PostBuildsTheMapOfTheFolderWithProgressPerScan)
{
    const HttpResponse reply =
        testsupport::httpRequest("POST", host->url("/kv/v1/maps"), "{\"ObjectUuid\": \"" + folder() + "\"}",
                                 PROGRESS, 30000);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const ProgressReply progress = readProgress(reply);
    EXPECT_EQ(progress.values, (std::vector<double>{0.0, 30.0, 60.0, 90.0, 100.0}));
    ASSERT_EQ(progress.response["Status"].asInt(), 200) << reply.body;
    const Json::Value map = progress.response["Body"];

    EXPECT_EQ(map.size(), 11u);
    EXPECT_TRUE(map["TileSizeInPixel"].isUInt());
    EXPECT_EQ(map["TileSizeInPixel"].asUInt(), 256u);
    EXPECT_EQ(map["MinZoomLevel"].asUInt(), 0u);
    // The extent is the box of the scans' points under their transformations
    // with a 0.5 m margin: about the room's [0, 10] x [0, 7], an 11 m square
    // whose level 2 has pixels of about 1 cm.
    double box[4] = {1e9, 1e9, -1e9, -1e9};
    for (const auto& scan : scans()) {
        const Yx::Mat4 t = scan->getTransformation();
        for (const Yx::ScanPoint& p : scan->points()->points) {
            const double x = t[0] * p.x + t[1] * p.y + t[2] * p.z + t[3];
            const double y = t[4] * p.x + t[5] * p.y + t[6] * p.z + t[7];
            box[0] = std::min(box[0], x), box[1] = std::min(box[1], y);
            box[2] = std::max(box[2], x), box[3] = std::max(box[3], y);
        }
    }
    EXPECT_NEAR(map["MinXInMeter"].asDouble(), box[0] - 0.5, 1e-5);
    EXPECT_NEAR(map["MinYInMeter"].asDouble(), box[1] - 0.5, 1e-5);
    EXPECT_NEAR(map["MaxXInMeter"].asDouble(), box[2] + 0.5, 1e-5);
    EXPECT_NEAR(map["MaxYInMeter"].asDouble(), box[3] + 0.5, 1e-5);
    EXPECT_NEAR(map["MaxXInMeter"].asDouble(), 10.5, 0.2);
    EXPECT_NEAR(map["MaxYInMeter"].asDouble(), 7.5, 0.2);
    EXPECT_NEAR(map["TileSizeInMeterMinZoomLevel"].asDouble(), std::max(box[2] - box[0], box[3] - box[1]) + 1.0,
                1e-5);
    EXPECT_TRUE(map["MaxZoomLevel"].isUInt());
    EXPECT_EQ(map["MaxZoomLevel"].asUInt(), 2u);
    EXPECT_EQ(map["ObjectUuid"].asString(), folder());
    EXPECT_TRUE(map["Invalid"].isBool());
    EXPECT_FALSE(map["Invalid"].asBool());
    EXPECT_EQ(map["TileUrl"].asString(), "/kv/v1/maps/" + folder() + "/{z}/{y}/{x}");

    // Without the progress header: the plain reply, the same map.
    const HttpResponse plain = post(folder());
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.json(), map);
}

TEST_F(ScanMapRoutesTest, PostRefusesBadBodiesAndUnknownObjects)
{
    struct Case {
        std::string body;
        long status;
        std::string type;      // of the cause; "" for none
        std::string causeName; // its "Name"
    };
    const Case cases[] = {
        {"{}", 400, "MissingElementError", "ObjectUuid"},
        {"null", 400, "MissingElementError", "ObjectUuid"},
        {"[1]", 400, "MissingElementError", "ObjectUuid"},
        {"{\"ObjectUuid\": 5}", 400, "InvalidValueError", "ObjectUuid"},
        {"{\"ObjectUuid\": \"" + Yx::Uuid::generate().str() + "\"}", 404, "", ""},
        {"{\"ObjectUuid\": \"not an id\"}", 404, "", ""},
    };
    for (const Case& c : cases) {
        const HttpResponse reply = testsupport::httpRequest("POST", host->url("/kv/v1/maps"), c.body, JSON);
        EXPECT_EQ(reply.status, c.status) << c.body;
        const Json::Value json = reply.json();
        if (c.type.empty()) {
            EXPECT_FALSE(json.isMember("Cause")) << reply.body;
        } else {
            EXPECT_EQ(json["Cause"]["Type"].asString(), c.type) << reply.body;
            EXPECT_EQ(json["Cause"]["Name"].asString(), c.causeName) << reply.body;
        }
    }
}

TEST_F(ScanMapRoutesTest, GetPutAndDeleteOfAMap)
{
    const std::string url = host->url("/kv/v1/maps/" + folder());
    EXPECT_EQ(testsupport::httpRequest("GET", url).status, 404);
    const HttpResponse built = post(folder());
    ASSERT_EQ(built.status, 200);

    const HttpResponse got = testsupport::httpRequest("GET", url);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.json(), built.json());

    const HttpResponse put = testsupport::httpRequest("PUT", url, "", PROGRESS, 30000);
    ASSERT_EQ(put.status, 200);
    const ProgressReply rebuilt = readProgress(put);
    EXPECT_EQ(rebuilt.values.back(), 100.0);
    EXPECT_EQ(rebuilt.response["Body"], built.json());

    // One scan's own map is its points alone.
    const HttpResponse scan = post(scanIds()[0]);
    ASSERT_EQ(scan.status, 200);
    EXPECT_EQ(scan.json()["ObjectUuid"].asString(), scanIds()[0]);

    const HttpResponse deleted = testsupport::httpRequest("DELETE", url);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.json(), Json::Value(Json::objectValue));
    for (const char* method : {"GET", "DELETE"}) {
        const HttpResponse gone = testsupport::httpRequest(method, url);
        EXPECT_EQ(gone.status, 404) << method;
        EXPECT_FALSE(gone.json().isMember("Cause")) << gone.body;
    }
    EXPECT_EQ(tile(folder(), "0/0/0").status, 404);
    // PUT of an object without a map builds it; a route id that is no identifier names nothing.
    EXPECT_EQ(testsupport::httpRequest("PUT", url).status, 200);
    for (const char* method : {"GET", "PUT", "DELETE"})
        EXPECT_EQ(testsupport::httpRequest(method, host->url("/kv/v1/maps/not-an-id")).status, 404) << method;
}

TEST_F(ScanMapRoutesTest, TilesShowThePointsWhereTheScansAreAndBackgroundElsewhere)
{
    const Json::Value map = post(folder()).json();
    ASSERT_TRUE(map.isObject());
    const unsigned z = map["MaxZoomLevel"].asUInt();
    const double side = map["TileSizeInMeterMinZoomLevel"].asDouble();
    const double minX = map["MinXInMeter"].asDouble(), maxY = map["MaxYInMeter"].asDouble();
    const double perMeter = 256.0 * double(1u << z) / side;

    // The tile at the deepest level that holds the first scan's position.
    const Yx::Mat4 pose = scans()[0]->getTransformation();
    const int tileX = int((pose[3] - minX) * perMeter) / 256, tileY = int((maxY - pose[7]) * perMeter) / 256;
    const HttpResponse reply = tile(folder(), std::to_string(z) + "/" + std::to_string(tileY) + "/" +
                                                  std::to_string(tileX));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "image/png");
    const cv::Mat image = decode(reply);
    ASSERT_EQ(image.type(), CV_8UC4);
    ASSERT_EQ(image.size(), cv::Size(256, 256));

    // Where the scans' points fall, from the points themselves.
    cv::Mat expected(256, 256, CV_8U, cv::Scalar(0));
    for (const auto& scan : scans()) {
        const Yx::Mat4 t = scan->getTransformation();
        for (const Yx::ScanPoint& p : scan->points()->points) {
            // The map keeps each point relative to its scan's position in
            // single precision.
            const double x = t[3] + double(float(t[0] * p.x + t[1] * p.y + t[2] * p.z));
            const double y = t[7] + double(float(t[4] * p.x + t[5] * p.y + t[6] * p.z));
            const int col = int(std::floor((x - minX) * perMeter)) - 256 * tileX;
            const int row = int(std::floor((maxY - y) * perMeter)) - 256 * tileY;
            if (col >= 0 && col < 256 && row >= 0 && row < 256)
                expected.at<uint8_t>(row, col) = 1;
        }
    }
    // Pixels near a scan position carry its mark, a ring and a dot in an
    // opaque colour that is neither the points' black nor the white.
    const cv::Point2d mark((pose[3] - minX) * perMeter - 256 * tileX, (maxY - pose[7]) * perMeter - 256 * tileY);
    const cv::Point centre(int(std::floor(mark.x)), int(std::floor(mark.y)));
    const cv::Vec4b markColour = image.at<cv::Vec4b>(centre);
    EXPECT_EQ(markColour[3], 255);
    EXPECT_NE(markColour, cv::Vec4b(0, 0, 0, 255));
    EXPECT_NE(markColour, cv::Vec4b(255, 255, 255, 255));
    EXPECT_FALSE(markColour[0] == markColour[1] && markColour[1] == markColour[2]); // not a grey of the points
    int ring = 0;
    for (int dy = -8; dy <= 8; ++dy)
        for (int dx = -8; dx <= 8; ++dx) {
            const double r = std::hypot(dx, dy);
            const cv::Point at = centre + cv::Point(dx, dy);
            ring += r >= 5.0 && r <= 7.5 && cv::Rect(0, 0, 256, 256).contains(at) && image.at<cv::Vec4b>(at) == markColour;
        }
    EXPECT_GT(ring, 30);
    int withPoints = 0, mismatches = 0;
    for (int row = 0; row < 256; ++row) {
        for (int col = 0; col < 256; ++col) {
            if (std::hypot(col - mark.x, row - mark.y) < 9.0)
                continue;
            const bool drawn = image.at<cv::Vec4b>(row, col) != cv::Vec4b(255, 255, 255, 255);
            const bool point = expected.at<uint8_t>(row, col) != 0;
            withPoints += point;
            mismatches += drawn != point;
        }
    }
    EXPECT_GT(withPoints, 1000);
    EXPECT_EQ(mismatches, 0);

    // The top tile: the part of the square below the room's extent is background.
    const cv::Mat top = decode(tile(folder(), "0/0/0"));
    ASSERT_FALSE(top.empty());
    const int below = int(std::ceil((maxY - map["MinYInMeter"].asDouble()) * 256.0 / side)) + 1;
    ASSERT_LT(below, 256);
    EXPECT_EQ(cv::countNonZero(top.rowRange(below, 256).reshape(1) != 255), 0);
    EXPECT_GT(cv::countNonZero(top.rowRange(0, below).reshape(1) != 255), 1000);
}

TEST_F(ScanMapRoutesTest, TilesInTheColoursAsked)
{
    ASSERT_EQ(post(folder()).status, 200);
    // Red over transparent: the background outside the extent is (0, 0, 0, 0).
    const cv::Mat custom = decode(tile(folder(), "0/0/0", "?foreground=%23ff0000&background=%2300000000"));
    ASSERT_EQ(custom.type(), CV_8UC4);
    std::set<std::tuple<int, int, int, int>> colours;
    for (int row = 0; row < 256; ++row)
        for (int col = 0; col < 256; ++col) {
            const cv::Vec4b p = custom.at<cv::Vec4b>(row, col);
            colours.insert({p[0], p[1], p[2], p[3]});
        }
    EXPECT_TRUE(colours.count({0, 0, 0, 0}));
    EXPECT_TRUE(colours.count({0, 0, 255, 255}));
    // Red weighted over transparent black, but for the scan positions' marks:
    // one opaque colour that is not red.
    std::set<std::tuple<int, int, int, int>> marks;
    for (const auto& [b, g, r, a] : colours)
        if (!(b == 0 && g == 0 && r == a))
            marks.insert({b, g, r, a});
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(std::get<3>(*marks.begin()), 255);
    EXPECT_GT(std::get<0>(*marks.begin()) + std::get<1>(*marks.begin()), 100);

    // One colour alone: both defaults (black over white), the same tile as without any.
    const HttpResponse plain = tile(folder(), "0/0/0");
    const HttpResponse one = tile(folder(), "0/0/0", "?foreground=%23ff0000");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, plain.body);

    // A colour the service cannot read: 400 carrying its error, no tile.
    for (const char* query : {"?foreground=red&background=%23ffffff", "?foreground=%23ff0000&background=%23fff"}) {
        const HttpResponse bad = tile(folder(), "0/0/0", query);
        EXPECT_EQ(bad.status, 400) << query;
        EXPECT_EQ(bad.json()["Cause"]["Type"].asString(), "InvalidValueError") << bad.body;
    }
}

TEST_F(ScanMapRoutesTest, TileCoordinatesOutsideTheGridOrUnreadableAre404)
{
    ASSERT_EQ(post(folder()).status, 200); // levels 0 to 2
    struct Case {
        const char* zyx;
        long status;
    };
    const Case cases[] = {
        {"0/0/0", 200},
        {"2/3/3", 200},
        {"1/1/0", 200},
        // Text without leading digits reads as 0, trailing text is ignored.
        {"abc/0/0", 200},
        {"0/y/x", 200},
        {"1x/1/1", 200},
        {"+1/0/0", 200},
        // Negative, beyond the grid.
        {"-1/0/0", 404},
        {"0/-1/0", 404},
        {"0/0/-1", 404},
        {"3/0/0", 404},
        {"0/1/0", 404},
        {"0/0/1", 404},
        {"2/4/0", 404},
        {"2/0/4", 404},
        // Values atoi could not hold or that would wrap when made unsigned.
        {"4294967296/0/0", 404},
        {"4294967295/0/0", 404},
        {"-4294967295/0/0", 404},
        {"99999999999999999999/0/0", 404},
        {"0/2147483648/0", 404},
        {"0/0/-99999999999999999999", 404},
        {"0/0/18446744073709551616", 404},
    };
    for (const Case& c : cases) {
        const HttpResponse reply = tile(folder(), c.zyx);
        EXPECT_EQ(reply.status, c.status) << c.zyx;
        if (c.status == 404) {
            EXPECT_FALSE(reply.json().isMember("Cause")) << c.zyx << " " << reply.body;
        } else {
            EXPECT_EQ(decode(reply).cols, 256) << c.zyx;
        }
    }
    EXPECT_EQ(tile(Yx::Uuid::generate().str(), "0/0/0").status, 404);
    EXPECT_EQ(tile("not-an-id", "0/0/0").status, 404);
}

// A client that sends one request asking for progress, reads until the first
// progress line and hangs up.
bool postAndHangUpAfterFirstProgress(uint16_t port, const std::string& body)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string request = "POST /kv/v1/maps HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "X-Progress: 1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    std::string received;
    char buffer[4096];
    while (ok && received.find("\"Progress\"") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            ok = false;
        else
            received.append(buffer, size_t(n));
    }
    ::close(fd);
    return ok;
}

TEST_F(ScanMapRoutesTest, AClientThatHangsUpCancelsTheUpdate)
{
    const std::string url = host->url("/kv/v1/maps/" + folder());
    {
        // The update waits for the model lock after its first progress value;
        // the client is gone by the time it goes on.
        std::unique_lock<Yx::ModelLock> model(context()->modelLock());
        ASSERT_TRUE(postAndHangUpAfterFirstProgress(host->port(), "{\"ObjectUuid\": \"" + folder() + "\"}"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The update stops before its first scan and leaves no map (an update
    // that went on would have built it well within this time).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(testsupport::httpRequest("GET", url).status, 404);
    EXPECT_EQ(post(folder()).status, 200); // a later update is not affected
}

TEST_F(ScanMapRoutesTest, ClosingTheProjectDropsItsMaps)
{
    ASSERT_EQ(post(folder()).status, 200);
    const std::string id = folder();
    ASSERT_EQ(testsupport::httpRequest("POST", host->url("/kv/v1/project/close"), "", JSON, 30000).status, 200);
    EXPECT_EQ(testsupport::httpRequest("GET", host->url("/kv/v1/maps/" + id)).status, 404);
    EXPECT_EQ(tile(id, "0/0/0").status, 404);
    // Reopened, the object is there again but its map is not.
    ASSERT_EQ(host->runtime().app().openProject(RV_1_1::String::fromUTF8(projectDir.string())), 0);
    EXPECT_EQ(folder(), id);
    EXPECT_EQ(testsupport::httpRequest("GET", host->url("/kv/v1/maps/" + id)).status, 404);
}

} // namespace
