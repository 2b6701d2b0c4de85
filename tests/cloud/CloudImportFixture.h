/*
 * Runs the host and a cloud peer side by side for each test and gives the tests short helpers that
 * talk to the host over HTTP. SetUp starts the peer, then the host that is pointed at it, fills
 * the peer with objects hung below the host's root object, and signs in last. Tests then move the
 * import on with route(), read the answer with state(), and build bodies with filters(), project()
 * and deselect(). toProjectSelected() and toReport() chain these calls in the order the import
 * demands. Peer, host and project directory are members that the helpers share.
 */
#pragma once

// End-to-end fixture of the cloud import: the real host on a copy of the
// sample project, a cloud peer on a loopback port holding a cloud project of
// five classes whose objects hang below the sample's root, and HTTP calls
// to the /tessel/import routes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "Host/base/Json.h"
#include "Host/app/CryptoWrapper.h"
#include "Host/cloud/CloudClient.h"
#include "Host/model/Models.h"
#include "Host/project/SampleProject.h"
#include "Servex/cloud/CloudImportCloud.h"
#include "peers/cloud/CloudPeer.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace importtest {

namespace fs = std::filesystem;

// Serves as the project's ProjectUuid in the peer and again as the ProjectName that project()
// sends, so both must stay the same value.
inline constexpr const char* CLOUD_PROJECT = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
// fillPeer() registers this name and PASSWORD with the peer and logIn() signs in with them, so a
// change here reaches both sides.
inline constexpr const char* USER = "anna";
inline constexpr const char* PASSWORD = "s3cret";

// Identifiers of the cloud objects (ordered so that a child orders before its parent).
inline constexpr const char* FRAME = "a0000000-0000-4000-8000-000000000001";     // Transform, clipping-box folder
inline constexpr const char* BOX = "b0000000-0000-4000-8000-000000000002";       // ClippingBox below FRAME
inline constexpr const char* NOTE = "c0000000-0000-4000-8000-000000000003";      // Object below FRAME
// Starts with 1 where its parent LATE starts with f, so creating objects in identifier order would
// reach it before its parent exists. BOX and NOTE sort after FRAME.
inline constexpr const char* CHILD = "10000000-0000-4000-8000-000000000004";     // Transform below LATE
inline constexpr const char* LATE = "f0000000-0000-4000-8000-000000000005";      // Transform at the root
inline constexpr const char* MULTI = "d0000000-0000-4000-8000-000000000006";     // "MultipleClippingBox"
inline constexpr const char* ORPHAN = "e0000000-0000-4000-8000-000000000007";    // parent nowhere
inline constexpr const char* WIDGET = "e1000000-0000-4000-8000-000000000008";    // unknown class
inline constexpr const char* NEW_SCAN = "e2000000-0000-4000-8000-000000000009";  // PtSetObject, never created
inline constexpr const char* TAGGED = "c1000000-0000-4000-8000-00000000000a";    // Object with a tag

inline bool parse(const std::string& text, Json::Value& value)
{
    return Yx::StringToJson(text, value);
}

// Writes the sample once per process, on the first call, and hands out the same directory
// afterwards. Callers copy it and must not change it, since later tests start from it.
inline const fs::path& sampleProject()
{
    struct Written {
        fs::path dir;
        Written() : dir(fs::temp_directory_path() / ("servex-import-sample-" + std::to_string(::getpid())))
        {
            // Process numbers are reused, so a directory left by an earlier run could carry the
            // same name and mix its files into this one.
            fs::remove_all(dir);
            // A true result means failure. The throw leaves the static below uninitialised, so the
            // next call tries again.
            if (Yx::SampleProject::write(dir))
                throw std::runtime_error("cannot write the sample project");
        }
        ~Written()
        {
            // With an error code the removal does not throw, which a destructor running at process
            // exit could not survive.
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static const Written written;
    return written.dir;
}

// Row by row, a 4x4 matrix without rotation or scaling. The offsets land at indexes 3, 7 and 11:
// matrix(1, 2, 3) has 1 at index 3, which is the element the tests read for x.
inline Json::Value matrix(double tx, double ty, double tz)
{
    Json::Value m(Json::arrayValue);
    for (double v : {1.0, 0.0, 0.0, tx, 0.0, 1.0, 0.0, ty, 0.0, 0.0, 1.0, tz, 0.0, 0.0, 0.0, 1.0})
        m.append(v);
    return m;
}

// Holds the members that all cloud objects here share; matrix, size, categories and tags are added
// by the caller where an object needs them.
inline Json::Value cloudObject(const char* cls, const char* id, const std::string& name, const std::string& parent)
{
    Json::Value o(Json::objectValue);
    o["Class"] = cls;
    o["Uuid"] = id;
    o["Name"] = name;
    o["ParentUuid"] = parent;
    o["DisplayName"] = name;
    return o;
}

// The cloud objects of the import project, below the local root `root`.
inline std::vector<Json::Value> cloudObjects(const std::string& root)
{
    std::vector<Json::Value> out;
    Json::Value frame = cloudObject("Transform", FRAME, "Site frame", root);
    frame["TransformationLocal"] = matrix(1, 2, 3);
    // Appending to a member that does not exist yet turns it into an array, so no empty array has
    // to be set first.
    frame["Categories"].append("Survey");
    out.push_back(frame);
    Json::Value box = cloudObject("ClippingBox", BOX, "Box A", FRAME);
    // With FRAME moved by 1 along x, this 0.5 must come out as 1.5 in the box's global matrix.
    box["TransformationLocal"] = matrix(0.5, 0, 0);
    box["Size"] = Json::Value(Json::arrayValue);
    for (double v : {1.0, 2.0, 3.0})
        box["Size"].append(v);
    box["KeepInside"] = false;
    box["Enabled"] = true;
    box["DisplayType"] = 2;
    box["Categories"].append("Survey");
    out.push_back(box);
    Json::Value note = cloudObject("Object", NOTE, "Note", FRAME);
    note["Categories"].append("Survey");
    out.push_back(note);
    // Pushed ahead of its parent LATE, so the order of this list does not help the import either.
    Json::Value child = cloudObject("Transform", CHILD, "Child first", LATE);
    child["TransformationLocal"] = matrix(0, 0, 1);
    out.push_back(child);
    Json::Value late = cloudObject("Transform", LATE, "Parent later", root);
    late["TransformationLocal"] = matrix(10, 0, 0);
    out.push_back(late);
    out.push_back(cloudObject("Transform", MULTI, "MultipleClippingBox 1", root));
    // No object in the peer or the sample has this parent identifier, so the import cannot place
    // the object.
    out.push_back(cloudObject("Object", ORPHAN, "Orphan", "99999999-0000-4000-8000-000000000000"));
    out.push_back(cloudObject("Widget", WIDGET, "Gadget", root));
    out.push_back(cloudObject("PtSetObject", NEW_SCAN, "Cloud scan", root));
    Json::Value tagged = cloudObject("Object", TAGGED, "Tagged", root);
    tagged["Tags"].append("checked");
    out.push_back(tagged);
    return out;
}

// The password as the login page sends it.
inline Json::Value cipherOf(const std::string& text)
{
    // The cipher travels as a JSON array of integers. The check does not end the function, because
    // the fatal gtest checks need a function returning void.
    std::vector<int> ints;
    EXPECT_EQ(Yx::CryptoWrapper::encryptAESForUI(ints, RV_1_1::String::fromUTF8(text)), 0);
    Json::Value array(Json::arrayValue);
    for (int i : ints)
        array.append(i);
    return array;
}

class CloudImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The peer has to exist first, because its address goes into the environment before the
        // host starts.
        peer_ = std::make_unique<cloudpeer::CloudPeer>();
        setenv("KAVEN_CLOUD_ROOT", peer_->root().c_str(), 1);
        // A static setting that outlives the test, which is why TearDown puts the defaults back.
        Yx::CloudClient::setTimeouts({5000, 10000, 10000});
        startHost(true);
        // Needs the running host, whose root identifier becomes the parent of the cloud objects,
        // and must precede logIn(), because it adds the user to the peer.
        fillPeer();
        logIn();
    }
    void TearDown() override
    {
        // The host goes before the peer, so it is not left running against a cloud that has
        // vanished.
        host_.reset();
        peer_.reset();
        unsetenv("KAVEN_CLOUD_ROOT");
        // Set by tests that script the file dialog. Removing it here as well covers a test that a
        // fatal check ended early.
        unsetenv("KAVEN_DIALOG_SCRIPT");
        Yx::CloudClient::setTimeouts({});
        std::error_code ec;
        fs::remove_all(projectDir_, ec);
    }

    // May be called again within a test: the old host is dropped first, and the new one knows
    // nothing of the earlier import. The peer and its contents stay.
    void startHost(bool withProject)
    {
        host_.reset();
        // Gives each host of this process its own directory, ending in -1, -2 and so on.
        static int counter = 0;
        projectDir_ = fs::temp_directory_path()
            / ("servex-import-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(projectDir_);
        testsupport::ServexHost::Options options;
        if (withProject) {
            // Tests save into this directory and add files to it, so the host gets a copy and the
            // shared sample stays as written.
            fs::copy(sampleProject(), projectDir_, fs::copy_options::recursive);
            options.project = projectDir_;
        }
        host_ = std::make_unique<testsupport::ServexHost>(options);
    }

    // The application's session with the cloud, as the login page makes it.
    void logIn()
    {
        Json::Value body(Json::objectValue);
        body["Tessel.Subdomain"] = "acme";
        body["Tessel.Domain"] = "example.com";
        body["Tessel.Username"] = USER;
        body["Tessel.PasswordCipher"] = cipherOf(PASSWORD);
        auto reply = call("POST", "/kv/v1/tessel/login", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // Asks the running host, so it needs one with an open project; without a root object the
    // answer is an empty string.
    std::string rootUuid()
    {
        for (const auto& o : get("/kv/v1/objects?class=RootObject"))
            return o["Uuid"].asString();
        return "";
    }

    void fillPeer()
    {
        Json::Value user;
        user["username"] = USER;
        user["password"] = PASSWORD;
        user["isProjectManager"] = true;
        peer_->addUser(user);
        Json::Value project;
        project["ProjectUuid"] = CLOUD_PROJECT;
        project["DisplayName"] = "Import project";
        project["ExportUuid"] = "11111111-2222-3333-4444-555555555555";
        project["UploadState"] = "Completed";
        project["State"] = "Published";
        peer_->addProject(project);
        // The scopes differ so that tests can tell own classes from all: ClippingBox is own, while
        // PtSetObject and Widget count only among all.
        for (auto [name, route, scope] : {std::tuple{"Object", "object", "own"}, std::tuple{"Transform", "transform", "own"},
                                          std::tuple{"ClippingBox", "clipping-box", "own"},
                                          std::tuple{"PtSetObject", "pt-set-object", "shared"},
                                          std::tuple{"Widget", "widget", "other"}}) {
            Json::Value cls;
            cls["ClassName"] = name;
            cls["Route"] = route;
            cls["Scope"] = scope;
            peer_->addClass(CLOUD_PROJECT, cls);
        }
        peer_->addCategory(CLOUD_PROJECT, "Survey", "own");
        peer_->addCategory(CLOUD_PROJECT, "Design", "shared");
        peer_->addTag(CLOUD_PROJECT, "checked", "own");
        for (const auto& o : cloudObjects(rootUuid()))
            peer_->addObject(CLOUD_PROJECT, o);
    }

    testsupport::HttpResponse call(const std::string& method, const std::string& path, const Json::Value& body = {})
    {
        // The JSON routes take a content type also with an empty body.
        std::vector<std::string> headers = {"Content-Type: application/json"};
        std::string text;
        // A null body, the default, sends no text, whereas an empty object is sent as {}.
        if (!body.isNull())
            text = body.toStyledString();
        return testsupport::httpRequest(method, host_->url(path), text, headers, 20000);
    }
    Json::Value get(const std::string& path) { return call("GET", path).json(); }
    // Picks the method from the list of POST endings and uses GET for the rest, so a new POST
    // route must be added to that list.
    testsupport::HttpResponse route(const std::string& ending, const Json::Value& body = {})
    {
        static const std::vector<std::string> posts = {"login", "select-project", "select-filters", "select-objects",
                                                       "locate"};
        const bool post = std::find(posts.begin(), posts.end(), ending) != posts.end();
        return call(post ? "POST" : "GET", "/tessel/import/" + ending, body);
    }
    // Failures arrive as an array, which gives an empty string here, so a refused step shows up as
    // a plain mismatch with the expected state name.
    static std::string state(const testsupport::HttpResponse& r)
    {
        const Json::Value json = r.json();
        return json.isObject() ? json["State"].asString() : "";
    }

    // The defaults switch all three filters off. Flags and lists are independent: a list can be
    // sent while its flag is false.
    static Json::Value filters(bool byClass = false, std::vector<std::string> classes = {}, bool byCategory = false,
                               std::vector<std::string> categories = {}, bool byTag = false,
                               std::vector<std::string> tags = {})
    {
        Json::Value body(Json::objectValue);
        body["FilterByClass"] = byClass;
        body["FilterByCategory"] = byCategory;
        body["FilterByTag"] = byTag;
        body["ProjectManagerAccess"] = true;
        body["IncludeSharedObjects"] = true;
        for (auto [key, list] : {std::pair{"Classes", &classes}, std::pair{"Categories", &categories},
                                 std::pair{"Tags", &tags}}) {
            // Set explicitly so that an empty list goes out as [] and not as a missing member.
            body[key] = Json::Value(Json::arrayValue);
            for (const auto& s : *list)
                body[key].append(s);
        }
        return body;
    }
    static Json::Value project(bool quick = false)
    {
        Json::Value body;
        // The member is called ProjectName but carries the identifier, not the display name.
        body["ProjectName"] = CLOUD_PROJECT;
        if (quick)
            body["QuickImport"] = true;
        return body;
    }
    // With the defaults nothing is deselected, so everything on offer is imported.
    static Json::Value deselect(std::vector<std::string> create = {}, std::vector<std::string> update = {})
    {
        Json::Value body(Json::objectValue);
        body["DeselectedObjectsToCreate"] = Json::Value(Json::arrayValue);
        body["DeselectedObjectsToUpdate"] = Json::Value(Json::arrayValue);
        for (const auto& s : create)
            body["DeselectedObjectsToCreate"].append(s);
        for (const auto& s : update)
            body["DeselectedObjectsToUpdate"].append(s);
        return body;
    }

    // Walks start, login and select-project; the last state.
    std::string toProjectSelected()
    {
        // Starting again is allowed in any state the tests reach, so this walk also serves for a
        // second import in the same test.
        EXPECT_EQ(state(route("start")), "Started");
        EXPECT_EQ(state(route("login")), "Tessel.LoggedIn");
        return state(route("select-project", project()));
    }
    // And on through the filters and objects to the report.
    std::string toReport(const Json::Value& deselection = deselect())
    {
        EXPECT_EQ(toProjectSelected(), "ProjectSelected");
        EXPECT_EQ(state(route("select-filters", filters())), "FiltersSelected");
        return state(route("select-objects", deselection));
    }

    Json::Value objectJson(const std::string& id) { return get("/kv/v1/objects/" + id); }

    // Declared before host_, so that even without TearDown the host would be destroyed first.
    std::unique_ptr<cloudpeer::CloudPeer> peer_;
    // Set by startHost() for each host; without a project it names a directory that is not
    // created.
    fs::path projectDir_;
    std::unique_ptr<testsupport::ServexHost> host_;
};

} // namespace importtest
