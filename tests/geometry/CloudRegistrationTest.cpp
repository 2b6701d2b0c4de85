/*
 * Registers three simulated scans of one scene whose true poses are known and checks how well
 * disturbed poses are brought back. The clouds are cast once for the suite; each test then makes
 * its own starting poses, pairs them with the clouds and hands them to the registration. Results
 * are judged by poses relative to scan 0, since the registration fixes the scans among themselves
 * and not in the world. The tests cover small errors, a large error with a fixed scan, and a
 * cancelled run.
 */
#include <gtest/gtest.h>

#include "Geometry/registration/CloudRegistration.h"
#include "geometry/SyntheticScene.h"

namespace {

using TestScene::Ball;

// Builds an upright pose: a turn about the vertical axis in degrees, then the position.
Geo::Pose poseOf(const Eigen::Vector3d& position, double headingDeg)
{
    Geo::Pose p = Geo::Pose::Identity();
    p.block<3, 3>(0, 0) = Eigen::AngleAxisd(headingDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    p.block<3, 1>(0, 3) = position;
    return p;
}

// A pose error: a shift and a rotation about a tilted axis.
Geo::Pose disturbed(const Geo::Pose& pose, const Eigen::Vector3d& shift, double angleDeg)
{
    Geo::Pose error = Geo::Pose::Identity();
    error.block<3, 3>(0, 0) =
        Eigen::AngleAxisd(angleDeg * M_PI / 180.0, Eigen::Vector3d(0.2, -0.3, 1.0).normalized()).toRotationMatrix();
    // The error multiplies from the left, so it turns the pose about the world origin and moves
    // its position as well. For the third scan, 25 degrees shift the position by about 1.15 m
    // before the explicit shift is added.
    Geo::Pose result = error * pose;
    result.block<3, 1>(0, 3) += shift;
    return result;
}

// The truth and the clouds are static and shared by all tests, so a test must not change them.
class CloudRegistrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::vector<Ball> balls = {{{2.0, 1.0, -0.5}, 0.1}, {{-3.0, 2.0, 0.0}, 0.145}};
        truth_ = {poseOf({0, 0, 0}, 0), poseOf({2.5, 1.0, 0.05}, 120), poseOf({-2.0, 2.0, -0.03}, -80)};
        // The headings 0, 120 and -80 repeat those in the line that fills truth_, because the
        // scene takes position and heading separately. Change both together, or the clouds no
        // longer match their truth.
        for (std::size_t i = 0; i < truth_.size(); ++i)
            clouds_.push_back(TestScene::castScene(balls, 720, 360, 0.002, truth_[i].block<3, 1>(0, 3),
                                                   i == 0 ? 0 : (i == 1 ? 120 : -80), 11 + static_cast<unsigned>(i)));
    }

    // The result points into clouds_ instead of copying it, and needs one stored pose for each
    // cloud.
    std::vector<Geo::RegistrationScan> scans(const std::vector<Geo::Pose>& stored) const
    {
        std::vector<Geo::RegistrationScan> result;
        for (std::size_t i = 0; i < clouds_.size(); ++i)
            result.push_back({&clouds_[i], stored[i], false});
        return result;
    }

    // Every scan's pose relative to scan 0 matches the true relative pose.
    static void expectRelativeTruth(const std::vector<Geo::Pose>& poses, double metres, double degrees)
    {
        for (std::size_t i = 1; i < poses.size(); ++i) {
            // Comparing relative poses cancels any error common to all scans. The reference may
            // itself start from a disturbed pose, so absolute poses need not match the truth.
            const Geo::Pose got = poses[0].inverse() * poses[i];
            const Geo::Pose want = truth_[0].inverse() * truth_[i];
            EXPECT_LT(Geo::translationDistance(got, want), metres) << "scan " << i;
            EXPECT_LT(Geo::rotationAngleDeg(got, want), degrees) << "scan " << i;
        }
    }

    static std::vector<Geo::Pose> truth_;
    static std::vector<Geo::ScanCloud> clouds_;
};
std::vector<Geo::Pose> CloudRegistrationTest::truth_;
std::vector<Geo::ScanCloud> CloudRegistrationTest::clouds_;

TEST_F(CloudRegistrationTest, SmallPoseErrorsAreCorrectedAndThePairsReportTheirFit)
{
    const std::vector<Geo::Pose> stored = {disturbed(truth_[0], {0.02, -0.01, 0.01}, 0.9),
                                           disturbed(truth_[1], {-0.03, 0.02, 0.0}, -1.1),
                                           disturbed(truth_[2], {0.01, 0.03, -0.02}, 1.0)};
    std::vector<double> progress;
    Geo::RegistrationMonitor monitor{[&](double p) { progress.push_back(p); }, {}};
    const auto result = Geo::registerClouds(scans(stored), Geo::CloudRegistrationOptions{}, monitor);
    ASSERT_FALSE(result.cancelled);
    ASSERT_EQ(result.poses.size(), 3u);
    // The first scan is the reference and keeps its pose.
    EXPECT_TRUE(result.poses[0].isApprox(stored[0]));
    expectRelativeTruth(result.poses, 0.01, 0.1);
    EXPECT_TRUE(result.connected);
    // Three scans form three pairs: 0-1, 0-2 and 1-2.
    ASSERT_EQ(result.pairs.size(), 3u);
    for (const auto& pair : result.pairs) {
        EXPECT_GT(pair.overlap, 0.3);
        EXPECT_LT(pair.rmsError, 0.02);
        // For errors that are not negative, the mean cannot exceed the root mean square, nor that
        // the maximum. A breach points to figures taken from different sets.
        EXPECT_LE(pair.meanError, pair.rmsError);
        EXPECT_LE(pair.rmsError, pair.maxError);
        EXPECT_GT(pair.correspondences, 1000u);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100.0);

    // Before the registration the same figures show the error.
    bool connected = false;
    // Same scans and options, but measured at the disturbed poses, so the two worst errors can be
    // compared directly.
    const auto before = Geo::pairStatistics(scans(stored), Geo::CloudRegistrationOptions{}, &connected);
    double worstBefore = 0.0, worstAfter = 0.0;
    for (const auto& p : before)
        worstBefore = std::max(worstBefore, p.rmsError);
    for (const auto& p : result.pairs)
        worstAfter = std::max(worstAfter, p.rmsError);
    EXPECT_GT(worstBefore, 2.0 * worstAfter);
}

TEST_F(CloudRegistrationTest, FarOffPosesAreFoundByFeaturesAndFixedScansStay)
{
    std::vector<Geo::Pose> stored = truth_;
    // Far beyond the roughly one degree and few centimetres of the first test.
    stored[2] = disturbed(truth_[2], {0.6, -0.4, 0.0}, 25.0);
    auto input = scans(stored);
    // Fixing the middle scan shows that the reference follows the flag and is not simply the first
    // scan.
    input[1].fixed = true; // the reference: the others move to it
    const auto result = Geo::registerClouds(input, Geo::CloudRegistrationOptions{});
    EXPECT_TRUE(result.poses[1].isApprox(stored[1]));
    expectRelativeTruth(result.poses, 0.01, 0.1);
}

TEST_F(CloudRegistrationTest, ACancelLeavesThePosesAsTheyWere)
{
    const std::vector<Geo::Pose> stored = {truth_[0], disturbed(truth_[1], {0.03, 0, 0}, 1.0), truth_[2]};
    // Asks for a cancel at the very first poll. The poses must still be filled in, one per scan,
    // because the loop below reads them all.
    Geo::RegistrationMonitor monitor{{}, [] { return true; }};
    const auto result = Geo::registerClouds(scans(stored), Geo::CloudRegistrationOptions{}, monitor);
    EXPECT_TRUE(result.cancelled);
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_TRUE(result.poses[i].isApprox(stored[i]));
}

} // namespace
