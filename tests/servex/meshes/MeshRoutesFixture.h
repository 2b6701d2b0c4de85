/*
 * Starts a host for each test on its own copy of a generated project and drives it over HTTP. The
 * project is generated once per process, on the first call of MeshSample::get(), and SetUp copies
 * its directory so that a test can save or change the project without touching the next one. A
 * test usually selects points with a box, posts a mesh request and turns the returned Uuid into
 * the host's own object, which works because host and test share a process. The result can then be
 * measured against the generated sphere or tested for being closed.
 */
#pragma once

// End-to-end fixture of the mesh routes: the real host on a copy of a small
// sample project. Its three scans hold the sample's points around the first
// reference sphere and on a patch of the east wall, placed with their true
// poses, so that meshes can be checked against the true surfaces.

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include "Host/base/Json.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/Mesh.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace meshtests {

namespace fs = std::filesystem;
using Vec = std::array<double, 3>;

// The east wall patch: x = 10, y 5.8 .. 6.8, z 0.5 .. 2.5.
inline const Vec WALL_MIN{9.9, 5.8, 0.5};
inline const Vec WALL_MAX{10.1, 6.8, 2.5};

// Keeps the exact sphere and scanner positions from the generated scene, so that a mesh is judged
// against the geometry and not against the points it was built from.
struct MeshSample {
    Yx::SampleScene::Sphere sphere;
    std::vector<Vec> scanners; // true positions
    fs::path dir;

    // The share of the vertices on the sphere's part that the scanners see
    // (facing a scanner, above the box it rests on) within `tolerance` of it;
    // their number in `seen`.
    double seenSphereShare(const Meshwerk::Mesh& mesh, double tolerance, size_t& seen) const
    {
        const auto& c = sphere.center;
        size_t near = 0;
        seen = 0;
        for (const auto& v : mesh.vertices) {
            const Vec d{v[0] - c[0], v[1] - c[1], v[2] - c[2]};
            const double len = std::hypot(d[0], d[1], d[2]);
            bool facing = false;
            for (const auto& o : scanners) {
                const Vec e{o[0] - c[0], o[1] - c[1], o[2] - c[2]};
                // The dot product exceeds half the product of the lengths when the angle is below
                // 60 degrees; one such scanner is enough. With d = (0.1, 0, 0) and e = (5, 0, 0)
                // the test is 0.5 > 0.25. A vertex exactly at the centre gives 0 > 0 and is not
                // counted.
                facing |= d[0] * e[0] + d[1] * e[1] + d[2] * e[2] > 0.5 * len * std::hypot(e[0], e[1], e[2]);
            }
            // For a centre at z = 1 and a radius of 0.1, vertices below 0.95 are left out.
            if (!facing || v[2] < c[2] - 0.5 * sphere.radius)
                continue;
            ++seen;
            near += std::abs(len - sphere.radius) < tolerance;
        }
        // Without a seen vertex the share is 0, not a division by zero.
        return seen ? double(near) / double(seen) : 0.0;
    }

    static const MeshSample& get()
    {
        // A function-local static is initialised once, even with several threads. If make()
        // throws, the next call tries again.
        static const MeshSample sample = make();
        return sample;
    }

private:
    static MeshSample make()
    {
        Yx::SampleScene::Options options;
        options.gridWidth = 960;
        options.gridHeight = 480;
        const auto scene = Yx::SampleScene::generate(options);
        MeshSample s;
        s.sphere = scene.spheres[0];
        // The pose is a row-major 4x4 matrix, so elements 3, 7 and 11 form its translation, which
        // is the scanner's position.
        for (const auto& scan : scene.scans)
            s.scanners.push_back({scan.truePose[3], scan.truePose[7], scan.truePose[11]});
        auto content = Yx::SampleProject::fromScene(scene);
        for (size_t i = 0; i < content.scans.size(); ++i) {
            auto& scan = content.scans[i];
            // The same index is used for both lists, so fromScene must keep the order of the
            // scans.
            const auto& m = scene.scans[i].truePose;
            std::copy(m.begin(), m.end(), scan.transformation.begin());
            Yx::ScanPoints kept;
            // The grid keeps its full size although points are dropped. gridIndex is filtered in
            // step with the points below, so an entry still belongs to the point at the same place
            // in the list.
            kept.width = scan.points.width;
            kept.height = scan.points.height;
            kept.hasColor = scan.points.hasColor;
            for (size_t k = 0; k < scan.points.points.size(); ++k) {
                const auto& p = scan.points.points[k];
                // The position in the project, needed just for the two region tests. The point is
                // stored unchanged in scan coordinates, because the pose is kept separately in the
                // scan's transformation.
                const Vec w{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
                const auto& c = s.sphere.center;
                const bool nearSphere = std::hypot(w[0] - c[0], w[1] - c[1], w[2] - c[2]) < 0.3;
                bool onWall = true;
                for (int a = 0; a < 3; ++a)
                    onWall = onWall && w[a] >= WALL_MIN[a] && w[a] <= WALL_MAX[a];
                if (nearSphere || onWall) {
                    kept.points.push_back(p);
                    if (!scan.points.gridIndex.empty())
                        kept.gridIndex.push_back(scan.points.gridIndex[k]);
                }
            }
            scan.points = std::move(kept);
        }
        // The process id keeps test programs running side by side apart. The removal that follows
        // clears what an earlier process with the same id may have left.
        s.dir = fs::temp_directory_path() / ("servex-meshes-" + std::to_string(::getpid()));
        fs::remove_all(s.dir);
        // A true result means that writing failed.
        if (Yx::SampleProject::write(s.dir, content))
            throw std::runtime_error("cannot write the mesh sample project");
        // Removed again when the program ends.
        static const struct RemoveAtExit {
            fs::path dir;
            ~RemoveAtExit()
            {
                // The error_code overload reports failure without throwing; an exception leaving a
                // destructor would end the program.
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        } remove{s.dir};
        return s;
    }
};

// Every undirected edge in exactly two triangles: a closed surface.
inline bool isClosed(const Meshwerk::Mesh& mesh)
{
    std::map<std::pair<uint32_t, uint32_t>, int> edges;
    for (const auto& t : mesh.triangles)
        for (int k = 0; k < 3; ++k) {
            uint32_t a = t[k], b = t[(k + 1) % 3];
            // Sorting the two ends makes the direction irrelevant: triangles (0, 1, 2) and (2, 1,
            // 3) both count towards edge (1, 2). A count of 1 is an open border, and 3 or more
            // means that surfaces meet there.
            ++edges[{std::min(a, b), std::max(a, b)}];
        }
    for (const auto& [edge, count] : edges)
        if (count != 2)
            return false;
    // A mesh without triangles has no edge to fail the loop, so it is ruled out here.
    return !edges.empty();
}

class MeshRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto& sample = MeshSample::get();
        // Numbers the tests within the process, giving names such as servex-meshes-4242-1. The
        // shared sample has no such suffix, so the removal below cannot hit it.
        static int counter = 0;
        projectDir_ = fs::temp_directory_path()
            / ("servex-meshes-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(projectDir_);
        fs::copy(sample.dir, projectDir_, fs::copy_options::recursive);
        testsupport::ServexHost::Options options;
        options.project = projectDir_;
        host_ = std::make_unique<testsupport::ServexHost>(options);
    }
    void TearDown() override
    {
        // The host goes first, since it works on the directory that is removed next.
        host_.reset();
        std::error_code ec;
        fs::remove_all(projectDir_, ec);
    }

    testsupport::HttpResponse call(const std::string& method, const std::string& path, const std::string& body,
                                   std::vector<std::string> headers = {}, long timeoutMs = 60000)
    {
        headers.push_back("Content-Type: application/json");
        return testsupport::httpRequest(method, host_->url(path), body, headers, timeoutMs);
    }
    // A status other than 200 is recorded as a test failure, but the call still returns and the
    // test goes on.
    Json::Value command(const std::string& name, const Json::Value& payload)
    {
        Json::Value body;
        body["Command"] = name;
        body["Method"] = "Execute";
        body["Payload"] = payload;
        auto r = call("POST", "/kv/v1/command", body.toStyledString());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    void selectBox(const Vec& lo, const Vec& hi)
    {
        auto text = [](const Vec& v) {
            std::ostringstream o;
            // 17 significant digits carry a double through text unchanged; the stream's default of
            // 6 would turn 10.1234567 into 10.1235.
            o.precision(17);
            o << v[0] << " " << v[1] << " " << v[2];
            return o.str();
        };
        Json::Value payload;
        payload["Min"] = text(lo);
        payload["Max"] = text(hi);
        command("SelectBox", payload);
    }
    // The sphere's points above the box it rests on.
    void selectSphere()
    {
        const auto& s = MeshSample::get().sphere;
        // The box starts 0.012 above the sphere's lowest point: with a centre at z = 1 and a
        // radius of 0.1, at 0.912.
        selectBox({s.center[0] - 0.15, s.center[1] - 0.15, s.center[2] - s.radius + 0.012},
                  {s.center[0] + 0.15, s.center[1] + 0.15, s.center[2] + 0.15});
    }
    // The box stays 0.1 inside the kept patch in y and z, so the edge of the selection is set by
    // the box and not by where the sample's points end.
    void selectWall() { selectBox({9.9, 5.9, 0.6}, {10.1, 6.7, 2.4}); }

    struct Created {
        testsupport::HttpResponse response;
        std::vector<double> progress;
        // The status from the final "Response" line, not that of the HTTP reply. It stays 0 when
        // no such line arrives, so a check for 200 fails.
        long status = 0;
        Json::Value body;
    };
    // POST /kv/v1/meshes with progress frames.
    Created createMesh(const std::string& body, long timeoutMs = 60000)
    {
        Created c;
        c.response = call("POST", "/kv/v1/meshes", body, {"X-Progress: 1"}, timeoutMs);
        // With X-Progress the body is read as one JSON value per line; lines that do not parse are
        // skipped, and response.body keeps the raw text.
        std::istringstream lines(c.response.body);
        for (std::string line; std::getline(lines, line);) {
            Json::Value v;
            if (!Yx::StringToJson(line, v))
                continue;
            if (v["Type"] == "Progress")
                c.progress.push_back(v["Body"].asDouble());
            else if (v["Type"] == "Response") {
                c.status = v["Status"].asInt();
                c.body = v["Body"];
            }
        }
        return c;
    }

    // Looked up on each call and not stored, so it follows the project when a test closes and
    // reopens one.
    Yx::ModelContext* context() { return host_->runtime().models().context(Yx::Models::CURRENT); }
    Yx::RootObject* root() { return dynamic_cast<Yx::RootObject*>(context()->root().get()); }
    // Returns an empty pointer when the text is no uuid or the object found is no mesh, so callers
    // have to check it.
    RV_1_1::SmartPtr<Yx::Mesh> meshOf(const Json::Value& json)
    {
        Yx::Uuid uuid;
        if (!Yx::Uuid::parse(json["Uuid"].asString(), uuid))
            return {};
        return RV_1_1::dynamicCast<Yx::Mesh>(context()->findObject(uuid));
    }
    std::vector<RV_1_1::SmartPtr<Yx::Mesh>> meshes()
    {
        std::vector<RV_1_1::SmartPtr<Yx::Mesh>> out;
        Yx::AllocMain lock(true, context());
        // The filter has already tested the type, which makes the static_cast below valid. The
        // smart pointers are made under the lock and keep the meshes alive after it is released.
        for (auto* o : root()->collect([](const Yx::Object& x) { return dynamic_cast<const Yx::Mesh*>(&x) != nullptr; }))
            out.emplace_back(static_cast<Yx::Mesh*>(o));
        return out;
    }

    fs::path projectDir_;
    std::unique_ptr<testsupport::ServexHost> host_;
};

} // namespace meshtests
