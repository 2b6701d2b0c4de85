/*
 * Gives each test a freshly started host reached over HTTP and a private directory tree, and turns
 * replies and disk state into strings that tests can compare. SetUp starts the host and TearDown
 * destroys it, while the tree lives until the fixture object itself goes. Requests ask the current
 * host for their URL, so a test can restart the host midway, with a chosen data directory, and go
 * on using the same helpers.
 */
#pragma once

// The whole host in-process on a loopback port, a temporary directory tree to
// put projects into, and small helpers to talk to the project routes.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "Host/base/Uuid.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace projecttest {

namespace fs = std::filesystem;

class TempTree {
public:
    TempTree()
    {
        // The process id separates parallel test processes and the counter separates trees within
        // one: process 812 gets servex-projects-812-0, then servex-projects-812-1.
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("servex-projects-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~TempTree()
    {
        // A destructor must not throw, so errors are dropped. Owner rights come back first,
        // because entries cannot be deleted from a directory its owner may not write.
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }
    // Two owners would both delete the same directory.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& root() const { return root_; }
    fs::path operator/(const std::string& relative) const { return root_ / relative; }

private:
    fs::path root_;
};

inline std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string jsonText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Every file and directory below `root`, relative, sorted: a picture of the disk.
inline std::vector<std::string> listing(const fs::path& root)
{
    // Directory iteration has no fixed order, so sorting is what lets two listings be compared
    // with ==. An error ends the walk and leaves a shorter list.
    std::vector<std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(fs::relative(it->path(), root).string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The type of an error reply's cause, and what it names or identifies.
inline std::string causeType(const testsupport::HttpResponse& r) { return r.json()["Cause"]["Type"].asString(); }
inline std::string causeName(const testsupport::HttpResponse& r) { return r.json()["Cause"]["Name"].asString(); }
inline std::string causeId(const testsupport::HttpResponse& r) { return r.json()["Cause"]["Id"].asString(); }

class ProjectRoutesFixture : public ::testing::Test {
protected:
    virtual std::string appName() const { return "KAVEN"; }

    void SetUp() override { startHost(); }
    void TearDown() override { host_.reset(); }

    void startHost(const fs::path& dataDir = {})
    {
        // The old host is gone before the new one is built, so two hosts never share a data
        // directory.
        host_.reset();
        testsupport::ServexHost::Options options;
        options.appName = appName();
        Yx::HostRuntime::Options hostOptions;
        hostOptions.dataDir = dataDir;
        host_ = std::make_unique<testsupport::ServexHost>(options, hostOptions);
    }

    testsupport::HttpResponse get(const std::string& path) const
    {
        return testsupport::httpRequest("GET", host_->url(path));
    }
    testsupport::HttpResponse send(const std::string& method, const std::string& path, const Json::Value& body,
                                   std::vector<std::string> headers = {}) const
    {
        headers.push_back("Content-Type: application/json");
        // A null body goes out as empty text, an empty object as {}; the routes can tell them
        // apart.
        return testsupport::httpRequest(method, host_->url(path), body.isNull() ? "" : jsonText(body), headers, 30000);
    }
    testsupport::HttpResponse post(const std::string& path, const Json::Value& body = Json::Value()) const
    {
        return send("POST", path, body);
    }

    static std::string encode(const std::string& text)
    {
        // Slashes are escaped too, so a whole path fits into one route segment: '/' is 0x2F,
        // giving 2 and 15, hence %2F.
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    testsupport::HttpResponse search(const fs::path& directory, const std::string& extra = "") const
    {
        // The extra text is appended unescaped and has to bring its own leading '&'.
        return get("/kv/v1/projects/search?directory=" + encode(directory.string()) + extra);
    }

    // Opens the project at `path` (entry file or directory) and expects success.
    void openProject(const fs::path& path) const
    {
        Json::Value body;
        body["FilePath"] = path.string();
        const auto reply = post("/kv/v1/project/open", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // Members are destroyed in reverse order, tree first, which is why TearDown resets the host
    // explicitly.
    std::unique_ptr<testsupport::ServexHost> host_;
    TempTree tree_;
};

} // namespace projecttest
