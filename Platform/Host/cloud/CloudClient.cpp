/*
 * Runs every request to the cloud as one blocking libcurl transfer and turns its outcome into null
 * or an exception object. The public operations go through call(), which writes and parses JSON,
 * while send() streams a produced body; both fill an Exchange and hand it to perform(), which
 * builds the address and headers, runs the transfer, keeps the cookies and maps the status.
 * Credentials, session and roles sit behind a mutex that is held for short copies and not during a
 * transfer. A login supplies the token that later requests carry, and setProjectId() must precede
 * the calls below a project.
 */
#include "Host/cloud/CloudClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <json/reader.h>
#include <json/writer.h>

#include "Host/cloud/Logger.h"

namespace Yx {

namespace {

// Guards the time-outs shared by the whole process. A request copies them when it starts, so a
// change reaches only requests that start later.
std::mutex timeoutsMutex;
CloudClient::Timeouts timeouts;

// Must run before a request creates its handle; call_once makes threads that arrive together wait
// until the one initialization is done.
void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One cache of connections, name resolutions and TLS sessions for every
// request of the process: a call reuses an open connection to the cloud
// instead of connecting (and shaking hands) anew.
std::recursive_mutex shareMutexes[CURL_LOCK_DATA_LAST];

// libcurl names the kind of data it is about to touch, and each kind has its own mutex, so a name
// lookup does not wait for the connection cache. The access mode is ignored: read access locks
// exclusively too.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*)
{
    shareMutexes[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*)
{
    shareMutexes[data].unlock();
}

CURLSH* sharedCache()
{
    // The initializer of a local static runs once even when threads race for it. The handle is not
    // freed, as any later request may use it. A null from a failed init is kept as well, and
    // perform() then runs without a shared cache.
    static CURLSH* share = [] {
        CURLSH* s = curl_share_init();
        if (!s)
            return s;
        // Both lock callbacks are in place before the handle is given out, because several threads
        // will use it at once.
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return s;
    }();
    return share;
}

RV_1_1::SmartPtr<JSONException> connectionFailure(const std::string& text)
{
    return RV_1_1::SmartPtr<JSONException>(new ConnectionException(RV_1_1::String::fromUTF8(text)));
}

RV_1_1::SmartPtr<JSONException> responseFailure(const std::string& text)
{
    return RV_1_1::SmartPtr<JSONException>(new ServerResponseException(RV_1_1::String::fromUTF8(text)));
}

// Tells whether a host is this machine by its text alone; nothing is resolved, so a name other
// than "localhost" gives false. The host is taken by value because it is edited below.
bool isLoopbackHost(std::string host)
{
    // An IPv6 host comes out of the URL parser in brackets, which inet_pton does not accept:
    // "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// A host name label text: letters, digits, '-' and '.', not empty.
bool isHostText(const std::string& text)
{
    // An empty part or a dot at either end would leave an empty label once rootAddress() joins the
    // parts with dots.
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.front() == '-')
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// Checks an address root: absolute http or https, ending in "/", http only
// on a loopback host. Empty on success, else what is wrong.
std::string checkRoot(const std::string& root)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    // Flags of 0 let the parser guess no scheme, so an address such as "cloud.test/" fails here.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, root.c_str(), 0) != CURLUE_OK)
        return "the cloud address is not an absolute address";
    // Both start as null so that they can be freed below even when the first lookup fails and the
    // second is not made.
    char* scheme = nullptr;
    char* host = nullptr;
    std::string problem;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        problem = "the cloud address has no host";
    } else if (std::strcmp(scheme, "https") != 0 && std::strcmp(scheme, "http") != 0) {
        problem = "the cloud address is neither http nor https";
    } else if (std::strcmp(scheme, "http") == 0 && !isLoopbackHost(host)) {
        problem = "plain http is accepted only for a loopback address";
    } else if (root.empty() || root.back() != '/' || root.find_first_of("?#") != std::string::npos) {
        problem = "the cloud address must end in \"/\"";
    }
    curl_free(scheme);
    curl_free(host);
    return problem;
}

// libcurl calls this for each piece of the reply. The size is checked before appending, so the
// text stays within the limit; a reply of exactly 33554432 bytes still passes. Any result other
// than the piece's size fails the transfer with CURLE_WRITE_ERROR, which perform() reports as a
// reply that is too large.
size_t collectBody(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > CloudClient::MAX_REPLY_BYTES)
        return 0; // ends the transfer: the reply is too large
    body->append(data, n);
    return n;
}

// Cuts white space from both ends; a text of nothing else becomes empty. The casts matter because
// isspace is undefined for negative char values.
std::string trim(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    return text.substr(start);
}

// Gives only yes or no: the parser's error text is dropped. call() deals with an empty reply
// itself before coming here.
bool parseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

std::string jsonText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// A refused request's element: {"element": text}, else "".
RV_1_1::String refusedElement(const std::string& body)
{
    Json::Value value;
    // The order matters: looking up a key is valid only on an object (or null), so a reply that is
    // an array or a plain text must be ruled out first.
    if (parseJson(body, value) && value.isObject() && value["element"].isString())
        return RV_1_1::String::fromUTF8(value["element"].asString());
    return {};
}

} // namespace

// What one request sends and receives.
struct CloudClient::Exchange {
    // Borrowed, not copied: the text must live until perform() returns.
    const char* method = "GET";
    std::string path;
    std::string contentType;
    std::string body;              // a body held in memory
    // Also borrowed. When it is set, it is used and the body in memory is ignored.
    const Producer* produce = nullptr; // or one produced piece by piece
    // A negative length means unknown, and libcurl is then given no size.
    long long length = -1;
    // Set by readProduced(), so that perform() can tell a failed producer from a broken
    // connection.
    bool produceFailed = false;
    bool json = true;              // a JSON call (whole-request time-out)
    // Stays 0 when no response arrived.
    long status = 0;
    std::string reply;
    // Kept in order of arrival; when a name occurs twice, the later value wins as perform() merges
    // them into the session.
    std::vector<std::pair<std::string, std::string>> cookies;
};

namespace {

struct ReadState {
    const std::string* body;
    size_t offset = 0;
};

// Hands out the body in buffer-sized pieces, with the offset carried from call to call. A body of
// 10 bytes and a buffer of 4 give 4, 4, 2 and then 0, which tells libcurl that the body has ended.
size_t readBody(char* buffer, size_t size, size_t count, void* user)
{
    auto* state = static_cast<ReadState*>(user);
    const size_t n = std::min(size * count, state->body->size() - state->offset);
    std::memcpy(buffer, state->body->data() + state->offset, n);
    state->offset += n;
    return n;
}

struct ProduceState {
    const std::function<size_t(char*, size_t)>* produce;
    bool* failed;
};

size_t readProduced(char* buffer, size_t size, size_t count, void* user)
{
    auto* state = static_cast<ProduceState*>(user);
    const size_t n = (*state->produce)(buffer, size * count);
    // This must be tested before the min below: PRODUCE_FAILED is the largest size_t, and min
    // would turn it into a full buffer of data.
    if (n == static_cast<size_t>(-1)) {
        *state->failed = true;
        return CURL_READFUNC_ABORT;
    }
    return std::min(n, size * count);
}

// Receives one header line per call, the status line included, and picks out the cookies. It
// returns the full size for lines it ignores as well, since anything else would fail the transfer.
size_t collectHeader(char* data, size_t size, size_t count, void* user)
{
    auto* cookies = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so the name is lowered before it is compared.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "set-cookie") {
            std::string value = trim(line.substr(colon + 1));
            // The attributes after the first ";" are dropped: "sid=a=b; Path=/" leaves "sid=a=b",
            // which splits at its first "=" into "sid" and "a=b". A text without "=" or with an
            // empty name is skipped.
            value = value.substr(0, value.find(';'));
            const size_t eq = value.find('=');
            if (eq != std::string::npos && eq > 0)
                cookies->emplace_back(trim(value.substr(0, eq)), trim(value.substr(eq + 1)));
        }
    }
    return n;
}

} // namespace

void CloudClient::setTimeouts(const Timeouts& value)
{
    std::lock_guard<std::mutex> lock(timeoutsMutex);
    timeouts = value;
}

CloudClient::Timeouts CloudClient::getTimeouts()
{
    std::lock_guard<std::mutex> lock(timeoutsMutex);
    return timeouts;
}

CloudClient::CloudClient() = default;

CloudClient::~CloudClient() = default;

// Returns its own pointer, so logLine() can call the logger after the lock is released.
RV_1_1::SmartPtr<Logger> CloudClient::getLogger() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logger_;
}

void CloudClient::setLogger(RV_1_1::SmartPtr<Logger> logger)
{
    std::lock_guard<std::mutex> lock(mutex_);
    logger_ = std::move(logger);
}

// Replaces the four values under one lock but leaves the session and roles alone; login() clears
// those itself.
void CloudClient::setCredentials(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                                 const RV_1_1::String& username, const RV_1_1::String& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    subdomain_ = subdomain;
    domain_ = domain;
    username_ = username;
    password_ = password;
}

RV_1_1::String CloudClient::getSubdomain() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return subdomain_;
}

RV_1_1::String CloudClient::getDomain() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return domain_;
}

RV_1_1::String CloudClient::getUsername() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return username_;
}

RV_1_1::String CloudClient::getPassword() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return password_;
}

std::vector<int> CloudClient::getRoleIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return roleIds_;
}

void CloudClient::setRoleIds(const std::vector<int>& roleIds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    roleIds_ = roleIds;
}

bool CloudClient::getIsProjectManager() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return projectManager_;
}

void CloudClient::setIsProjectManager(bool value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    projectManager_ = value;
}

WinHttpClient::SessionObject CloudClient::getSession() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

// Replaces the token and the cookies together.
void CloudClient::setSession(const WinHttpClient::SessionObject& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
}

// Works out the root anew for each request, the environment variable taking precedence over the
// credentials; an empty variable counts as unset. It locks mutex_ through the getters, so the
// caller must not hold it. The root is to be used only when the result is null.
RV_1_1::SmartPtr<JSONException> CloudClient::rootAddress(std::string& root) const
{
    if (const char* configured = std::getenv("KAVEN_CLOUD_ROOT"); configured && *configured) {
        root = configured;
    } else {
        const std::string sub = getSubdomain().stringUTF8();
        const std::string domain = getDomain().stringUTF8();
        // The credentials become a host name: nothing but a host name's
        // characters may pass, so that no text reaches the address' other parts.
        if (!isHostText(sub) || !isHostText(domain))
            return connectionFailure("the sub-domain or domain is not a host name");
        root = "https://" + sub + "." + domain + "/";
    }
    const std::string problem = checkRoot(root);
    if (!problem.empty())
        return connectionFailure(problem);
    return nullptr;
}

// Keeps the unreserved characters of a URL and writes every other byte as "%" and two hex digits,
// high half first: "a b/c" becomes "a%20b%2Fc". A character of several UTF-8 bytes becomes several
// such groups. The unsigned type keeps the index into the digits from going negative.
std::string CloudClient::segment(const std::string& utf8)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // "." and ".." would move up the path.
    if (out == "." || out == "..")
        out = out == "." ? "%2E" : "%2E%2E";
    return out;
}

std::string CloudClient::segment(const RV_1_1::String& text)
{
    return segment(text.stringUTF8());
}

void CloudClient::logLine(const std::string& text) const
{
    if (auto logger = getLogger())
        logger->log(RV_1_1::String::fromUTF8("Cloud client # " + text));
}

// Runs one exchange from start to end and returns null when the status is among the success
// values. The caller must not hold mutex_, because the getters, the logging and the cookie merge
// below each lock it.
RV_1_1::SmartPtr<JSONException> CloudClient::perform(Exchange& ex, std::initializer_list<long> success)
{
    globalInit();
    std::string root;
    if (auto failure = rootAddress(root))
        return failure;
    const std::string url = root + ex.path;
    // The session is copied once, so a login or logout on another thread does not change this
    // request halfway.
    const WinHttpClient::SessionObject session = getSession();
    const std::string subdomain = getSubdomain().stringUTF8();
    const Timeouts limits = getTimeouts();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return connectionFailure("cannot create a request");
    CURL* c = curl.get();
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    auto addHeader = [&](const std::string& line) {
        // The list is released before appending because append returns the head of the same list;
        // resetting with the old pointer still owned would free what was just extended. The list
        // must outlive the transfer, as libcurl does not copy it.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    addHeader("Accept: application/json");
    addHeader("X-Tessel-Subdomain: " + subdomain);
    // Without a token the header is left out, as in the login request, which starts from a cleared
    // session.
    if (!session.token.empty())
        addHeader("Authorization: Bearer " + session.token);
    if (!ex.contentType.empty())
        addHeader("Content-Type: " + ex.contentType);
    // A header name without a value removes the header: libcurl would otherwise add "Expect:
    // 100-continue" to some uploads and wait for the server's answer before sending the body.
    addHeader("Expect:");
    // Joins the cookies in name order, for example "lang=en; sid=1".
    std::string cookieText;
    for (const auto& [name, value] : session.cookies)
        cookieText += (cookieText.empty() ? "" : "; ") + name + "=" + value;

    // Zeroed so that an empty text can be told from a message once the transfer has failed.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex.method);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: the session's token goes to the cloud's own address only.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would disturb a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Names a file of certificate authorities to verify the server against; an empty variable
    // counts as unset.
    if (const char* ca = std::getenv("KAVEN_CLOUD_CA"); ca && *ca)
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    // Loopback peers are reached directly, whatever proxy the environment names.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    if (CURLSH* share = sharedCache())
        curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs);
    if (ex.json) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.requestMs);
    } else {
        // A long upload has no overall limit; one that stops moving is ended.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // The option counts whole seconds: 60000 ms gives 60. A value under 1000 ms would divide
        // to 0, which switches the check off, so it is raised to 1.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, limits.stallMs / 1000));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex.reply);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex.cookies);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!cookieText.empty())
        curl_easy_setopt(c, CURLOPT_COOKIE, cookieText.c_str());

    // libcurl keeps pointers to these two, so they are declared out here, where they last until
    // the transfer ends, and not inside the branch that sets them.
    ReadState readState{&ex.body};
    ProduceState produceState{ex.produce, &ex.produceFailed};
    // A POST or PUT counts as having a body even when it is empty, so it is sent with a stated
    // size of 0. A GET or DELETE uploads only when it was given a body.
    const bool hasBody = ex.produce || !ex.body.empty() || std::strcmp(ex.method, "POST") == 0 ||
                         std::strcmp(ex.method, "PUT") == 0;
    if (hasBody) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        // UPLOAD makes the request a PUT; the custom method above names the real one.
        if (ex.produce) {
            curl_easy_setopt(c, CURLOPT_READFUNCTION, readProduced);
            curl_easy_setopt(c, CURLOPT_READDATA, &produceState);
            if (ex.length >= 0)
                curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.length));
        } else {
            curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
            curl_easy_setopt(c, CURLOPT_READDATA, &readState);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
        }
    }

    const CURLcode result = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
    if (result != CURLE_OK) {
        // Tested first, since an aborted read callback also ends the transfer with an error and
        // would otherwise be reported as a connection failure.
        if (ex.produceFailed)
            return responseFailure("the data to send could not be made");
        if (result == CURLE_WRITE_ERROR)
            return responseFailure("the reply is larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes");
        // The buffer holds the more specific text; when libcurl left it empty, the general text of
        // the code is used.
        const std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        logLine(std::string(ex.method) + " " + ex.path + " failed: " + text);
        return connectionFailure(text);
    }
    logLine(std::string(ex.method) + " " + ex.path + " -> " + std::to_string(ex.status));
    // Done before the status is judged, so cookies that come with a refusal are kept too. A cookie
    // of the same name is overwritten, the others stay.
    if (!ex.cookies.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, value] : ex.cookies)
            session_.cookies[name] = value;
    }
    // The caller's list comes before the fixed mapping below, so a status is a failure only when
    // the call did not ask for it.
    if (std::find(success.begin(), success.end(), ex.status) != success.end())
        return nullptr;
    switch (ex.status) {
    case 401:
        return RV_1_1::SmartPtr<JSONException>(new AuthenticationException());
    case 403:
        return RV_1_1::SmartPtr<JSONException>(new AuthorizationException());
    case 400:
        return RV_1_1::SmartPtr<JSONException>(new BadRequestException(refusedElement(ex.reply)));
    default:
        return responseFailure("unexpected status " + std::to_string(ex.status));
    }
}

// Without a body no content type is sent; without a reply pointer the answer is not parsed at all.
// When the request itself fails, the reply is left as it was.
RV_1_1::SmartPtr<JSONException> CloudClient::call(const char* method, const std::string& path, const Json::Value* body,
                                                  std::initializer_list<long> success, Json::Value* reply)
{
    Exchange ex;
    ex.method = method;
    ex.path = path;
    if (body) {
        ex.contentType = "application/json; charset=utf-8";
        ex.body = jsonText(*body);
    }
    if (auto failure = perform(ex, success))
        return failure;
    if (reply) {
        *reply = Json::Value();
        // A blank answer is accepted and leaves the value null, as with status 204. Callers that
        // need an object or array reject null by their own type checks.
        if (!trim(ex.reply).empty() && !parseJson(ex.reply, *reply))
            return responseFailure("the reply is not JSON");
    }
    return nullptr;
}

RV_1_1::SmartPtr<JSONException> CloudClient::send(const char* method, const std::string& path,
                                                  const std::string& contentType, const Producer& produce,
                                                  long long length, std::initializer_list<long> success)
{
    Exchange ex;
    ex.method = method;
    ex.path = path;
    ex.contentType = contentType;
    // Only the address is stored, which is enough because perform() returns after the transfer has
    // ended.
    ex.produce = &produce;
    ex.length = length;
    // Selects the stall limit instead of the whole-request limit, so a long upload may run as long
    // as bytes keep moving.
    ex.json = false;
    return perform(ex, success);
}

RV_1_1::SmartPtr<JSONException> CloudClient::login(const RV_1_1::String& subdomain, const RV_1_1::String& domain,
                                                   const RV_1_1::String& username, const RV_1_1::String& password)
{
    // A new login replaces what the client held, also when it fails.
    setCredentials(subdomain, domain, username, password);
    // Cleared before the request, or the old token and cookies would be sent along with the new
    // login.
    setSession({});
    setRoleIds({});
    setIsProjectManager(false);

    Json::Value body(Json::objectValue);
    body["username"] = username.stringUTF8();
    body["password"] = password.stringUTF8();
    Json::Value reply;
    if (auto failure = call("POST", "api/v1/session", &body, {200}, &reply))
        return failure;
    // The types are checked before anything is read from the reply. A missing isProjectManager is
    // allowed and later counts as false, but one that is present must be a boolean.
    if (!reply.isObject() || !reply["token"].isString() || reply["token"].asString().empty() ||
        !reply["roleIds"].isArray() || (reply.isMember("isProjectManager") && !reply["isProjectManager"].isBool()))
        return responseFailure("the login reply is not a session");
    std::vector<int> roles;
    for (const Json::Value& role : reply["roleIds"]) {
        // Both tests are needed: isInt() alone would accept 3.0, and the type alone would accept
        // 3000000000, which does not fit an int.
        if ((role.type() != Json::intValue && role.type() != Json::uintValue) || !role.isInt())
            return responseFailure("the login reply's role ids are not integers");
        roles.push_back(role.asInt());
    }
    {
        // Token, roles and flag are stored together, and only after the whole reply was checked.
        // Just the token is assigned, not a new session, because perform() has already put the
        // login's cookies there.
        std::lock_guard<std::mutex> lock(mutex_);
        session_.token = reply["token"].asString();
        roleIds_ = roles;
        projectManager_ = reply.get("isProjectManager", false).asBool();
    }
    return nullptr;
}

// Asks the service only when there is a token to end. The session, roles and flag are cleared
// after the request, which still needs the token, and also when it failed; the failure is then
// returned. The credentials stay.
RV_1_1::SmartPtr<JSONException> CloudClient::logout()
{
    RV_1_1::SmartPtr<JSONException> failure;
    if (!getSession().token.empty())
        failure = call("DELETE", "api/v1/session", nullptr, {200, 204}, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = {};
    roleIds_.clear();
    projectManager_ = false;
    return failure;
}

// ---- CloudDownloader ----

void CloudDownloader::setProjectId(const RV_1_1::String& projectId)
{
    std::lock_guard<std::mutex> lock(projectMutex_);
    projectId_ = projectId;
}

RV_1_1::String CloudDownloader::getProjectId() const
{
    std::lock_guard<std::mutex> lock(projectMutex_);
    return projectId_;
}

// The identifier is encoded as one segment, so "a/b" becomes "a%2Fb" and cannot add a level to the
// path.
std::string CloudDownloader::projectPath() const
{
    return "api/v1/projects/" + segment(getProjectId());
}

// Appends to the list instead of replacing it, so the caller passes an array or a null value.
RV_1_1::SmartPtr<JSONException> CloudDownloader::getProjects(Json::Value& projects)
{
    Json::Value reply;
    if (auto failure = call("GET", "api/v1/projects", nullptr, {200}, &reply))
        return failure;
    if (!reply.isArray())
        return responseFailure("the project list is not an array");
    // A separate pass before the copying: one bad entry fails the call with the caller's list
    // unchanged.
    for (const Json::Value& project : reply)
        if (!project.isObject())
            return responseFailure("a project is not an object");
    for (const Json::Value& project : reply)
        projects.append(project);
    return nullptr;
}

// Replaces the caller's value, and only once every entry has both texts. With shared set and all
// not set the query is "?shared=1&all=0".
RV_1_1::SmartPtr<JSONException> CloudDownloader::getClasses(Json::Value& classes, bool shared, bool all)
{
    Json::Value reply;
    const std::string query = std::string("?shared=") + (shared ? "1" : "0") + "&all=" + (all ? "1" : "0");
    if (auto failure = call("GET", projectPath() + "/classes" + query, nullptr, {200}, &reply))
        return failure;
    if (!reply.isArray())
        return responseFailure("the class list is not an array");
    for (const Json::Value& entry : reply)
        if (!entry.isObject() || !entry["ClassName"].isString() || !entry["Route"].isString())
            return responseFailure("a class is not {\"ClassName\", \"Route\"}");
    classes = reply;
    return nullptr;
}

// Shared by categories and tags. The word passed in serves both as the last path segment, which is
// not encoded here, and in the error texts. Results are appended, after a first pass has shown
// that all entries are texts.
RV_1_1::SmartPtr<JSONException> CloudDownloader::getTexts(const char* what, std::vector<RV_1_1::String>& out,
                                                          bool shared, bool all)
{
    Json::Value reply;
    const std::string query = std::string("?shared=") + (shared ? "1" : "0") + "&all=" + (all ? "1" : "0");
    if (auto failure = call("GET", projectPath() + "/" + what + query, nullptr, {200}, &reply))
        return failure;
    if (!reply.isArray())
        return responseFailure(std::string("the ") + what + " are not an array");
    for (const Json::Value& entry : reply)
        if (!entry.isString())
            return responseFailure(std::string("one of the ") + what + " is not a text");
    for (const Json::Value& entry : reply)
        out.push_back(RV_1_1::String::fromUTF8(entry.asString()));
    return nullptr;
}

RV_1_1::SmartPtr<JSONException> CloudDownloader::getCategories(std::vector<RV_1_1::String>& categories, bool shared,
                                                               bool all)
{
    return getTexts("categories", categories, shared, all);
}

RV_1_1::SmartPtr<JSONException> CloudDownloader::getTags(std::vector<RV_1_1::String>& tags, bool shared, bool all)
{
    return getTexts("tags", tags, shared, all);
}

RV_1_1::SmartPtr<JSONException> CloudDownloader::getObjectsOfClass(
    Json::Value& objects, const RV_1_1::String& classRoute, bool includeShared, bool projectManagerAccess,
    bool filterByCategory, bool filterByTag, const std::vector<RV_1_1::String>& categories,
    const std::vector<RV_1_1::String>& tags)
{
    Json::Value body(Json::objectValue);
    body["includeShared"] = includeShared;
    body["projectManagerAccess"] = projectManagerAccess;
    body["filterByCategory"] = filterByCategory;
    body["filterByTag"] = filterByTag;
    // Set to an array explicitly, so that an empty filter list is sent as [] and does not go
    // missing. Both lists are sent whatever the two filter flags say.
    body["categories"] = Json::Value(Json::arrayValue);
    for (const auto& category : categories)
        body["categories"].append(category.stringUTF8());
    body["tags"] = Json::Value(Json::arrayValue);
    for (const auto& tag : tags)
        body["tags"].append(tag.stringUTF8());
    Json::Value reply;
    if (auto failure =
            call("POST", projectPath() + "/objects/" + segment(classRoute) + "/query", &body, {200}, &reply))
        return failure;
    if (!reply.isArray())
        return responseFailure("the object list is not an array");
    for (const Json::Value& object : reply)
        if (!object.isObject())
            return responseFailure("a cloud object is not an object");
    // Assigned only after every entry was checked, so a failed call leaves the caller's value
    // alone.
    objects = reply;
    return nullptr;
}

} // namespace Yx
