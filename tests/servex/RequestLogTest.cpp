// The host's log under large requests, end to end: the real host with its
// log file, driven over loopback HTTP.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "Host/log/Log.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own host and log file, so the entry counts below cover only that test's
// requests. The memory log is read through the runtime, while the file is polled until an expected
// line turns up.
class RequestLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel test processes apart and the counter keeps tests within
        // one process apart, so no two hosts write to the same file.
        static int counter = 0;
        logFile_ = fs::temp_directory_path() /
                   ("servex-request-log-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log");
        Yx::HostRuntime::Options runtime;
        runtime.logFile = logFile_.string();
        host_ = std::make_unique<testsupport::ServexHost>(testsupport::ServexHost::Options{}, runtime);
    }

    void TearDown() override
    {
        // The host is destroyed before its file is removed, since a running host could still write
        // to that path.
        host_.reset();
        fs::remove(logFile_);
    }

    // The log file's lines, once one contains `needle` (within 1.5 s).
    std::vector<std::string> fileLinesOnce(const std::string& needle) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        std::vector<std::string> lines;
        for (;;) {
            // The file is read again from its start on every pass, so lines kept from the pass
            // before would appear twice.
            lines.clear();
            std::ifstream in(logFile_);
            bool found = false;
            for (std::string line; std::getline(in, line);) {
                found = found || line.find(needle) != std::string::npos;
                lines.push_back(line);
            }
            // A timeout is not reported here: the lines read so far come back, and the caller's
            // assertions must notice what is absent. The test comes after the read, so the file is
            // read at least once.
            if (found || std::chrono::steady_clock::now() > deadline)
                return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Compares the function name exactly and keeps the log's order, which lets a test address
    // entries by the order of its requests.
    std::vector<Yx::LogEntry> entriesOf(const std::string& function) const
    {
        std::vector<Yx::LogEntry> found;
        for (const Yx::LogEntry& entry : host_->runtime().memoryLog()->entries())
            if (entry.function == function)
                found.push_back(entry);
        return found;
    }

    fs::path logFile_;
    std::unique_ptr<testsupport::ServexHost> host_;
};

const char* const ROUTER_LOGGING = "Yx::RestrictedRouter::wrapHandlerWithMethodForLogging";

} // namespace

TEST_F(RequestLogTest, AHugeQueryOrPathIsCutWithAMarkerInTheRecordAndTheFile)
{
    // The query is 2 + 60 * 1024 = 61442 bytes long, so the marker built below reads "...[cut,
    // 61442 bytes in all]".
    const std::string query = "q=" + std::string(60 * 1024, 'x');
    ASSERT_EQ(testsupport::httpRequest("GET", host_->url("/kv/v1/echo?" + query)).status, 200);
    // A long path segment of a logged route: the entry's text is cut too.
    const std::string id(50 * 1024, 'i');
    const auto reply = testsupport::httpRequest("GET", host_->url("/kv/v1/jobs/" + id));
    // Status 0 means that no reply came. The actual status does not matter here, as only the
    // logging of the long path is tested.
    ASSERT_NE(reply.status, 0) << reply.error;

    const auto entries = entriesOf(ROUTER_LOGGING);
    ASSERT_EQ(entries.size(), 2u);
    const std::string marker = "...[cut, " + std::to_string(query.size()) + " bytes in all]";
    ASSERT_TRUE(entries[0].record && entries[0].record->find("query"));
    const std::string logged = entries[0].record->find("query")->asString();
    // The limit applies to the text that is kept, and the marker comes on top, so a cut field is
    // slightly longer than LOG_FIELD_BYTES. A marker with a five-digit size takes 28 bytes, which
    // the allowance of 64 below covers.
    EXPECT_EQ(logged, query.substr(0, Yx::LOG_FIELD_BYTES) + marker);
    EXPECT_EQ(entries[0].record->find("route")->asString(), "/kv/v1/echo");
    EXPECT_EQ(entries[1].text.rfind("GET /kv/v1/jobs/iii", 0), 0u);
    EXPECT_LT(entries[1].text.size(), Yx::LOG_FIELD_BYTES + 64);
    EXPECT_LT(entries[1].record->find("route")->asString().size(), Yx::LOG_FIELD_BYTES + 64);

    // Waits for the later of the two requests, because the count below needs both lines to be in
    // the file.
    const auto lines = fileLinesOnce("GET /kv/v1/jobs/");
    std::vector<std::string> requestLines;
    for (const std::string& line : lines)
        if (line.find("GET /kv/v1/") != std::string::npos)
            requestLines.push_back(line);
    ASSERT_EQ(requestLines.size(), 2u);
    EXPECT_NE(requestLines[0].find("\"query\":\"q=xxx"), std::string::npos);
    EXPECT_NE(requestLines[0].find(marker), std::string::npos);
    // The second request's line can hold its long path twice, as the text and as the route, so the
    // bound is three fields and not one.
    for (const std::string& line : requestLines)
        EXPECT_LT(line.size(), 3 * Yx::LOG_FIELD_BYTES);
}

TEST_F(RequestLogTest, ALogBodyWithVeryManyMembersIsLoggedQuicklyAndKeptSmall)
{
    // Building the record looked each member up among those before it, which
    // took about 20 s for 100,000 members.
    const int members = 200000;
    // The object is left open so that each member can be added with a leading comma, as in ,"m0":0
    // for the first; the brace after the loop closes it.
    std::string body = R"({"message": "many", "level": "Info")";
    for (int i = 0; i < members; ++i)
        body += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    body += "}";

    const auto start = std::chrono::steady_clock::now();
    // The client waits up to 60 s, well beyond the 10 s allowed below, so a slow host fails on the
    // measured time and not as a request without a reply.
    const auto reply = testsupport::httpRequest("POST", host_->url("/kv/v1/log"), body,
                                                {"Content-Type: application/json"}, 60000);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(took, std::chrono::seconds(10));

    const auto entries = entriesOf("LogHandler::post");
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].record && entries[0].record->isMap());
    const auto& fields = entries[0].record->asMap();
    // The body names "message" first, so the fields are not in the order sent; "level" does sort
    // before "m0" and "message".
    EXPECT_EQ(fields.front().first, "level");
    // A last field named "..." stands for the members that were left out.
    EXPECT_EQ(fields.back().first, "...");
    EXPECT_LT(fields.size(), size_t(members));
    // The body is about 3.2 million bytes, so an entry below 1 MiB cannot hold all of it.
    EXPECT_LT(Yx::MemoryLogSink::entryBytes(entries[0]), size_t(1) << 20);
}
