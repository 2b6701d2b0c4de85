// End to end: POST /kv/v1/meshes on the mesh sample: meshes near the true
// surfaces, their place in the tree, progress, the body checks, cancel and
// a root frame that cannot be undone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Host/ui/SelectionFixture.h"
#include "servex/meshes/MeshRoutesFixture.h"

namespace {

using namespace meshtests;

// Posts the body to /kv/v1/meshes asking for progress, reads until the first
// progress frame and closes the connection; false when none came.
bool leaveAtFirstProgress(uint16_t port, const std::string& body)
{
    // A bare socket lets the test close the connection in the middle of a reply, at a moment
    // chosen by what has arrived.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool seen = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Content-Length counts the body's bytes and the empty line ends the headers; with a wrong
        // length the server would wait for more or cut the JSON short.
        const std::string request = "POST /kv/v1/meshes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
            + "\r\nContent-Type: application/json\r\nX-Progress: 1\r\nContent-Length: " + std::to_string(body.size())
            + "\r\n\r\n" + body;
        // MSG_NOSIGNAL turns a connection closed by the server into an error result; without it
        // SIGPIPE could end the test program. A partial send counts as failure and gives false.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            std::string received;
            char buffer[4096];
            // Stops at the first progress frame, when the server closes the connection (0) or on
            // an error (-1).
            for (ssize_t n; !seen && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                received.append(buffer, size_t(n));
                // Searches everything received so far, because one read may end inside the word,
                // for example after "Prog, with the rest arriving in the next.
                seen = received.find("\"Progress\"") != std::string::npos;
            }
        }
    }
    ::close(fd);
    return seen;
}

// Follows one creation through the reply, the geometry, the progress frames and the object tree.
TEST_F(MeshRoutesTest, ASelectedSphereGivesAClosedMeshNearTheTrueSphereWithRisingProgress)
{
    selectSphere();
    auto c = createMesh(R"({"Watertight": true, "NumberOfTriangles": 600})");
    ASSERT_EQ(c.status, 200) << c.response.body;
    EXPECT_EQ(c.body["Class"], "Mesh");
    auto mesh = meshOf(c.body);
    ASSERT_TRUE(mesh);
    auto data = mesh->data();
    ASSERT_TRUE(data);
    EXPECT_TRUE(isClosed(*data));
    // Ten percent either way: 540 to 660 triangles pass, as the requested number is a target and
    // not an exact count.
    EXPECT_NEAR(double(data->triangles.size()), 600.0, 60.0);
    // Where the scanners see the sphere, the mesh lies on it.
    size_t seen = 0;
    // This call also fills seen, so it has to run before the next check. The minimum there keeps a
    // good share from resting on a handful of vertices.
    EXPECT_GT(MeshSample::get().seenSphereShare(*data, 0.005, seen), 0.95);
    EXPECT_GT(seen, 30u);
    ASSERT_EQ(data->colors.size(), data->vertices.size());

    // Progress: 1 when the points are ready, then rising to 100.
    ASSERT_GE(c.progress.size(), 4u);
    EXPECT_DOUBLE_EQ(c.progress.front(), 1.0);
    for (size_t i = 1; i < c.progress.size(); ++i)
        EXPECT_GE(c.progress[i], c.progress[i - 1]);
    EXPECT_DOUBLE_EQ(c.progress.back(), 100.0);

    // Scans of one folder: the meshes folder is below that folder.
    Yx::AllocMain lock(true, context());
    // The parent chain is read under the lock taken just above, which is held until the test ends.
    auto* folder = mesh->getParent();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(dynamic_cast<Yx::Transform*>(folder));
    EXPECT_EQ(folder->getName().stringUTF8(), "Meshes");
    ASSERT_TRUE(folder->getParent());
    EXPECT_EQ(folder->getParent()->getName().stringUTF8(), Yx::SampleProject::SCAN_FOLDER_NAME);
    EXPECT_TRUE(context()->isModified());
}

// Creates two meshes from one selection: the first is checked against the wall, the second for
// where it is placed.
TEST_F(MeshRoutesTest, AnOpenMeshOfAWallStaysOnItAndTheMeshesFolderIsReused)
{
    selectWall();
    auto first = createMesh(R"({"Watertight": false, "NumberOfTriangles": 400})");
    ASSERT_EQ(first.status, 200) << first.response.body;
    auto wall = meshOf(first.body);
    ASSERT_TRUE(wall);
    auto data = wall->data();
    ASSERT_TRUE(data);
    EXPECT_FALSE(isClosed(*data));
    // Counts vertices within 0.01 of the plane x = 10 and inside the wall's y and z range. For
    // example (10.004, 6.1, 1.2) counts, and (10.02, 6.1, 1.2) does not.
    size_t onWall = 0;
    for (const auto& v : data->vertices)
        onWall += std::abs(v[0] - 10.0) < 0.01 && v[1] > 5.8 && v[1] < 6.8 && v[2] > 0.5 && v[2] < 2.5;
    // Of 200 vertices at least 191 must count. An empty mesh fails too, since 0 is not greater
    // than 0.
    EXPECT_GT(double(onWall), 0.95 * double(data->vertices.size()));

    // Nothing is selected again, so this also shows that the selection outlasts the first
    // creation.
    auto second = createMesh(R"({"Watertight": false, "NumberOfTriangles": 200})");
    ASSERT_EQ(second.status, 200) << second.response.body;
    auto other = meshOf(second.body);
    ASSERT_TRUE(other);
    Yx::AllocMain lock(true, context());
    EXPECT_EQ(other->getParent(), wall->getParent());
    EXPECT_EQ(wall->getParent()->getChildren().size(), 2u);
    // Looks through the whole tree, so a second meshes folder would be found anywhere, not just
    // beside the first.
    int folders = 0;
    for (auto* o : root()->collect([](const Yx::Object& x) { return dynamic_cast<const Yx::Transform*>(&x) != nullptr; }))
        folders += o != nullptr;
    EXPECT_EQ(folders, 1);
}

TEST_F(MeshRoutesTest, AProjectPointCloudSelectionGoesUnderTheRoot)
{
    // The point cloud has to be built before the box selection below, which is meant to pick its
    // points.
    auto built = call("POST", "/kv/v1/projectpointcloud", R"({"Settings": {}})");
    ASSERT_EQ(built.status, 200) << built.body;
    // The host's fixture call selects as the command does.
    ASSERT_FALSE(Yx::SelectionFixture::selectBox(context(), {9.9, 5.9, 0.6}, {10.1, 6.7, 2.4}));
    auto c = createMesh(R"({"Watertight": false, "NumberOfTriangles": 300})");
    ASSERT_EQ(c.status, 200) << c.response.body;
    auto mesh = meshOf(c.body);
    ASSERT_TRUE(mesh);
    auto data = mesh->data();
    size_t onWall = 0;
    for (const auto& v : data->vertices)
        onWall += std::abs(v[0] - 10.0) < 0.01;
    EXPECT_GT(double(onWall), 0.95 * double(data->vertices.size()));
    Yx::AllocMain lock(true, context());
    ASSERT_TRUE(mesh->getParent());
    // The meshes folder sits directly below the root here, whereas for scans of one folder it goes
    // below that scan folder.
    EXPECT_EQ(mesh->getParent()->getParent(), root());
    EXPECT_EQ(mesh->getParent()->getName().stringUTF8(), "Meshes");
}

// Sends bad bodies first and then good bodies with unusable selections, and checks at the end that
// none of them changed the project.
TEST_F(MeshRoutesTest, BodiesAndSelectionsThatCannotGiveAMesh)
{
    // Nothing is selected during the whole table, so the 400 rows also show that the body is
    // checked before the selection. Watertight is checked first, as the row with a valid number
    // alone names it. 2147483648 is one more than a signed 32-bit integer can hold and must be
    // refused, not wrapped to a negative number.
    struct Case {
        const char* body;
        int status;
        const char* type;
        const char* name;
    } cases[] = {
        {"{}", 400, "MissingElementError", "Watertight"},
        {R"({"NumberOfTriangles": 5})", 400, "MissingElementError", "Watertight"},
        {R"({"Watertight": "true", "NumberOfTriangles": 5})", 400, "InvalidValueError", "Watertight"},
        {R"({"Watertight": true})", 400, "MissingElementError", "NumberOfTriangles"},
        {R"({"Watertight": true, "NumberOfTriangles": 2.5})", 400, "InvalidValueError", "NumberOfTriangles"},
        {R"({"Watertight": true, "NumberOfTriangles": "5"})", 400, "InvalidValueError", "NumberOfTriangles"},
        {R"({"Watertight": true, "NumberOfTriangles": 0})", 400, "InvalidValueError", "NumberOfTriangles"},
        {R"({"Watertight": true, "NumberOfTriangles": -3})", 400, "InvalidValueError", "NumberOfTriangles"},
        {R"({"Watertight": true, "NumberOfTriangles": 2147483648})", 400, "InvalidValueError", "NumberOfTriangles"},
        // Nothing selected.
        {R"({"Watertight": true, "NumberOfTriangles": 100})", 500, "InvalidValueError", "Selection missing"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/kv/v1/meshes", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_EQ(r.json()["Cause"]["Type"], c.type) << c.body;
        EXPECT_EQ(r.json()["Cause"]["Name"], c.name) << c.body << " " << r.body;
    }
    // A box with no points: the library has nothing to mesh.
    selectBox({50, 50, 50}, {51, 51, 51});
    auto empty = call("POST", "/kv/v1/meshes", R"({"Watertight": true, "NumberOfTriangles": 100})");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.json()["Cause"]["Type"], "InvalidValueError");
    EXPECT_TRUE(meshes().empty());
    // Holds after the box selection too, so selecting alone does not mark the project as modified.
    EXPECT_FALSE(context()->isModified());
}

// Breaks off two runs at different stages and waits for both cancellations before looking at the
// project; checking earlier could miss a mesh that is added late.
TEST_F(MeshRoutesTest, AClientThatGoesAwayLeavesTheProjectAsItWas)
{
    // All scans' points; the client gives up long before the mesh is done.
    Json::Value payload;
    {
        // The inner scope releases the lock before the selection command and the mesh requests are
        // sent.
        Yx::AllocMain lock(true, context());
        payload["Objects"] = root()->getScanManager()->getChildren().front()->getUuid().str();
    }
    command("SelectObjects", payload);
    // Before meshing: the client is gone while the points are collected.
    auto r = call("POST", "/kv/v1/meshes", R"({"Watertight": true, "NumberOfTriangles": 2000})", {}, 30);
    // Status 0 is the client's result when it gave up before any reply arrived.
    EXPECT_EQ(r.status, 0) << r.body;
    // During meshing: the client leaves at the first progress frame (the
    // points are ready and the library starts).
    EXPECT_TRUE(leaveAtFirstProgress(host_->port(), R"({"Watertight": true, "NumberOfTriangles": 2000})"));
    // The server notices: each run's operation log ends with the
    // cancellation, and no mesh is added.
    const fs::path logs = host_->dataDir() / "KAVEN_Logs_Meshing";
    // Reads all the logs afresh on each call and counts every occurrence of the word, so the
    // result is a total over both runs. While the log folder does not exist yet, the error code
    // makes the loop empty and the count 0.
    auto cancelledRuns = [&logs] {
        int n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(logs, ec)) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            for (size_t at = text.str().find("CancellationError"); at != std::string::npos;
                 at = text.str().find("CancellationError", at + 1))
                ++n;
        }
        return n;
    };
    // The server notices a lost connection at its own pace, so the logs are polled every 100 ms
    // for up to 30 seconds instead of waiting a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cancelledRuns() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop also ends on a higher count, so this check is what demands exactly one cancellation
    // per run.
    EXPECT_EQ(cancelledRuns(), 2);
    EXPECT_TRUE(meshes().empty());
    EXPECT_FALSE(context()->isModified());
}

// Uses the two frames one after the other on the same project; setting the second replaces the
// first.
TEST_F(MeshRoutesTest, ARootFrameWithScaleIsRefusedAndARigidOneIsUndone)
{
    selectSphere();
    {
        Yx::AllocMain lock(true, context());
        RV_1_1::Mat4d<double> scaled;
        // Scales x, y and z by 2 and keeps the last diagonal element at 1, so the matrix differs
        // from a rigid frame by its scale.
        for (int i = 0; i < 4; ++i)
            scaled.m[i][i] = i < 3 ? 2.0 : 1.0;
        root()->setTransformation(scaled);
    }
    auto refused = call("POST", "/kv/v1/meshes", R"({"Watertight": true, "NumberOfTriangles": 300})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.json()["Cause"]["Type"].asString(), "NotAllowedError") << refused.body;
    EXPECT_TRUE(meshes().empty());

    // A frame turned 90 degrees about z and moved: the box is in project
    // coordinates, the mesh lands back in the root's frame.
    RV_1_1::Mat4d<double> frame;
    // Points are row vectors, so the move is in the last row. For example (1, 0, 0) turns into (0,
    // 1, 0) and ends at (5, -1, 1).
    frame.m[0] = {0, 1, 0, 0};
    frame.m[1] = {-1, 0, 0, 0};
    frame.m[2] = {0, 0, 1, 0};
    frame.m[3] = {5, -2, 1, 1};
    {
        Yx::AllocMain lock(true, context());
        root()->setTransformation(frame);
    }
    const auto& s = MeshSample::get().sphere;
    // The sphere's centre in project coordinates: p M (row vectors).
    const Vec c{s.center[0] * 0 + s.center[1] * -1 + 5, s.center[0] * 1 + s.center[1] * 0 - 2, s.center[2] + 1};
    // The box starts 0.012 above the sphere's lowest point, which leaves the very bottom out. With
    // a radius of 0.1 it would begin 0.088 below the centre.
    selectBox({c[0] - 0.15, c[1] - 0.15, c[2] - s.radius + 0.012}, {c[0] + 0.15, c[1] + 0.15, c[2] + 0.15});
    auto placed = createMesh(R"({"Watertight": true, "NumberOfTriangles": 300})");
    ASSERT_EQ(placed.status, 200) << placed.response.body;
    auto data = meshOf(placed.body)->data();
    size_t seen = 0;
    // The sample's sphere is given in the root's own frame, so vertices left in project
    // coordinates would miss it and the share would drop.
    EXPECT_GT(MeshSample::get().seenSphereShare(*data, 0.005, seen), 0.95);
    EXPECT_GT(seen, 30u);
}

} // namespace

namespace {

using namespace meshtests;

// Works out from the mesh's own vertices where the camera must stand after a fit, and compares
// that with what the view answers.
TEST_F(MeshRoutesTest, ANewMeshIsContentOfTheViewsThatShowItsFolder)
{
    selectSphere();
    auto c = createMesh(R"({"Watertight": true, "NumberOfTriangles": 300})");
    ASSERT_EQ(c.status, 200) << c.response.body;
    auto mesh = meshOf(c.body);
    ASSERT_TRUE(mesh);
    std::string folder;
    {
        Yx::AllocMain lock(true, context());
        folder = mesh->getParent()->getUuid().str();
    }
    // Starts inverted so that the first vertex sets both corners.
    Vec lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
    for (const auto& v : mesh->data()->vertices)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], v[k]);
            hi[k] = std::max(hi[k], v[k]);
        }
    Json::Value open;
    open["ViewType"] = "View3d";
    // The view is opened on the folder and not on the mesh, so the fit succeeds only if the mesh
    // counts as the folder's content.
    open["ObjectUuid"] = folder;
    auto opened = call("POST", "/kv/v1/views", open.toStyledString());
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string view = opened.json()["Uuid"].asString();
    auto fitted = call("POST", "/kv/v1/views/" + view + "/camera/viewall", "{}");
    ASSERT_EQ(fitted.status, 200) << fitted.body;
    const Json::Value camera = fitted.json()["Camera"];
    double diagonal = 0;
    for (int k = 0; k < 3; ++k)
        diagonal += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    // Half the box diagonal divided by the sine of half the view angle; multiplying by pi / 360
    // halves the degrees and converts them to radians. At 60 degrees the sine is 0.5, so the
    // distance equals the whole diagonal.
    const double distance = std::sqrt(diagonal) / 2 / std::sin(camera["FieldOfView"].asDouble() * M_PI / 360.0);
    // The camera stands back from the box centre, against its viewing direction, by that distance.
    // This takes Direction to have length 1.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(camera["Position"][k].asDouble(),
                    (lo[k] + hi[k]) / 2 - camera["Direction"][k].asDouble() * distance, 1e-3)
            << k;
}

} // namespace
