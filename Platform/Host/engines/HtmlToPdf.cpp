/*
 * Turns HTML text or an address into a PDF by steering a headless browser through protocol
 * commands. Both public entry points end in convert, which checks settings, output path and
 * address, borrows a browser, opens a page in its own context, navigates, waits for the load,
 * prints and writes the decoded result. While that runs, a session handler answers the page's
 * paused requests and records load and crash events in a shared PageState. The settings and the
 * kept browser live in one mutex-guarded Config, which the static setters change and a conversion
 * copies from at its start.
 */
#include "Host/engines/HtmlToPdf.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include "Host/base/FileSystem.h"
#include "Host/base/Hex.h"
#include "Host/base/Uuid.h"
#include "Host/engines/DevToolsBrowser.h"
#include "Host/log/HostLog.h"

namespace fs = std::filesystem;

namespace Yx {

namespace {

using Clock = DevToolsBrowser::Clock;

// The print command takes inches while the settings are millimetres, so 210 mm becomes 210 / 25.4,
// about 8.27 inches.
constexpr double kMmPerInch = 25.4;
constexpr int32_t kA4WidthMm = 210;
constexpr int32_t kA4HeightMm = 297;

// Shared by the conversions and the static setters; its fields are read and written with the mutex
// held. The browser is a shared pointer because a running conversion holds its own reference, so
// replacing or dropping the kept one here does not destroy it under that conversion.
struct Config {
    std::mutex mutex;
    fs::path resourceDir; // canonical; empty: no local files
    std::string command = "chromium";
    std::chrono::milliseconds timeout{60000};
    bool warm = true;
    std::shared_ptr<DevToolsBrowser> browser; // the kept one
};

// The instance is created on first use, and the language makes that first use thread-safe.
Config& config()
{
    static Config instance;
    return instance;
}

// Logs the reason and returns an error that carries only the site id, so the caller's error object
// does not contain the reason text.
std::unique_ptr<IError> failure(const char* siteId, const std::string& reason)
{
    logHostLine(1, "HTML-to-PDF: " + reason, __FILE__, __func__);
    return std::make_unique<UnexpectedError>(siteId);
}

// The kept browser, started when there is none (or it has gone); a fresh
// one for every conversion when browsers are not kept.
std::shared_ptr<DevToolsBrowser> acquireBrowser(Clock::time_point deadline, std::string& error)
{
    Config& c = config();
    std::unique_lock<std::mutex> lock(c.mutex);
    // Copied because the launch below may run after the lock is released, when setBrowserCommand
    // can change the original.
    const std::string command = c.command;
    if (!c.warm) {
        // Separate browsers need no shared state, so their launches can run side by side instead
        // of queueing on the mutex.
        lock.unlock();
        return DevToolsBrowser::launch(command, deadline, error);
    }
    if (c.browser && c.browser->alive())
        return c.browser;
    // A browser that is no longer alive is dropped first. If the launch then fails, the field
    // stays null and the next conversion tries again. The setters wait on the same mutex while a
    // launch is in progress.
    c.browser.reset();
    // Started under the lock: concurrent first conversions share one browser.
    c.browser = DevToolsBrowser::launch(command, deadline, error);
    return c.browser;
}

// Forgets the kept browser when it is this one (after it failed).
void discardBrowser(const std::shared_ptr<DevToolsBrowser>& browser)
{
    // The comparison matters when two conversions fail on one browser: by the time the second
    // arrives, a third may have started a replacement, which must stay. A browser that was not
    // kept matches nothing here.
    Config& c = config();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.browser == browser)
        c.browser.reset();
}

// The local path of a file URL ("file:///p", "file://localhost/p"); empty
// when it is none, names another host or holds a broken escape.
fs::path fileUrlToPath(const std::string& url)
{
    const std::string scheme = "file://";
    if (url.size() < scheme.size() || strncasecmp(url.c_str(), scheme.c_str(), scheme.size()) != 0)
        return {};
    std::string rest = url.substr(scheme.size());
    // Cuts nine characters, the host name without its slash, so the remaining path still starts
    // with '/'. Any other host leaves text that does not start with '/' and is refused just below.
    if (rest.rfind("localhost/", 0) == 0)
        rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/')
        return {};
    // Query and fragment are cut before decoding, so an escaped %3F or %23 remains part of the
    // file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        // An escape needs two hex digits after the percent sign: "/a%20b" gives 2 * 16 + 0 = 32, a
        // space, while "/a%2" ends too early and yields the empty path. isInside refuses an empty
        // path, so a broken address counts as outside the directory.
        if (i + 2 >= rest.size() || RV_1_1::hexDigitValue(rest[i + 1]) < 0 || RV_1_1::hexDigitValue(rest[i + 2]) < 0)
            return {};
        const char byte = static_cast<char>(RV_1_1::hexDigitValue(rest[i + 1]) * 16 + RV_1_1::hexDigitValue(rest[i + 2]));
        // A zero byte would end the name early in system calls that take C strings, so the path
        // checked and the path opened could differ.
        if (byte == '\0')
            return {};
        decoded += byte;
        i += 2;
    }
    return fs::path(decoded);
}

// Escapes byte by byte, so a space (0x20) becomes "%20" and a multi-byte character becomes several
// escapes. The request handler compares the result with the browser's request address for exact
// equality, so a changed spelling here could stop the HTML text from being served.
std::string pathToFileUrl(const fs::path& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    // Unsigned, because a negative char would be an invalid argument to isalnum and a negative
    // index into the hex digits.
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// Whether the file lies inside the directory (links resolved).
bool isInside(const fs::path& file, const fs::path& directory)
{
    // An empty directory means that no local file is allowed, so it must not count as a prefix of
    // every path.
    if (directory.empty() || file.empty())
        return false;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(file, ec);
    if (ec)
        return false;
    // Compares whole path components, not characters: with /srv/res as the directory,
    // /srv/res/a.png is inside, /srv/res2/a.png is not, and /srv/res/../x resolves to /srv/x and
    // is not. The directory itself is not inside either, since a component must remain after the
    // prefix. The directory has to be canonical already, because only the file is resolved here.
    auto [dirEnd, fileIt] = std::mismatch(directory.begin(), directory.end(), resolved.begin(), resolved.end());
    return dirEnd == directory.end() && fileIt != resolved.end();
}

bool startsWithScheme(const std::string& url, const char* scheme)
{
    const size_t n = std::strlen(scheme);
    return url.size() > n && strncasecmp(url.c_str(), scheme, n) == 0;
}

// Replaces in a single pass over the input, so the ampersands it adds are not escaped again: "a<b"
// becomes "a&lt;b".
std::string escapeHtml(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The source pumps everything through inside its constructor, so the output is complete on return.
// Each filter owns the one attached to it, hence the bare new. The last encoder argument turns
// line breaks off.
std::string toBase64(const std::string& bytes)
{
    std::string out;
    CryptoPP::StringSource source(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string fromBase64(const std::string& text)
{
    std::string out;
    CryptoPP::StringSource source(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
}

// A width or height of zero is replaced by the A4 value on its own, so a page can have a custom
// width and A4 height. Negative values have been refused by checkSettings before this runs.
Json::Value printParameters(const HtmlToPdf::PdfSettings& s)
{
    Json::Value p(Json::objectValue);
    p["printBackground"] = s.backgroundEnabled;
    p["landscape"] = s.landscape;
    p["paperWidth"] = (s.pageWidth > 0 ? s.pageWidth : kA4WidthMm) / kMmPerInch;
    p["paperHeight"] = (s.pageHeight > 0 ? s.pageHeight : kA4HeightMm) / kMmPerInch;
    p["marginTop"] = s.marginTop / kMmPerInch;
    p["marginBottom"] = s.marginBottom / kMmPerInch;
    p["marginLeft"] = s.marginLeft / kMmPerInch;
    p["marginRight"] = s.marginRight / kMmPerInch;
    // Keeps the paper size from the settings in force even when the page's style sheet declares
    // its own @page size.
    p["preferCSSPageSize"] = false;
    p["displayHeaderFooter"] = s.headerFooterEnabled;
    if (s.headerFooterEnabled) {
        const std::string style = "font-size:8px;width:100%;margin:0 8mm;font-family:sans-serif;";
        // The title and address are plain text placed into markup, so they are escaped; otherwise
        // a '<' in a title would be read as a tag.
        p["headerTemplate"] =
            "<div style=\"" + style + "\">" + escapeHtml(s.headerFooterTitle.stringUTF8()) + "</div>";
        // The browser fills the elements with the classes pageNumber and totalPages for each
        // printed page, so these class names must stay as they are.
        p["footerTemplate"] = "<div style=\"" + style + "display:flex;justify-content:space-between\"><span>" +
                              escapeHtml(s.headerFooterUrl.stringUTF8()) +
                              "</span><span><span class=\"pageNumber\"></span>/<span class=\"totalPages\"></span>"
                              "</span></div>";
    }
    // Puts the PDF into the answer's "data" member, where convert reads it.
    p["transferMode"] = "ReturnAsBase64";
    return p;
}

// The settings a page cannot be printed with.
std::unique_ptr<IError> checkSettings(const HtmlToPdf::PdfSettings& s)
{
    // The order decides which name is reported when several values are negative: a bad bottom
    // margin is named before a bad page width. Zero passes for all six.
    const std::pair<int32_t, const char*> values[] = {
        {s.marginBottom, "MarginBottom"}, {s.marginLeft, "MarginLeft"}, {s.marginRight, "MarginRight"},
        {s.marginTop, "MarginTop"},       {s.pageHeight, "PageHeight"}, {s.pageWidth, "PageWidth"}};
    for (const auto& [value, name] : values)
        if (value < 0)
            return std::make_unique<InvalidValueError>(name);
    return nullptr;
}

// Writes the file beside its place and renames it, so that a reader never
// sees half a PDF; false when it cannot be written.
bool writeFile(const fs::path& target, const std::string& bytes)
{
    // The temporary file sits in the target's directory so that the rename stays within one file
    // system, and its random part keeps two conversions to the same target from writing into one
    // file.
    const fs::path temp = target.string() + ".part-" + Uuid::generate().str();
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the check because buffered data may fail to reach the disk only at this
        // point, for example when it is full.
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

// What a page's session sees while it loads.
struct PageState {
    // Guards both fields below: the session handler writes them and the waiting conversion reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    // A set rather than a flag, because the load event can arrive before convert has read the
    // loader id from the navigation's answer; the id is then already here when the wait begins.
    std::set<std::string> loadedLoaders; // navigations whose load event has fired
    bool crashed = false;
};

std::unique_ptr<IError> convert(bool isHtml, const std::string& input, const RV_1_1::String& outputFile,
                                const HtmlToPdf::PdfSettings& settings)
{
    if (auto error = checkSettings(settings))
        return error;

    const std::string outputText = outputFile.stringUTF8();
    const fs::path output = RV_1_1::toPath(outputFile);
    {
        std::error_code ec;
        // A bare file name has no parent, so the current directory is checked in its place. These
        // checks come before the browser is borrowed, so a bad path fails without starting one. An
        // existing file is accepted and will be replaced.
        const fs::path parent = output.has_parent_path() ? output.parent_path() : fs::current_path(ec);
        if (output.filename().empty() || !fs::is_directory(parent, ec) || fs::is_directory(output, ec))
            return std::make_unique<WriteError>(outputText);
    }

    fs::path resourceDir;
    std::chrono::milliseconds timeout;
    {
        // Copied once, so a setter called during the conversion affects later ones only, and the
        // lock is not held while the browser works.
        Config& c = config();
        std::lock_guard<std::mutex> lock(c.mutex);
        resourceDir = c.resourceDir;
        timeout = c.timeout;
    }

    // The address the page is loaded from.
    std::string documentUrl;
    if (isHtml) {
        // No file of this name is created: the request handler answers the address with the text
        // itself. The random name avoids hiding a real file of the directory.
        const std::string name = ".servex-html-" + Uuid::generate().str() + ".html";
        documentUrl = pathToFileUrl((resourceDir.empty() ? fs::path("/") : resourceDir) / name);
    } else if (startsWithScheme(input, "http://") || startsWithScheme(input, "https://")) {
        documentUrl = input;
    } else if (startsWithScheme(input, "file:") && isInside(fileUrlToPath(input), resourceDir)) {
        documentUrl = input;
    } else {
        return std::make_unique<InvalidValueError>(input);
    }

    // One deadline covers the browser's start and the protocol steps together: with 60 s, a start
    // that takes 10 s leaves 50 s for loading and printing.
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string error;
    std::shared_ptr<DevToolsBrowser> browser = acquireBrowser(deadline, error);
    if (!browser)
        return failure("0B6F3E2A-9D4C-4A1B-8E7F-5C2D3B4A6E91", error);

    // Each conversion has a browser context of its own (no cookies, cache
    // or storage shared with another) and a page in it.
    Json::Value result;
    if (!browser->call("Target.createBrowserContext", Json::Value(Json::objectValue), "", deadline, result, error)) {
        discardBrowser(browser);
        return failure("5E2A8C7D-1B4F-4D6E-9A3C-7F8B1E2D4C05", error);
    }
    const std::string contextId = result["browserContextId"].asString();
    // Tidies up on every return from here on. The ids are filled in as the steps succeed, so an
    // early failure skips what does not exist yet. Its shared pointer keeps the browser alive
    // until the handler, which holds only a raw pointer to it, has been removed.
    struct Cleanup {
        std::shared_ptr<DevToolsBrowser> browser;
        std::string contextId, targetId, session;
        ~Cleanup()
        {
            if (!session.empty())
                browser->removeSessionHandler(session);
            if (!targetId.empty()) {
                Json::Value p;
                p["targetId"] = targetId;
                browser->post("Target.closeTarget", p, "");
            }
            Json::Value p;
            p["browserContextId"] = contextId;
            browser->post("Target.disposeBrowserContext", p, "");
        }
    } cleanup{browser, contextId, {}, {}};

    Json::Value create;
    create["url"] = "about:blank";
    create["browserContextId"] = contextId;
    if (!browser->call("Target.createTarget", create, "", deadline, result, error)) {
        discardBrowser(browser);
        return failure("A7C4E1B9-3F6D-4E2A-8B5C-1D9E7F3A2B16", error);
    }
    cleanup.targetId = result["targetId"].asString();
    Json::Value attach;
    attach["targetId"] = cleanup.targetId;
    // Session traffic then shares the browser's one connection and is told apart by the session
    // id, which is passed to call and post below.
    attach["flatten"] = true;
    if (!browser->call("Target.attachToTarget", attach, "", deadline, result, error)) {
        discardBrowser(browser);
        return failure("A7C4E1B9-3F6D-4E2A-8B5C-1D9E7F3A2B16", error);
    }
    const std::string session = result["sessionId"].asString();
    cleanup.session = session;

    // Every request of the page passes here: the HTML text is served as
    // the document, files outside the resource directory are refused.
    auto state = std::make_shared<PageState>();
    const std::string htmlBody = isHtml ? toBase64(input) : std::string();
    // A raw pointer, since a shared one inside a handler held by the browser would make the
    // browser keep itself alive.
    DevToolsBrowser* b = browser.get();
    // Installed before the Page and Fetch domains are enabled, so their first events already find
    // it. What it needs is captured by value or through the shared state, not by reference to
    // convert's locals.
    browser->setSessionHandler(session, [b, state, session, documentUrl, htmlBody, isHtml,
                                         resourceDir](const Json::Value& event) {
        const std::string method = event["method"].asString();
        const Json::Value& params = event["params"];
        // A paused request waits until it is answered, so each path here must post one reply with
        // its request id; a path without one would stall the page until the deadline.
        if (method == "Fetch.requestPaused") {
            const std::string url = params["request"]["url"].asString();
            Json::Value reply;
            reply["requestId"] = params["requestId"];
            // Must come before the file check: without a resource directory the document's own
            // file address counts as outside and would be refused.
            if (isHtml && url == documentUrl) {
                reply["responseCode"] = 200;
                Json::Value header;
                header["name"] = "Content-Type";
                header["value"] = "text/html; charset=utf-8";
                reply["responseHeaders"].append(header);
                reply["body"] = htmlBody;
                b->post("Fetch.fulfillRequest", reply, session);
            } else if (startsWithScheme(url, "file:") && !isInside(fileUrlToPath(url), resourceDir)) {
                reply["errorReason"] = "AccessDenied";
                b->post("Fetch.failRequest", reply, session);
            } else {
                b->post("Fetch.continueRequest", reply, session);
            }
        } else if (method == "Page.lifecycleEvent" && params["name"].asString() == "load") {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->loadedLoaders.insert(params["loaderId"].asString());
            state->changed.notify_all();
        } else if (method == "Inspector.targetCrashed") {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->crashed = true;
            state->changed.notify_all();
        } else if (method == "Page.javascriptDialogOpening") {
            // Nobody is there to answer a dialog; it is dismissed.
            Json::Value reply;
            reply["accept"] = false;
            b->post("Page.handleJavaScriptDialog", reply, session);
        }
    });

    Json::Value patterns;
    Json::Value all;
    // Matches each address, so that the handler sees the document itself as well as its images,
    // styles and frames.
    all["urlPattern"] = "*";
    patterns["patterns"].append(all);
    Json::Value lifecycle;
    lifecycle["enabled"] = true;
    if (!browser->call("Page.enable", Json::Value(Json::objectValue), session, deadline, result, error) ||
        !browser->call("Page.setLifecycleEventsEnabled", lifecycle, session, deadline, result, error) ||
        !browser->call("Fetch.enable", patterns, session, deadline, result, error)) {
        discardBrowser(browser);
        return failure("C3B9D5E1-7A2F-4C8D-B6E4-2F1A9C7D3E27", error);
    }

    Json::Value navigate;
    navigate["url"] = documentUrl;
    if (!browser->call("Page.navigate", navigate, session, deadline, result, error)) {
        discardBrowser(browser);
        return failure("C3B9D5E1-7A2F-4C8D-B6E4-2F1A9C7D3E27", error);
    }
    // The navigation was answered but failed, so the browser still works and is kept; the error
    // names the input instead.
    if (result.isMember("errorText") && !result["errorText"].asString().empty()) {
        logHostLine(5, "HTML-to-PDF: the page did not load: " + result["errorText"].asString(), __FILE__, __func__);
        return std::make_unique<ReadError>(isHtml ? std::string("InputString") : input);
    }
    {
        // The load of this navigation, not of the blank page before it.
        const std::string loader = result["loaderId"].asString();
        // Woken by the page's events; looks at the browser now and then, so
        // that a browser ended by the shut-down ends the wait too.
        std::unique_lock<std::mutex> lock(state->mutex);
        bool done = false;
        bool gone = false;
        // Waits in slices of at most 100 ms, less when the deadline is nearer: with 30 ms left the
        // wait lasts 30 ms. A crash also counts as done, so it is sorted out after the loop.
        while (!done && !gone && Clock::now() < deadline) {
            done = state->changed.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)),
                                             [&] { return state->loadedLoaders.count(loader) > 0 || state->crashed; });
            gone = !done && !browser->alive();
        }
        // A crash costs only this page, so the browser stays for others. Without any outcome the
        // browser is dropped, since it is gone or may be stuck. The state lock is released first
        // so that it is not held while discardBrowser takes the config mutex.
        if (!done || state->crashed) {
            lock.unlock();
            if (!done)
                discardBrowser(browser);
            return failure("9D1F7B3C-5E8A-4B2D-A4C6-3E7F1B9D5A38",
                           done ? "the page crashed"
                                : gone ? "the browser has gone" : "the page did not load in time");
        }
    }

    if (!browser->call("Page.printToPDF", printParameters(settings), session, deadline, result, error)) {
        // Tells a broken browser from a refused request: if it is alive and time remains, the
        // failure is put down to the settings and the browser is kept.
        if (!browser->alive() || Clock::now() >= deadline) {
            discardBrowser(browser);
            return failure("E4A2C8F6-1D3B-4F9E-8C7A-5B2D4E6F1A49", error);
        }
        // The browser refused the page settings (such as margins that leave
        // no room for content).
        logHostLine(5, "HTML-to-PDF: " + error, __FILE__, __func__);
        return std::make_unique<InvalidValueError>("PdfSettings");
    }
    std::string pdf;
    try {
        pdf = fromBase64(result["data"].asString());
    } catch (const CryptoPP::Exception& e) {
        return failure("E4A2C8F6-1D3B-4F9E-8C7A-5B2D4E6F1A49", e.what());
    }
    // An answer without data decodes to an empty text and is caught here too, before an existing
    // output file is touched.
    if (pdf.rfind("%PDF", 0) != 0)
        return failure("E4A2C8F6-1D3B-4F9E-8C7A-5B2D4E6F1A49", "the browser answered no PDF");
    if (!writeFile(output, pdf))
        return std::make_unique<WriteError>(outputText);
    return nullptr;
}

} // namespace

std::unique_ptr<IError> HtmlToPdf::toPdfByString(RV_1_1::String html, RV_1_1::String outputFile, PdfSettings settings)
{
    return convert(true, html.stringUTF8(), outputFile, settings);
}

std::unique_ptr<IError> HtmlToPdf::toPdfByURL(RV_1_1::String url, RV_1_1::String outputFile, PdfSettings settings)
{
    return convert(false, url.stringUTF8(), outputFile, settings);
}

// Stored in canonical form because isInside resolves only the file, not the directory. If
// resolving fails, the directory becomes empty and local files are refused, rather than the old
// directory staying in force.
void HtmlToPdf::setResourceDirectory(const fs::path& directory)
{
    std::error_code ec;
    fs::path canonical = directory.empty() ? fs::path() : fs::weakly_canonical(directory, ec);
    Config& c = config();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.resourceDir = ec ? fs::path() : canonical;
}

// Drops the kept browser so that the next conversion starts the new program; conversions under way
// finish on the old one.
void HtmlToPdf::setBrowserCommand(const std::string& command)
{
    Config& c = config();
    // Declared outside the locked block, so a last reference is released after the mutex is free
    // and ending the browser does not hold up other threads.
    std::shared_ptr<DevToolsBrowser> previous;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.command = command;
        previous = std::move(c.browser);
    }
}

void HtmlToPdf::setTimeout(std::chrono::milliseconds timeout)
{
    Config& c = config();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.timeout = timeout;
}

// Turning this on starts nothing; the next conversion launches the browser that is then kept.
// Turning it off gives up the kept one at once.
void HtmlToPdf::setKeepBrowserWarm(bool warm)
{
    Config& c = config();
    std::shared_ptr<DevToolsBrowser> previous;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.warm = warm;
        if (!warm)
            previous = std::move(c.browser);
    }
}

// Gives up only the kept reference: a conversion still using that browser can finish, unlike with
// shutdown, and a later one may start a new browser.
void HtmlToPdf::shutdownBrowser()
{
    Config& c = config();
    std::shared_ptr<DevToolsBrowser> previous;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        previous = std::move(c.browser);
    }
}

void HtmlToPdf::shutdown()
{
    // Every browser's connection ends now: running conversions stop waiting
    // and answer their failure, and no browser starts again, so that later
    // conversions fail at once. The kept browser goes with it.
    DevToolsBrowser::abortAll(true);
    // Comes second because it needs the config mutex, which a conversion may hold for a whole
    // launch. Done first, it would wait for that launch, and another conversion could then start
    // and keep a new browser.
    shutdownBrowser();
}

void HtmlToPdf::resumeAfterShutdown()
{
    DevToolsBrowser::allowLaunches();
}

} // namespace Yx
