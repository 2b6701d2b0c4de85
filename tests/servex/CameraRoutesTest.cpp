// End-to-end tests of the camera and colour routes: the camera moves by the
// geometry of the sample scans, and the colour toggle reloads the scan.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/view/ScanDisplay.h"
#include "ViewRoutesFixture.h"

namespace {

using viewtest::Vec;
using viewtest::ViewRoutesTest;
using viewtest::vec;

// Checks each component by itself and carries on after a mismatch, so one run reports every axis
// that is off.
void expectNear(const Vec& actual, const Vec& expected, double tolerance = 1e-3)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

// Where view-all puts a camera looking along `direction` (unit) at the box.
Vec fittedPosition(const std::pair<Vec, Vec>& box, const Vec& direction, double fieldOfViewDeg)
{
    const auto& [lo, hi] = box;
    // The box is treated as the sphere around it, whose radius is half the diagonal, so the fit
    // does not depend on the viewing direction.
    const double diagonal = std::sqrt(std::pow(hi[0] - lo[0], 2) + std::pow(hi[1] - lo[1], 2) + std::pow(hi[2] - lo[2], 2));
    // Dividing by 360 rather than 180 gives half the angle in radians. A 2 x 2 x 1 box has
    // diagonal 3; at 60 degrees the distance is 1.5 / sin(30°) = 3.
    const double distance = diagonal / 2 / std::sin(fieldOfViewDeg * M_PI / 360.0);
    Vec p;
    // Steps back from the box centre against the view. With that box starting at the origin and
    // direction {-1, 0, 0}, the camera stands at (4, 1, 0.5).
    for (int k = 0; k < 3; ++k)
        p[k] = (lo[k] + hi[k]) / 2 - direction[k] * distance;
    return p;
}

class CameraRoutesTest : public ViewRoutesTest {
protected:
    std::string camera(const std::string& view, const std::string& action) const
    {
        return "/kv/v1/views/" + view + "/camera/" + action;
    }
};

TEST_F(CameraRoutesTest, ViewAllFitsTheCameraToTheScansAndLastPositionGoesBack)
{
    // A view of one scan, then of the whole project: each fitted to its own points.
    for (const auto& [body, scans] : std::vector<std::pair<std::string, std::vector<int>>>{
             {R"({"ViewType": "View3d", "ObjectUuid": ")" + scanId(1) + R"("})", {1}},
             {R"({"ViewType": "View3d"})", {0, 1, 2}}}) {
        SCOPED_TRACE(body);
        Json::Value view = open(body);
        const std::string id = view["Uuid"].asString();
        // Kept for the whole round: it supplies the direction and field of view for the expected
        // fit, and the position that the last step back must reach.
        const Json::Value start = view["Camera"];
        const auto box = viewtest::sampleBox(scans);

        // An empty body is accepted and means a fit along the present direction.
        Json::Value fitted = expect(200, "POST", camera(id, "viewall"), "");
        expectNear(vec(fitted["Camera"]["Direction"]), vec(start["Direction"]));
        expectNear(vec(fitted["Camera"]["Position"]),
                   fittedPosition(box, vec(start["Direction"]), start["FieldOfView"].asDouble()));

        Json::Value turned = expect(200, "POST", camera(id, "viewall"),
                                    R"({"ViewAllConfig": {"CameraDirection": [-1, 0, 0], "CameraAnimation": false}})");
        expectNear(vec(turned["Camera"]["Direction"]), {-1, 0, 0});
        // The request gave no up direction, yet the reply must have this one.
        expectNear(vec(turned["Camera"]["Up"]), {0, 0, 1});
        expectNear(vec(turned["Camera"]["Position"]), fittedPosition(box, {-1, 0, 0}, start["FieldOfView"].asDouble()));
        // The reply does not tell whether the move was animated, so the viewer's camera is asked
        // directly.
        EXPECT_FALSE(viewer3d(view)->getOglViewer()->getRoot()->getCamera()->lastViewAllAnimated());

        // Back to the fitted camera, then to the start.
        Json::Value back = expect(200, "POST", camera(id, "lastcameraposition"), "");
        // Each successful view-all leaves a position to return to. After two of them the first
        // step back undoes the turn, and the second undoes the first fit.
        expectNear(vec(back["Camera"]["Direction"]), vec(fitted["Camera"]["Direction"]));
        expectNear(vec(back["Camera"]["Position"]), vec(fitted["Camera"]["Position"]));
        // The body has no meaning for this route and must not cause a refusal.
        Json::Value first = expect(200, "POST", camera(id, "lastcameraposition"), R"({"ignored": true})");
        expectNear(vec(first["Camera"]["Position"]), vec(start["Position"]));

        // An up direction alone, or an unreadable direction, keeps the direction.
        for (const char* config : {R"({"ViewAllConfig": {"CameraUpDirection": [0, 1, 0]}})",
                                   R"({"ViewAllConfig": {"CameraDirection": "north", "CameraAnimation": "yes"}})",
                                   R"({"ViewAllConfig": null})"}) {
            SCOPED_TRACE(config);
            Json::Value same = expect(200, "POST", camera(id, "viewall"), config);
            // Comparing with `start` works because both fits were undone above and none of these
            // configs changes the direction.
            expectNear(vec(same["Camera"]["Direction"]), vec(start["Direction"]));
            // Animation is the default: it applies when the flag is absent, when it is not a
            // boolean and when the config is null.
            EXPECT_TRUE(viewer3d(view)->getOglViewer()->getRoot()->getCamera()->lastViewAllAnimated());
        }
    }
}

TEST_F(CameraRoutesTest, ViewAllConfigOnCreationFitsTheNewView)
{
    Json::Value view = open(R"({"ViewType": "View3d", "ViewAllConfig": {"CameraDirection": [0, 0, -1],)"
                            R"( "CameraUpDirection": [0, 1, 0]}})");
    expectNear(vec(view["Camera"]["Direction"]), {0, 0, -1});
    expectNear(vec(view["Camera"]["Up"]), {0, 1, 0});
    // No object is named, so the fit covers all three scans. The field of view comes from the
    // reply, as there is no earlier state to take it from.
    expectNear(vec(view["Camera"]["Position"]),
               fittedPosition(viewtest::sampleBox({0, 1, 2}), {0, 0, -1}, view["Camera"]["FieldOfView"].asDouble()));
}

TEST_F(CameraRoutesTest, PickedPointsFlyTheCameraAndSetTheRotationPoint)
{
    Json::Value view = open(R"({"ViewType": "View3d"})");
    const std::string id = view["Uuid"].asString();
    // A point of scan 3 in the project frame.
    const auto& s = viewtest::SampleFiles::get().scene.scans[2];
    // The middle index is valid for any scan that has points.
    const auto& p = s.points[s.points.size() / 2];
    const auto& m = s.storedPose;
    // The pose is stored row by row, with the shift in elements 3, 7 and 11. With no rotation and
    // a shift of (10, 0, 0), point (1, 2, 3) becomes (11, 2, 3).
    const Vec target{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                     m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};

    // The route only arms a pick mode. The rotation point changes with the pick that follows, so
    // the result has to be fetched by a separate GET.
    Json::Value pending = expect(200, "POST", camera(id, "rotationpoint"), "");
    EXPECT_EQ(pending["PickMode"], "RotationPoint");
    ASSERT_TRUE(Yx::ViewFixture::pick(viewer3d(view), {target[0], target[1], target[2]}));
    Json::Value rotated = expect(200, "GET", "/kv/v1/views/" + id);
    expectNear(vec(rotated["RotationPoint"]), target);
    expectNear(vec(rotated["Camera"]["Position"]), vec(view["Camera"]["Position"])); // the camera stays

    EXPECT_EQ(expect(200, "POST", camera(id, "flytopoint"), "")["PickMode"], "FlyToPoint");
    ASSERT_TRUE(Yx::ViewFixture::pick(viewer3d(view), {target[0], target[1], target[2]}));
    Json::Value flown = expect(200, "GET", "/kv/v1/views/" + id);
    // The mode serves one pick and is then cleared.
    EXPECT_TRUE(flown["PickMode"].isNull());
    const Vec at = vec(flown["Camera"]["Position"]), dir = vec(flown["Camera"]["Direction"]);
    // Going two units from the camera along its direction must end at the target, which checks
    // position and direction together: from (0, 0, 0) along (1, 0, 0) that is (2, 0, 0).
    const Vec aimed{at[0] + dir[0] * 2.0, at[1] + dir[1] * 2.0, at[2] + dir[2] * 2.0};
    expectNear(aimed, target); // two metres in front of the point, looking at it
}

TEST_F(CameraRoutesTest, RefusalsOfTheCameraRoutes)
{
    // This view exists, yet the camera routes answer 404 for it, just as for an unknown id and a
    // malformed one.
    const std::string tree = expect(200, "GET", "/kv/v1/views")[0]["Uuid"].asString();
    const std::string gone = Yx::Uuid::generate().str();
    for (const char* action : {"flytopoint", "rotationpoint", "viewall", "lastcameraposition"}) {
        SCOPED_TRACE(action);
        for (const std::string& id : {tree, gone, std::string("not-a-uuid")})
            EXPECT_FALSE(expect(404, "POST", camera(id, action), "").isMember("Cause")) << id;
    }
    Json::Value view = open(R"({"ViewType": "View3d"})");
    const std::string id = view["Uuid"].asString();
    // A config that is neither an object nor null is refused by name, whereas wrongly typed fields
    // inside an object are passed over.
    EXPECT_EQ(expect(400, "POST", camera(id, "viewall"), R"({"ViewAllConfig": 5})")["Cause"]["Name"], "ViewAllConfig");

    // These faults are never undone and add up on one view, so the order of the checks matters: by
    // the last one both the camera and the navigation part are gone.
    Yx::ViewFixture::refuseHandlers(viewer3d(view), "0b6c5e0a-8f7e-4bb4-9a54-2c1d3e4f5a6b");
    EXPECT_EQ(expect(500, "POST", camera(id, "flytopoint"), "")["Cause"]["Id"], "0b6c5e0a-8f7e-4bb4-9a54-2c1d3e4f5a6b");
    Yx::ViewFixture::removePart(viewer3d(view), Yx::ViewFixture::Part::Camera);
    EXPECT_EQ(expect(500, "POST", camera(id, "viewall"), "")["Cause"]["Id"], "27df1972-d24d-45b4-8acb-cdbb7ba3044e");
    Yx::ViewFixture::removePart(viewer3d(view), Yx::ViewFixture::Part::NavigationCtrl);
    EXPECT_EQ(expect(500, "POST", camera(id, "lastcameraposition"), "")["Cause"]["Id"],
              "468200ef-8b01-432d-9ae6-01ff941e6b70");
}

class ColorToggleTest : public ViewRoutesTest {
protected:
    void SetUp() override
    {
        // Must run first, since opening a view relies on what the base fixture sets up.
        ViewRoutesTest::SetUp();
        view_ = open(R"({"ViewType": "QuickView", "ScanUuid": ")" + scanId(0) + R"("})");
        path_ = "/kv/v1/views/" + view_["Uuid"].asString() + "/togglecolor";
    }
    // The same scan that the view in `SetUp` was opened on, so its display bits show what the
    // route did.
    Yx::PtSetObject& scan() { return *scans_[0]; }
    Json::Value view_;
    std::string path_;
};

TEST_F(ColorToggleTest, TogglesReloadTheScanInTheOtherMode)
{
    EXPECT_EQ(view_["ColorMode"], "Color");
    EXPECT_EQ(Yx::ViewFixture::displayBits(scan()), 0x25u);
    // Starting from 0x25, a toggle changes only bit 0x10, and the second toggle below restores the
    // first value exactly.
    Json::Value intensity = expect(200, "POST", path_);
    EXPECT_EQ(intensity["ColorMode"], "Intensity");
    EXPECT_EQ(Yx::ViewFixture::displayBits(scan()), 0x35u);
    EXPECT_TRUE(scan().isLoaded()) << "read again from its point file";
    EXPECT_EQ(Yx::ViewFixture::displayState(scan()) & 0x400, 0);
    EXPECT_EQ(expect(200, "POST", path_)["ColorMode"], "Color");
    EXPECT_EQ(Yx::ViewFixture::displayBits(scan()), 0x25u);

    // In these pairs both bits of 0x30 flip and the low four stay: 0x2A becomes 0x1A, and 0x1F
    // becomes 0x2F.
    const std::vector<std::pair<uint32_t, uint32_t>> rules = {{0xA, 0x3A}, {0x2A, 0x1A}, {0xF, 0x3F}, {0x1F, 0x2F}};
    for (const auto& [from, to] : rules) {
        // Set directly, so no pair depends on the result of the one before.
        Yx::ViewFixture::setDisplayBits(scan(), from);
        expect(200, "POST", path_);
        EXPECT_EQ(Yx::ViewFixture::displayBits(scan()), to) << std::hex << from;
    }
    for (uint32_t unsupported : {0x3u, 0x0u}) {
        Yx::ViewFixture::setDisplayBits(scan(), unsupported);
        Json::Value error = expect(400, "POST", path_);
        EXPECT_EQ(error["Cause"]["Type"], "UnsupportedError");
        EXPECT_EQ(error["Cause"]["Name"], "Scan 001");
        // A refusal must come before any change to the display.
        EXPECT_EQ(Yx::ViewFixture::displayBits(scan()), unsupported);
    }
}

TEST_F(ColorToggleTest, AFailedUnloadOrReloadRestoresTheDisplay)
{
    struct Case {
        // Switches one fault on or off for the scan.
        void (*fail)(Yx::PtSetObject&, bool);
        const char* site;
    };
    for (const Case& c : {Case{Yx::ViewFixture::failUnload, "34dfccb8-5436-4268-8f6e-e3d2a3ea5a68"},
                          Case{Yx::ViewFixture::failReload, "24b631b5-cad1-4ff1-b784-29eb6673fe68"}}) {
        SCOPED_TRACE(c.site);
        c.fail(scan(), true);
        EXPECT_EQ(expect(500, "POST", path_)["Cause"]["Id"], c.site);
        // The bits must be back at their old value although the toggle failed midway.
        EXPECT_EQ(Yx::ViewFixture::displayBits(scan()), 0x25u);
        EXPECT_EQ(Yx::ViewFixture::displayState(scan()) & 0x400, 0);
        // Switched off again, so that the next case meets its own fault alone.
        c.fail(scan(), false);
    }
    // Intensity is the proof that both failures left the scan in colour; a half-made switch would
    // have led back to Color.
    EXPECT_EQ(expect(200, "POST", path_)["ColorMode"], "Intensity") << "a later toggle works";
}

TEST_F(ColorToggleTest, RefusalsOfTheToggle)
{
    const std::string view3d = open(R"({"ViewType": "View3d"})")["Uuid"].asString();
    EXPECT_EQ(expect(400, "POST", "/kv/v1/views/" + view3d + "/togglecolor")["Cause"]["Type"], "InvalidValueError");
    const std::string gone = Yx::Uuid::generate().str();
    // Unlike on the camera routes, a well-formed but unknown id gives 400 and is named in the
    // cause; only a malformed id gives 404.
    EXPECT_EQ(expect(400, "POST", "/kv/v1/views/" + gone + "/togglecolor")["Cause"]["Name"], gone);
    EXPECT_FALSE(expect(404, "POST", "/kv/v1/views/x/togglecolor").isMember("Cause"));

    Yx::ViewFixture::setColorModeCapable(scan(), false);
    EXPECT_EQ(expect(400, "POST", path_)["Cause"]["Type"], "InvalidValueError");
    // The scan is still marked as not capable, so the 500 below shows that the missing display
    // part is what gets reported.
    Yx::ViewFixture::removeScanPart(scan(), Yx::ViewFixture::ScanPart::Display);
    EXPECT_EQ(expect(500, "POST", path_)["Cause"]["Id"], "88e9b73f-d388-44bc-845c-320bf2228a82");
}

} // namespace
