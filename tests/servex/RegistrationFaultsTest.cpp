#include <future>

#include "Host/base/ProgressBar.h"
#include "Host/model/Models.h"
#include "Host/app/AppInterface.h"
#include "Host/log/Log.h"
#include "servex/RegistrationFixture.h"

namespace registrationtests {
namespace {

TEST_F(RegistrationTest, AFailedRegistrationIsAnErrorAndChangesNothing)
{
    startHost(coarseSample());
    const std::vector<Geo::Pose> before = transformations();
    // The scans' points cannot be read: the registration fails.
    for (const auto& entry : fs::directory_iterator(projectDir_ / "Scans"))
        fs::remove(entry.path());
    const Json::Value job = waitJob(startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud")));
    EXPECT_EQ(job["Error"]["Type"].asString(), "ReadError") << job;
    EXPECT_TRUE(job["Result"].isNull());
    EXPECT_TRUE(samePoses(transformations(), before));
}

TEST_F(RegistrationTest, ACancelStopsTheJobWhileTheGlobalSkipRequestIsAlreadySet)
{
    startHost(coarseSample());
    const std::vector<Geo::Pose> before = transformations();
    Yx::ProgressBar::setSkipGlobal(true); // as another job's cancel leaves it meanwhile
    Json::Value slow(Json::objectValue);
    slow["CloudSettings.Subsampling"] = 0.02;
    slow["CloudSettings.MaxIterations"] = 400;
    const std::string uuid = startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud", slow));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(testsupport::httpRequest("DELETE", host_->url("/kv/v1/jobs/" + uuid)).status, 200);
    const Json::Value job = waitJob(uuid, nullptr, 60);
    Yx::ProgressBar::setSkipGlobal(false);
    EXPECT_EQ(job["Error"]["Type"].asString(), "CancellationError") << job;
    EXPECT_TRUE(samePoses(transformations(), before));
}

TEST_F(RegistrationTest, TheLockRouteChangesTheTreeUnderTheModelLock)
{
    startHost(coarseSample());
    Yx::ModelContext* ctx = Yx::Models::getOrCreate()->context(Yx::Models::CURRENT);
    ASSERT_NE(ctx, nullptr);
    std::future<testsupport::HttpResponse> reply;
    {
        Yx::AllocMain lock(true, ctx); // somebody is changing the model
        reply = std::async(std::launch::async, [&] {
            return testsupport::httpRequest("POST", host_->url("/kv/v1/registrations/" + top_ + "/lockrecursive"),
                                            R"({"IsLocked": true})", {"Content-Type: application/json"});
        });
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    }
    EXPECT_EQ(reply.get().status, 200);
    EXPECT_TRUE(get("/kv/v1/objects/" + top_).json()["IsLocked"].asBool());
}

} // namespace
} // namespace registrationtests

namespace registrationtests {
namespace {

TEST_F(RegistrationTest, ACloudToCloudClusterJobLogsItsProfileAndCountsUnknownProfiles)
{
    startHost(coarseSample());
    struct Case {
        const char* method;
        const char* profile; // null: absent
        int records;
        int features;
    };
    const Case cases[] = {
        {"CloudToCloud", "REGISTRATION_C2C_PROFILE_CUSTOM", 1, 0},
        {"TopViewAndCloudToCloud", nullptr, 1, 1},
        {"CloudToCloud", "Mine", 1, 1},
        {"TopView", "Mine", 0, 0},
    };
    const auto count = [&](const std::string& profile) {
        int n = 0;
        for (const auto& e : host_->runtime().memoryLog()->entries())
            if (e.text == "Profile registration information" && e.record) {
                const Json::Value r = e.record->toJson()["RegSettings"];
                if (r["Profile"].asString() == profile) {
                    EXPECT_TRUE(r.isMember("SubsamplingC2C") && r.isMember("RegistrationSuccessful")) << r;
                    ++n;
                }
            }
        return n;
    };
    const auto features = [&] {
        auto logger = host_->runtime().app().logger();
        return logger ? logger->usedFeatures()[0] : 0;
    };
    for (const Case& c : cases) {
        Json::Value fast(Json::objectValue);
        fast["CloudSettings.Subsampling"] = 0.2;
        fast["CloudSettings.MaxIterations"] = 5;
        Json::Value parameters = clusterParameters(c.method, fast);
        if (c.profile)
            parameters["ProfileSelected"] = c.profile;
        const std::string profile = c.profile ? c.profile : "";
        const int recordsBefore = count(profile), featuresBefore = features();
        const Json::Value job = waitJob(startJob("ClusterRegistrationHttpJob", parameters));
        ASSERT_TRUE(job["Error"].isNull()) << job;
        EXPECT_EQ(count(profile) - recordsBefore, c.records) << c.method << " " << profile;
        EXPECT_EQ(features() - featuresBefore, c.features) << c.method << " " << profile;
    }
}

} // namespace
} // namespace registrationtests
