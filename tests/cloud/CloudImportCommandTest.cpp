// The cloud import's three application commands through the command route,
// and called from a thread of their own.

#include "Host/ui/Commands.h"
#include "Host/view/Viewers.h"
#include "Servex/cloud/CloudImportService.h"
#include "Servex/cloud/TesselLoginService.h"
#include "Zeduvo/ServiceLocator.h"
#include "cloud/CloudImportFixture.h"

namespace importtest {

class CloudImportCommandTest : public CloudImportTest {
protected:
    Json::Value command(const std::string& name, const std::string& method)
    {
        Json::Value body;
        body["Command"] = name;
        body["Method"] = method;
        return call("POST", "/kv/v1/command", body).json();
    }
    static std::string type(const testsupport::HttpResponse& r)
    {
        const Json::Value json = r.json();
        return json.isArray() && !json.empty() ? json[0]["Type"].asString() : "";
    }
    std::vector<Json::Value> importViews()
    {
        std::vector<Json::Value> out;
        for (const auto& v : get("/kv/v1/views"))
            if (v["Title"].asString() == "Tessel Import")
                out.push_back(v);
        return out;
    }
};

TEST_F(CloudImportCommandTest, OpenCloseAndEndFollowTheImport)
{
    EXPECT_EQ(command("CloudImport:Open", "Evaluate")["Accessibility"], "Available");
    EXPECT_EQ(command("CloudImport:Close", "Evaluate")["Accessibility"], "Disabled");
    EXPECT_EQ(command("CloudImport:End", "Evaluate")["Accessibility"], "Available");

    // Two pages opened on the application's import page.
    EXPECT_EQ(command("CloudImport:Open", "Execute")["Executed"], true);
    EXPECT_EQ(command("CloudImport:Open", "Execute")["Executed"], true);
    const auto views = importViews();
    ASSERT_EQ(views.size(), 2u) << get("/kv/v1/views");
    EXPECT_EQ(views[0]["ViewType"].asString(), "HtmlView");
    EXPECT_EQ(views[0]["Address"].asString(), host_->url("/tslimport.html"));
    EXPECT_TRUE(views[1]["Active"].asBool());

    // While an import runs the page is not opened again; ending it allows that.
    ASSERT_EQ(state(route("start")), "Started");
    EXPECT_EQ(command("CloudImport:Open", "Evaluate")["Accessibility"], "Disabled");
    EXPECT_EQ(command("CloudImport:End", "Execute")["Executed"], true);
    EXPECT_EQ(type(route("login")), "MethodNotAllowedException"); // back in "Void"
    EXPECT_EQ(command("CloudImport:Open", "Evaluate")["Accessibility"], "Available");

    // Close takes every import page.
    EXPECT_EQ(command("CloudImport:Close", "Evaluate")["Accessibility"], "Available");
    EXPECT_EQ(command("CloudImport:Close", "Execute")["Executed"], true);
    EXPECT_TRUE(importViews().empty());
    EXPECT_EQ(command("CloudImport:Close", "Evaluate")["Accessibility"], "Disabled");
}

TEST_F(CloudImportCommandTest, CalledOffTheUiThreadTheyReturnWhenTheWorkIsDone)
{
    auto open = Yx::UIDispatcher::getCommand(L"CloudImport:Open");
    ASSERT_TRUE(open);
    Yx::ModelContext* context = host_->runtime().models().context(Yx::Models::CURRENT);
    Yx::StateContext state(context);
    open->executeBlocking(state); // this test's thread is not the UI thread
    EXPECT_EQ(importViews().size(), 1u);
    // Without a project the page is not offered.
    Yx::StateContext none(nullptr);
    EXPECT_EQ(open->evaluate(none).first, Yx::CommandInterf::Disabled);
}

} // namespace importtest

namespace importtest {

TEST_F(CloudImportCommandTest, TearDownRemovesOnlyTheImportService)
{
    ASSERT_TRUE(Yx::ServiceLocator::getService<Yx::ICloudImportService>());
    host_->tearDownLibrary();
    EXPECT_FALSE(Yx::ServiceLocator::getService<Yx::ICloudImportService>());
    EXPECT_TRUE(Yx::ServiceLocator::getService<Yx::ITesselLoginService>());
    // The routes answer without the service: 500 with the dispatcher's own site.
    const auto r = route("start");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["Cause"]["Type"].asString(), "UnexpectedError") << r.body;
}

} // namespace importtest
