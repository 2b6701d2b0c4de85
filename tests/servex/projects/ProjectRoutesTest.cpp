// The project routes end to end: the real host and server, real project
// files in a temporary tree, a real HTTP client.

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "servex/projects/ProjectFiles.h"
#include "servex/projects/ProjectRoutesFixture.h"
#include "Host/app/AppInterface.h"
#include "Host/ui/UiThread.h"
#include "Servex/projects/ProjectsService.h"
#include "Zeduvo/ServiceLocator.h"

using namespace projecttest;
using testsupport::HttpResponse;

namespace {

// (uuid, path) of each entry of a search reply, in reply order.
std::vector<std::pair<std::string, std::string>> entries(const HttpResponse& reply)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json::Value& entry : reply.json())
        out.emplace_back(entryUuid(entry), entryPath(entry));
    return out;
}

// The progress lines and the final line of a reply sent with X-Progress.
struct ProgressReply {
    std::vector<Json::Value> progress;
    // The whole line, with its Status and Body, whereas progress keeps just the Body of each line.
    // Stays null if no such line came.
    Json::Value final;
};

// Reads the body as one JSON document per line. Lines that do not parse are skipped, and if
// several lines are not of type Progress, the last one wins.
ProgressReply parseProgress(const HttpResponse& reply)
{
    ProgressReply out;
    std::istringstream lines(reply.body);
    std::string line;
    while (std::getline(lines, line)) {
        Json::Value value;
        if (!Json::Reader().parse(line, value))
            continue;
        if (value["Type"] == "Progress")
            out.progress.push_back(value["Body"]);
        else
            out.final = value;
    }
    return out;
}

} // namespace

// Runs with the fixture's default application name; BriskProjectRoutes below runs the same fixture
// under another one.
class ProjectRoutes : public ProjectRoutesFixture {};

TEST_F(ProjectRoutes, SearchKeepsEveryProjectOrderedByUuidThenPath)
{
    const fs::path site = tree_ / "site";
    makeProject(site / "a", "Alpha");
    // A copy of the same project in another folder is another project on disk.
    fs::copy(site / "a", site / "copy-of-a", fs::copy_options::recursive);
    makeProject(site / "deep" / "er" / "b", "Beta");
    // Neither raw folder is given a uuid, so their markers cannot tell them apart; the search
    // still has to report both.
    makeRawProject(site / "raw1");
    makeRawProject(site / "raw2");
    // One folder that two formats both report, with one uuid: one project,
    // as the later format (raw scans) describes it.
    const Yx::Uuid both = makeProject(site / "both", "Both");
    makeRawProject(site / "both", 1, both);

    const HttpResponse reply = search(site);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto found = entries(reply);
    // Seven projects were written, but two of them share the folder "both", which leaves six
    // entries.
    ASSERT_EQ(found.size(), 6u) << reply.body;
    // Uuids are compared as parsed values, because their order is that of Yx::Uuid and not of the
    // text. The original and its copy have the same uuid, so there the path decides: "a" comes
    // before "copy-of-a".
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const auto& x, const auto& y) {
        return parseUuid(x.first) < parseUuid(y.first) ||
               (x.first == y.first && x.second < y.second);
    })) << reply.body;
    std::set<std::string> paths;
    for (const auto& [uuid, path] : found)
        paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{(site / "a").string(), (site / "copy-of-a").string(),
                                            (site / "deep/er/b").string(), (site / "raw1").string(),
                                            (site / "raw2").string(), (site / "both").string()}));
    // The set comparison above has already shown that "both" is among the entries, so this loop
    // cannot pass merely by finding nothing.
    for (const Json::Value& entry : reply.json()) {
        if (entryPath(entry) == (site / "both").string()) {
            EXPECT_EQ(entry[Yx::ProjectInfo::PARAM_FORMAT_TYPE], Yx::ProjectFormat_Raw::FORMAT_TYPE);
        }
    }

    // Not recursive: only the folder itself.
    const HttpResponse flat = search(site / "deep" / "er" / "b", "&recursive=FALSE");
    ASSERT_EQ(flat.status, 200) << flat.body;
    EXPECT_EQ(entries(flat).size(), 1u) << flat.body;
    // The folder "deep" holds no project itself; its one project lies two levels down. The flat
    // search is therefore empty and the recursive one finds a single entry.
    EXPECT_EQ(search(site / "deep", "&recursive=false").json(), Json::Value(Json::arrayValue));
    EXPECT_EQ(entries(search(site / "deep", "&recursive=True")).size(), 1u);
}

TEST_F(ProjectRoutes, SearchRefusesBadQueries)
{
    struct Case {
        std::string query;
        long status;
        std::string type;
        std::string name;
    };
    // An existing absolute directory, so that in the rows using it with a bad flag the flag is the
    // sole reason for the refusal.
    const std::string dir = encode(tree_.root().string());
    // The name column is the query parameter that the cause must blame. An absent directory is a
    // MissingElementError while an empty one is an InvalidValueError, and the row with a capital D
    // shows that parameter names, unlike the flag's value, are case sensitive.
    const std::vector<Case> cases = {
        {"directory=" + dir + "&recursive=yes", 400, "InvalidValueError", "recursive"},
        {"directory=" + dir + "&recursive=1", 400, "InvalidValueError", "recursive"},
        {"recursive=1", 400, "InvalidValueError", "recursive"}, // recursive is checked first
        {"", 400, "MissingElementError", "directory"},
        {"Directory=" + dir, 400, "MissingElementError", "directory"},
        {"directory=relative%2Ffolder", 400, "InvalidValueError", "directory"},
        {"directory=", 400, "InvalidValueError", "directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpResponse reply = get("/kv/v1/projects/search?" + c.query);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(causeType(reply), c.type);
        EXPECT_EQ(causeName(reply), c.name);
    }
    // The same directory with a proper query is accepted and gives an empty array, so the refusals
    // above came from the queries and not from the folder.
    EXPECT_EQ(search(tree_.root()).json(), Json::Value(Json::arrayValue));
}

TEST_F(ProjectRoutes, OpenSaveCloseWithRevisionsAndProgress)
{
    const fs::path dir = tree_ / "work";
    makeProject(dir, "Work", 2);
    // With nothing open, is-loaded still answers normally, while the routes that describe the open
    // project report an error.
    EXPECT_EQ(get("/kv/v1/projects/is-loaded").json()["IsLoaded"], false);
    EXPECT_EQ(causeType(get("/kv/v1/projects/current")), "NoProjectOpenedError");
    // The id is compared as literal text, so a changed id fails here even if the error type keeps
    // its name.
    EXPECT_EQ(causeId(get("/kv/v1/projects/is-read-only")), "A72616F2-8B7A-47A3-9682-0B005C237233");

    openProject(dir);
    EXPECT_EQ(get("/kv/v1/projects/is-loaded").json()["IsLoaded"], true);
    EXPECT_EQ(get("/kv/v1/projects/is-read-only").json()["IsReadOnly"], false);
    const Json::Value before = get("/kv/v1/projects/current").json();
    EXPECT_EQ(entryPath(before), dir.string()) << before;
    EXPECT_EQ(before["ReadOnly"], false);
    // Later checks are relative to this number, so the test does not depend on how many revisions
    // creating the project and importing two scans produced.
    const unsigned revisions = before["LastRevision"].asUInt();
    // A change on disk shows in the next answer.
    Json::Value place;
    place[positionKey()].append(7.5);
    place[positionKey()].append(46.5);
    // The project is addressed by its path here, as any project on disk would be, although it is
    // also the open one.
    ASSERT_EQ(send("PUT", "/kv/v1/projects/" + encode(dir.string()), place).status, 200);
    EXPECT_EQ(get("/kv/v1/projects/current").json()[positionKey()], place[positionKey()]);

    // A commit without dialog, with progress: values first, then the reply.
    Json::Value body;
    body["ShowDialog"] = false;
    body["Message"] = "second commit";
    // With this header the body is a series of JSON lines instead of one document, so it goes
    // through parseProgress and not through json().
    const HttpResponse saved = send("POST", "/kv/v1/project/save", body, {"X-Progress: 1"});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const ProgressReply lines = parseProgress(saved);
    EXPECT_FALSE(lines.progress.empty()) << saved.body;
    for (const Json::Value& value : lines.progress)
        EXPECT_TRUE(value.isNumeric()) << value;
    // The outcome is carried in the last line as well as in the HTTP status, so both are checked.
    EXPECT_EQ(lines.final["Status"], 200) << saved.body;
    EXPECT_EQ(lines.final["Body"], Json::Value(Json::objectValue));
    // Exactly one more: the commit made one revision, and the position change before it made none
    // that counts here.
    EXPECT_EQ(get("/kv/v1/projects/current").json()["LastRevision"].asUInt(), revisions + 1);

    // The interactive save of a headless host saves in place.
    EXPECT_EQ(post("/kv/v1/project/save", Json::Value(Json::objectValue)).status, 200);
    // This posts a second save, it does not look at the reply of the first; saving again without
    // changes in between must also succeed.
    EXPECT_EQ(post("/kv/v1/project/save", Json::Value(Json::objectValue)).json(), Json::Value(Json::objectValue));

    const HttpResponse closed = post("/kv/v1/project/close");
    EXPECT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(get("/kv/v1/projects/is-loaded").json()["IsLoaded"], false);
    EXPECT_EQ(causeType(get("/kv/v1/projects/current")), "NoProjectOpenedError");

    // What was saved is there when the project is opened again.
    openProject(entryFile(dir, "Work"));
    // At least, not exactly, because the two interactive saves came after the commit and the test
    // leaves open whether they add revisions. The project is opened through its entry file this
    // time, where the first opening used the directory.
    EXPECT_GE(get("/kv/v1/projects/current").json()["LastRevision"].asUInt(), revisions + 1);

    // A new project replaces the open one.
    const HttpResponse created = post("/kv/v1/project/create", Json::Value(Json::objectValue));
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.json(), Json::Value(Json::objectValue));
    // A project is open again, but no longer the one in this directory. The create request
    // succeeded without a close before it.
    EXPECT_NE(entryPath(get("/kv/v1/projects/current").json()), dir.string());
}

TEST_F(ProjectRoutes, LifecycleRefusals)
{
    const fs::path empty = tree_ / "empty";
    fs::create_directories(empty);
    const fs::path broken = tree_ / "broken";
    makeProject(broken, "Broken");
    const fs::path entry = entryFile(broken, "Broken");
    {
        // Truncating and writing an unfinished JSON object leaves an entry file that exists under
        // the right name but cannot be parsed.
        std::ofstream out(entry, std::ios::binary | std::ios::trunc);
        out << "{\"truncated\": ";
    }
    // Kept so that the end of the test can show that the failed opening did not rewrite the file.
    const std::string brokenBytes = readFile(entry);

    struct Case {
        std::string route;
        std::string body;
        long status;
        std::string type;
        std::string name;
    };
    // Malformed fields give 400 and name the field; a well-formed request whose project cannot be
    // opened gives 500. No project is open during the save rows, yet they expect the field to be
    // blamed, so fields are checked before an open project is needed. An empty name means that the
    // name is not compared. In the third row, substr takes the "{" from "{}" and the rest of the
    // object is appended as text.
    const std::vector<Case> cases = {
        {"/kv/v1/project/open", "{}", 400, "MissingElementError", "FilePath"},
        {"/kv/v1/project/open", R"({"FilePath": 5})", 400, "InvalidValueError", "FilePath"},
        {"/kv/v1/project/open", jsonText(Json::Value(Json::objectValue)).substr(0, 1) + "\"FilePath\": \"" +
                                    empty.string() + "\"}",
         500, "ReadError", empty.string()},
        {"/kv/v1/project/open", "{\"FilePath\": \"" + entry.string() + "\"}", 500, "ReadError", ""},
        {"/kv/v1/project/save", R"({"ShowDialog": "no"})", 400, "InvalidValueError", "ShowDialog"},
        {"/kv/v1/project/save", R"({"ShowDialog": false, "Author": 7})", 400, "InvalidValueError", "Author"},
        {"/kv/v1/project/create", R"({"ForImport": 1})", 400, "InvalidValueError", "ForImport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route + " " + c.body);
        // Sent as raw text and not through post, so the body reaches the route exactly as the
        // table spells it.
        const HttpResponse reply =
            testsupport::httpRequest("POST", host_->url(c.route), c.body, {"Content-Type: application/json"});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(causeType(reply), c.type) << reply.body;
        if (!c.name.empty()) {
            EXPECT_EQ(causeName(reply), c.name);
        }
    }
    // The corrupt entry file was refused and left as it was.
    EXPECT_EQ(readFile(entry), brokenBytes);
    // Covers all rows at once: none of the refused requests left a project loaded.
    EXPECT_EQ(get("/kv/v1/projects/is-loaded").json()["IsLoaded"], false);
}

TEST_F(ProjectRoutes, CloseWithoutUiQueueFailsAndLeavesTheProjectOpen)
{
    makeProject(tree_ / "p", "P");
    openProject(tree_ / "p");
    Yx::AppInterface& app = host_->runtime().app();
    // Takes the UI queue away while the server keeps running, so requests still arrive but close
    // and save have nowhere to queue their work.
    app.setDelayedOperations(nullptr);
    const HttpResponse closed = post("/kv/v1/project/close");
    const HttpResponse saved = post("/kv/v1/project/save", Json::Value(Json::objectValue));
    // Both replies are collected first and the queue is put back before anything is checked, so
    // the requests below and the teardown run on a complete host again.
    app.setDelayedOperations(host_->runtime().uiThread());
    EXPECT_EQ(closed.status, 500) << closed.body;
    EXPECT_EQ(causeType(closed), "UnexpectedError");
    EXPECT_EQ(saved.status, 500) << saved.body;
    EXPECT_EQ(get("/kv/v1/projects/is-loaded").json()["IsLoaded"], true);
    // The same request succeeds once the queue is back, which ties the earlier failure to the
    // queue and shows that the project was still usable.
    EXPECT_EQ(post("/kv/v1/project/close").status, 200);
}

TEST_F(ProjectRoutes, TransferRawIntoNewAndIntoExistingProject)
{
    const fs::path raw = tree_ / "raw";
    makeRawProject(raw, 2);
    // The source is taken from a search reply, so the transfer route is fed what the search route
    // really produces.
    const Json::Value source = search(raw, "&recursive=false").json()[0];
    // An empty search result would make element 0 null; stopping here keeps that from showing up
    // later as a puzzling transfer error.
    ASSERT_TRUE(source.isObject()) << source;

    // Into a folder that does not exist yet: a new project-file project.
    const fs::path fresh = tree_ / "new" / "place";
    Json::Value body;
    body["Source"] = source;
    body["Path"] = fresh.string();
    body["Name"] = "Imported";
    HttpResponse reply = post("/kv/v1/projects", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), Json::Value(Json::objectValue));
    EXPECT_TRUE(fs::exists(entryFile(fresh, "Imported")));
    // Both scans of the raw project have arrived in the new project's scan folder.
    EXPECT_EQ(scanFiles(fresh).size(), 2u);

    // Into an existing project: copied in, the project keeps its name.
    const fs::path existing = tree_ / "existing";
    makeProject(existing, "Kept", 1);
    // The source stays the same; just the path and name in the body change for the second
    // transfer.
    body["Path"] = existing.string();
    body["Name"] = "Ignored";
    reply = post("/kv/v1/projects", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(fs::exists(entryFile(existing, "Kept")));
    EXPECT_FALSE(fs::exists(entryFile(existing, "Ignored")));
    // One scan of its own plus two copied in makes three. Both origins name their first file
    // scan0.ply, so a transfer that overwrote an existing scan would leave fewer.
    EXPECT_EQ(scanFiles(existing).size(), 3u);
    const Json::Value kept = search(existing, "&recursive=false").json();
    // Still one project in the folder: the transfer did not put a second one beside it.
    ASSERT_EQ(kept.size(), 1u) << kept;
    EXPECT_EQ(entryName(kept[0]), "Kept");
}

TEST_F(ProjectRoutes, TransferRefusalsLeaveTheDiskAsItWas)
{
    const fs::path raw = tree_ / "raw";
    makeRawProject(raw, 1);
    const Json::Value source = search(raw, "&recursive=false").json()[0];
    const fs::path onlyRaw = tree_ / "only-raw";
    makeRawProject(onlyRaw, 1);
    const fs::path vanished = tree_ / "vanished";
    makeRawProject(vanished, 1);
    // The description is fetched while the folder still exists and the folder is deleted
    // afterwards. That gives a well-formed source whose data can no longer be read, so the failure
    // comes after the request fields have been accepted.
    const Json::Value vanishedSource = search(vanished, "&recursive=false").json()[0];
    fs::remove_all(vanished);
    // Never created here, so it is missing from the snapshot below and even an empty folder left
    // behind by a failed transfer is noticed.
    const fs::path target = tree_ / "target";
    // A folder with a file of its own and no project: a failed copy into it
    // takes back the project it made and keeps the file.
    const fs::path withNotes = tree_ / "with-notes";
    fs::create_directories(withNotes);
    std::ofstream(withNotes / "notes.txt") << "mine";
    // Taken after all preparation; every row has to leave the tree exactly like this.
    const std::vector<std::string> before = listing(tree_.root());

    struct Case {
        Json::Value source;
        std::string path;
        Json::Value name;
        long status;
        std::string type;
        std::string named;
    };
    // Longer than the 255 bytes that common file systems allow for one name, even before ".rvproj"
    // is added.
    const std::string longName(256, 'n');
    // The last column depends on the status: with 400 it is the field at fault, with 500 the
    // offending value or folder, such as "../escape" or the vanished directory. The row with
    // "deeper" would need two new folder levels, and neither may remain. A null source is checked
    // for its status alone, since its type column is empty.
    const std::vector<Case> cases = {
        {source, target.string(), "", 500, "InvalidValueError", ""},
        {source, target.string(), ".", 500, "InvalidValueError", "."},
        {source, target.string(), "..", 500, "InvalidValueError", ".."},
        {source, target.string(), "../escape", 500, "InvalidValueError", "../escape"},
        {source, target.string(), "a\\b", 500, "InvalidValueError", "a\\b"},
        {source, target.string(), "tab\there", 500, "InvalidValueError", "tab\there"},
        {source, target.string(), longName, 500, "InvalidValueError", longName},
        {source, onlyRaw.string(), "P", 500, "InvalidValueError", onlyRaw.string()},
        {vanishedSource, target.string(), "P", 500, "ReadError", vanished.string()},
        {vanishedSource, (target / "deeper").string(), "P", 500, "ReadError", vanished.string()},
        {vanishedSource, withNotes.string(), "P", 500, "ReadError", vanished.string()},
        {source, "relative/dir", "P", 400, "InvalidValueError", "Path"},
        {source, target.string(), 5, 400, "InvalidValueError", "Name"},
        {Json::Value(), target.string(), "P", 400, "", ""},
        {"text", target.string(), "P", 400, "InvalidValueError", "Source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(jsonText(c.name) + " " + c.path);
        Json::Value body;
        body["Source"] = c.source;
        body["Path"] = c.path;
        body["Name"] = c.name;
        const HttpResponse reply = post("/kv/v1/projects", body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.type.empty()) {
            EXPECT_EQ(causeType(reply), c.type) << reply.body;
            EXPECT_EQ(causeName(reply), c.named);
        }
        // Compared after each row, so leftovers are reported under the row that made them and the
        // next row starts from the same disk.
        EXPECT_EQ(listing(tree_.root()), before);
    }
    // Here the Source key is absent, unlike the row above where it is present but null.
    Json::Value noSource;
    noSource["Path"] = target.string();
    noSource["Name"] = "P";
    EXPECT_EQ(causeType(post("/kv/v1/projects", noSource)), "MissingElementError");
    // The listing compares names alone, so the content of the note is checked separately.
    EXPECT_EQ(readFile(withNotes / "notes.txt"), "mine");
}

TEST_F(ProjectRoutes, UpdateNameDescriptionAndPosition)
{
    const fs::path dir = tree_ / "geo";
    makeProject(dir, "Geo");
    const std::string route = "/kv/v1/projects/" + encode(dir.string());
    struct Case {
        const char* position;
        long status;
    };
    // Zero, two or three elements are accepted, and null too. The first value may run from -180 to
    // 180 and the second from -90 to 90, limits included: [180, -90] passes, while [181, 0] and
    // [0, -90.5] are refused. Booleans pass as numbers but strings do not, not even "8".
    const std::vector<Case> cases = {
        {"[]", 200}, {"null", 200}, {"[8.5, 47.3]", 200}, {"[8.5, 47.3, 420]", 200}, {"[180, -90]", 200},
        {"[-180, 90]", 200}, {"[true, false]", 200}, {"[181, 0]", 400}, {"[0, 91]", 400}, {"[0, -90.5]", 400},
        {"[0]", 400}, {"[1, 2, 3, 4]", 400}, {"5", 400}, {"[\"8\", 47]", 400}, {"[8, 47, \"high\"]", 400},
        {"{}", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        // The value is pasted in as text, so the table can hold any JSON type without building it
        // first.
        const std::string body = std::string("{\"") + positionKey() + "\": " + c.position + "}";
        const HttpResponse reply =
            testsupport::httpRequest("PUT", host_->url(route), body, {"Content-Type: application/json"});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(causeType(reply), "InvalidValueError");
            EXPECT_EQ(causeName(reply), positionKey());
        }
    }

    Json::Value change;
    change[nameKey()] = "Renamed";
    change[descriptionKey()] = "a survey";
    // Starting from an array makes this a complete new position, replacing what the accepted rows
    // above left behind.
    change[positionKey()] = Json::Value(Json::arrayValue);
    change[positionKey()].append(8.5);
    change[positionKey()].append(47.25);
    const HttpResponse reply = send("PUT", route, change);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(entryName(reply.json()), "Renamed");
    // The search looks at the folder anew, so the new name is seen outside the update's own reply.
    // One entry means that renaming left no second project under the old name.
    const Json::Value current = search(dir, "&recursive=false").json();
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(entryName(current[0]), "Renamed");

    // An empty body changes nothing and answers the project's information.
    const HttpResponse same = send("PUT", route, Json::Value());
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(entryName(same.json()), "Renamed");
}

TEST_F(ProjectRoutes, UpdateRefusesWhatNamesNoProjectOrLeavesTheFolder)
{
    const fs::path dir = tree_ / "p";
    makeProject(dir, "P");
    const fs::path empty = tree_ / "empty";
    fs::create_directories(empty);
    // The refused names "../outside" and ".." point out of the project folder; comparing the whole
    // tree, not just this folder, would reveal a file written beside it.
    const std::vector<std::string> before = listing(tree_.root());
    struct Case {
        std::string path;
        std::string body;
        long status;
        std::string named;
    };
    // A relative path is a bad value and gives 400. An absolute path without a project gives 404,
    // whether the folder is empty or does not exist. The other rows name a real project and fail
    // on the value of one field.
    const std::vector<Case> cases = {
        {encode("relative/p"), "{}", 400, "path"},
        {encode(empty.string()), "{}", 404, ""},
        {encode((tree_ / "missing").string()), "{}", 404, ""},
        {encode(dir.string()), "{\"" + nameKey() + "\": \"../outside\"}", 400, nameKey()},
        {encode(dir.string()), "{\"" + nameKey() + "\": \"..\"}", 400, nameKey()},
        {encode(dir.string()), "{\"" + nameKey() + "\": 3}", 400, nameKey()},
        {encode(dir.string()), "{\"" + descriptionKey() + "\": []}", 400, descriptionKey()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const HttpResponse reply =
            testsupport::httpRequest("PUT", host_->url("/kv/v1/projects/" + c.path), c.body,
                                     {"Content-Type: application/json"});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The 404 rows have no name, so their cause is not compared.
        if (!c.named.empty()) {
            EXPECT_EQ(causeType(reply), "InvalidValueError");
            EXPECT_EQ(causeName(reply), c.named);
        }
    }
    EXPECT_EQ(listing(tree_.root()), before);
    // The fixed routes beside {path} are never taken for a project path.
    EXPECT_EQ(send("PUT", "/kv/v1/projects/current", Json::Value(Json::objectValue)).status, 405);
}

TEST_F(ProjectRoutes, RecentListSurvivesARestart)
{
    // The host started by SetUp was given no data directory, and its list starts empty.
    EXPECT_EQ(get("/kv/v1/projects/recent").json(), Json::Value(Json::arrayValue));
    const fs::path dataDir = tree_ / "data";
    // Restarting with a directory inside the tree gives the list a known place, which the second
    // restart below can be pointed to again.
    startHost(dataDir);
    makeProject(tree_ / "one", "One");
    makeProject(tree_ / "two", "Two");
    openProject(tree_ / "one");
    openProject(tree_ / "two");
    // Opening the first project again must move it to the front and not add a third entry: one,
    // two, one gives a list of two.
    openProject(tree_ / "one");
    const Json::Value recent = get("/kv/v1/projects/recent").json();
    ASSERT_EQ(recent.size(), 2u) << recent;

    // Destroys the host that recorded the list before starting another on the same directory, so
    // the list can come back solely from what was stored there.
    startHost(dataDir);
    EXPECT_EQ(get("/kv/v1/projects/recent").json(), recent);
    EXPECT_NE(recent[0].asString().find("one"), std::string::npos) << recent;
}

// The projects service, holding each search until its client has gone, so
// that the search surely starts after the disconnect; it records when the
// search returned and how.
class HangUpProjectsService : public Yx::ProjectsService {
public:
    using Clock = std::chrono::steady_clock;
    struct Record {
        Clock::time_point noticed; // when the request's cancel state turned true
        Clock::time_point ended;   // when the search returned
        std::string outcome;       // the error type, or "none"
    };

    Yx::ErrorPtr findProjects(const std::string& path, std::vector<std::shared_ptr<Yx::ProjectInfo>>& projects,
                              bool recursive, std::shared_ptr<Yx::ICancelInfo> cancel) const override
    {
        // Bounds the wait, so a cancellation that never arrives makes the test fail and not hang.
        // Without a cancel object there is no wait at all.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (cancel && !cancel->isCanceled() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto noticed = Clock::now();
        // The qualified call runs the real search; unqualified it would call this override again.
        // The cancel object is handed on by move, as it is not needed here afterwards.
        Yx::ErrorPtr error = ProjectsService::findProjects(path, projects, recursive, std::move(cancel));
        // The search runs for a request while the test polls record() from its own thread, so both
        // take the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        record_ = Record{noticed, Clock::now(), error ? error->toJson()["Type"].asString() : "none"};
        return error;
    }
    std::optional<Record> record() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_;
    }

private:
    // Both members are mutable because findProjects is const and still has to store its result.
    mutable std::mutex mutex_;
    // Empty until the first search has returned, which is what the test waits for; a later search
    // replaces it.
    mutable std::optional<Record> record_;
};

TEST_F(ProjectRoutes, SearchStopsSoonAfterItsClientLeaves)
{
    const fs::path big = tree_ / "big";
    // Forty folders with a hundred subfolders each, 4040 directories in all: i = 41 becomes 1/41.
    // The walk needs enough work for an ignored cancellation to show.
    for (int i = 0; i < 4000; ++i)
        fs::create_directories(big / std::to_string(i % 40) / std::to_string(i));
    // Goes into the folder made for i = 0.
    makeProject(big / "0" / "0", "Deep");
    auto service = std::make_shared<HangUpProjectsService>();
    // Registered before the request is sent, so the search route works with this service. The test
    // keeps its own pointer to read the record later.
    Yx::ServiceLocator::registerService<Yx::IProjectsService>(service);

    // The client gives up after 50 ms.
    const HttpResponse reply = testsupport::httpRequest(
        "GET", host_->url("/kv/v1/projects/search?directory=" + encode(big.string())), "", {}, 50);
    // No HTTP status was received, so the client really left before any answer.
    EXPECT_EQ(reply.status, 0);
    const auto left = std::chrono::steady_clock::now();
    std::optional<HangUpProjectsService::Record> record;
    // The assignment inside the condition fetches the record and tests it in one step. Ten seconds
    // is longer than the five the service may wait, so a missed cancellation still yields a record
    // to examine.
    while (!(record = service->record()) && std::chrono::steady_clock::now() - left < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(record.has_value());
    // A search that ran to its end would record "none", so this tells stopping from finishing
    // quickly.
    EXPECT_EQ(record->outcome, "CancellationError");
    // Counted from the moment the client gave up, so the limit covers both noticing the disconnect
    // and ending the search.
    EXPECT_LT(record->ended - left, std::chrono::milliseconds(100));
}

// SetUp calls startHost, which asks appName through the virtual call, so overriding it is enough
// to start the host as the other edition.
class BriskProjectRoutes : public ProjectRoutesFixture {
protected:
    std::string appName() const override { return "KAVEN Brisk"; }
};

TEST_F(BriskProjectRoutes, SeesOnlyProjectFilesAndCannotCopyOthers)
{
    makeProject(tree_ / "rv", "Rv");
    makeRawProject(tree_ / "raw", 1);
    const HttpResponse reply = search(tree_.root());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Both folders lie below the searched root, so a count of one means that the raw project was
    // passed over.
    ASSERT_EQ(reply.json().size(), 1u) << reply.body;
    EXPECT_EQ(entryName(reply.json()[0]), "Rv");

    // A raw project described by a client is not copied in this edition.
    Json::Value source = rawSourceJson(tree_ / "raw");
    Json::Value body;
    body["Source"] = source;
    // The target is an existing project of the supported format, which leaves the source as the
    // reason for the refusal.
    body["Path"] = (tree_ / "rv").string();
    body["Name"] = "X";
    const HttpResponse copied = post("/kv/v1/projects", body);
    EXPECT_EQ(copied.status, 500) << copied.body;
    // The same error type that a source folder which has disappeared gets in the transfer test
    // above.
    EXPECT_EQ(causeType(copied), "ReadError") << copied.body;
}
