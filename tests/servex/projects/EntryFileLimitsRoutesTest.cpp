// Object trees and entry files at and beyond what a project can hold: a tree
// no deeper than the entry-file reader takes, saved in a size linear in the
// tree, and entry files past the reader's limits refused on open and skipped
// by the search.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Host/model/Models.h"
#include "Host/project/ProjectDocument.h"
#include "servex/projects/ProjectFiles.h"
#include "servex/projects/ProjectRoutesFixture.h"

using namespace projecttest;
using testsupport::HttpResponse;

namespace {

constexpr int MAX_DEPTH = static_cast<int>(Yx::Object::MAX_TREE_DEPTH);

class EntryFileLimitsRoutes : public ProjectRoutesFixture {
protected:
    // Creates an object of `cls` below `parent` (the default parent when
    // empty); the reply.
    HttpResponse create(const std::string& cls, const std::string& parent, const std::string& name = "f") const
    {
        Json::Value body;
        body["Class"] = cls;
        body["Name"] = name;
        if (!parent.empty())
            body["ParentUuid"] = parent;
        return post("/kv/v1/objects", body);
    }
    std::string createOk(const std::string& cls, const std::string& parent) const
    {
        const HttpResponse reply = create(cls, parent);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json()["Uuid"].asString();
    }
    // A chain of folders of `cls` from `top` down; the uuids, outermost first.
    std::vector<std::string> chain(const std::string& cls, std::string top, int length) const
    {
        std::vector<std::string> uuids;
        for (int i = 0; i < length; ++i) {
            top = createOk(cls, top);
            uuids.push_back(top);
        }
        return uuids;
    }
    std::string rootUuid() const
    {
        return get("/kv/v1/objects?class=RootObject").json()[0]["Uuid"].asString();
    }
    void commit() const
    {
        Json::Value body;
        body["ShowDialog"] = false;
        const HttpResponse reply = post("/kv/v1/project/save", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    void reopen(const fs::path& dir) const
    {
        ASSERT_EQ(post("/kv/v1/project/close").status, 200);
        openProject(dir);
    }
};

TEST_F(EntryFileLimitsRoutes, CreationBeyondTheReadersDepthIsRefusedAndTheDeepestTreeSavesAndReopens)
{
    const fs::path dir = tree_ / "deep";
    makeProject(dir, "Deep");
    openProject(dir);

    // Plain folders from the root down to the deepest level a project keeps.
    const std::vector<std::string> folders = chain("Folder", rootUuid(), MAX_DEPTH);
    const HttpResponse refused = create("Folder", folders.back());
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(causeType(refused), "NotAllowedError") << refused.body;
    // Scan folders start below the scan manager (level 1).
    const std::vector<std::string> scanFolders = chain("PtSetFolder", "", MAX_DEPTH - 1);
    EXPECT_EQ(causeType(create("PtSetFolder", scanFolders.back())), "NotAllowedError");

    // A move that would put a subtree below the deepest level is refused too,
    // and nothing moves: a scan folder whose child holds a folder, disbanded
    // into the scan folder one level above the deepest.
    const std::string disbanded = createOk("PtSetFolder", "");
    const std::string child = createOk("PtSetFolder", disbanded);
    createOk("PtSetFolder", child);
    Json::Value into;
    into["MoveChildrenToFolder"] = scanFolders[scanFolders.size() - 2];
    const HttpResponse moved = send("DELETE", "/kv/v1/objects/" + disbanded, into);
    EXPECT_EQ(moved.status, 500) << moved.body;
    EXPECT_EQ(get("/kv/v1/objects/" + child).json()["ParentUuid"], disbanded);

    // The deepest tree allowed is saved and opens again whole.
    commit();
    reopen(dir);
    EXPECT_EQ(get("/kv/v1/objects/" + folders.back()).json()["ParentUuid"], folders[folders.size() - 2]);
    EXPECT_EQ(get("/kv/v1/objects/" + scanFolders.back()).status, 200);
    EXPECT_EQ(causeType(create("Folder", folders.back())), "NotAllowedError");
}

TEST_F(EntryFileLimitsRoutes, TheEntryFileOfADeepTreeGrowsLikeThatOfAFlatOne)
{
    // The same number of folders once as a chain and once side by side: the
    // entry files differ little in size (an indented file grows with the
    // square of the depth: some 30 times the flat file's size here).
    const int count = MAX_DEPTH;
    std::uintmax_t sizes[2] = {0, 0};
    for (int deep = 0; deep < 2; ++deep) {
        const std::string name = deep ? "Chain" : "Flat";
        const fs::path dir = tree_ / name;
        makeProject(dir, name);
        openProject(dir);
        const std::string root = rootUuid();
        if (deep) {
            chain("Folder", root, count);
        } else {
            for (int i = 0; i < count; ++i)
                createOk("Folder", root);
        }
        commit();
        sizes[deep] = fs::file_size(entryFile(dir, name));
        reopen(dir);
        EXPECT_EQ(get("/kv/v1/objects?class=Folder").json().size(), static_cast<unsigned>(count));
    }
    EXPECT_LT(sizes[1], sizes[0] * 3 / 2) << "flat " << sizes[0] << " bytes, chain " << sizes[1] << " bytes";
}

TEST_F(EntryFileLimitsRoutes, EntryFilesPastTheLimitsAreRefusedOnOpenAndSkippedByTheSearch)
{
    const fs::path good1 = tree_ / "good1";
    const fs::path good2 = tree_ / "nested" / "good2";
    makeProject(good1, "Good1");
    makeProject(good2, "Good2");

    // Each bad file starts as a valid entry file, so that only its size,
    // nesting or number of values is wrong.
    const fs::path templateDir = tree_ / "template";
    makeProject(templateDir, "Template");
    const std::string valid = readFile(entryFile(templateDir, "Template"));
    fs::remove_all(templateDir);
    const Yx::JsonFileLimits& limits = Yx::ProjectDocument::entryFileLimits();
    auto withMember = [&valid](const std::string& member) {
        return valid.substr(0, valid.rfind('}')) + ",\"Extra\":" + member + "}";
    };
    struct Bad {
        std::string name;
        std::string text;
        std::uintmax_t size; // grown to this many bytes (the cap is checked before reading)
    };
    std::string values = "[";
    for (size_t i = 0; i <= limits.maxValues; ++i)
        values += i ? ",0" : "0";
    values += "]";
    const std::vector<Bad> bads = {
        {"Huge", withMember("\"\"") + std::string(16, ' '), limits.maxBytes + 1},
        {"Nested", withMember(std::string(100000, '[') + std::string(100000, ']')), 0},
        {"JustTooNested", withMember(std::string(limits.maxNesting, '[') + std::string(limits.maxNesting, ']')), 0},
        {"ManyValues", withMember(values), 0},
    };
    std::vector<fs::path> badEntries;
    for (const Bad& bad : bads) {
        const fs::path dir = tree_ / "bad" / bad.name;
        makeProject(dir, bad.name);
        const fs::path entry = entryFile(dir, bad.name);
        std::ofstream(entry, std::ios::binary | std::ios::trunc) << bad.text;
        if (bad.size)
            fs::resize_file(entry, bad.size); // the rest are zero bytes
        badEntries.push_back(entry);
    }

    const HttpResponse found = search(tree_.root());
    ASSERT_EQ(found.status, 200) << found.body.substr(0, 500);
    std::vector<std::string> names;
    for (const Json::Value& project : found.json())
        names.push_back(entryName(project));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Good1", "Good2"}));

    for (const fs::path& entry : badEntries) {
        SCOPED_TRACE(entry.string());
        Json::Value body;
        body["FilePath"] = entry.string();
        const HttpResponse opened = post("/kv/v1/project/open", body);
        EXPECT_EQ(opened.status, 500) << opened.body;
        EXPECT_EQ(causeType(opened), "ReadError");
        EXPECT_EQ(causeName(opened), entry.string());
        EXPECT_EQ(get("/kv/v1/projects/is-loaded").json()["IsLoaded"], false);
        // The revision history reads the same file the same way.
        const HttpResponse history = post("/kv/v1/revisions/open", body);
        EXPECT_EQ(history.status, 500) << history.body;
        EXPECT_EQ(causeType(history), "ReadError");
        EXPECT_EQ(causeName(history), entry.string());
    }
    // The good ones still open.
    openProject(good2);
}

} // namespace
