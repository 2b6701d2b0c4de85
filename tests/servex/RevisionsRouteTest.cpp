// End to end: the revision history route on the sample project, named by
// its directory or its entry file, open or not.

#include <fstream>
#include <mutex>

#include "Host/ui/DlgCommitHistory.h"
#include "servex/ObjectRoutesFixture.h"

namespace {

using objecttests::ObjectRoutesTest;
namespace fs = std::filesystem;

// Captures what the history dialog reports to its observer, because a successful reply is an empty
// object and says nothing about the revisions. The list is guarded by a mutex, so the observer may
// run on another thread than the test.
class RevisionsRouteTest : public ObjectRoutesTest {
protected:
    void SetUp() override
    {
        ObjectRoutesTest::SetUp();
        Yx::DlgCommitHistory::setObserver([this](const Yx::DlgCommitHistory::Shown& s) {
            std::lock_guard<std::mutex> lock(mutex_);
            shown_.push_back(s);
        });
    }
    void TearDown() override
    {
        // The observer is set for the whole class and its lambda holds this fixture's address, so
        // it has to be gone before the fixture is: a later report would write to a destroyed list.
        Yx::DlgCommitHistory::setObserver({});
        ObjectRoutesTest::TearDown();
    }
    testsupport::HttpResponse open(const Json::Value& path)
    {
        Json::Value body(Json::objectValue);
        // A null path leaves the member out altogether, which lets a test tell a missing FilePath
        // from one of the wrong type.
        if (!path.isNull())
            body["FilePath"] = path;
        return call("POST", "/kv/v1/revisions/open", body);
    }
    std::vector<Yx::DlgCommitHistory::Shown> shown()
    {
        // The list is copied under the lock, so the caller can read the result while further
        // reports arrive.
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }
    // Counts open and temporary contexts together. An unchanged sum before and after a call shows
    // that reading a history left no project behind in either group.
    size_t contextCount()
    {
        auto& models = host_->runtime().models();
        return models.contexts().size() + models.temporaryContextCount();
    }

    std::mutex mutex_;
    std::vector<Yx::DlgCommitHistory::Shown> shown_;
};

TEST_F(RevisionsRouteTest, ShowsTheHistoryOfAProjectNamedByDirectoryOrEntryFile)
{
    // A new revision of the open project joins the history with its message and author.
    auto repository = context()->getScanDataRepository();
    ASSERT_TRUE(repository);
    // Zero means success. The sample starts with two revisions, as the copy further down shows, so
    // this commit becomes number 3.
    ASSERT_EQ(repository->commitUpdateNonInteractive(false, false, false, L"Checked the scans", L"Tester", {}), 0);
    const fs::path entry = repository->entryFile();
    const size_t before = contextCount();

    for (const fs::path& named : {projectDir_, entry}) {
        SCOPED_TRACE(named.string());
        auto r = open(named.string());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), Json::Value(Json::objectValue));
        ASSERT_FALSE(shown().empty());
        const auto last = shown().back();
        // The dialog reports the project directory even when the entry file was named, and with
        // symbolic links resolved, hence the canonical path on the right.
        EXPECT_EQ(fs::path(last.location.stringUTF8()), fs::canonical(projectDir_));
        EXPECT_EQ(last.name.stringUTF8(), "Sample");
        ASSERT_EQ(last.revisions.size(), 3u);
        EXPECT_EQ(last.revisions.back().message, "Checked the scans");
        EXPECT_EQ(last.revisions.back().author, "Tester");
        EXPECT_EQ(last.revisions.back().number, 3);
        EXPECT_FALSE(last.revisions.back().time.empty());
        EXPECT_EQ(contextCount(), before);
    }
    // One report for each of the two calls, so neither call showed the dialog twice.
    EXPECT_EQ(shown().size(), 2u);

    // A project that is not open: read from disk all the same.
    const fs::path other = projectDir_.string() + "-other";
    fs::copy(objecttests::sampleProject(), other, fs::copy_options::recursive);
    auto r = open(other.string());
    EXPECT_EQ(r.status, 200) << r.body;
    // The copy comes from the untouched sample, so it has the two original revisions and not the
    // one committed above. This also shows that the history came from the named directory and not
    // from the open project.
    EXPECT_EQ(shown().back().revisions.size(), 2u);
    fs::remove_all(other);
    EXPECT_EQ(contextCount(), before);
}

TEST_F(RevisionsRouteTest, RefusesBadBodiesAndDirectoriesWithoutAProject)
{
    const size_t before = contextCount();
    auto missing = open(Json::Value());
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.json()["Cause"]["Type"], "MissingElementError");
    auto number = open(7);
    EXPECT_EQ(number.status, 400);
    EXPECT_EQ(number.json()["Cause"]["Type"], "InvalidValueError");
    EXPECT_EQ(number.json()["Cause"]["Name"], "FilePath");
    // An empty string has the right type but is still refused as a bad request.
    EXPECT_EQ(open("").status, 400);

    const fs::path scans = projectDir_ / "Scans";
    auto empty = open(scans.string());
    // The request itself is well formed, so a directory without a project is a read failure with
    // status 500, and the cause names the path where a bad body would name the member.
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.json()["Cause"]["Type"], "ReadError");
    EXPECT_EQ(empty.json()["Cause"]["Name"], scans.string());

    // An entry file that is no longer readable.
    const fs::path broken = projectDir_.string() + "-broken";
    fs::create_directories(broken);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the route reads it.
    std::ofstream(broken / "Broken.rvproj") << "{ truncated";
    auto unreadable = open((broken / "Broken.rvproj").string());
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.json()["Cause"]["Type"], "ReadError");
    fs::remove_all(broken);

    // The dialog is shown only after a successful read, so none of the refused calls may have
    // reached the observer.
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(contextCount(), before);
}

} // namespace
