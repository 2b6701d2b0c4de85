/*
 * Mounts directories and archives on a running server and fetches their files over HTTP. The
 * fixture builds a small tree under the temp directory, with a secret file just outside the
 * mounted root, and starts the server; each test then mounts what it needs and compares status,
 * body and headers. mountResources returns a nonzero id on success, which unmountResources takes
 * back, and 0 on refusal. The last test watches the process's resident memory, which works because
 * the server runs inside the test process.
 */
#include "reqhub/RawConnection.h"
#include "reqhub/ServerFixture.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <archive.h>
#include <archive_entry.h>

using namespace reqhubtest;
using testsupport::httpRequest;
namespace fs = std::filesystem;

namespace {

// Creates missing parent directories and replaces an existing file. The temporary stream closes at
// the end of its statement, so the content is written out before the function returns.
void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

enum class ArchiveKind { Zip, TarGz };

// Writes the entries under exactly the names given, without tidying them, so a test can plant
// names such as "../evil.txt". It returns void because ASSERT_EQ needs that.
void writeArchive(const fs::path& path, ArchiveKind kind, const std::vector<std::pair<std::string, std::string>>& files)
{
    fs::create_directories(path.parent_path());
    archive* a = archive_write_new();
    if (kind == ArchiveKind::Zip) {
        archive_write_set_format_zip(a);
    } else {
        // In libarchive the tar format and the gzip compression are separate settings; zip needs
        // just the format.
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, content] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        // The size has to be known before the header is written, as a tar header stores it ahead
        // of the data.
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(entry);
    }
    // Closing writes what ends the archive, such as the zip's central directory, so the file can
    // be mounted once this function returns.
    archive_write_close(a);
    archive_write_free(a);
}

std::wstring wide(const fs::path& path)
{
    return path.wstring();
}

class StaticMountTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        std::random_device rd;
        // The random suffix keeps runs that share the temp directory apart.
        base = fs::temp_directory_path() / ("reqhub-static-" + std::to_string(rd()));
        root = base / "root";
        // Lies beside the root, not in it: its text in a response would mean that a path had left
        // the mount.
        writeFile(base / "secret.txt", "TOP SECRET");
        writeFile(root / "index.html", "<h1>root</h1>");
        writeFile(root / "app.js", "console.log(1)");
        writeFile(root / "style.css", "body{}");
        writeFile(root / "data.json", "{}");
        // The length is given because the fifth byte is zero; built from the bare literal, the
        // string would end after "\x89PNG".
        writeFile(root / "img.png", std::string("\x89PNG\0\1", 6));
        writeFile(root / "font.woff2", "w");
        writeFile(root / "mod.mjs", "export{}");
        writeFile(root / "noext", "raw");
        writeFile(root / "sub" / "index.html", "<h1>sub</h1>");
        writeFile(root / "sub" / "page.html", "page");
        // Two links, told apart by where they lead: this one resolves outside the root and must
        // give 404, the next one stays inside and is served.
        fs::create_symlink(base / "secret.txt", root / "outside-link");
        fs::create_symlink(root / "app.js", root / "inside-link.js");
        start();
    }
    void TearDown() override
    {
        // The server goes first, so that it no longer serves from the tree when the tree is
        // deleted. The error_code overload keeps a failed cleanup from throwing.
        ServerTest::TearDown();
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    fs::path base;
    fs::path root;
};

} // namespace

TEST_F(StaticMountTest, DirectoryServesFilesWithTheirTypes)
{
    ASSERT_NE(server->mountResources(wide(root), L"/"), 0);
    struct Case {
        const char* path;
        long status;
        const char* body;
        const char* type;
    };
    // A null body marks a row where just the status is checked. Several rows reach the same file
    // by different spellings: "%75" decodes to 'u', and empty and "." segments are dropped, so
    // "/s%75b/page.html", "/sub//page.html" and "/sub/./page.html" all give sub/page.html.
    const Case cases[] = {
        {"/", 200, "<h1>root</h1>", "text/html; charset=utf-8"},
        {"/index.html", 200, "<h1>root</h1>", "text/html; charset=utf-8"},
        {"/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
        {"/mod.mjs", 200, "export{}", "text/javascript; charset=utf-8"},
        {"/style.css", 200, "body{}", "text/css; charset=utf-8"},
        {"/data.json", 200, "{}", "application/json"},
        {"/font.woff2", 200, "w", "font/woff2"},
        {"/noext", 200, "raw", "application/octet-stream"},
        {"/sub/", 200, "<h1>sub</h1>", "text/html; charset=utf-8"},
        {"/sub/page.html", 200, "page", "text/html; charset=utf-8"},
        {"/sub//page.html", 200, "page", "text/html; charset=utf-8"},
        {"/sub/./page.html", 200, "page", "text/html; charset=utf-8"},
        {"/s%75b/page.html", 200, "page", "text/html; charset=utf-8"},
        {"/app.js?v=3", 200, "console.log(1)", "text/javascript; charset=utf-8"},
        {"/inside-link.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
        {"/sub", 404, nullptr, nullptr},          // a directory is not a file
        {"/missing.html", 404, nullptr, nullptr},
        {"/outside-link", 404, nullptr, nullptr}, // a link out of the mount is not followed
    };
    for (const auto& c : cases) {
        auto response = httpRequest("GET", url(c.path));
        EXPECT_EQ(response.status, c.status) << c.path;
        if (c.body) {
            EXPECT_EQ(response.body, c.body) << c.path;
            EXPECT_EQ(response.header("content-type"), c.type) << c.path;
            // Not to be sniffed as another type or framed by other sites.
            EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << c.path;
            EXPECT_EQ(response.header("content-security-policy"), "frame-ancestors 'self'") << c.path;
        }
    }
    auto png = httpRequest("GET", url("/img.png"));
    EXPECT_EQ(png.body, std::string("\x89PNG\0\1", 6));
    EXPECT_EQ(png.header("content-type"), "image/png");

    auto head = httpRequest("HEAD", url("/app.js"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD reports the length GET would send, the 14 characters of "console.log(1)", with no body.
    EXPECT_EQ(head.header("content-length"), "14");
    // Mounts serve GET and HEAD only.
    EXPECT_EQ(httpRequest("POST", url("/app.js"), "x").status, 404);
}

TEST_F(StaticMountTest, TraversalIsRefused)
{
    // Mounting "sub" puts real files within reach of a wrong step: one level up is the root's
    // index.html, two levels up is secret.txt. The body checks below look for the text of both.
    ASSERT_NE(server->mountResources(wide(root / "sub"), L"/"), 0);
    // The same climb in several spellings: plain dots, "%2e" for a dot, "%2f" for a slash, and
    // backslashes plain or as "%5c". The "%00" rows hold a zero byte, at which a C string would
    // end, turning "/page.html%00.png" into "/page.html".
    const char* attempts[] = {
        "/../secret.txt",
        "/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/%2e%2e/secret.txt",
        "/a/..%2f..%2fsecret.txt",
        "/..%2f..%2fsecret.txt",
        "/..\\..\\secret.txt",
        "/%5c..%5c..%5csecret.txt",
        "/page.html%00.png",
        "/%00",
        "/..",
        "/%2e%2e",
    };
    for (const char* path : attempts) {
        auto response = httpRequest("GET", url(path));
        // Refused as a bad path (400), never looked up.
        EXPECT_EQ(response.status, 400) << path;
        EXPECT_EQ(response.body.find("SECRET"), std::string::npos) << path;
        EXPECT_EQ(response.body.find("root"), std::string::npos) << path;
    }
    // The mount itself works, so the 400s above come from the paths.
    EXPECT_EQ(httpRequest("GET", url("/page.html")).body, "page");
}

TEST_F(StaticMountTest, MountPointsIdsAndUnmount)
{
    auto other = base / "other";
    writeFile(other / "index.html", "other index");
    writeFile(other / "app.js", "other js");

    const uint16_t rootId = server->mountResources(wide(root), L"/");
    // The most specific mount answers: "/ui/v1/app.js" comes from here although "/" is mounted
    // too.
    const uint16_t uiId = server->mountResources(wide(other), L"/ui/v1/");
    ASSERT_NE(rootId, 0);
    ASSERT_NE(uiId, 0);
    EXPECT_NE(rootId, uiId);
    EXPECT_EQ(stats()["Mounts"].asInt(), 2);

    EXPECT_EQ(httpRequest("GET", url("/ui/v1/")).body, "other index");
    EXPECT_EQ(httpRequest("GET", url("/ui/v1/app.js")).body, "other js");
    // Without the final slash the path is not under "/ui/v1/", and the root has no such file; no
    // redirect is sent.
    EXPECT_EQ(httpRequest("GET", url("/ui/v1")).status, 404);
    EXPECT_EQ(httpRequest("GET", url("/app.js")).body, "console.log(1)");

    // A later mount at the same point is consulted first; files it lacks come from the earlier one.
    const uint16_t overId = server->mountResources(wide(other), L"/");
    ASSERT_NE(overId, 0);
    EXPECT_EQ(httpRequest("GET", url("/app.js")).body, "other js");
    EXPECT_EQ(httpRequest("GET", url("/style.css")).body, "body{}");

    // Unmounting uncovers the earlier mount again. An id works once: a second call returns false,
    // as do 0, the failure value, and an id that was not handed out.
    EXPECT_TRUE(server->unmountResources(overId));
    EXPECT_EQ(httpRequest("GET", url("/app.js")).body, "console.log(1)");
    EXPECT_FALSE(server->unmountResources(overId));
    EXPECT_FALSE(server->unmountResources(0));
    EXPECT_FALSE(server->unmountResources(0xBEEF));
    EXPECT_TRUE(server->unmountResources(rootId));
    EXPECT_EQ(httpRequest("GET", url("/app.js")).status, 404);
    // The one left is the "/ui/v1/" mount; removing the root did not touch it.
    EXPECT_EQ(stats()["Mounts"].asInt(), 1);

    // A mount point must start and end with '/' and have no empty, "." or ".." segment. L"/ui"
    // fails for its missing end slash, L"//" for its empty segment.
    for (const wchar_t* bad : {L"", L"ui", L"/ui", L"ui/", L"//", L"/a//b/", L"/a/../", L"/./"})
        EXPECT_EQ(server->mountResources(wide(root), bad), 0) << fs::path(bad).string();
    EXPECT_EQ(server->mountResources(wide(base / "does-not-exist"), L"/"), 0);
    EXPECT_EQ(server->mountResources(wide(base / "secret.txt"), L"/"), 0); // not an archive
}

TEST_F(StaticMountTest, ZipAndTarArchives)
{
    const auto zip = base / "HtmlResources" / "resources.dat";
    // The entry names are part of the test: "./dot/x.txt" must be found as "/dot/x.txt", while
    // "../evil.txt" must not be reachable under any path tried below.
    writeArchive(zip, ArchiveKind::Zip,
                 {{"index.html", "zip index"},
                  {"js/app.js", "zip js"},
                  {"./dot/x.txt", "dotted"},
                  {"../evil.txt", "evil"},
                  {"big.bin", std::string(300000, 'z')}});
    // Lists written for Windows name the file with a backslash.
    const std::wstring windowsStyle = wide(base) + L"/HtmlResources\\resources.dat";
    const uint16_t zipId = server->mountResources(windowsStyle, L"/");
    ASSERT_NE(zipId, 0);

    EXPECT_EQ(httpRequest("GET", url("/")).body, "zip index");
    auto js = httpRequest("GET", url("/js/app.js"));
    EXPECT_EQ(js.body, "zip js");
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(httpRequest("GET", url("/js/app.js")).body, "zip js"); // again, from the cache
    EXPECT_EQ(httpRequest("GET", url("/dot/x.txt")).body, "dotted");
    EXPECT_EQ(httpRequest("GET", url("/big.bin")).body.size(), 300000u);
    EXPECT_EQ(httpRequest("GET", url("/evil.txt")).status, 404);
    auto up = httpRequest("GET", url("/../evil.txt"));
    // Either answer will do; what counts is that the entry isn't served.
    EXPECT_TRUE(up.status == 400 || up.status == 404);
    EXPECT_EQ(httpRequest("GET", url("/js/missing.js")).status, 404);

    const auto tar = base / "modules.tar.gz";
    writeArchive(tar, ArchiveKind::TarGz, {{"mod/index.html", "tar index"}, {"mod/a.css", "tar css"}});
    // The mount point is cut off before the lookup: "/modules/mod/" asks the archive for "mod/",
    // which gives its "mod/index.html".
    const uint16_t tarId = server->mountResources(wide(tar), L"/modules/");
    ASSERT_NE(tarId, 0);
    EXPECT_EQ(httpRequest("GET", url("/modules/mod/")).body, "tar index");
    EXPECT_EQ(httpRequest("GET", url("/modules/mod/a.css")).header("content-type"), "text/css; charset=utf-8");

    EXPECT_TRUE(server->unmountResources(zipId));
    EXPECT_EQ(httpRequest("GET", url("/js/app.js")).status, 404);
    EXPECT_EQ(httpRequest("GET", url("/modules/mod/a.css")).body, "tar css");

    // Starts with the signature of a zip entry, so looking at the first bytes is not enough to
    // refuse it. The mount must fail at once, not at the first request.
    writeFile(base / "broken.zip", "PK\3\4 this is not really a zip");
    EXPECT_EQ(server->mountResources(wide(base / "broken.zip"), L"/"), 0);
}

namespace {

// Resident memory of this process in kB, from a line such as "VmRSS:   12345 kB". The label is six
// characters long; stol skips the blanks after it and stops before the unit. Returns 0 if there is
// no such line.
long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

} // namespace

// Downloads of large files hold a piece of the file each, not the file: a
// few downloads that stall after their first bytes leave the resident memory
// about where it was, and each then arrives whole.
TEST_F(StaticMountTest, LargeFilesAreStreamed)
{
    constexpr size_t kSize = 48u * 1024u * 1024u;
    std::string content(kSize, '\0');
    // Puts a letter at the start of every 4096-byte block, running through a to z, so that a block
    // moved to its neighbour's place changes the content. The zeros between them keep the tar.gz
    // small.
    for (size_t i = 0; i < kSize; i += 4096)
        content[i] = static_cast<char>('a' + (i / 4096) % 26);
    writeFile(base / "big" / "big.bin", content);
    writeArchive(base / "big.tar.gz", ArchiveKind::TarGz, {{"big.bin", content}});
    ASSERT_NE(server->mountResources(wide(base / "big"), L"/dir/"), 0);
    ASSERT_NE(server->mountResources(wide(base / "big.tar.gz"), L"/tar/"), 0);

    for (const char* path : {"/dir/big.bin", "/tar/big.bin"}) {
        // Taken after the content and the mounts exist, so the difference leaves them out.
        const long before = residentKb();
        std::vector<std::unique_ptr<RawConnection>> stalled;
        for (int i = 0; i < 3; ++i) {
            stalled.push_back(std::make_unique<RawConnection>(port));
            stalled.back()->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            // Waiting for the first bytes makes sure the download has begun. Nothing more is read,
            // so the server can't send the rest once the socket buffers are full.
            EXPECT_FALSE(stalled.back()->readSome().empty()) << path;
        }
        // Time for a server that loads whole files to do so and show it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The limit of 40 MB is below even one 48 MB copy, so a single whole file in memory would
        // already fail.
        EXPECT_LT(residentKb() - before, 40 * 1024) << path; // three whole copies would be 144 MB
        stalled.clear();

        auto response = httpRequest("GET", url(path));
        EXPECT_EQ(response.status, 200) << path;
        // Compared with == inside EXPECT_TRUE, so a failure prints the size and not 48 MB of
        // content.
        EXPECT_TRUE(response.body == content) << path << ": " << response.body.size() << " bytes";
    }
}
