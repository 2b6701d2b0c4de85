// End to end: an imported mesh is content of the 3D views that show it, so
// view-all frames it; the point-cloud extent still leaves meshes out.

#include <array>
#include <cmath>
#include <fstream>

#include "servex/ObjectRoutesFixture.h"

namespace objecttests {

namespace {

using Vec = std::array<double, 3>;

Vec vec(const Json::Value& v)
{
    return {v[0].asDouble(), v[1].asDouble(), v[2].asDouble()};
}

class MeshViewTest : public ObjectRoutesTest {
protected:
    // Imports a tetrahedron with corners lo and lo + 2 along each axis; its uuid.
    std::string importMesh(const Vec& lo)
    {
        const fs::path file = projectDir_.string() + "-tetra.obj";
        {
            std::ofstream out(file);
            out << "v " << lo[0] << " " << lo[1] << " " << lo[2] << "\n"
                << "v " << lo[0] + 2 << " " << lo[1] << " " << lo[2] << "\n"
                << "v " << lo[0] << " " << lo[1] + 2 << " " << lo[2] << "\n"
                << "v " << lo[0] << " " << lo[1] << " " << lo[2] + 2 << "\n"
                << "f 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
        }
        Json::Value body;
        body["Path"] = file.string();
        const auto r = call("POST", "/kv/v1/import", body);
        fs::remove(file);
        EXPECT_EQ(r.status, 200) << r.body;
        return uuidOf("MeshObject");
    }
};

TEST_F(MeshViewTest, ViewAllOfAViewOfAMeshFramesTheMesh)
{
    const Vec lo{100, 200, 10}, hi{102, 202, 12};
    const std::string mesh = importMesh(lo);
    ASSERT_FALSE(mesh.empty());

    Json::Value open;
    open["ViewType"] = "View3d";
    open["ObjectUuid"] = mesh;
    const auto opened = call("POST", "/kv/v1/views", open);
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string view = opened.json()["Uuid"].asString();

    // Somewhere else, looking down the x axis; view-all brings the mesh into the picture.
    Json::Value away;
    away["Camera"]["Position"] = Json::Value(Json::arrayValue);
    for (double v : {-50.0, 0.0, 0.0})
        away["Camera"]["Position"].append(v);
    ASSERT_EQ(call("PUT", "/kv/v1/views/" + view, away).status, 200);
    const auto fitted = call("POST", "/kv/v1/views/" + view + "/camera/viewall", Json::Value(Json::objectValue));
    ASSERT_EQ(fitted.status, 200) << fitted.body;
    const Json::Value camera = fitted.json()["Camera"];
    const Vec position = vec(camera["Position"]), direction = vec(camera["Direction"]);
    double diagonal = 0;
    for (int k = 0; k < 3; ++k)
        diagonal += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    const double distance = std::sqrt(diagonal) / 2 / std::sin(camera["FieldOfView"].asDouble() * M_PI / 360.0);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(position[k], (lo[k] + hi[k]) / 2 - direction[k] * distance, 1e-3) << "component " << k;

    // The extent of the point clouds the view shows: there are none.
    const auto extent = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    EXPECT_EQ(extent.status, 404) << extent.body;
}

} // namespace

} // namespace objecttests
