/*
 * Gives each test its own directory under the system's temporary folder and a runtime whose data
 * directory lies inside it. A test usually creates an entry file on disk, opens it through the
 * application and then reaches the tree through the current context and its repository, both null
 * while nothing is open. Point data comes from a generator that gives equal points for equal
 * arguments, so a test can compare what it reads back with a fresh call instead of keeping the
 * original.
 */
#pragma once

// A host runtime on a temporary data directory, with helpers that make
// project-file, raw and scanner-side projects on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>

#include "Host/app/AppInterface.h"
#include "Host/app/HostRuntime.h"
#include "Host/engines/PointFile.h"
#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/project/ProjectFormats.h"
#include "Host/project/ScanDataRepository.h"

namespace projecttest {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so its absence shows only in the caller's
// comparison.
inline std::string readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const fs::path& file, const std::string& bytes)
{
    // The stream is a temporary, closed at the end of this statement, so a reader that follows
    // sees the whole content. Earlier content is replaced.
    std::ofstream(file, std::ios::binary) << bytes;
}

inline void writeJson(const fs::path& file, const Json::Value& json)
{
    writeBytes(file, Json::StyledWriter().write(json));
}

// A small grid scan whose values depend on `seed`.
inline Yx::ScanPoints makePoints(uint32_t seed, uint32_t width = 8, uint32_t height = 4, bool color = true)
{
    Yx::ScanPoints p;
    p.width = width;
    p.height = height;
    p.hasColor = color;
    for (uint32_t cell = 0; cell < width * height; ++cell) {
        // With 8 x 4 cells, seed 0 leaves out cells 0, 5, ... 30 and gives 25 points; seed 1
        // leaves out 4, 9, ... 29 and gives 26.
        if ((cell + seed) % 5 == 0)
            continue; // no return
        Yx::ScanPoint q;
        q.x = static_cast<float>(cell) * 0.25f + static_cast<float>(seed);
        q.y = static_cast<float>(seed) - static_cast<float>(cell) * 0.5f;
        q.z = 1.5f + static_cast<float>(cell % 3);
        q.intensity = static_cast<float>((cell * 37 + seed) % 100) / 100.0f;
        if (color) {
            q.r = static_cast<uint8_t>(cell * 3);
            q.g = static_cast<uint8_t>(seed * 11);
            q.b = 200;
        }
        p.points.push_back(q);
        // Stays in step with the points: entry n is the cell of point n, which the gaps would
        // otherwise hide.
        p.gridIndex.push_back(cell);
    }
    return p;
}

inline Yx::Mat4 translation(double x, double y, double z)
{
    Yx::Mat4 m = Yx::identityMat4();
    m[3] = x;
    m[7] = y;
    m[11] = z;
    return m;
}

class ProjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        // The process id separates test programs running at once, the counter the tests within
        // one; a leftover directory of the same name is cleared first.
        root_ = fs::temp_directory_path()
            / ("servex-projects-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        startRuntime();
    }
    void TearDown() override
    {
        RV_1_1::FileSystemBackend::setCurrent(nullptr); // a test may have scripted it
        // The runtime goes before the directory it works in.
        runtime_.reset();
        fs::remove_all(root_);
    }
    void startRuntime()
    {
        Yx::HostRuntime::Options options;
        options.dataDir = root_ / "data";
        runtime_ = std::make_unique<Yx::HostRuntime>(options);
    }
    void restartRuntime()
    {
        // Without this, the new runtime would be built while the old one still exists, since the
        // assignment destroys the old one last.
        runtime_.reset();
        startRuntime();
    }
    Yx::AppInterface& app() { return runtime_->app(); }
    Yx::ModelContext* current() { return runtime_->models().context(Yx::Models::CURRENT); }
    std::shared_ptr<Yx::ScanDataRepository> repository()
    {
        auto* ctx = current();
        return ctx ? ctx->getScanDataRepository() : nullptr;
    }

    // An empty project-file project `name` in a new directory under the test root.
    fs::path createProject(const std::string& name, const std::string& folder = {})
    {
        const fs::path dir = root_ / (folder.empty() ? name : folder);
        fs::create_directories(dir);
        // Not an ASSERT, which can only be used in functions that return void.
        EXPECT_EQ(Yx::ProjectFormat_Rvproj::createProject(RV_1_1::Directory(dir), name, Yx::Uuid::generate()), nullptr);
        return dir / (name + ".rvproj");
    }

    Yx::IOMessages::IOResult open(const fs::path& entry)
    {
        return app().openProject(RV_1_1::String::fromUTF8(entry.string()));
    }

    // Opens the project, adds a folder with `scans` scans (points from
    // makePoints(i), translations (i, 2i, 0)) and commits it.
    void addScansAndCommit(const fs::path& entry, int scans)
    {
        ASSERT_EQ(open(entry), 0);
        auto repo = repository();
        ASSERT_TRUE(repo);
        {
            // Held only while the tree is changed; the block ends before the commit.
            Yx::AllocMain lock(true, current());
            RV_1_1::SmartPtr<Yx::PtSetFolder> folder(new Yx::PtSetFolder(L"Station data"));
            for (int i = 0; i < scans; ++i) {
                RV_1_1::SmartPtr<Yx::PtSetObject> scan(
                    new Yx::PtSetObject(RV_1_1::String::fromUTF8("Scan " + std::to_string(i + 1))));
                scan->setTransformation(translation(i, 2 * i, 0));
                scan->setPoints(std::make_shared<Yx::ScanPoints>(makePoints(static_cast<uint32_t>(i))));
                folder->addChild(RV_1_1::SmartPtr<Yx::Object>(scan.get()));
            }
            repo->root()->getScanManager()->addChild(RV_1_1::SmartPtr<Yx::Object>(folder.get()));
        }
        ASSERT_EQ(repo->commitUpdateNonInteractive(false, false, true, L"first", L"tester", nullptr), 0);
    }

    fs::path root_;
    std::unique_ptr<Yx::HostRuntime> runtime_;
};

} // namespace projecttest
