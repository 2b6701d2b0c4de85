/*
 * Runs cluster and pairwise registration jobs from start to finish and checks both the job's
 * answer and what happened to the scans. The pattern is to start a job with startJob, poll it with
 * waitJob, look at "Error" and "Result", then read the poses back from the host. Successful runs
 * are measured against the sample's true relative poses; refused, locked and cancelled ones must
 * leave the poses as they were. The statistics are fetched afterwards with the uuid of the scan
 * manager that the job returns.
 */
#include "servex/RegistrationFixture.h"

namespace registrationtests {
namespace {

TEST_F(RegistrationTest, ClusterCloudToCloudPutsTheScansInPlaceAndASaveKeepsThem)
{
    startHost(coarseSample());
    const std::vector<Geo::Pose> before = transformations();
    double metresBefore = 0, degreesBefore = 0;
    relativeError(before, metresBefore, degreesBefore);
    // The stored poses must start out wrong by more than 2 cm; otherwise the limit of 1 cm after
    // the job would prove nothing.
    ASSERT_GT(metresBefore, 0.02);

    std::vector<double> progress;
    const Json::Value job = waitJob(startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud")), &progress);
    ASSERT_TRUE(job["Error"].isNull()) << job["Error"];
    const Json::Value& result = job["Result"];
    EXPECT_EQ(result["Class"].asString(), "ScanManager");
    // The result is a scan manager under the folder, so its own uuid differs in role from
    // "ClusterUuid": the first addresses the statistics, the second names the registered folder.
    EXPECT_EQ(result["ParentUuid"].asString(), folder_);
    EXPECT_EQ(result["ClusterUuid"].asString(), folder_);
    EXPECT_TRUE(result["IsRegistrationSuccessful"].asBool()) << result;
    EXPECT_EQ(result["RegistrationMethod"].asString(), "CloudToCloud");
    // Progress rose while the job ran.
    ASSERT_GE(progress.size(), 2u);
    // Two samples are the least that can show a rise. is_sorted lets neighbours be equal, since
    // two polls 20 ms apart may read the same value.
    EXPECT_LT(progress.front(), progress.back());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    const std::vector<Geo::Pose> after = transformations();
    double metres = 0, degrees = 0;
    // Measured relative to scan 0, so this alone would not notice if the whole cluster had moved;
    // the check of after[0] below covers that.
    relativeError(after, metres, degrees);
    EXPECT_LT(metres, 0.01);
    EXPECT_LT(degrees, 0.1);
    EXPECT_TRUE(after[0].isApprox(before[0], 1e-12)); // the reference stays

    // The statistics of the registered cluster, from its scan manager.
    const std::string cluster = result["Uuid"].asString();
    const Json::Value points = get("/kv/v1/registrations/" + cluster + "/pointstatistics").json();
    // Three scans make three pairs: 0-1, 0-2 and 1-2.
    ASSERT_EQ(points["Pairs"].size(), 3u) << points;
    for (const auto& pair : points["Pairs"]) {
        EXPECT_GT(pair["Overlap"].asDouble(), 0.15);
        EXPECT_LT(pair["RmsError"].asDouble(), 0.02);
        EXPECT_GT(pair["Correspondences"].asUInt64(), 100u);
        EXPECT_NE(pair["ErrorQuality"].asString(), "Bad");
    }

    // Saved and opened again, the scans keep the registered transformations.
    Json::Value save;
    save["ShowDialog"] = false;
    save["Message"] = "registered";
    ASSERT_EQ(post("/kv/v1/project/save", save).status, 200);
    // Closing before opening makes the host read the poses from the saved project instead of
    // answering from the model still in memory.
    ASSERT_EQ(post("/kv/v1/project/close", Json::Value()).status, 200);
    Json::Value open;
    open["FilePath"] = projectDir_.string();
    ASSERT_EQ(post("/kv/v1/project/open", open).status, 200);
    const std::vector<Geo::Pose> reopened = transformations();
    // The tolerance is 1e-9 here, wider than the 1e-12 used for scans that must not move, which
    // leaves room for rounding on the way through the file.
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_TRUE(reopened[i].isApprox(after[i], 1e-9)) << i;
}

TEST_F(RegistrationTest, TargetBasedFindsTheSpheresItselfAndReportsTheirTensions)
{
    // Uses the fine grid, where the spheres have enough points to be found; no targets are passed
    // to the job.
    startHost(fullSample());
    const Json::Value job = waitJob(startJob("ClusterRegistrationHttpJob", clusterParameters("Target")));
    ASSERT_TRUE(job["Error"].isNull()) << job["Error"];
    EXPECT_TRUE(job["Result"]["IsRegistrationSuccessful"].asBool()) << job["Result"];
    double metres = 0, degrees = 0;
    relativeError(transformations(), metres, degrees);
    // Half the 1 cm allowed to cloud-to-cloud registration on the coarse grid.
    EXPECT_LT(metres, 0.005);
    EXPECT_LT(degrees, 0.1);

    const std::string cluster = job["Result"]["Uuid"].asString();
    const Json::Value targets = get("/kv/v1/registrations/" + cluster + "/targetstatistics").json();
    ASSERT_GE(targets["Tensions"].size(), 9u) << targets; // each scan sees at least three of the four spheres
    for (const auto& t : targets["Tensions"]) {
        EXPECT_LT(t["DistanceError"].asDouble(), 0.005);
        // The horizontal part of a distance cannot exceed the whole; 1e-12 absorbs rounding when
        // the error is purely horizontal.
        EXPECT_LE(t["HorizontalDistanceError"].asDouble(), t["DistanceError"].asDouble() + 1e-12);
        EXPECT_EQ(t["Quality"].asString() == "Bad", false);
    }
    // Target-based registration computes no point statistics unless asked.
    EXPECT_EQ(get("/kv/v1/registrations/" + cluster + "/pointstatistics").json(), Json::Value(Json::objectValue));
}

TEST_F(RegistrationTest, PairwiseRegistersTwoScansOfAClusterAndRefusesOutsideOne)
{
    startHost(coarseSample());
    const std::vector<Geo::Pose> before = transformations();
    Json::Value pair;
    // Appending to a null value turns it into an array. The order matters: the first scan is the
    // one that stays, the second is moved to it.
    pair["Pair"].append(scans_[0]);
    pair["Pair"].append(scans_[1]);
    pair["RegistrationSettings"]["Method"] = "CloudToCloud";
    // "Room scans" is no cluster yet: their common parent refuses.
    Json::Value job = waitJob(startJob("PairwiseRegistrationHttpJob", pair));
    EXPECT_EQ(job["Error"]["Type"].asString(), "NotAllowedError") << job;
    EXPECT_TRUE(job["Result"].isNull());
    EXPECT_TRUE(samePoses(transformations(), before));

    // A locked cluster keeps everything; an unlocked one makes it a cluster first.
    Json::Value locking;
    locking["Cluster"] = folder_;
    locking["RegistrationSettings"]["Method"] = "CloudToCloud";
    // Lock the (top) registration of the whole project: nothing may move.
    Json::Value lockBody;
    lockBody["IsLocked"] = true;
    ASSERT_EQ(post("/kv/v1/registrations/" + top_ + "/lockrecursive", lockBody).status, 200);
    // A lock is not an error: the job finishes without one, and it is the unchanged poses that
    // show the lock at work. This run also comes between the refused pairwise job and the accepted
    // one.
    job = waitJob(startJob("ClusterRegistrationHttpJob", locking));
    ASSERT_TRUE(job["Error"].isNull()) << job;
    EXPECT_TRUE(samePoses(transformations(), before));
    lockBody["IsLocked"] = false;
    // Unlocked again, since the pairwise job below has to move scan 1.
    ASSERT_EQ(post("/kv/v1/registrations/" + top_ + "/lockrecursive", lockBody).status, 200);

    job = waitJob(startJob("PairwiseRegistrationHttpJob", pair));
    ASSERT_TRUE(job["Error"].isNull()) << job["Error"];
    EXPECT_EQ(job["Result"]["Class"].asString(), "ScanManager");
    EXPECT_EQ(job["Progress"]["Value"].asDouble(), 1.0);
    const std::vector<Geo::Pose> after = transformations();
    EXPECT_TRUE(after[0].isApprox(before[0], 1e-12)); // the first keeps its place
    EXPECT_TRUE(after[2].isApprox(before[2], 1e-12)); // not in the pair
    // The place of scan 1 as seen from scan 0, compared with the same relation between the true
    // poses, because the absolute place of the cluster is not corrected.
    const Geo::Pose got = after[0].inverse() * after[1];
    const Geo::Pose want = sample_->truePoses[0].inverse() * sample_->truePoses[1];
    EXPECT_LT(Geo::translationDistance(got, want), 0.01);
    EXPECT_LT(Geo::rotationAngleDeg(got, want), 0.1);
}

TEST_F(RegistrationTest, ParameterErrorsAreAnsweredBeforeAnythingRuns)
{
    startHost(coarseSample());
    // The expected "Type" and "Name" of the job's error; a null name means that "Name" is not
    // checked, as for errors about a resource rather than a parameter.
    struct Case {
        const char* type;
        std::string parameters; // JSON text; FOLDER and SCAN stand for real uuids
        const char* error;
        const char* name;
    };
    // Some rows fix the order of the checks. A missing "Cluster" is reported even when the
    // settings are a number, but settings of the wrong type are reported before a "Cluster" of the
    // wrong type. 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits, so it has to be
    // refused rather than narrowed.
    const std::vector<Case> cases = {
        {"ClusterRegistrationHttpJob", R"({})", "MissingElementError", "Cluster"},
        {"ClusterRegistrationHttpJob", R"({"RegistrationSettings": 3})", "MissingElementError", "Cluster"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": 5, "RegistrationSettings": []})", "InvalidValueError", "RegistrationSettings"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": 5})", "InvalidValueError", "Cluster"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": "not-a-uuid"})", "InvalidValueError", "Cluster"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": "FOLDER", "RegistrationSettings": {"Method": "topview"}})", "InvalidValueError", "Method"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": "FOLDER", "RegistrationSettings": {"CloudSettings.MaxIterations": 4294967297}})", "InvalidValueError", "CloudSettings.MaxIterations"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": "FOLDER", "RegistrationSettings": {"CloudSettings.MaxIterations": 2.5}})", "InvalidValueError", "CloudSettings.MaxIterations"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": "FOLDER", "RegistrationSettings": {"CloudSettings.Subsampling": true}})", "InvalidValueError", "CloudSettings.Subsampling"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": "FOLDER", "RegistrationSettings": {"Report.OverlapBad": 1.5}})", "InvalidValueError", "Report.OverlapBad"},
        {"ClusterRegistrationHttpJob", R"({"Cluster": "SCAN"})", "UnknownResourceError", nullptr},
        {"ClusterRegistrationHttpJob", R"({"Cluster": "0f0e0d0c-0b0a-4908-8706-050403020100"})", "UnknownResourceError", nullptr},
        {"PairwiseRegistrationHttpJob", R"({})", "MissingElementError", "Pair"},
        {"PairwiseRegistrationHttpJob", R"({"Pair": null})", "InvalidValueError", "Pair"},
        {"PairwiseRegistrationHttpJob", R"({"Pair": []})", "InvalidValueError", "Pair"},
        {"PairwiseRegistrationHttpJob", R"({"Pair": ["SCAN"]})", "InvalidValueError", "Pair"},
        {"PairwiseRegistrationHttpJob", R"({"Pair": ["SCAN", "SCAN", "SCAN"]})", "InvalidValueError", "Pair"},
        {"PairwiseRegistrationHttpJob", R"({"Pair": ["SCAN", 7]})", "InvalidValueError", "Pair"},
        {"PairwiseRegistrationHttpJob", R"({"Pair": ["SCAN", "SCAN"], "RegistrationSettings": "x"})", "InvalidValueError", "RegistrationSettings"},
        {"PairwiseRegistrationHttpJob", R"({"Pair": ["SCAN", "0f0e0d0c-0b0a-4908-8706-050403020100"]})", "UnknownResourceError", nullptr},
        {"PairwiseRegistrationHttpJob", R"({"Pair": ["SCAN", "TOP"]})", "NotAllowedError", nullptr},
    };
    // Read once before the loop and compared once after it, so a single move by one of the cases
    // would show.
    const std::vector<Geo::Pose> before = transformations();
    for (const Case& c : cases) {
        // Uuids exist only once the host runs, so the words are replaced here. The search restarts
        // at the beginning after each replacement and ends because a uuid, being hexadecimal,
        // contains none of the words. It is case-sensitive, so "TOP" leaves the method "topview"
        // alone.
        std::string text = c.parameters;
        for (const auto& [word, value] : {std::pair<std::string, std::string>{"FOLDER", folder_}, {"SCAN", scans_[0]}, {"TOP", top_}})
            for (auto at = text.find(word); at != std::string::npos; at = text.find(word))
                text.replace(at, word.size(), value);
        Json::Value parameters;
        Json::Reader().parse(text, parameters);
        // The POST itself is answered with 202 even for these parameters; the error is read from
        // the finished job.
        const Json::Value job = waitJob(startJob(c.type, parameters));
        EXPECT_EQ(job["Error"]["Type"].asString(), c.error) << c.type << " " << text << " " << job["Error"];
        if (c.name) {
            EXPECT_EQ(job["Error"]["Name"].asString(), c.name) << text << " " << job["Error"];
        }
        EXPECT_TRUE(job["Result"].isNull()) << text;
    }
    EXPECT_TRUE(samePoses(transformations(), before));
}

TEST_F(RegistrationTest, ACancelledJobChangesNothingWhileAnotherRunsOnCorrectly)
{
    startHost(coarseSample());
    const std::vector<Geo::Pose> before = transformations();
    // Many iterations at a fine thinning: a registration that takes a while.
    Json::Value slow(Json::objectValue);
    slow["CloudSettings.Subsampling"] = 0.02;
    slow["CloudSettings.MaxIterations"] = 400;
    const std::string cancelled = startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud", slow));
    // Both jobs work on the same folder, so the cancel must hit only the job whose uuid it names.
    const std::string kept = startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud"));
    // Lets the slow job get under way before the cancel. If it finished within this time, the
    // expected CancellationError would not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(testsupport::httpRequest("DELETE", host_->url("/kv/v1/jobs/" + cancelled)).status, 200);

    const Json::Value first = waitJob(cancelled);
    EXPECT_EQ(first["Error"]["Type"].asString(), "CancellationError") << first;
    EXPECT_TRUE(first["Result"].isNull());
    // The poses are read only after both jobs have finished. They must show the second job's
    // registration, so this part cannot tell whether the cancelled job moved anything; the run on
    // a fresh host below does.
    const Json::Value second = waitJob(kept);
    ASSERT_TRUE(second["Error"].isNull()) << second["Error"];
    EXPECT_TRUE(second["Result"]["IsRegistrationSuccessful"].asBool());
    double metres = 0, degrees = 0;
    relativeError(transformations(), metres, degrees);
    EXPECT_LT(metres, 0.01);
    EXPECT_LT(degrees, 0.1);

    // Cancelled before its registration could change anything: a fresh
    // host's cancelled registration leaves the stored poses.
    startHost(coarseSample());
    const std::string alone = startJob("ClusterRegistrationHttpJob", clusterParameters("CloudToCloud", slow));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(testsupport::httpRequest("DELETE", host_->url("/kv/v1/jobs/" + alone)).status, 200);
    const Json::Value job = waitJob(alone);
    EXPECT_EQ(job["Error"]["Type"].asString(), "CancellationError") << job;
    // The poses in "before" come from the first host, but both hosts started from copies of the
    // same sample, so they are the stored poses here as well.
    EXPECT_TRUE(samePoses(transformations(), before));
}

} // namespace
} // namespace registrationtests
