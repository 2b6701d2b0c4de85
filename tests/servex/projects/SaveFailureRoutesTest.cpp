// What a failed save answers over HTTP: each failure of the host has its own
// error class and message, naming the entry file where there is one.

#include <filesystem>
#include <fstream>

#include "servex/projects/ProjectFiles.h"
#include "servex/projects/ProjectRoutesFixture.h"

using namespace projecttest;
using testsupport::HttpResponse;

namespace {

class SaveFailureRoutes : public ProjectRoutesFixture {
protected:
    // Posts ShowDialog as the only field of the body; the tests below label true an interactive
    // save and false a commit.
    HttpResponse save(bool showDialog) const
    {
        Json::Value body(Json::objectValue);
        body["ShowDialog"] = showDialog;
        return post("/kv/v1/project/save", body);
    }
};

Json::Value parseJson(const std::string& text)
{
    Json::Value json;
    Json::Reader().parse(text, json);
    return json;
}

TEST_F(SaveFailureRoutes, NothingOpenAnswersNoProjectOpened)
{
    // The test itself opens no project before this call, so the save has nothing to work on.
    const HttpResponse reply = save(true);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(causeType(reply), "NoProjectOpenedError") << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Message"], "No project is open.") << reply.body;
}

TEST_F(SaveFailureRoutes, ReadOnlyProjectAnswersNotAllowedNamingTheEntryFile)
{
    // A project of a newer minor version is opened read-only.
    const fs::path dir = tree_ / "future";
    makeProject(dir, "Future");
    const fs::path entry = entryFile(dir, "Future");
    // The version is changed on disk before openProject(), since the project is expected to be
    // read-only from the moment it opens.
    Json::Value json = parseJson(readFile(entry));
    json["FormatVersion"] = "1.9";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back below.
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << jsonText(json);
    // Taken after the version edit, so the comparison at the end sees only what opening and saving
    // did to the file.
    const std::string before = readFile(entry);
    openProject(dir);
    // Stops the test if the project opened writable, because the saves below would then say
    // nothing about read-only projects.
    ASSERT_EQ(get("/kv/v1/projects/is-read-only").json()["IsReadOnly"], true);

    for (bool showDialog : {true, false}) {
        SCOPED_TRACE(showDialog ? "interactive save" : "commit");
        const HttpResponse reply = save(showDialog);
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(causeType(reply), "NotAllowedError") << reply.body;
        const std::string message = reply.json()["Cause"]["Message"].asString();
        EXPECT_NE(message.find("read-only"), std::string::npos) << reply.body;
        EXPECT_NE(message.find(entry.string()), std::string::npos) << reply.body;
    }
    EXPECT_EQ(readFile(entry), before);
}

TEST_F(SaveFailureRoutes, UnwritableEntryFileAnswersWriteErrorNamingIt)
{
    const fs::path dir = tree_ / "blocked";
    makeProject(dir, "Blocked");
    const fs::path entry = entryFile(dir, "Blocked");
    // Opening comes first because the entry file is removed next.
    openProject(dir);
    // A directory where the entry file was: the new file cannot take its place.
    fs::remove(entry);
    fs::create_directory(entry);

    for (bool showDialog : {true, false}) {
        SCOPED_TRACE(showDialog ? "interactive save" : "commit");
        const HttpResponse reply = save(showDialog);
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(causeType(reply), "WriteError") << reply.body;
        EXPECT_EQ(causeName(reply), entry.string()) << reply.body;
        // The wording is left free; a missing message would read as an empty string and fail here.
        EXPECT_FALSE(reply.json()["Cause"]["Message"].asString().empty()) << reply.body;
    }
}

} // namespace
