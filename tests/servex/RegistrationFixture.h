/*
 * Builds a sample project once per grid, gives each started host a private copy of it, and wraps
 * the HTTP calls the tests share. A test first calls startHost, which copies the project, starts
 * the host and looks up the uuids; the other helpers depend on host_, folder_, scans_ and sample_
 * being set by it. Jobs then go through startJob and waitJob, and their effect is read back with
 * transformations and measured with relativeError against the sample's true poses.
 */
#pragma once

// End-to-end fixture of the registration jobs and routes: the real host on
// a copy of a generated sample project (at a chosen grid), with the scene's
// truth (true scanner poses) at hand.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include "Geometry/registration/CloudRegistration.h"
#include "Host/engines/SampleScene.h"
#include "Host/project/SampleProject.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace registrationtests {

namespace fs = std::filesystem;

// A sample project written once per grid and test program, with its truth.
struct Sample {
    // The directory belongs to this object: the constructor writes it and the destructor removes
    // it. The three vectors run in parallel, one entry per scan of the scene.
    fs::path dir;
    std::vector<Geo::Pose> truePoses;   // by scan, scanner -> world
    std::vector<Geo::Pose> storedPoses;
    std::vector<std::string> names;

    explicit Sample(int width, int height)
    {
        Yx::SampleScene::Options options;
        options.gridWidth = width;
        options.gridHeight = height;
        const Yx::SampleScene::Scene scene = Yx::SampleScene::generate(options);
        // The process id keeps test programs running side by side apart, and the width keeps the
        // two grids apart, as in "servex-registration-4711-720". The height is not part of the
        // name, so two samples of one width would share a directory.
        dir = fs::temp_directory_path() /
              ("servex-registration-" + std::to_string(::getpid()) + "-" + std::to_string(width));
        fs::remove_all(dir);
        // A true result means that writing failed.
        if (Yx::SampleProject::write(dir, Yx::SampleProject::fromScene(scene)))
            throw std::runtime_error("cannot write the sample project");
        for (const auto& scan : scene.scans) {
            truePoses.push_back(Geo::poseFromRowMajor(scan.truePose.data()));
            storedPoses.push_back(Geo::poseFromRowMajor(scan.storedPose.data()));
            names.push_back(scan.name);
        }
    }
    ~Sample()
    {
        // The overload with an error code does not throw, which matters in a destructor; a failed
        // removal is ignored.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Half-degree scans: enough for cloud-to-cloud work, light under sanitizers.
inline const Sample& coarseSample()
{
    // Built at the first call and kept until the program ends, so the pointer startHost stores in
    // sample_ stays valid. 720 columns over a full turn give 360 / 720 = 0.5 degrees.
    static const Sample sample(720, 360);
    return sample;
}

// The sample's own quarter-degree scans: spheres far off get dozens of returns.
inline const Sample& fullSample()
{
    // Built only if a test asks for it. 360 / 1440 gives 0.25 degrees, with four times the points
    // of the coarse grid.
    static const Sample sample(1440, 720);
    return sample;
}

class RegistrationTest : public ::testing::Test {
protected:
    // The host goes first, so that the project's files are not removed under a running host.
    void TearDown() override
    {
        host_.reset();
        std::error_code ec;
        fs::remove_all(projectDir_, ec);
    }

    // May be called again within a test: the earlier host and its copy are removed first, and the
    // new host starts from the sample's stored poses.
    void startHost(const Sample& sample, const std::string& app = "KAVEN")
    {
        host_.reset();
        if (!projectDir_.empty()) {
            std::error_code ec;
            fs::remove_all(projectDir_, ec);
        }
        // Counts across the tests of the program, so that no two hosts of one process get the same
        // directory.
        static int counter = 0;
        projectDir_ = fs::temp_directory_path() /
                      ("servex-reg-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(projectDir_);
        // The host works on a copy because tests save into the project or delete its scan files,
        // while the sample is shared.
        fs::copy(sample.dir, projectDir_, fs::copy_options::recursive);
        testsupport::ServexHost::Options options;
        options.appName = app;
        options.project = projectDir_;
        host_ = std::make_unique<testsupport::ServexHost>(options);
        // Must be set before findObjects, which takes the scan names from it.
        sample_ = &sample;
        findObjects();
    }

    // The uuids of the scan folder, the scans (in the sample's order) and the top scan manager.
    void findObjects()
    {
        scans_.clear();
        const Json::Value objects = get("/kv/v1/objects").json();
        ASSERT_TRUE(objects.isArray()) << objects;
        // Collected by name first, since the order of the listing need not be the sample's.
        // scans_[i] has to match truePoses[i], or relativeError would compare different scans.
        std::map<std::string, std::string> byName;
        for (const auto& o : objects) {
            if (o["Class"].asString() == "PtSetFolder" && o["Name"].asString() == Yx::SampleProject::SCAN_FOLDER_NAME)
                folder_ = o["Uuid"].asString();
            if (o["Class"].asString() == "PtSetObject")
                byName[o["Name"].asString()] = o["Uuid"].asString();
            if (o["Class"].asString() == "ScanManager" && o["Name"].asString() == "Scans")
                top_ = o["Uuid"].asString();
        }
        for (const auto& name : sample_->names)
            scans_.push_back(byName[name]);
        ASSERT_FALSE(folder_.empty());
        ASSERT_EQ(scans_.size(), 3u);
    }

    testsupport::HttpResponse get(const std::string& path)
    {
        return testsupport::httpRequest("GET", host_->url(path), "", {}, 60000);
    }
    testsupport::HttpResponse post(const std::string& path, const Json::Value& body)
    {
        return testsupport::httpRequest("POST", host_->url(path), body.toStyledString(),
                                        {"Content-Type: application/json"}, 60000);
    }

    // Starts a job; its uuid.
    std::string startJob(const std::string& type, const Json::Value& parameters)
    {
        Json::Value body;
        body["JobType"] = type;
        body["Parameters"] = parameters;
        const auto reply = post("/kv/v1/jobs", body);
        // A job with faulty parameters is expected to be accepted with 202 too; its error shows up
        // in the finished job. EXPECT is used because the ASSERT macros need a function returning
        // void.
        EXPECT_EQ(reply.status, 202) << reply.body;
        return reply.json()["Uuid"].asString();
    }

    // Polls the job until it is finished; the progress values seen on the way.
    Json::Value waitJob(const std::string& uuid, std::vector<double>* progress = nullptr, double seconds = 120)
    {
        // "Finished" covers success, failure and cancellation alike, so callers look at "Error"
        // themselves. On a timeout the test is marked as failed and a null value comes back.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            const Json::Value job = get("/kv/v1/jobs/" + uuid).json();
            if (progress && job["Status"].asString() == "Running")
                progress->push_back(job["Progress"]["Value"].asDouble());
            if (job["Status"].asString() == "Finished")
                return job;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job " << uuid << " did not finish";
        return {};
    }

    Json::Value clusterParameters(const std::string& method, Json::Value settings = Json::Value(Json::objectValue))
    {
        Json::Value p;
        p["Cluster"] = folder_;
        // Written into the by-value copy, so the caller's settings stay as they were; a "Method"
        // already in them is replaced.
        settings["Method"] = method;
        p["RegistrationSettings"] = settings;
        return p;
    }

    Geo::Pose transformation(const std::string& scan)
    {
        const Json::Value o = get("/kv/v1/objects/" + scan).json();
        // The object's "Transformation" is a flat array of 16 numbers, row by row.
        double m[16];
        for (Json::ArrayIndex i = 0; i < 16; ++i)
            m[i] = o["Transformation"][i].asDouble();
        return Geo::poseFromRowMajor(m);
    }
    std::vector<Geo::Pose> transformations()
    {
        std::vector<Geo::Pose> poses;
        for (const auto& s : scans_)
            poses.push_back(transformation(s));
        return poses;
    }

    // The worst error of the poses relative to scan 0 against the true relative poses.
    void relativeError(const std::vector<Geo::Pose>& poses, double& metres, double& degrees) const
    {
        metres = degrees = 0.0;
        for (std::size_t i = 1; i < poses.size(); ++i) {
            // Taking out pose 0 removes a placement common to the poses: with a shared motion T,
            // the inverse of T*P0 times T*Pi is again the inverse of P0 times Pi. So only the
            // scans' places relative to each other count.
            const Geo::Pose got = poses[0].inverse() * poses[i];
            const Geo::Pose want = sample_->truePoses[0].inverse() * sample_->truePoses[i];
            // The two maxima are kept separately and may come from different scans. With fewer
            // than two poses both stay 0.
            metres = std::max(metres, Geo::translationDistance(got, want));
            degrees = std::max(degrees, Geo::rotationAngleDeg(got, want));
        }
    }

    static bool samePoses(const std::vector<Geo::Pose>& a, const std::vector<Geo::Pose>& b)
    {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!a[i].isApprox(b[i], 1e-12))
                return false;
        return a.size() == b.size();
    }

    std::unique_ptr<testsupport::ServexHost> host_;
    // Not owned; points at one of the static samples.
    const Sample* sample_ = nullptr;
    fs::path projectDir_;
    // The folder's uuid is what cluster jobs take as "Cluster"; the registration routes take a
    // scan manager's uuid such as top_.
    std::string folder_, top_;
    std::vector<std::string> scans_;
};

} // namespace registrationtests
