// End to end: point files the program is handed or finds in a project that
// the PLY reader cannot take (header lines and words beyond its buffers: it
// would abort the process), and scans with points that have no place (NaN,
// infinite). The program refuses the first and leaves the second out, and
// keeps answering.

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "Host/view/ViewFixture.h"
#include "servex/ObjectRoutesFixture.h"

namespace {

using objecttests::ObjectRoutesTest;
namespace fs = std::filesystem;

const std::string XYZ = "property float x\nproperty float y\nproperty float z\n";

// Point clouds whose headers the PLY reader cannot take.
std::vector<std::pair<std::string, std::string>> hostileClouds()
{
    const std::string points = "0 0 0 1\n1 0 0 1\n0 1 0 1\n";
    return {
        {"long comment", "ply\nformat ascii 1.0\ncomment " + std::string(4000, 'c') + "\nelement vertex 3\n" + XYZ +
                             "property float intensity\nend_header\n" + points},
        {"long property name", "ply\nformat ascii 1.0\nelement vertex 3\n" + XYZ + "property float " +
                                   std::string(1010, 'p') + "\nend_header\n" + points},
    };
}

class HostilePointFilesTest : public ObjectRoutesTest {
protected:
    void TearDown() override
    {
        Yx::ViewFixture::reset();
        ObjectRoutesTest::TearDown();
    }

    // The program still answers, with the project as it was.
    void expectAnswering(size_t scans)
    {
        EXPECT_EQ(call("GET", "/kv/v1/objects").status, 200);
        EXPECT_EQ(Yx::collectScans(*context()->root()).size(), scans);
    }

    // The first scan of the project, its point file replaced by `bytes` and
    // its points dropped from memory, so that the next use reads the file.
    RV_1_1::SmartPtr<Yx::PtSetObject> scanWithFile(const std::string& bytes)
    {
        auto scan = Yx::collectScans(*context()->root()).at(0);
        std::ofstream(scan->getPointFile(), std::ios::binary | std::ios::trunc) << bytes;
        scan->unload();
        EXPECT_FALSE(scan->isLoaded());
        return scan;
    }

    static bool isReadError(const testsupport::HttpResponse& reply)
    {
        return reply.body.find("ReadError") != std::string::npos;
    }
};

TEST_F(HostilePointFilesTest, AnImportOfAPlyFileWithAHeaderTheReaderCannotTakeIsAReadError)
{
    const size_t scans = Yx::collectScans(*context()->root()).size();
    for (const auto& [what, text] : hostileClouds()) {
        SCOPED_TRACE(what);
        const fs::path file = projectDir_.string() + "-hostile.ply";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        Json::Value body;
        body["Path"] = file.string();
        const auto reply = call("POST", "/kv/v1/import", body);
        fs::remove(file);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_TRUE(isReadError(reply)) << reply.body;
        expectAnswering(scans);
    }
}

TEST_F(HostilePointFilesTest, AScanWhosePointFileHasSuchAHeaderFailsToLoadWithAReadError)
{
    const size_t scans = Yx::collectScans(*context()->root()).size();
    auto scan = scanWithFile(hostileClouds()[0].second);
    const std::string id = scan->getUuid().str();

    Json::Value load;
    load["Command"] = "LoadAllScans";
    load["Method"] = "Execute";
    load["Payload"] = Json::Value(Json::objectValue);
    const auto loaded = call("POST", "/kv/v1/command", load);
    EXPECT_NE(loaded.status, 200) << loaded.body;
    EXPECT_TRUE(isReadError(loaded)) << loaded.body;
    EXPECT_FALSE(scan->isLoaded());
    expectAnswering(scans);

    Json::Value map;
    map["ObjectUuid"] = id;
    const auto mapped = call("POST", "/kv/v1/maps", map);
    EXPECT_NE(mapped.status, 200) << mapped.body;
    EXPECT_TRUE(isReadError(mapped)) << mapped.body;
    expectAnswering(scans);

    EXPECT_NE(call("GET", "/kv/v1/scans/" + id + "/previewimage").status, 200);
    expectAnswering(scans);
}

TEST_F(HostilePointFilesTest, PointsWithoutAPlaceStayOutOfAViewsCameraAndExtent)
{
    // Binary floats, as a scanner's software writes them: a NaN, an infinite
    // and a finite point between 1 and 2 m on each axis.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::array<float, 3>> points = {{nan, 1, 1}, {1, 1, 1}, {1, inf, 1}, {2, 2, 2}, {-inf, 0, 0}};
    std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(points.size()) +
                        "\n" + XYZ + "end_header\n";
    for (const auto& p : points)
        bytes.append(reinterpret_cast<const char*>(p.data()), sizeof(float) * 3);
    auto scan = scanWithFile(bytes);
    scan->setTransformation(Yx::identityMat4());

    Json::Value body;
    body["ViewType"] = "View3d";
    body["ObjectUuid"] = scan->getUuid().str();
    const auto opened = call("POST", "/kv/v1/views", body);
    ASSERT_EQ(opened.status, 200) << opened.body;
    const Json::Value view = opened.json();
    ASSERT_TRUE(view["Camera"].isObject()) << opened.body;
    for (const char* key : {"Position", "Direction", "Up"}) {
        ASSERT_EQ(view["Camera"][key].size(), 3u) << opened.body;
        for (const Json::Value& v : view["Camera"][key])
            EXPECT_TRUE(v.isDouble() && std::isfinite(v.asDouble())) << key << ": " << opened.body;
    }
    EXPECT_EQ(scan->getPointCount(), 2u);

    const auto extent = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    ASSERT_EQ(extent.status, 200) << extent.body;
    const Json::Value box = extent.json();
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(box["Min"][k].asDouble(), 1.0) << extent.body;
        EXPECT_DOUBLE_EQ(box["Max"][k].asDouble(), 2.0) << extent.body;
    }
}

} // namespace
