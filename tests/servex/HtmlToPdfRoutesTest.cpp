// End-to-end tests of POST /kv/v1/htmltopdf: the refusals, and real PDF
// files rendered by headless Chromium, read back with poppler's tools.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CompactJson.h"
#include "Host/engines/HtmlToPdf.h"
#include "support/ServexHost.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;
using testsupport::ServexHost;

namespace {

using shelltest::compact;

// Walks the colon-separated PATH and asks for execute permission on each candidate. With "/a:/b"
// the first round takes "/a" and moves start to 3, the second takes "/b" and moves start to 6,
// past the size of 5, which ends the loop. The min turns "no more colons" into the end of the
// string. An empty entry leaves the bare program name, which is looked up in the current
// directory.
bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        if (access((fs::path(dirs.substr(start, end - start)) / program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// What a command writes to its standard output.
std::string run(const std::string& command)
{
    std::string out;
    // The deleter pclose closes the pipe and waits for the command on each way out. If popen fails
    // the pointer is null, the deleter is not called and the result is an empty string.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    std::array<char, 4096> buffer;
    size_t n = 0;
    // Only the n bytes just read are appended, so a short last block brings in no stale data and
    // zero bytes in the output survive.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        out.append(buffer.data(), n);
    return out;
}

// Fields stay 0 when the matching line is not found, so a missing or unreadable PDF fails the
// comparisons on pages and size instead of throwing.
struct PdfFacts {
    int pages = 0;
    double width = 0, height = 0; // points
};

// Searches the tool's printed report: "Pages: 3" gives 3 pages, and "Page size: 595 x 842 pts"
// gives width 595 and height 842. The report is kept in a named string because the match results
// point into it.
PdfFacts pdfInfo(const fs::path& file)
{
    const std::string info = run("pdfinfo '" + file.string() + "' 2>/dev/null");
    PdfFacts facts;
    std::smatch m;
    if (std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")))
        facts.pages = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) {
        facts.width = std::stod(m[1]);
        facts.height = std::stod(m[2]);
    }
    return facts;
}

// The dash sends the extracted text to standard output, where run() collects it; error messages
// are dropped, so a file that cannot be read gives an empty string.
std::string pdfText(const fs::path& file)
{
    return run("pdftotext '" + file.string() + "' - 2>/dev/null");
}

// An inch is 25.4 mm or 72 points, so the 210 mm width of A4 becomes about 595.3 points and its
// 297 mm height about 841.9.
double mmToPt(double mm)
{
    return mm / 25.4 * 72.0;
}

// An HTML page of `pages` pages, one line of text on each.
std::string pagedHtml(int pages, const std::string& word = "Page")
{
    std::string html = "<html><head><title>Report</title></head><body>";
    // Each paragraph but the last forces a break after itself. A break after the last one could
    // add an empty page and spoil the page counts.
    for (int i = 1; i <= pages; ++i)
        html += "<p style=\"page-break-after:" + std::string(i < pages ? "always" : "auto") + "\">" + word + " " +
                std::to_string(i) + "</p>";
    return html + "</body></html>";
}

// Gives each test its own host and its own directory tree, named after the process and the test so
// that parallel runs do not collide. The host gets "resources" as its resource folder, "out" takes
// the PDFs, and whatever a test puts directly in dir_ lies outside the resource folder.
class HtmlToPdfRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("servex-pdf-test-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run with the same process number would break the checks
        // that "out" is empty.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "resources");
        fs::create_directories(dir_ / "out");
        ServexHost::Options options;
        options.resources = dir_ / "resources";
        host_ = std::make_unique<ServexHost>(options);
    }

    void TearDown() override
    {
        // The host goes first, so that it no longer runs when its resource folder is deleted.
        host_.reset();
        fs::remove_all(dir_);
    }

    testsupport::HttpResponse post(const Json::Value& body)
    {
        return testsupport::httpRequest("POST", host_->url("/kv/v1/htmltopdf"), compact(body),
                                        {"Content-Type: application/json"}, 120000);
    }

    // Sends the text exactly as given, which the refusal cases need for bodies such as an array. A
    // Json::Value can also be built from a string, but this exact match wins for a std::string, so
    // the text is not wrapped in quotes as a JSON string.
    testsupport::HttpResponse post(const std::string& body)
    {
        return testsupport::httpRequest("POST", host_->url("/kv/v1/htmltopdf"), body,
                                        {"Content-Type: application/json"}, 120000);
    }

    static void requireChromium()
    {
        if (!onPath("chromium") || !onPath("pdfinfo"))
            GTEST_SKIP() << "chromium or pdfinfo is not installed";
    }

    fs::path dir_;
    std::unique_ptr<ServexHost> host_;
};

// The smallest complete request: one input and one output. Cases start from it and spoil a single
// thing, so the error they get can only come from that.
Json::Value body(const std::string& output)
{
    Json::Value b;
    b["InputString"] = "<p>x</p>";
    b["OutputFile"] = output;
    return b;
}

// Indexing the absent "PdfSettings" member creates it as an object holding just this one setting.
Json::Value withSettings(const std::string& output, const std::string& key, const Json::Value& value)
{
    Json::Value b = body(output);
    b["PdfSettings"][key] = value;
    return b;
}

TEST_F(HtmlToPdfRoutes, RefusesBadRequestsWithoutWritingAnything)
{
    const std::string out = (dir_ / "out" / "r.pdf").string();
    Json::Value both = body(out);
    both["InputUrl"] = "http://127.0.0.1/";
    Json::Value urlNumber;
    urlNumber["InputUrl"] = 5;
    urlNumber["OutputFile"] = out;
    Json::Value noOutput;
    noOutput["InputString"] = "<p>x</p>";
    // Two settings are wrong at once. The answer is expected to name BackgroundEnabled although
    // PageWidth is assigned first, so the order of assignment does not decide which one is
    // reported.
    Json::Value firstWrongKey = body(out);
    firstWrongKey["PdfSettings"]["PageWidth"] = "wide";
    firstWrongKey["PdfSettings"]["BackgroundEnabled"] = 1;

    struct Case {
        std::string body;
        const char* cause;
        std::string name; // "" when the cause names nothing
    };
    // Some pairs mark a border. The file ending must be a lower-case ".pdf": "r.PDF", "r.pdfx" and
    // a bare "pdf" are all refused. Margins must be written as integers, so 25.0 fails just as
    // 10.5 does. The page width of 1 shifted by 40, which is 1099511627776, does not fit in 32
    // bits.
    const std::vector<Case> cases = {
        {"{}", "MissingElementError", "InputString"},
        {R"([{"InputString": "<p/>", "OutputFile": "a.pdf"}])", "MissingElementError", "InputString"},
        {compact(both), "NotAllowedError", ""},
        {compact(urlNumber), "InvalidValueError", "InputUrl"},
        {compact(noOutput), "MissingElementError", "OutputFile"},
        {R"({"InputString": "<p/>", "OutputFile": 3})", "InvalidValueError", "OutputFile"},
        {compact(body(dir_.string() + "/out/r.PDF")), "InvalidValueError", dir_.string() + "/out/r.PDF"},
        {compact(body(out + "x")), "InvalidValueError", out + "x"},
        {compact(body("pdf")), "InvalidValueError", "pdf"},
        {compact(body("")), "InvalidValueError", ""},
        {compact(withSettings(out, "MarginTop", 10.5)), "InvalidValueError", "MarginTop"},
        {compact(withSettings(out, "MarginTop", 25.0)), "InvalidValueError", "MarginTop"},
        {compact(withSettings(out, "PageWidth", Json::Int64(1) << 40)), "InvalidValueError", "PageWidth"},
        {compact(withSettings(out, "Landscape", "yes")), "InvalidValueError", "Landscape"},
        {compact(withSettings(out, "HeaderFooterTitle", false)), "InvalidValueError", "HeaderFooterTitle"},
        {compact(firstWrongKey), "InvalidValueError", "BackgroundEnabled"},
        {R"({"InputString": "<p/>", "OutputFile": "a.pdf", "PdfSettings": 3})", "InvalidValueError", "PdfSettings"},
        // Refused by the converter before any rendering.
        {compact(withSettings(out, "MarginLeft", -1)), "InvalidValueError", "MarginLeft"},
        {R"({"InputUrl": "file:///etc/hostname", "OutputFile": ")" + out + "\"}", "InvalidValueError",
         "file:///etc/hostname"},
        {R"({"InputUrl": "ftp://127.0.0.1/x", "OutputFile": ")" + out + "\"}", "InvalidValueError", "ftp://127.0.0.1/x"},
        {compact(body((dir_ / "missing" / "r.pdf").string())), "WriteError", (dir_ / "missing" / "r.pdf").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = post(c.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        const Json::Value cause = reply.json()["Cause"];
        EXPECT_EQ(cause["Type"].asString(), c.cause);
        // A cause without a Name is compared as an empty string, so cases whose cause names
        // nothing need no separate check.
        EXPECT_EQ(cause.isMember("Name") ? cause["Name"].asString() : "", c.name);
    }
    // Checked once after all the cases, since none of them may leave even a partial file behind.
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

TEST_F(HtmlToPdfRoutes, RendersWithTheStartSettingsOrThoseAskedFor)
{
    requireChromium();
    const fs::path plain = dir_ / "out" / "plain.pdf";
    Json::Value b;
    b["InputString"] = pagedHtml(3);
    b["OutputFile"] = plain.string();
    auto reply = post(b);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Success carries no data: the reply is an empty JSON object, not null.
    EXPECT_EQ(reply.json(), Json::Value(Json::objectValue));
    PdfFacts facts = pdfInfo(plain);
    EXPECT_EQ(facts.pages, 3);
    // A page size of 0 is A4, portrait.
    EXPECT_NEAR(facts.width, mmToPt(210), 1.5);
    EXPECT_NEAR(facts.height, mmToPt(297), 1.5);

    // Every setting at once; null settings behave as absent ones.
    const fs::path custom = dir_ / "out" / "custom.pdf";
    b["OutputFile"] = custom.string();
    b["InputString"] = pagedHtml(2);
    // A reference into b, so the assignments below change the request itself. It is not used again
    // once the member is replaced further down.
    Json::Value& s = b["PdfSettings"];
    s["BackgroundEnabled"] = false;
    s["HeaderFooterEnabled"] = true;
    // The angle brackets must come back as visible text, which shows that the title is not read as
    // HTML markup.
    s["HeaderFooterTitle"] = "Quarterly <Report>";
    s["HeaderFooterUrl"] = "https://example.invalid/r";
    s["Landscape"] = true;
    s["MarginBottom"] = 15;
    s["MarginLeft"] = 10;
    s["MarginRight"] = 10;
    s["MarginTop"] = 15;
    s["PageHeight"] = 150;
    s["PageWidth"] = 100;
    reply = post(b);
    ASSERT_EQ(reply.status, 200) << reply.body;
    facts = pdfInfo(custom);
    EXPECT_EQ(facts.pages, 2);
    EXPECT_NEAR(facts.width, mmToPt(150), 1.5); // landscape turns 100 x 150 mm
    EXPECT_NEAR(facts.height, mmToPt(100), 1.5);
    const std::string text = pdfText(custom);
    EXPECT_NE(text.find("Quarterly <Report>"), std::string::npos) << text;
    EXPECT_NE(text.find("https://example.invalid/r"), std::string::npos) << text;
    // The current page and the page count, printed because the header and footer are switched on;
    // the document's own text does not contain it.
    EXPECT_NE(text.find("1/2"), std::string::npos) << text;

    const fs::path nullSettings = dir_ / "out" / "null.pdf";
    // Replaces all the settings made above with null. The page must return to A4 portrait and the
    // title must vanish, so nothing carries over from the previous conversion.
    b["PdfSettings"] = Json::Value();
    b["OutputFile"] = nullSettings.string();
    ASSERT_EQ(post(b).status, 200);
    facts = pdfInfo(nullSettings);
    EXPECT_NEAR(facts.width, mmToPt(210), 1.5);
    EXPECT_EQ(pdfText(nullSettings).find("Quarterly"), std::string::npos);
}

TEST_F(HtmlToPdfRoutes, PagesLoadOnlyLocalFilesOfTheResourceFolder)
{
    requireChromium();
    // The file really exists, one level above the resource folder, so a missing file cannot
    // explain why its text is absent from the PDFs.
    const fs::path secret = dir_ / "secret.html";
    std::ofstream(secret) << "<p>SECRET-OUTSIDE</p>";
    std::ofstream(dir_ / "resources" / "part.html") << "<p>INSIDE-PART</p>";
    const std::string secretUrl = "file://" + secret.string();
    // The first frame names a file of the resource folder by a relative path and must show up. The
    // other two frames and the object element must not bring in the outside text.
    const std::string frames = "<iframe src=\"part.html\"></iframe><iframe src=\"" + secretUrl +
                               "\"></iframe><iframe src=\"resources/../secret.html\"></iframe>"
                               "<object data=\"" + secretUrl + "\"></object>";

    // An HTML text is a page of the resource folder.
    const fs::path fromText = dir_ / "out" / "text.pdf";
    Json::Value b;
    b["InputString"] = "<p>MAIN-TEXT</p>" + frames;
    b["OutputFile"] = fromText.string();
    auto reply = post(b);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::string text = pdfText(fromText);
    // Finding the main text first proves that the page was rendered, so the missing outside text
    // below is not just the result of an empty PDF.
    EXPECT_NE(text.find("MAIN-TEXT"), std::string::npos) << text;
    EXPECT_NE(text.find("INSIDE-PART"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET-OUTSIDE"), std::string::npos) << text;

    // So is a file of the folder, and a page the server serves from it.
    std::ofstream(dir_ / "resources" / "page.html") << "<p>MAIN-FILE</p>" << frames;
    const fs::path fromFile = dir_ / "out" / "file.pdf";
    Json::Value byUrl;
    byUrl["InputUrl"] = "file://" + (dir_ / "resources" / "page.html").string();
    byUrl["OutputFile"] = fromFile.string();
    reply = post(byUrl);
    ASSERT_EQ(reply.status, 200) << reply.body;
    text = pdfText(fromFile);
    EXPECT_NE(text.find("MAIN-FILE"), std::string::npos) << text;
    EXPECT_NE(text.find("INSIDE-PART"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET-OUTSIDE"), std::string::npos) << text;

    const fs::path fromServer = dir_ / "out" / "served.pdf";
    byUrl["InputUrl"] = host_->url("/page.html");
    byUrl["OutputFile"] = fromServer.string();
    reply = post(byUrl);
    ASSERT_EQ(reply.status, 200) << reply.body;
    text = pdfText(fromServer);
    EXPECT_NE(text.find("MAIN-FILE"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET-OUTSIDE"), std::string::npos) << text;

    // A file outside the folder is refused as the page itself.
    byUrl["InputUrl"] = secretUrl;
    // As a frame the outside file is merely left out of a successful PDF; as the page itself it
    // makes the whole request fail.
    reply = post(byUrl);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "InvalidValueError");
}

// Document i has i + 1 pages and its own word, from one page of "Doc0" to four pages of "Doc3", so
// a mix-up between conversions shows both in the page count and in the text.
TEST_F(HtmlToPdfRoutes, ConcurrentConversionsShareTheBrowserAndKeepTheirOwnPages)
{
    requireChromium();
    constexpr int kDocuments = 4;
    std::vector<std::thread> threads;
    // Sized before the threads start, with one element per thread, so they write without a lock;
    // the values are read after the joins. The index is captured by value because the loop
    // variable moves on.
    std::vector<long> statuses(kDocuments, 0);
    for (int i = 0; i < kDocuments; ++i)
        threads.emplace_back([&, i] {
            Json::Value b;
            // A page that asks a question nobody answers still renders.
            b["InputString"] = "<script>alert('hi')</script>" + pagedHtml(i + 1, "Doc" + std::to_string(i));
            b["OutputFile"] = (dir_ / "out" / ("doc" + std::to_string(i) + ".pdf")).string();
            statuses[static_cast<size_t>(i)] = post(b).status;
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kDocuments; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[static_cast<size_t>(i)], 200);
        const fs::path file = dir_ / "out" / ("doc" + std::to_string(i) + ".pdf");
        EXPECT_EQ(pdfInfo(file).pages, i + 1);
        const std::string text = pdfText(file);
        EXPECT_NE(text.find("Doc" + std::to_string(i) + " 1"), std::string::npos) << text;
        // The search is by substring, which works while the numbers have one digit. With more than
        // ten documents "Doc1" would also be found inside "Doc10".
        for (int other = 0; other < kDocuments; ++other) {
            if (other != i) {
                EXPECT_EQ(text.find("Doc" + std::to_string(other)), std::string::npos) << text;
            }
        }
    }
}

TEST_F(HtmlToPdfRoutes, PagesThatDoNotLoadAndBrowsersThatDoNotStartAnswerTheirErrors)
{
    requireChromium();
    Json::Value b;
    // Nothing is expected to listen on this local port, so the connection fails quickly. A page
    // that cannot be read is answered with 400, whereas a browser that cannot start gives 500
    // below.
    b["InputUrl"] = "http://127.0.0.1:1/nothing.html";
    b["OutputFile"] = (dir_ / "out" / "none.pdf").string();
    auto reply = post(b);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "ReadError");

    // The command is a setting of the whole process, not of this host. It is put back right after
    // the request, before the checks, so that later conversions find the real browser.
    Yx::HtmlToPdf::setBrowserCommand((dir_ / "no-such-browser").string());
    const auto start = std::chrono::steady_clock::now();
    reply = post(body((dir_ / "out" / "none.pdf").string()));
    Yx::HtmlToPdf::setBrowserCommand("chromium");
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError");
    // A browser that cannot be started must be noticed straight away, not after the conversion's
    // time limit has run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));

    // A browser that starts but never answers is given up after the time-out.
    const fs::path silent = dir_ / "silent-browser";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. Through exec the sleep takes over the shell's process, so ending that process
    // ends the sleep too. Its 30 seconds far exceed the 1500 ms limit set below.
    std::ofstream(silent) << "#!/bin/sh\nexec sleep 30\n";
    // Newly written files are not executable, and without this the test would hit the start
    // failure again instead of the time-out.
    fs::permissions(silent, fs::perms::owner_all);
    Yx::HtmlToPdf::setBrowserCommand(silent.string());
    Yx::HtmlToPdf::setTimeout(std::chrono::milliseconds(1500));
    reply = post(body((dir_ / "out" / "none.pdf").string()));
    Yx::HtmlToPdf::setTimeout(std::chrono::milliseconds(60000));
    Yx::HtmlToPdf::setBrowserCommand("chromium");
    EXPECT_EQ(reply.status, 500) << reply.body;

    // Afterwards the real browser serves again.
    reply = post(body((dir_ / "out" / "again.pdf").string()));
    EXPECT_EQ(reply.status, 200) << reply.body;
}

// The program's shut-down cuts a conversion of a page that never loads
// short instead of waiting for its deadline, and later conversions fail at
// once until conversions are allowed again.
TEST_F(HtmlToPdfRoutes, ShutDownEndsARunningConversionAtOnce)
{
    requireChromium();
    // A server that takes connections and never answers: the page never loads.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, which lets the system pick a free one; getsockname then reads back which
    // it was, for use in the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // There is no call to accept: the system completes connections by itself while they wait in
    // the queue, so the browser connects and then waits for a reply that never comes.
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never.html";

    Json::Value b;
    b["InputUrl"] = url;
    b["OutputFile"] = (dir_ / "out" / "never.pdf").string();
    testsupport::HttpResponse reply;
    // The thread uses b and reply by reference, so the test leaves both alone until the join.
    std::thread client([&] { reply = post(b); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2000)); // the browser is up and the page loading
    const auto start = std::chrono::steady_clock::now();
    Yx::HtmlToPdf::shutdown();
    client.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.json()["Cause"]["Type"].asString(), "UnexpectedError");

    const auto again = std::chrono::steady_clock::now();
    // This body would render normally, so its quick 500 comes from the shut-down state and not
    // from the page.
    reply = post(body((dir_ / "out" / "after.pdf").string()));
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(2));

    // The shut-down state belongs to the process and would outlive this test's host, so it must be
    // lifted for the tests that follow.
    Yx::HtmlToPdf::resumeAfterShutdown();
    reply = post(body((dir_ / "out" / "resumed.pdf").string()));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The socket stays open until here; closed earlier, it could have turned the hanging page into
    // one that fails to load.
    close(listener);
    EXPECT_TRUE(fs::is_empty(dir_ / "out") || !fs::exists(dir_ / "out" / "never.pdf"));
}

} // namespace
