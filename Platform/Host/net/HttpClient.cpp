/*
 * Performs one blocking HTTP request through libcurl's multi interface, so that the calling thread
 * can time each phase separately and ask for a stop while the transfer runs. The setters store
 * what SendHttpRequest turns into libcurl options, so they have to be called before it. During the
 * transfer, callbacks note in a shared Transfer record when the name was resolved, the connection
 * stood and data last came in. The request loop compares those times with the limits and settles
 * the failure, error text and body.
 */
#include "Host/net/HttpClient.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace Yx {

const char* const HttpClient::GET = "GET";
const char* const HttpClient::POST = "POST";

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBody = 32u * 1024u * 1024u;
// How long the request loop sleeps at most while nothing happens on its socket.
constexpr int kSliceMs = 10;

std::atomic<uint16_t> testPortFor80{0};
std::atomic<int> testTimeoutCap{0};

void globalInit()
{
    // curl_global_init must have run before other libcurl calls; call_once makes threads sending
    // their first requests together wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks learn about the request's phases.
struct Transfer {
    std::string* body = nullptr;
    const std::function<bool(const char*, size_t)>* observer = nullptr;
    bool stoppedByObserver = false;
    bool tooLarge = false;
    bool resolved = false;
    bool connected = false;
    Clock::time_point resolvedAt, connectedAt, lastReceived;
    bool received = false;
};

size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->received = true;
    t->lastReceived = Clock::now();
    // Checked before appending, so the body never grows past the limit; exactly kMaxBody bytes are
    // still accepted.
    if (t->body->size() + n > kMaxBody) {
        t->tooLarge = true;
        return 0; // aborts the transfer
    }
    t->body->append(data, n);
    // The observer sees a piece after it was collected. A return value other than n makes libcurl
    // end the transfer with a write error, so stoppedByObserver and tooLarge later tell the two
    // causes apart.
    if (*t->observer && !(*t->observer)(data, n)) {
        t->stoppedByObserver = true;
        return 0;
    }
    return n;
}

// Header lines count as received data too, so they renew the receive time-out before any body byte
// comes. Returning less than the full size would make libcurl abort.
size_t headerLine(char*, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    t->received = true;
    t->lastReceived = Clock::now();
    return size * count;
}

// Called once a socket is made for a resolved address: the name is resolved.
int socketMade(void* user, curl_socket_t, curlsocktype)
{
    auto* t = static_cast<Transfer*>(user);
    // Only the first socket counts: trying a further address of the host does not restart the
    // connect time-out.
    if (!t->resolved) {
        t->resolved = true;
        t->resolvedAt = Clock::now();
    }
    return CURL_SOCKOPT_OK;
}

// Called when the connection stands, right before the request is sent.
int connectionReady(void* user, char*, char*, int, int)
{
    auto* t = static_cast<Transfer*>(user);
    if (!t->resolved) { // a reused connection
        t->resolved = true;
        t->resolvedAt = Clock::now();
    }
    // For https this comes after the TLS handshake, which therefore falls under the connect
    // time-out.
    t->connected = true;
    t->connectedAt = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int capped(int ms)
{
    const int cap = testTimeoutCap.load();
    // With a cap of 200, a limit of 5000 becomes 200, 100 stays 100, and 0 (unbounded) also
    // becomes 200.
    if (cap > 0 && (ms <= 0 || ms > cap))
        return cap;
    return ms;
}

bool over(Clock::time_point since, int ms, Clock::time_point now)
{
    return ms > 0 && now - since > std::chrono::milliseconds(ms);
}

} // namespace

HttpClient::HttpClient(const RV_1_1::String& address) : address_(address.stringUTF8()) {}

HttpClient::~HttpClient() = default;

void HttpClient::SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs)
{
    resolveMs_ = resolveMs;
    connectMs_ = connectMs;
    sendMs_ = sendMs;
    receiveMs_ = receiveMs;
}

void HttpClient::SetAdditionalRequestHeaders(const std::map<std::string, std::string>& headers)
{
    headers_ = headers;
}

void HttpClient::SetAdditionalRequestCookies(const std::map<std::string, std::string>& cookies)
{
    cookies_ = cookies;
}

void HttpClient::SetRequestBody(std::string body, const std::string& contentType)
{
    requestBody_ = std::move(body);
    requestContentType_ = contentType;
    // Kept apart from the text so that an empty body still counts as one and sends its content
    // type.
    hasRequestBody_ = true;
}

void HttpClient::SetBodyObserver(std::function<bool(const char*, size_t)> observer)
{
    // A running transfer points at this member, so it must not be replaced from inside the
    // observer's own call.
    observer_ = std::move(observer);
}

void HttpClient::SetAbortCheck(std::function<bool()> check)
{
    abortCheck_ = std::move(check);
}

void HttpClient::setTestPortFor80(uint16_t port)
{
    testPortFor80.store(port);
}

void HttpClient::setTestTimeoutCap(int ms)
{
    testTimeoutCap.store(ms);
}

bool HttpClient::SendHttpRequest(const char* method, bool /*flag*/)
{
    globalInit();
    // Results of an earlier send are cleared, while headers, cookies, body and limits stay and
    // apply again.
    body_.clear();
    status_ = 0;
    error_.clear();
    failure_ = Failure::None;

    const int resolveMs = capped(resolveMs_), connectMs = capped(connectMs_);
    const int sendMs = capped(sendMs_), receiveMs = capped(receiveMs_);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!curl || !multi) {
        error_ = "cannot create a request";
        failure_ = Failure::Transport;
        return false;
    }
    using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
    List headerList(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : headers_) {
        const std::string line = name + ": " + value;
        // curl_slist_append returns the head of the grown list. The pointer is released first, or
        // reset would free the old head, which is still part of that list.
        headerList.reset(curl_slist_append(headerList.release(), line.c_str()));
    }
    if (hasRequestBody_) {
        const std::string line = "Content-Type: " + requestContentType_;
        headerList.reset(curl_slist_append(headerList.release(), line.c_str()));
        // Nothing after the colon tells libcurl to leave this header out. Otherwise it may hold a
        // larger body back while it waits for the server's consent, and that wait would count
        // against the send time-out.
        headerList.reset(curl_slist_append(headerList.release(), "Expect:"));
    }
    std::string cookieText;
    for (const auto& [name, value] : cookies_)
        cookieText += (cookieText.empty() ? "" : "; ") + name + "=" + value;
    List connectTo(nullptr, curl_slist_free_all);
    if (const uint16_t port = testPortFor80.load(); port != 0) {
        // The empty host matches any host and the empty target keeps the request's own, so port
        // 8080 gives ":80::8080" and only the port connected to changes.
        const std::string rule = ":80::" + std::to_string(port);
        connectTo.reset(curl_slist_append(nullptr, rule.c_str()));
    }

    Transfer transfer;
    transfer.body = &body_;
    transfer.observer = &observer_;

    CURL* c = curl.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, address_.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method ? method : GET);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for time-outs, which do not mix well with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl's own bound of resolving and connecting together; the loop
    // below keeps each phase to its own time-out.
    if (resolveMs > 0 && connectMs > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(resolveMs) + connectMs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, socketMade);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, connectionReady);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    if (hasRequestBody_) {
        // libcurl does not copy these bytes, so requestBody_ must stay unchanged until the
        // transfer ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, requestBody_.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_.size()));
    }
    if (headerList)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    if (!cookieText.empty())
        curl_easy_setopt(c, CURLOPT_COOKIE, cookieText.c_str());
    if (connectTo)
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());

    curl_multi_add_handle(multi.get(), c);
    const Clock::time_point start = Clock::now();
    bool sent = false;
    Clock::time_point sentAt;
    int running = 1;
    while (true) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            failure_ = Failure::Transport;
            error_ = "the request failed";
            break;
        }
        // Tested before the time-outs, so a transfer that has just finished is not reported as
        // late.
        if (running == 0)
            break;
        const Clock::time_point now = Clock::now();
        if (transfer.connected && !sent) {
            curl_off_t uploaded = 0;
            curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
            // The end of sending is worked out from the upload count: a 5000-byte body with 3000
            // bytes uploaded is still being sent, unless the server has already begun to answer.
            // Without a body, sending ends once the connection stands.
            if (!hasRequestBody_ || static_cast<size_t>(uploaded) >= requestBody_.size() || transfer.received) {
                sent = true;
                sentAt = now;
            }
        }
        // The conditions exclude each other, so one phase at most is timed in a round; the abort
        // check is asked only if no limit has run out.
        if (!transfer.resolved && over(start, resolveMs, now)) {
            failure_ = Failure::Resolve;
            error_ = "resolving the host name timed out";
        } else if (transfer.resolved && !transfer.connected && over(transfer.resolvedAt, connectMs, now)) {
            failure_ = Failure::Connect;
            error_ = "connecting timed out";
        } else if (transfer.connected && !sent && over(transfer.connectedAt, sendMs, now)) {
            failure_ = Failure::Send;
            error_ = "sending the request timed out";
        } else if (sent && over(transfer.received ? transfer.lastReceived : sentAt, receiveMs, now)) {
            failure_ = Failure::Receive;
            error_ = "receiving the response timed out";
        } else if (abortCheck_ && abortCheck_()) {
            failure_ = Failure::Aborted;
            error_ = "the request was stopped";
        }
        if (failure_ != Failure::None)
            break;
        // Wakes early when the socket is active, so kSliceMs bounds the delay in noticing a stop
        // or time-out, not the transfer's speed.
        curl_multi_poll(multi.get(), nullptr, 0, kSliceMs, nullptr);
    }

    CURLcode result = CURLE_OK;
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == c) {
            result = message->data.result;
            done = true;
        }
    }
    curl_multi_remove_handle(multi.get(), c);

    // A failure set in the loop is kept; libcurl's result counts only when the loop ended without
    // one.
    if (failure_ == Failure::None && done && result != CURLE_OK) {
        if (transfer.stoppedByObserver) {
            failure_ = Failure::Aborted;
            error_ = "the request was stopped";
        } else {
            switch (result) {
            case CURLE_COULDNT_RESOLVE_HOST:
                failure_ = Failure::Resolve;
                break;
            case CURLE_COULDNT_CONNECT:
            case CURLE_OPERATION_TIMEDOUT:
                failure_ = transfer.connected ? Failure::Receive : Failure::Connect;
                break;
            default:
                failure_ = Failure::Transport;
                break;
            }
            error_ = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
            if (transfer.tooLarge)
                error_ = "the response is too large";
        }
    } else if (failure_ == Failure::None && !done) {
        failure_ = Failure::Transport;
        error_ = "the request did not finish";
    }
    if (failure_ != Failure::None) {
        // A partial body is dropped, although the observer may already have seen pieces of it;
        // status_ stays 0.
        body_.clear();
        return false;
    }
    // An error status such as 404 also gets here and returns true.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_);
    return true;
}

} // namespace Yx
