/*
 * Runs the registration jobs and the lock route under adverse conditions: scan files that are
 * gone, a skip request set for the whole process, a model lock held elsewhere. The job tests read
 * the poses over HTTP before and after the job and expect them unchanged. The lock test shares the
 * host's process, so it can hold the model lock itself while a second thread sends the request.
 */
#include <future>

#include "Host/base/ProgressBar.h"
#include "Host/model/Models.h"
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
    // The files went from this test's own copy under projectDir_, so the shared sample stays whole
    // for other tests.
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
    // Gives the slow job time to get going, so that the cancel meets it at work.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(testsupport::httpRequest("DELETE", host_->url("/kv/v1/jobs/" + uuid)).status, 200);
    const Json::Value job = waitJob(uuid, nullptr, 60);
    // The flag is process-wide: it is taken back before the checks so that it does not reach later
    // tests.
    Yx::ProgressBar::setSkipGlobal(false);
    EXPECT_EQ(job["Error"]["Type"].asString(), "CancellationError") << job;
    EXPECT_TRUE(samePoses(transformations(), before));
}

TEST_F(RegistrationTest, TheLockRouteChangesTheTreeUnderTheModelLock)
{
    startHost(coarseSample());
    Yx::ModelContext* ctx = Yx::Models::getOrCreate()->context(Yx::Models::CURRENT);
    ASSERT_NE(ctx, nullptr);
    // Declared outside the block because a future from std::async waits in its destructor; it must
    // not be destroyed while the lock is still held.
    std::future<testsupport::HttpResponse> reply;
    {
        Yx::AllocMain lock(true, ctx); // somebody is changing the model
        // httpRequest blocks until the reply comes, so it gets its own thread and this one stays
        // free to release the lock.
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
