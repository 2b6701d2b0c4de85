/*
 * Drives the HTTP routes under registrations: statistics, recursive locking, correspondences, and
 * their refusal in two other applications. The tests that need figures or a lockable cluster first
 * run a registration through registerCluster and use the scan manager's uuid it returns. Tables of
 * cases pair a request with its status and error type, separating malformed identifiers from
 * well-formed ones that name nothing suitable. Refusals by the lock and correspondence routes
 * carry their error under "Cause".
 */
#include "servex/RegistrationFixture.h"

namespace registrationtests {
namespace {

// A registered cluster of the coarse sample: its scan manager's uuid.
class RegistrationRoutesTest : public RegistrationTest {
protected:
    // Runs a cloud-to-cloud job on the scan folder and waits for it. The uuid returned is that of
    // the scan manager in the result, not of the folder.
    std::string registerCluster()
    {
        Json::Value settings(Json::objectValue);
        // Switched off so that the cluster has point figures but no target figures, which the
        // statistics test relies on.
        settings["CloudSettings.CalculateTargetStatistics"] = false;
        const Json::Value job = waitJob(startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud", settings)));
        EXPECT_TRUE(job["Error"].isNull()) << job;
        return job["Result"]["Uuid"].asString();
    }
};

TEST_F(RegistrationRoutesTest, StatisticsAnswerTheClustersFiguresOrNotFound)
{
    startHost(coarseSample());
    // The top scan manager was never registered: no figures.
    EXPECT_EQ(get("/kv/v1/registrations/" + top_ + "/pointstatistics").json(), Json::Value(Json::objectValue));
    // A scan manager without figures is still a valid resource: the answer is an empty object, not
    // 404.
    EXPECT_EQ(get("/kv/v1/registrations/" + top_ + "/targetstatistics").json(), Json::Value(Json::objectValue));
    const std::string cluster = registerCluster();
    const auto points = get("/kv/v1/registrations/" + cluster + "/pointstatistics");
    EXPECT_EQ(points.status, 200);
    EXPECT_EQ(points.json()["Pairs"].size(), 3u);
    // Without target statistics asked for, the target figures are empty.
    EXPECT_EQ(get("/kv/v1/registrations/" + cluster + "/targetstatistics").json(), Json::Value(Json::objectValue));

    // A scan, the folder itself, a malformed uuid and an unknown one: none is a scan manager. The
    // folder is refused although the cluster job takes it as "Cluster".
    for (const std::string& id : {scans_[0], folder_, std::string("not-a-uuid"), std::string("0f0e0d0c-0b0a-4908-8706-050403020100")})
        for (const char* route : {"/pointstatistics", "/targetstatistics"}) {
            const auto reply = get("/kv/v1/registrations/" + id + route);
            EXPECT_EQ(reply.status, 404) << id << route;
            // Unlike the lock route's 400 answers, this 404 names no cause.
            EXPECT_FALSE(reply.json().isMember("Cause")) << reply.body;
        }
}

TEST_F(RegistrationRoutesTest, LockRouteChecksItsBodyAndLocksTheClusterRecursively)
{
    startHost(coarseSample());
    const std::string cluster = registerCluster();
    // Kept as the base for moving scan 2 by a known amount further down.
    const std::vector<Geo::Pose> registered = transformations();
    struct Case {
        std::string id;
        std::string body;
        long status;
        const char* error;
    };
    // "IsLocked" must be a real boolean; 1 and "true" are not converted. A well-formed uuid that
    // is a scan or unknown gives 400 with a cause, while text that is no uuid gives a plain 404.
    const std::vector<Case> cases = {
        {cluster, R"({})", 400, "MissingElementError"},
        {cluster, R"({"IsLocked": 1})", 400, "InvalidValueError"},
        {cluster, R"({"IsLocked": "true"})", 400, "InvalidValueError"},
        {scans_[0], R"({"IsLocked": true})", 400, "UnknownResourceError"},
        {"0f0e0d0c-0b0a-4908-8706-050403020100", R"({"IsLocked": true})", 400, "UnknownResourceError"},
        {"not-a-uuid", R"({"IsLocked": true})", 404, nullptr},
    };
    for (const Case& c : cases) {
        // Sent without the post helper, so that the body goes out exactly as written in the table.
        const auto reply = testsupport::httpRequest("POST", host_->url("/kv/v1/registrations/" + c.id + "/lockrecursive"),
                                                    c.body, {"Content-Type: application/json"});
        EXPECT_EQ(reply.status, c.status) << c.id << " " << c.body << " " << reply.body;
        if (c.error) {
            EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), c.error) << reply.body;
        }
    }

    Json::Value lock;
    lock["IsLocked"] = true;
    const auto locked = post("/kv/v1/registrations/" + cluster + "/lockrecursive", lock);
    EXPECT_EQ(locked.status, 200);
    EXPECT_EQ(locked.json(), Json::Value(Json::objectValue));
    EXPECT_TRUE(get("/kv/v1/objects/" + cluster).json()["IsLocked"].asBool());
    // A scan moved by hand stays where it is put while the cluster is locked.
    Json::Value moved;
    // Element i lies in row i / 4 and column i % 4. For i = 3 that is row 0, column 3, the x part
    // of the translation, so scan 2 moves by 5 cm and keeps its rotation.
    for (int i = 0; i < 16; ++i)
        moved["Transformation"].append(registered[2](i / 4, i % 4) + (i == 3 ? 0.05 : 0.0));
    ASSERT_EQ(testsupport::httpRequest("PUT", host_->url("/kv/v1/objects/" + scans_[2]), moved.toStyledString(),
                                       {"Content-Type: application/json"})
                  .status,
              200);
    // Read back from the host, so the comparison after the job is with what was really stored.
    const Geo::Pose movedPose = transformation(scans_[2]);
    Json::Value job = waitJob(startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud")));
    // The job on a locked cluster finishes without an error, yet scan 2 must keep its wrong place.
    ASSERT_TRUE(job["Error"].isNull()) << job;
    EXPECT_TRUE(transformation(scans_[2]).isApprox(movedPose, 1e-12));

    lock["IsLocked"] = false;
    EXPECT_EQ(post("/kv/v1/registrations/" + cluster + "/lockrecursive", lock).status, 200);
    EXPECT_FALSE(get("/kv/v1/objects/" + cluster).json()["IsLocked"].asBool());
    // The same job again, now unlocked. It has to remove the 5 cm offset to get below the limit of
    // 1 cm.
    job = waitJob(startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud")));
    ASSERT_TRUE(job["Error"].isNull()) << job;
    double metres = 0, degrees = 0;
    relativeError(transformations(), metres, degrees);
    EXPECT_LT(metres, 0.01); // back in place once unlocked
}

TEST_F(RegistrationRoutesTest, CorrespondenceRouteChecksItsIdentifiers)
{
    startHost(coarseSample());
    const std::string unknown = "0f0e0d0c-0b0a-4908-8706-050403020100";
    struct Case {
        std::string body;
        long status;
        const char* error;
    };
    // An empty list, null and text that is no uuid are accepted with nothing to do, but numbers in
    // the list are refused. A well-formed uuid that is unknown is an error even beside a valid
    // scan.
    const std::vector<Case> cases = {
        {R"({})", 400, "MissingElementError"},
        {R"({"ScanOrClusterUuids": "text"})", 400, "InvalidValueError"},
        {R"({"ScanOrClusterUuids": [1, 2]})", 400, "InvalidValueError"},
        {R"({"ScanOrClusterUuids": []})", 200, nullptr},
        {R"({"ScanOrClusterUuids": null})", 200, nullptr},
        {R"({"ScanOrClusterUuids": ["not-a-uuid"]})", 200, nullptr},
        {R"({"ScanOrClusterUuids": [")" + scans_[0] + R"(", ")" + unknown + R"("]})", 400, "UnknownResourceError"},
        {R"({"ScanOrClusterUuids": [")" + scans_[0] + R"(", ")" + scans_[1] + R"("]})", 200, nullptr},
    };
    for (const Case& c : cases) {
        const auto reply = testsupport::httpRequest("POST", host_->url("/kv/v1/registrations/correspondences/force"),
                                                    c.body, {"Content-Type: application/json"}, 60000);
        EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
        if (c.error) {
            EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), c.error) << reply.body;
        } else {
            // Success is answered with an empty object, also when the list named two scans.
            EXPECT_EQ(reply.json(), Json::Value(Json::objectValue)) << c.body;
        }
    }
}

TEST_F(RegistrationRoutesTest, AFailedCorrectionIsAnsweredAsAFailure)
{
    startHost(coarseSample());
    // A scan whose point file is gone cannot have its targets found.
    for (const auto& entry : fs::directory_iterator(projectDir_ / "Scans"))
        fs::remove(entry.path());
    Json::Value body;
    body["ScanOrClusterUuids"].append(scans_[0]);
    // The request itself is valid, so the failure is a 500 and not a 400; its cause has the same
    // type, ReadError, as a registration job whose scan files are gone.
    const auto reply = post("/kv/v1/registrations/correspondences/force", body);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "ReadError") << reply.body;
}

TEST_F(RegistrationRoutesTest, GatherAndBriskHaveNoRegistrationRoutes)
{
    for (const char* app : {"KAVEN Gather", "KAVEN Brisk"}) {
        // Starts a new host under the other name on the same sample. The routes are put together
        // inside the loop because top_ is looked up anew by each start.
        startHost(coarseSample(), app);
        const std::vector<std::pair<std::string, std::string>> routes = {
            {"GET", "/kv/v1/registrations/" + top_ + "/pointstatistics"},
            {"GET", "/kv/v1/registrations/" + top_ + "/targetstatistics"},
            {"POST", "/kv/v1/registrations/" + top_ + "/lockrecursive"},
            {"POST", "/kv/v1/registrations/correspondences/force"},
        };
        for (const auto& [method, route] : routes) {
            // The body "{}" would get a 400 from the lock and correspondence routes for its
            // missing element; here the restriction has to be answered instead.
            const auto reply = testsupport::httpRequest(method, host_->url(route), "{}", {"Content-Type: application/json"});
            EXPECT_EQ(reply.status, 403) << app << " " << route;
            // The error type stands at the top level of this reply, not under "Cause".
            EXPECT_EQ(reply.json()["Type"].asString(), "RestrictedError");
        }
    }
}

} // namespace
} // namespace registrationtests
