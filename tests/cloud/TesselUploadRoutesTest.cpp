// The cloud project list and the point upload end to end: the real server
// with a small sample project, the cloud peer decoding what it received.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <sstream>

#include "cloud/CloudRoutesFixture.h"

namespace {

using cloudtest::CloudRoutesTest;

const std::string kUpload = "/kv/v1/tessel/upload/points";

// The defaults make a body that passes the schema, so a test changes only what it is about.
// sourceUuid is a Json::Value because null is a valid value for it.
Json::Value uploadBody(const std::string& sourceType, const Json::Value& sourceUuid, double quantization = 0.001,
                       const std::string& colorMode = "RGB24", bool reflections = true, bool normals = true)
{
    Json::Value body(Json::objectValue);
    body["SourceType"] = sourceType;
    body["SourceUuid"] = sourceUuid;
    body["ProjectId"] = cloudtest::PROJECT_ID;
    body["Format"]["Format"] = "CPE";
    // An umlaut and an en dash in UTF-8, to follow a name outside ASCII up to the entity's
    // displayName.
    body["Format"]["Filename"] = "Räume \xe2\x80\x93 scans";
    body["Format"]["CPE"]["Quantization"] = quantization;
    body["Format"]["CPE"]["ColorMode"] = colorMode;
    body["Format"]["CPE"]["Reflections"] = reflections;
    body["Format"]["CPE"]["Normals"] = normals;
    return body;
}

// Returns an empty string for a file that cannot be opened, so checks that text is absent need
// another check that the file is there.
std::string readAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TesselUploadRoutesTest : public CloudRoutesTest {
protected:
    // Takes the first object of the class in the host's list, asked over the same server; this
    // needs no cloud login.
    std::string uuidOf(const std::string& cls)
    {
        auto reply = get("/kv/v1/objects?class=" + cls);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()[0]["Uuid"].asString();
    }

    // The points of the test project's scans in the project's frame, in the order of the folder.
    struct Truth {
        double x, y, z;
        float intensity;
        uint8_t r, g, b;
        double scanner[3];
    };
    // Rebuilds the expected points from the scene the fixture wrote as a project, without asking
    // the host. Scans and their points keep their order, because the tests compare by index.
    std::vector<Truth> truth()
    {
        std::vector<Truth> out;
        const auto content = Yx::SampleProject::fromScene(cloudtest::testScene());
        for (const auto& scan : content.scans) {
            // Three rows of four: nine factors for the rotation and m[3], m[7], m[11] for the
            // shift. The scanner stands at the scan's own origin, and (0, 0, 0) maps to just that
            // shift, which is why it is stored as the scanner's position.
            const auto& m = scan.transformation;
            for (const auto& p : scan.points.points)
                out.push_back({m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                               m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11], p.intensity, p.r, p.g, p.b,
                               {m[3], m[7], m[11]}});
        }
        return out;
    }

    // Expects exactly one entity with data at the peer and decodes it. With none it returns an
    // empty CpeData after the recorded failure, so entities[0] is not touched and the caller's
    // size check fails next.
    cloudpeer::CpeData decodeOnly()
    {
        const auto entities = peer().entities();
        EXPECT_EQ(entities.size(), 1u);
        cloudpeer::CpeData data;
        if (entities.empty())
            return data;
        EXPECT_TRUE(entities[0].hasData);
        std::string error;
        EXPECT_TRUE(cloudpeer::decodeCpe(entities[0].data, data, error)) << error;
        return data;
    }
};

TEST_F(TesselUploadRoutesTest, AFolderOfScansArrivesAsTheSamePointsWithinTheQuantization)
{
    login();
    const std::string folder = uuidOf("PtSetFolder");
    // Each option is switched on, so the whole point record is compared; the next test switches
    // them off.
    auto reply = post(kUpload, uploadBody("PtSetFolder.Spatial", folder, 0.001, "RGB24", true, true));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), Json::Value(Json::objectValue));

    // The entity as the protocol creates it, then its data.
    const auto created = peer().requests("createEntity");
    ASSERT_EQ(created.size(), 1u);
    Json::Value request;
    ASSERT_TRUE(cloudtest::parse(created[0].body, request));
    // compact writes members sorted by key, so the text can be compared whole. The long
    // quantization is 0.001 after a trip through a 32-bit float, and RGB24 becomes colour depth 1.
    EXPECT_EQ(cloudtest::compact(request),
              R"({"colorDepth":1,"displayName":"Räume – scans","format":"CPE","normals":true,)"
              R"("quantization":0.0010000000474974513,"reflections":true})");
    const auto put = peer().requests("putData");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].contentType, "application/octet-stream");
    EXPECT_EQ(put[0].subdomain, "acme");
    // Only the scheme is compared, since the token differs from login to login.
    EXPECT_EQ(put[0].authorization.rfind("Bearer ", 0), 0u);

    const cloudpeer::CpeData data = decodeOnly();
    EXPECT_EQ(data.flags, 1u | 2u | 4u | 8u);
    EXPECT_NEAR(data.step, 0.001, 1e-9);
    const auto expected = truth();
    // Equal counts come first: the loop below indexes both lists, and a point dropped or doubled
    // would shift all that follow.
    ASSERT_EQ(data.points.size(), expected.size());
    size_t facing = 0, unit = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& p = data.points[i];
        const auto& t = expected[i];
        // Half a step of 0.001, plus a micrometre for floating-point error.
        ASSERT_NEAR(p.x, t.x, 0.0005 + 1e-6) << i;
        ASSERT_NEAR(p.y, t.y, 0.0005 + 1e-6) << i;
        ASSERT_NEAR(p.z, t.z, 0.0005 + 1e-6) << i;
        ASSERT_EQ(p.r, t.r);
        ASSERT_EQ(p.g, t.g);
        ASSERT_EQ(p.b, t.b);
        // Intensity is clamped to 0..1 and spread over 16 bits: 0.5 gives 32767.5, rounded to
        // 32768.
        ASSERT_EQ(p.reflection, std::lround(std::clamp(t.intensity, 0.0f, 1.0f) * 65535.0));
        const double n[3] = {p.nx / 32767.0, p.ny / 32767.0, p.nz / 32767.0};
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A normal is stored with 32767 for 1. Points whose normal is not of unit length are left
        // out of the direction check and only lower the count.
        if (std::fabs(length - 1) < 1e-3) {
            ++unit;
            // The vector from the point to its scanner; a positive dot product means the normal
            // points to the scanner's side. The comparison adds 1 or 0 to facing.
            const double towards[3] = {t.scanner[0] - t.x, t.scanner[1] - t.y, t.scanner[2] - t.z};
            facing += n[0] * towards[0] + n[1] * towards[1] + n[2] * towards[2] > 0;
        }
    }
    // Nearly every point has grid neighbours; every normal faces its scanner.
    EXPECT_GT(unit, expected.size() * 95 / 100);
    EXPECT_EQ(facing, unit);
}

// 0.012 is the largest step the schema lets through, so coordinates may be off by up to 0.006.
// With reflections and normals off, just one flag is left.
TEST_F(TesselUploadRoutesTest, RGB16AndNoExtrasAtTheCoarsestQuantization)
{
    login();
    auto reply = post(kUpload, uploadBody("PtSetFolder.Spatial", uuidOf("PtSetFolder"), 0.012, "RGB16", false, false));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const cloudpeer::CpeData data = decodeOnly();
    EXPECT_EQ(data.flags, 1u);
    const auto expected = truth();
    ASSERT_EQ(data.points.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& p = data.points[i];
        const auto& t = expected[i];
        ASSERT_NEAR(p.x, t.x, 0.006 + 1e-6);
        ASSERT_NEAR(p.z, t.z, 0.006 + 1e-6);
        // Five bits red, six green, five blue, the low bits cut off and not rounded: (255, 128, 8)
        // gives 31, 32 and 1, packed as 64513.
        ASSERT_EQ(p.rgb16, ((t.r >> 3) << 11) | ((t.g >> 2) << 5) | (t.b >> 3));
    }
    Json::Value request;
    ASSERT_TRUE(cloudtest::parse(peer().requests("createEntity")[0].body, request));
    // RGB16 is sent to the cloud as colour depth 0, against 1 for RGB24.
    EXPECT_EQ(request["colorDepth"], 0);
}

TEST_F(TesselUploadRoutesTest, TheSchemaRefusesABodyBeforeAnythingIsRead)
{
    login();
    // Each case edits a valid body for the project point cloud, which this project lacks. A body
    // that passes the schema therefore ends in a 500 about the source, so 500 here means accepted
    // by the schema, and no upload starts.
    auto change = [](std::function<void(Json::Value&)> edit) {
        Json::Value body = uploadBody("ProjectPointCloud", Json::Value());
        edit(body);
        return cloudtest::compact(body);
    };
    // Both limits of the quantization are allowed values, and the nearest ones tested outside,
    // 0.013 and 0.000007, are refused. Unknown members are ignored, while a listed one that is
    // missing or of the wrong type is refused.
    struct Case {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        // The edges of the quantization pass the schema (the project has no
        // project point cloud, which answers 500).
        {"quantization 0.012", change([](Json::Value& b) { b["Format"]["CPE"]["Quantization"] = 0.012; }), 500},
        {"quantization 0.000008", change([](Json::Value& b) { b["Format"]["CPE"]["Quantization"] = 0.000008; }), 500},
        {"members not listed", change([](Json::Value& b) { b["Extra"] = 1; }), 500},
        {"quantization 0.013", change([](Json::Value& b) { b["Format"]["CPE"]["Quantization"] = 0.013; }), 400},
        {"quantization 0.000007", change([](Json::Value& b) { b["Format"]["CPE"]["Quantization"] = 0.000007; }), 400},
        {"quantization text", change([](Json::Value& b) { b["Format"]["CPE"]["Quantization"] = "0.001"; }), 400},
        {"source type", change([](Json::Value& b) { b["SourceType"] = "Mesh"; }), 400},
        {"source uuid number", change([](Json::Value& b) { b["SourceUuid"] = 7; }), 400},
        {"no source uuid", change([](Json::Value& b) { b.removeMember("SourceUuid"); }), 400},
        {"no project id", change([](Json::Value& b) { b.removeMember("ProjectId"); }), 400},
        {"format name", change([](Json::Value& b) { b["Format"]["Format"] = "LAS"; }), 400},
        {"no file name", change([](Json::Value& b) { b["Format"].removeMember("Filename"); }), 400},
        {"colour mode", change([](Json::Value& b) { b["Format"]["CPE"]["ColorMode"] = "RGB32"; }), 400},
        {"reflections text", change([](Json::Value& b) { b["Format"]["CPE"]["Reflections"] = "yes"; }), 400},
        {"no normals", change([](Json::Value& b) { b["Format"]["CPE"].removeMember("Normals"); }), 400},
        {"clipping boxes text", change([](Json::Value& b) { b["Format"]["ApplyClippingBoxes"] = "no"; }), 400},
        {"no CPE", change([](Json::Value& b) { b["Format"].removeMember("CPE"); }), 400},
        {"format array", change([](Json::Value& b) { b["Format"] = Json::Value(Json::arrayValue); }), 400},
        // Not an object at all.
        {"array", "[1, 2]", 400},
        {"empty array", "[]", 400},
        {"null", "null", 400},
        {"empty body", "", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = post(kUpload, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Every schema refusal has the same cause type; for the accepted bodies the cause's name
        // proves that the request got as far as looking for the source.
        if (c.status == 400) {
            EXPECT_EQ(reply.json()["Cause"]["Type"], "ValidationError") << reply.body;
        } else {
            EXPECT_EQ(reply.json()["Cause"]["Name"], "ProjectPointCloud") << reply.body;
        }
    }
    // Holds for the accepted bodies too: the source is looked up before the cloud is asked for an
    // entity.
    EXPECT_TRUE(peer().requests("createEntity").empty());
}

TEST_F(TesselUploadRoutesTest, ASourceThatIsNotThereIsAnsweredWithoutAnEntity)
{
    login();
    // Real ids from the open project, so they can be used with the wrong source type below: a
    // folder's id for a scan and a scan's id for a folder. Both must be answered like an id that
    // does not exist.
    const std::string scan = uuidOf("PtSetObject");
    const std::string folder = uuidOf("PtSetFolder");
    // error and name are the cause's Type and Name. Text that is no uuid is the caller's mistake
    // and gives 400; a null or well-formed id that finds nothing gives 500 with the kind of object
    // that was sought.
    struct Case {
        const char* type;
        Json::Value uuid;
        int status;
        const char* error;
        const char* name;
    } cases[] = {
        {"ProjectPointCloud", Json::Value(), 500, "UnknownResourceError", "ProjectPointCloud"},
        {"Selection.3D", Json::Value(), 500, "UnknownResourceError", "PtSelectionFormula"},
        {"PtSetObject.Spatial", Json::Value(), 500, "UnknownResourceError", "PtSetObject"},
        {"PtSetObject.Spatial", folder, 500, "UnknownResourceError", "PtSetObject"},
        {"PtSetObject.Spatial", "6a1f1c8e-0000-4000-8000-000000000001", 500, "UnknownResourceError", "PtSetObject"},
        // A scan that was not processed has no spatial file.
        {"PtSetObject.Spatial", scan, 500, "UnknownResourceError", "SpatialScan"},
        {"PtSetFolder.Spatial", Json::Value(), 500, "UnknownResourceError", "PtSetFolder"},
        {"PtSetFolder.Spatial", scan, 500, "UnknownResourceError", "PtSetFolder"},
        {"PtSetFolder.Spatial", "not a uuid", 400, "InvalidValueError", "SourceUuid"},
    };
    for (const auto& c : cases) {
        // Source types repeat in the table, so the trace needs the uuid to tell the cases apart.
        SCOPED_TRACE(std::string(c.type) + " " + c.uuid.toStyledString());
        auto reply = post(kUpload, uploadBody(c.type, c.uuid));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.json()["Cause"]["Type"], c.error) << reply.body;
        EXPECT_EQ(reply.json()["Cause"]["Name"], c.name) << reply.body;
    }
    EXPECT_TRUE(peer().requests("createEntity").empty());
}

// The entity must exist at the cloud before its data can be sent, so a failure after that point
// has to take it away again. Two such failures are tried: one at the cloud and one in the host's
// own source.
TEST_F(TesselUploadRoutesTest, AFailedTransferLeavesNothingAtTheCloud)
{
    login();
    const std::string folder = uuidOf("PtSetFolder");

    // The cloud refuses the data after it was sent.
    peer().failCall("putData", 500, "{}");
    auto refused = post(kUpload, uploadBody("PtSetFolder.Spatial", folder));
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(refused.json()["Cause"]["Type"], "UnexpectedError") << refused.body;
    EXPECT_TRUE(peer().entities().empty());
    // The clean-up asks the cloud to delete the data as well as the entity, each once.
    EXPECT_EQ(peer().requests("deleteData").size(), 1u);
    EXPECT_EQ(peer().requests("deleteEntity").size(), 1u);

    // The points stop half-way: the second scan's point file is no longer readable.
    const auto scans = get("/kv/v1/objects?class=PtSetObject").json();
    // The list must hold a second scan, as scans[1] is used below. The first one stays intact, so
    // there are good points to send before the bad file is met.
    ASSERT_GE(scans.size(), 2u);
    // Collected into a list first, so no file is rewritten while the directory is still being
    // walked.
    const auto files = [&] {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(root() / "project" / "Scans"))
            out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }();
    // A scan's file is found by the uuid in its name. Its content is cut down to the start of a
    // PLY header that cannot be read.
    for (const auto& file : files)
        if (file.filename().string().find(scans[1]["Uuid"].asString()) != std::string::npos)
            std::ofstream(file, std::ios::trunc) << "ply\nbroken";
    // Drops the requests of the first upload, so the single deleteEntity counted below belongs to
    // the second.
    peer().clearRequests();
    // The same upload with the cloud answering normally; now the error comes from reading the
    // points.
    auto halfWay = post(kUpload, uploadBody("PtSetFolder.Spatial", folder));
    EXPECT_EQ(halfWay.status, 500) << halfWay.body;
    EXPECT_TRUE(peer().entities().empty());
    EXPECT_EQ(peer().requests("deleteEntity").size(), 1u);
}

TEST_F(TesselUploadRoutesTest, TheCloudRefusingTheEntityIsAnErrorWithItsCause)
{
    // Not logged in: the cloud refuses to make the entity.
    auto refused = post(kUpload, uploadBody("PtSetFolder.Spatial", uuidOf("PtSetFolder")));
    // A missing session shows here as a 500 whose cause is the cloud's refusal, unlike the project
    // list, which answers 401.
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(refused.json()["Cause"]["Type"], "WebAuthenticationError") << refused.body;
    EXPECT_TRUE(peer().entities().empty());
    // With no entity there is nothing to send data to, so the upload must stop before that call.
    EXPECT_TRUE(peer().requests("putData").empty());
}

TEST_F(TesselUploadRoutesTest, TheProjectListMarksTheRecommendedProject)
{
    auto notLoggedIn = get("/kv/v1/tessel/projects");
    // Without a session the list is an error and not an empty list.
    EXPECT_EQ(notLoggedIn.status, 401) << notLoggedIn.body;

    login();
    auto reply = get("/kv/v1/tessel/projects");
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json::Value projects = reply.json();
    ASSERT_EQ(projects.size(), 2u);
    // "Sample" carries the open project's name; "Other" nothing of it.
    EXPECT_EQ(projects[0]["CustomRecommended"], true);
    // At this point no marker file exists, so the name alone decides.
    EXPECT_EQ(projects[1]["CustomRecommended"], false);
    EXPECT_EQ(projects[1]["UploadState"], "Processing"); // the list is not filtered

    // The export recorded in the project's cloud marker file.
    const auto cloudDir = root() / "project" / "Cloud";
    // The sample project is written without relying on this folder; create_directories also
    // accepts one that exists.
    std::filesystem::create_directories(cloudDir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request. The host must read it anew for each list, as it is not restarted.
    std::ofstream(cloudDir / "project.json") << R"({"ExportUuid": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})";
    EXPECT_EQ(get("/kv/v1/tessel/projects").json()[1]["CustomRecommended"], true);
    // The last upload's marker file decides when both exist.
    std::ofstream(cloudDir / "project-last-upload.json") << R"({"ExportUuid": "12345678-bbbb-cccc-dddd-eeeeeeeeeeee"})";
    // The project recommended a moment ago no longer is, although project.json still names its
    // export: the two files are not combined.
    EXPECT_EQ(get("/kv/v1/tessel/projects").json()[1]["CustomRecommended"], false);

    // Valid JSON with status 200, but an object where a list is expected; this is reported as an
    // unreadable answer and not as an empty list.
    peer().failCall("projects", 200, R"({"not": "a list"})");
    auto garbage = get("/kv/v1/tessel/projects");
    EXPECT_EQ(garbage.status, 500);
    EXPECT_EQ(garbage.json()["Cause"]["Type"], "ReadError");
}

TEST_F(TesselUploadRoutesTest, TheUploadLogStaysInItsFolderAndNoSecretIsLogged)
{
    login();
    Json::Value body = uploadBody("PtSetFolder.Spatial", uuidOf("PtSetFolder"));
    // The project id becomes part of the log file's name, so one with path parts tries to lead out
    // of the log folder.
    body["ProjectId"] = "../../x";
    auto reply = post(kUpload, body);
    // The upload fails, yet its log must exist: the file is opened whether or not the cloud knows
    // the project.
    EXPECT_EQ(reply.status, 500) << reply.body; // no such cloud project
    EXPECT_EQ(post(kUpload, uploadBody("PtSetFolder.Spatial", uuidOf("PtSetFolder"))).status, 200);
    // Taken from a real transfer, so the search below looks for the token that was in use.
    const std::string bearer = peer().requests("putData").at(0).authorization;
    // The scheme and its space take 7 characters. A longer value makes sure substr(7) is not
    // empty, since an empty string would be found in every file.
    ASSERT_GT(bearer.size(), 10u);
    // From here on host_ is null, so neither post nor get may be called.
    stopHost();

    const auto logs = root() / "data" / "KAVEN_Logs_Tessel_Cloud_Upload";
    // The leading dot and both slashes of "../../x" became underscores, which leaves one plain
    // file name: "_._.._x".
    EXPECT_TRUE(std::filesystem::exists(logs / "_._.._x(POINTS).log"));
    EXPECT_TRUE(std::filesystem::exists(logs / (std::string(cloudtest::PROJECT_ID) + "(POINTS).log")));
    const std::string text = readAll(logs / (std::string(cloudtest::PROJECT_ID) + "(POINTS).log"));
    // The log must have real content; a search for secrets in an empty file would pass without
    // proving anything.
    EXPECT_NE(text.find("Prepare upload"), std::string::npos) << text;
    EXPECT_NE(text.find("Start export"), std::string::npos) << text;
    // Nothing was written beside the data directory's folders.
    EXPECT_FALSE(std::filesystem::exists(root() / "x(POINTS).log"));
    // From the log folder, "../../x" would lead to the root and a single step up to the data
    // directory; neither place may hold the file.
    EXPECT_FALSE(std::filesystem::exists(root() / "data" / "x(POINTS).log"));
    size_t files = 0;
    // Goes through the whole data directory, so the host's own log is searched along with the
    // upload logs.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root() / "data")) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string content = readAll(entry.path());
        EXPECT_EQ(content.find("s3cret"), std::string::npos) << entry.path();
        // Only the token is searched for; the word before it would be harmless in a log.
        EXPECT_EQ(content.find(bearer.substr(7)), std::string::npos) << entry.path();
    }
    // The two upload logs and at least one more, such as the host's kaven.log. It also keeps the
    // loop from passing because it found nothing to search.
    EXPECT_GE(files, 3u);
}

// Same host and peer, but options.project stays unset.
class TesselUploadWithoutProjectTest : public CloudRoutesTest {
    bool withProject() override { return false; }
};

TEST_F(TesselUploadWithoutProjectTest, BothRoutesAnswerThatNoProjectIsOpen)
{
    // With a session in place, the 400 answers can only come from the missing project.
    login();
    auto projects = get("/kv/v1/tessel/projects");
    EXPECT_EQ(projects.status, 400) << projects.body;
    EXPECT_EQ(projects.json()["Cause"]["Type"], "NoProjectOpenedError");
    // This body passes the schema, so the check for an open project is the one that answers.
    auto upload = post(kUpload, uploadBody("ProjectPointCloud", Json::Value()));
    EXPECT_EQ(upload.status, 400) << upload.body;
    EXPECT_EQ(upload.json()["Cause"]["Type"], "NoProjectOpenedError");
    // The body is checked first.
    auto invalid = post(kUpload, "[]");
    EXPECT_EQ(invalid.json()["Cause"]["Type"], "ValidationError");
    // The project check comes before the cloud call, so even a logged-in user's list request is
    // not passed on.
    EXPECT_TRUE(peer().requests("projects").empty());
}

} // namespace
