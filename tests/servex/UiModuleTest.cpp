/*
 * Registers a folder of web files as a UI module and checks that it is listed under /kv/v1/modules
 * and served under /<name>/static/. SetUp starts the server first, because a registration fails
 * without a running one. The service reports failure by returning an error object and success by
 * returning null; the tests turn the error into JSON and compare its Type, Name or Id. After a
 * refused call they also read the list of modules, to see that no record was added or lost.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameRoutesFixture.h"
#include "Servex/frame/UiModuleService.h"

namespace {

using frametest::FrameRoutesFixture;
using frametest::TempDir;

// A null error becomes a null JSON value, whose members read as empty strings. A call that
// succeeds against expectation therefore fails the comparison instead of dereferencing null.
Json::Value errorJson(const std::unique_ptr<Yx::IError>& error)
{
    return error ? error->toJson() : Json::Value();
}

class UiModuleTest : public FrameRoutesFixture {
protected:
    void SetUp() override
    {
        FrameRoutesFixture::SetUp();
        startServer();
        folder_.write("app.js", "console.log('viewer');");
        // Lies in a subfolder so that serving a nested path can be checked too.
        folder_.write("css/app.css", "body {}");
    }

    // Mounts the same folder_ under whatever name is given. The css and js paths are just
    // recorded: "a.css" and "b.js" are accepted below although the folder has no such files.
    std::unique_ptr<Yx::IError> add(const std::string& name, std::vector<std::string> css = {},
                                    std::vector<std::string> js = {})
    {
        return modules_->registerModule(name, folder_.path().wstring(), std::move(css), std::move(js));
    }

    TempDir folder_;
};

TEST_F(UiModuleTest, RegisteredModuleIsListedAndItsFilesAreServedUntilUnregistered)
{
    // With no modules the route answers an empty array, not null.
    EXPECT_EQ(request("GET", "/kv/v1/modules").json(), Json::Value(Json::arrayValue));

    // Neither list is in alphabetical order, so the comparison below also shows that the caller's
    // order is kept.
    ASSERT_EQ(add("viewer", {"css/app.css", "a.css"}, {"app.js", "b.js"}), nullptr);

    auto list = request("GET", "/kv/v1/modules");
    ASSERT_EQ(list.status, 200);
    const Json::Value json = list.json();
    // The shape is asserted before json[0] is read, as indexing a value that isn't an array is an
    // error in JsonCpp.
    ASSERT_TRUE(json.isArray()) << list.body;
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["Name"].asString(), "viewer");
    EXPECT_EQ(json[0]["MountPoint"].asString(), "/viewer/static/");
    Json::Value css(Json::arrayValue), js(Json::arrayValue);
    css.append("css/app.css");
    css.append("a.css");
    js.append("app.js");
    js.append("b.js");
    EXPECT_EQ(json[0]["CssPaths"], css);
    EXPECT_EQ(json[0]["JsPaths"], js);

    auto script = request("GET", "/viewer/static/app.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, "console.log('viewer');");
    EXPECT_EQ(request("GET", "/viewer/static/css/app.css").body, "body {}");

    EXPECT_EQ(modules_->unregisterModule("viewer"), nullptr);
    // Unregistering has to undo both halves: the mounted folder here and the record in the list
    // below.
    EXPECT_EQ(request("GET", "/viewer/static/app.js").status, 404);
    EXPECT_EQ(request("GET", "/kv/v1/modules").json(), Json::Value(Json::arrayValue));
    EXPECT_TRUE(modules_->getModules().empty());
}

TEST_F(UiModuleTest, ModulesAreListedInByteOrderOfTheirNames)
{
    for (const char* name : {"b", "a", "B", "_x", "ab"})
        ASSERT_EQ(add(name), nullptr) << name;
    std::vector<std::string> names;
    for (const Json::Value& item : request("GET", "/kv/v1/modules").json())
        names.push_back(item["Name"].asString());
    // Upper case sorts before the underscore and that before lower case (0x42, 0x5F, 0x61), and
    // "a" comes before the longer "ab". A locale-aware or case-insensitive sort would give another
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "ab", "b"}));
}

TEST_F(UiModuleTest, SecondRegistrationOfANameIsRefusedAndTheFirstStays)
{
    ASSERT_EQ(add("viewer", {"first.css"}), nullptr);
    // The second attempt differs in both folder and css list, so overwriting either the mount or
    // the record would show up below.
    TempDir other;
    other.write("app.js", "other");
    auto error = modules_->registerModule("viewer", other.path().wstring(), {"second.css"}, {});
    EXPECT_EQ(errorJson(error)["Type"].asString(), "DuplicateIdentifierError");
    EXPECT_EQ(errorJson(error)["Name"].asString(), "viewer");

    auto modules = modules_->getModules();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].cssPaths, std::vector<std::string>{"first.css"});
    EXPECT_EQ(request("GET", "/viewer/static/app.js").body, "console.log('viewer');");
}

TEST_F(UiModuleTest, BadNamesAndFoldersAreRefusedWithoutARecord)
{
    struct Case {
        std::string name;
        std::wstring path;
        // Tells which argument is blamed, which also fixes the order of the checks when both are
        // bad.
        const char* errorName;
    };
    const std::wstring good = folder_.path().wstring();
    // The name with a zero byte is built with an explicit length of 3. As a plain literal it would
    // end at the zero and arrive as the valid name "a".
    const std::vector<Case> cases = {
        {"", L"", "name"},                 // the name is checked first
        {"", good, "name"},
        {"viewer", L"", "resources"},
        {"viewer", (folder_.path() / "missing").wstring(), "resources"}, // cannot be mounted
        // Names that would move the mount point or break it.
        {"a/b", good, "name"},
        {"..", good, "name"},
        {"x..y", good, "name"},
        {".", good, "name"},
        {"a\\b", good, "name"},
        {std::string("a\nb"), good, "name"},
        {std::string("a\0b", 3), good, "name"},
        {std::string("tab\t"), good, "name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = modules_->registerModule(c.name, c.path, {}, {});
        EXPECT_EQ(errorJson(error)["Type"].asString(), "InvalidValueError");
        EXPECT_EQ(errorJson(error)["Name"].asString(), c.errorName);
    }
    // Matters most for the missing folder: its name is valid and the failure comes from mounting,
    // yet no record may remain.
    EXPECT_TRUE(modules_->getModules().empty());
    EXPECT_EQ(request("GET", "/kv/v1/modules").json(), Json::Value(Json::arrayValue));

    // Dots and other characters inside a name are fine.
    EXPECT_EQ(add("my.viewer-2"), nullptr);
    EXPECT_EQ(request("GET", "/my.viewer-2/static/app.js").status, 200);
}

TEST_F(UiModuleTest, UnregisteringAnUnknownNameIsAnUnknownResource)
{
    auto error = modules_->unregisterModule("nothing");
    EXPECT_EQ(errorJson(error)["Type"].asString(), "UnknownResourceError");
    EXPECT_EQ(errorJson(error)["Name"].asString(), "nothing");
}

// Takes the dependencies away in two steps, first the running server and then the HTTP service
// itself. Registering and unregistering each report a different Id at each step.
TEST_F(UiModuleTest, WithoutServerOrHttpServiceTheCallsFailUnexpectedly)
{
    // Registered while the server runs, so that unregistering has a real module to fail on.
    ASSERT_EQ(add("kept"), nullptr);
    http_->stopHttpServer();
    EXPECT_EQ(errorJson(add("viewer"))["Id"].asString(), "25550C74-7BDB-411F-A497-0995532DF0EC");
    EXPECT_EQ(errorJson(modules_->unregisterModule("kept"))["Id"].asString(), "A8A78BBA-9730-4ED9-971C-EEA46F9CE30C");

    Yx::ServiceLocator::unregisterService<Yx::IHttpService>();
    EXPECT_EQ(errorJson(add("viewer"))["Id"].asString(), "646F3872-BD3C-4469-A9CD-597FF0711A5F");
    EXPECT_EQ(errorJson(modules_->unregisterModule("kept"))["Id"].asString(), "3B692E68-91B0-4ECC-AB5F-62A0B2362F79");
    // The failed unregistrations kept the record of "kept", and the failed registrations added
    // none for "viewer".
    EXPECT_EQ(modules_->getModules().size(), 1u);
}

TEST_F(UiModuleTest, RouteWithoutTheServiceAnswers500)
{
    Yx::ServiceLocator::unregisterService<Yx::IUiModuleService>();
    auto reply = request("GET", "/kv/v1/modules");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json()["Cause"]["Id"].asString(), "5B845C98-EF49-43D0-A13E-966B74431D3B") << reply.body;
}

} // namespace
