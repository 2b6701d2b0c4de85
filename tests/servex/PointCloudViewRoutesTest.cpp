// Point-cloud visibility and the project point-cloud extent, end to end on
// the sample project: the real host with its UI thread, the library's
// set-up and the server on a loopback port.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Host/model/Models.h"
#include "Host/model/ProjectObjects.h"
#include "Host/view/Layers.h"
#include "Host/view/Ri3d.h"
#include "Host/view/ViewFixture.h"
#include "Host/view/Viewers.h"
#include "ViewRoutesFixture.h"

namespace {

using viewtest::Vec;
using viewtest::sampleBox;
using viewtest::vec;
using Yx::ViewFixture;

void expectNear(const Vec& actual, const Vec& expected, const char* what)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], 1e-4) << what << " component " << k;
}

// The tests open views directly in the host, send requests over HTTP and read the result back from
// the view or the project. The requests carry no view id: they act on the current lead view, so
// the view opened last decides what a request sees.
class PointCloudViewRoutesTest : public viewtest::ViewRoutesTest {
protected:
    void SetUp() override
    {
        // The base class goes first, because it provides the context whose root is looked up here.
        // The cast gives null if the root has another type, and the assertion then keeps the test
        // body from running.
        viewtest::ViewRoutesTest::SetUp();
        project_ = RV_1_1::dynamicCast<Yx::RootObject>(context_->root());
        ASSERT_TRUE(project_);
    }

    // Opens a viewer showing `shown`; it becomes the active lead view.
    Yx::BaseViewer* openViewer(RV_1_1::SmartPtr<Yx::Object> shown,
                               ViewFixture::ViewerClass viewerClass = ViewFixture::ViewerClass::Base3d,
                               int kind = Yx::ViewerKind::VIEW3D, const std::string& type = "View3d")
    {
        ViewFixture::ViewerDesc desc;
        desc.viewerClass = viewerClass;
        desc.kind = kind;
        desc.viewType = type;
        desc.shown = std::move(shown);
        // The tests do not delete the returned viewer; they close it through destroyWindowFrame or
        // closeAllViewers where they need to.
        return ViewFixture::makeViewer(desc);
    }

    static Json::Value viewJson(Yx::BaseViewer* viewer)
    {
        Json::Value json;
        // The view is read on the UI thread. The lambda fills a local by reference, so it must
        // have run before this method returns.
        ViewFixture::onUi([&] { viewer->toJson(json); });
        return json;
    }

    RV_1_1::SmartPtr<Yx::RootObject> project_; // the project's root object
};

// ---------------------------------------------------------------- visibility

TEST_F(PointCloudViewRoutesTest, VisibilityOfTheWholeProjectIsReadAndSetInTheLeadView)
{
    Yx::BaseViewer* view = openViewer(project_);
    auto got = call("GET", "/kv/v1/ppc_visibility");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json(), Json::Value(true)); // a bare boolean
    EXPECT_FALSE(context_->isModified());

    // Drops the calls recorded while the view was opened, so that they are not counted with the
    // update this POST asks for.
    ViewFixture::clearCalls();
    auto set = call("POST", "/kv/v1/ppc_visibility", R"({"Visible": false})");
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json(), Json::Value(Json::objectValue));
    EXPECT_EQ(call("GET", "/kv/v1/ppc_visibility").json(), Json::Value(false));
    EXPECT_TRUE(context_->isModified());
    EXPECT_FALSE(viewJson(view)["LayerVisibility"]["Project Point Cloud"].asBool());
    // The view was changed and asked to update on the UI thread.
    const auto updates = ViewFixture::calls("requestUpdate");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].viewer, view->getUuid());
    EXPECT_TRUE(updates[0].args["OnUiThread"].asBool());

    // Setting the state that is shown changes nothing and marks nothing.
    context_->setModified(false);
    ViewFixture::clearCalls();
    EXPECT_EQ(call("POST", "/kv/v1/ppc_visibility", R"({"Visible": false})").status, 200);
    EXPECT_FALSE(context_->isModified());
    EXPECT_TRUE(ViewFixture::calls("requestUpdate").empty());

    // The mark is still clear from the request that changed nothing, so a set mark afterwards
    // comes from this change.
    EXPECT_EQ(call("POST", "/kv/v1/ppc_visibility", R"({"Visible": true})").status, 200);
    EXPECT_TRUE(viewJson(view)["LayerVisibility"]["Project Point Cloud"].asBool());
    EXPECT_TRUE(context_->isModified());
}

TEST_F(PointCloudViewRoutesTest, AViewOfAPartOfTheProjectReadsTheScansLayer)
{
    // Only the point cloud layer exists, so a view of one scan folder reads
    // the missing scans layer: hidden. Setting it changes the point cloud
    // layer and marks the project, but the read state stays.
    Yx::BaseViewer* view = openViewer(RV_1_1::SmartPtr<Yx::Object>(scans_[0]->getParent()));
    EXPECT_EQ(call("GET", "/kv/v1/ppc_visibility").json(), Json::Value(false));
    ASSERT_EQ(call("POST", "/kv/v1/ppc_visibility", R"({"Visible": true})").status, 200);
    EXPECT_TRUE(context_->isModified());
    EXPECT_EQ(call("GET", "/kv/v1/ppc_visibility").json(), Json::Value(false));

    // With the scans layer present, the same view reads and sets it.
    context_->getLayerManager()->addLayer(Yx::ObjNames::key(Yx::ObjNames::SCANS));
    // A newly added layer counts as visible, which turns the answer to true without a POST.
    EXPECT_EQ(call("GET", "/kv/v1/ppc_visibility").json(), Json::Value(true));
    ASSERT_EQ(call("POST", "/kv/v1/ppc_visibility", R"({"Visible": false})").status, 200);
    EXPECT_EQ(call("GET", "/kv/v1/ppc_visibility").json(), Json::Value(false));
    const Json::Value layers = viewJson(view)["LayerVisibility"];
    EXPECT_FALSE(layers["Scans"].asBool());
    // The earlier POST had made this layer visible, so this shows that setting a partial view
    // hides the point cloud layer along with the scans layer.
    EXPECT_FALSE(layers["Project Point Cloud"].asBool());
}

// Both methods must fail in the same way in each state, and a refused POST must not mark the
// project. The states are built one after another in the same project, so each round first undoes
// the one before.
TEST_F(PointCloudViewRoutesTest, VisibilityNeedsALeadThreeDViewAndALayer)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* causeType;
    };
    const std::vector<Case> cases = {
        {"no lead view", [] {}, "NotAllowedError"},
        {"closed lead view",
         [this] {
             Yx::BaseViewer* view = openViewer(project_);
             ASSERT_EQ(Yx::BaseViewer::destroyWindowFrame(view), 0);
         },
         "NotAllowedError"},
        {"planar lead view",
         [this] { openViewer(scans_[0], ViewFixture::ViewerClass::Canvas, Yx::ViewerKind::PLANAR, "PlanarView"); },
         "NotAllowedError"},
        {"quick lead view",
         [this] { openViewer(scans_[0], ViewFixture::ViewerClass::Base3d, Yx::ViewerKind::QUICK, "QuickView"); },
         "NotAllowedError"},
        {"no point cloud layer",
         [this] {
             openViewer(project_);
             context_->getLayerManager()->clear();
         },
         "UnknownResourceError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the view of the previous case would still be the lead view and hide the
        // state under test.
        ViewFixture::onUi([] { Yx::BaseViewer::closeAllViewers(); });
        // Puts the layer in place before the case runs, so that a case without it has to remove it
        // itself.
        context_->getLayerManager()->addLayer(Yx::ObjNames::key(Yx::ObjNames::PROJECT_POINT_CLOUD));
        context_->setModified(false);
        c.arrange();
        for (const auto& [method, body] : {std::pair<std::string, std::string>{"GET", ""},
                                           {"POST", R"({"Visible": false})"}}) {
            auto reply = call(method, "/kv/v1/ppc_visibility", body);
            EXPECT_EQ(reply.status, 500) << method << " " << reply.body;
            EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), c.causeType) << method;
        }
        EXPECT_FALSE(context_->isModified());
    }
    // Relies on the last case being the one without layers: its view is still open and the layer
    // manager still empty. The cause then names both layers that could have answered.
    auto unknown = call("GET", "/kv/v1/ppc_visibility");
    EXPECT_EQ(unknown.json()["Cause"]["Name"].asString(), "Project Point Cloud, Scans") << unknown.body;
}

TEST_F(PointCloudViewRoutesTest, VisibilityBodyMustHoldABoolean)
{
    openViewer(project_);
    // Key names are case-sensitive: "visible" counts as missing. A null under the right key is
    // present but not a boolean, so it is invalid rather than missing. Numbers and strings are not
    // converted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "MissingElementError"},
        {"[]", "MissingElementError"},
        {R"({"visible": true})", "MissingElementError"},
        {R"({"Visible": 1})", "InvalidValueError"},
        {R"({"Visible": "true"})", "InvalidValueError"},
        {R"({"Visible": null})", "InvalidValueError"},
    };
    for (const auto& [body, type] : cases) {
        auto reply = call("POST", "/kv/v1/ppc_visibility", body);
        // A bad body gives 400, while the unusable views above give 500.
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), type) << body << ": " << reply.body;
    }
    EXPECT_FALSE(context_->isModified());
}

// ---------------------------------------------------------------- extent

TEST_F(PointCloudViewRoutesTest, ExtentIsTheBoxOfTheShownScansInTheRootFrame)
{
    openViewer(project_);
    auto reply = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto [lo, hi] = sampleBox({0, 1, 2});
    expectNear(vec(reply.json()["Min"]), lo, "Min");
    expectNear(vec(reply.json()["Max"]), hi, "Max");

    // A view of one scan measures that scan only.
    openViewer(scans_[1]);
    reply = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto [lo1, hi1] = sampleBox({1});
    expectNear(vec(reply.json()["Min"]), lo1, "Min of one scan");
    expectNear(vec(reply.json()["Max"]), hi1, "Max of one scan");
}

// The low and high corners alone do not bound a turned box. Turning a unit square by 30 degrees
// takes (1, 1) to x = 0.366, but (1, 0) to x = 0.866, so each corner has to be transformed before
// taking the minimum and maximum.
TEST_F(PointCloudViewRoutesTest, ExtentUnderARotatedRootIsTheBoxOfTheEightTransformedCorners)
{
    openViewer(project_);
    // 30 degrees about z, 10 about x, then a translation (row-vector form).
    const double a = 30 * M_PI / 180, b = 10 * M_PI / 180;
    const double rz[3][3] = {{std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0}, {0, 0, 1}};
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(b), std::sin(b)}, {0, -std::sin(b), std::cos(b)}};
    // The product is added onto the matrix's initial content, so its upper left block has to start
    // as zeros.
    RV_1_1::Mat4d<double> m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                m.m[i][j] += rz[i][k] * rx[k][j];
    // In this row-vector form the translation is the last row. The "Transformation" in the HTTP
    // interface has it in the last column instead.
    m.m[3] = {5, -2, 1.5, 1};
    project_->setTransformation(m);

    auto reply = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto [lo, hi] = sampleBox({0, 1, 2});
    // Starting at the infinities lets the first corner set both limits.
    Vec min{INFINITY, INFINITY, INFINITY}, max{-INFINITY, -INFINITY, -INFINITY};
    for (int corner = 0; corner < 8; ++corner) {
        // The three bits of the counter choose low or high for x, y and z. Corner 5 is binary 101
        // and takes high x, low y and high z.
        const Vec p{corner & 1 ? hi[0] : lo[0], corner & 2 ? hi[1] : lo[1], corner & 4 ? hi[2] : lo[2]};
        for (int k = 0; k < 3; ++k) {
            const double w = p[0] * m.m[0][k] + p[1] * m.m[1][k] + p[2] * m.m[2][k] + m.m[3][k];
            min[k] = std::min(min[k], w);
            max[k] = std::max(max[k], w);
        }
    }
    expectNear(vec(reply.json()["Min"]), min, "Min");
    expectNear(vec(reply.json()["Max"]), max, "Max");
}

TEST_F(PointCloudViewRoutesTest, ExtentOfAViewWithoutPointCloudContentIsNotFound)
{
    // A view of the picture shows no scans; meshes and point sets of its
    // own are not measured.
    RV_1_1::SmartPtr<Yx::Object> picture;
    for (const auto& child : project_->getChildren())
        if (RV_1_1::dynamicCast<Yx::Picture>(child))
            picture = child;
    ASSERT_TRUE(picture);
    auto* view = dynamic_cast<Yx::Base3dViewer*>(openViewer(picture));
    ASSERT_NE(view, nullptr);
    // If the mesh or the point set were measured, the reply would hold this box instead of being a
    // 404.
    Yx::Box far;
    far.add(100, 100, 100);
    far.add(101, 102, 103);
    ViewFixture::onUi([&] {
        view->getOglViewer()->getRoot()->addNode(std::make_shared<Ri3d::_3Mesh>(picture, far));
        view->getOglViewer()->getRoot()->addNode(std::make_shared<Ri3d::_3PointSet>(picture, far));
    });
    auto reply = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    EXPECT_EQ(reply.status, 404) << reply.body;
    // Nothing to measure is a plain 404 without a cause, unlike the states that prevent measuring,
    // which give 500 with a cause.
    EXPECT_FALSE(reply.json().isMember("Cause")) << reply.body;
}

TEST_F(PointCloudViewRoutesTest, ExtentNeedsACurrentThreeDView)
{
    auto noView = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    EXPECT_EQ(noView.status, 500);
    // The cause's id tells the failures apart, since the status is 500 in each state tested here.
    EXPECT_EQ(noView.json()["Cause"]["Id"].asString(), "9C84779D-D89C-4766-9356-B3ADB35BFF20") << noView.body;

    openViewer(scans_[0], ViewFixture::ViewerClass::Canvas, Yx::ViewerKind::PLANAR, "PlanarView");
    EXPECT_EQ(call("GET", "/kv/v1/view3dprojectpointcloudextent").status, 500);

    auto* view = dynamic_cast<Yx::Base3dViewer*>(openViewer(project_));
    ViewFixture::removePart(view, ViewFixture::Part::Root);
    auto noRoot = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    EXPECT_EQ(noRoot.status, 500);
    EXPECT_EQ(noRoot.json()["Cause"]["Id"].asString(), "8F5AA026-9458-43F6-8FFE-5FBDEFF7E4B8") << noRoot.body;
}

} // namespace

namespace {

// The view is opened while there still is a project, and the project is closed afterwards. From
// then on the current context is null, so the checks go over HTTP and nothing here uses the
// fixture's context again.
TEST_F(PointCloudViewRoutesTest, WithoutAnOpenProjectNothingIsShownOrMeasured)
{
    openViewer(project_);
    ASSERT_EQ(host_->runtime().app().closeProject(), 0);
    ASSERT_EQ(host_->runtime().models().context(Yx::Models::CURRENT), nullptr);

    for (const auto& [method, body] :
         {std::pair<std::string, std::string>{"GET", ""}, {"POST", R"({"Visible": false})"}}) {
        auto reply = call(method, "/kv/v1/ppc_visibility", body);
        EXPECT_EQ(reply.status, 500) << method;
        EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "NotAllowedError") << method << " " << reply.body;
    }
    auto extent = call("GET", "/kv/v1/view3dprojectpointcloudextent");
    EXPECT_EQ(extent.status, 500);
    // A third id, different from those for no view and no scene root, so a closed project can be
    // told apart.
    EXPECT_EQ(extent.json()["Cause"]["Id"].asString(), "55C40F97-429B-4436-8B06-4645BE6B4499") << extent.body;
}

} // namespace
