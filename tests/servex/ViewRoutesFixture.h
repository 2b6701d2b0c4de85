/*
 * Generates and writes the sample project once per process, then gives every view route test its
 * own host with that project open. Set-up goes from project to context, root, scans and scan
 * folder, each step needing the one before it. Tests send requests through helpers that check the
 * status and parse the reply; ids for the bodies come from the opened objects, and a reply's id
 * can be turned back into the host's viewer. Tear-down resets the viewer fixture while the host
 * still exists.
 */
#pragma once

// The real host with the library's set-up and the server on a loopback
// port, and the sample project open: three scans (point files on disk,
// stored poses) in one scan folder.

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Host/app/AppInterface.h"
#include "Host/engines/SampleScene.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/SampleProject.h"
#include "Host/view/Ri3d.h"
#include "Host/view/ViewFixture.h"
#include "Host/view/Viewers.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace viewtest {

using Vec = std::array<double, 3>;

// The sample project, written once per test program from a scene generated
// at a small grid, so that loading stays quick.
struct SampleFiles {
    Yx::SampleScene::Scene scene;
    std::filesystem::path entryFile;

    static const SampleFiles& get()
    {
        // Built on the first call and shared afterwards; if make throws, nothing is kept and the
        // next call tries again.
        static const SampleFiles files = make();
        return files;
    }

private:
    static SampleFiles make()
    {
        SampleFiles f;
        Yx::SampleScene::Options options;
        options.gridWidth = 120;
        options.gridHeight = 60;
        f.scene = Yx::SampleScene::generate(options);
        const auto dir = std::filesystem::temp_directory_path() / ("servex-views-" + std::to_string(::getpid()));
        // The process id separates test programs running at the same time; clearing the folder
        // first drops files left by an earlier process with the same id.
        std::filesystem::remove_all(dir);
        if (Yx::SampleProject::write(dir, Yx::SampleProject::fromScene(f.scene)))
            throw std::runtime_error("cannot write the sample project to " + dir.string());
        // Removed again when the program ends.
        static const struct RemoveAtExit {
            std::filesystem::path dir;
            ~RemoveAtExit()
            {
                // With the error_code overload a failed removal is ignored; an exception leaving
                // this destructor would terminate the program.
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } remove{dir};
        f.entryFile = dir / (Yx::SampleProject::PROJECT_NAME + ".rvproj");
        return f;
    }
};

// Box of the points of the given sample scans under their stored poses.
inline std::pair<Vec, Vec> sampleBox(const std::vector<int>& scans)
{
    const auto& scene = SampleFiles::get().scene;
    // Inverted bounds let the first point set both corners. With no points the inverted box itself
    // is returned.
    Vec lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
    for (int i : scans) {
        const auto& s = scene.scans[i];
        const auto& m = s.storedPose;
        for (const auto& p : s.points) {
            // The pose is stored row by row, with the translation in elements 3, 7 and 11, so a
            // point at (0, 0, 0) lands at (m[3], m[7], m[11]).
            const Vec w{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                        m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], w[k]);
                hi[k] = std::max(hi[k], w[k]);
            }
        }
    }
    return {lo, hi};
}

inline Vec vec(const Json::Value& v)
{
    return {v[0].asDouble(), v[1].asDouble(), v[2].asDouble()};
}

class ViewRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_ = std::make_unique<testsupport::ServexHost>();
        // Zero means success. A failed ASSERT here makes gtest skip the test body but still run
        // TearDown.
        ASSERT_EQ(host_->runtime().app().openProject(RV_1_1::String::fromUTF8(SampleFiles::get().entryFile.string())),
                  0);
        context_ = host_->runtime().models().context(Yx::Models::CURRENT);
        ASSERT_NE(context_, nullptr);
        root_ = context_->root();
        scans_ = Yx::collectScans(*root_);
        ASSERT_EQ(scans_.size(), 3u);
        cluster_ = RV_1_1::dynamicCast<Yx::PtSetFolder>(RV_1_1::SmartPtr<Yx::Object>(scans_[0]->getParent()));
        ASSERT_TRUE(cluster_);
    }

    void TearDown() override
    {
        Yx::ViewFixture::reset();
        host_.reset();
    }

    testsupport::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "")
    {
        return client_.request(method, host_->url(path), body, {"Content-Type: application/json"});
    }

    // A request that must answer `status`; its JSON.
    Json::Value expect(long status, const std::string& method, const std::string& path, const std::string& body = "")
    {
        testsupport::HttpResponse reply = call(method, path, body);
        // EXPECT rather than ASSERT, so after a wrong status the reply is still parsed and
        // returned.
        EXPECT_EQ(reply.status, status) << method << " " << path << " " << body << ": " << reply.body;
        return reply.json();
    }

    // Opens a view; its JSON (the first of a split view's pair).
    Json::Value open(const std::string& body)
    {
        Json::Value view = expect(200, "POST", "/kv/v1/views", body);
        return view.isArray() ? view[0] : view;
    }

    std::string scanId(int i) const { return scans_[i]->getUuid().str(); }
    std::string clusterId() const { return cluster_->getUuid().str(); }

    static Yx::Base3dViewer* viewer3d(const Json::Value& view)
    {
        Yx::Uuid uuid;
        uuid.fromStr(view["Uuid"].asString());
        // Null when the viewer is of another class, as well as when the lookup gives null.
        return dynamic_cast<Yx::Base3dViewer*>(Yx::BaseViewer::getViewer(uuid));
    }

    // Counts listed views, so a shown tree view is included: a freshly opened project gives 1.
    size_t viewCount() { return expect(200, "GET", "/kv/v1/views").size(); }

    std::unique_ptr<testsupport::ServexHost> host_;
    testsupport::HttpClient client_;
    Yx::ModelContext* context_ = nullptr;
    RV_1_1::SmartPtr<Yx::Object> root_;
    RV_1_1::SmartPtr<Yx::PtSetFolder> cluster_;
    std::vector<RV_1_1::SmartPtr<Yx::PtSetObject>> scans_;
};

} // namespace viewtest
