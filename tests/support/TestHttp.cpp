/*
 * Gives tests three kinds of client: plain HTTP over libcurl, and WebSocket and Server-Sent Events
 * over Boost.Beast. HTTP calls block and return an HttpResponse, with status 0 and an error text
 * when the transfer fails. The two streaming clients each run an io_context on a thread of their
 * own; its handlers fill queues and flags under a mutex and signal a condition variable, on which
 * the calling test thread waits with a timeout. Their connect() starts by closing the previous
 * connection, and close() joins the thread before the shared state can be destroyed.
 */
#include "support/TestHttp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>
#include <json/reader.h>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

void addHeader(std::map<std::string, std::string>& headers, const std::string& name, const std::string& value)
{
    // Keys are kept in lower case because header names ignore case; a repeated header is joined,
    // so "X-A: 1" and "x-a: 2" end as x-a with "1, 2".
    auto key = lower(name);
    auto it = headers.find(key);
    if (it == headers.end())
        headers.emplace(std::move(key), value);
    else
        it->second += ", " + value;
}

// "Name: value" -> (name, value); false when there is no colon.
bool splitHeaderLine(const std::string& line, std::string& name, std::string& value)
{
    // Only the first colon splits, so "Link: a:b" gives the value "a:b".
    auto colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    name = trim(line.substr(0, colon));
    value = trim(line.substr(colon + 1));
    return !name.empty();
}

void curlInitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    // libcurl may deliver a body in several pieces, so each is appended; returning a smaller count
    // than was offered would abort the transfer.
    static_cast<HttpResponse*>(user)->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* response = static_cast<HttpResponse*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after "100 Continue", for instance) starts a new header set.
        response->headers.clear();
        return size * count;
    }
    std::string name, value;
    if (splitHeaderLine(line, name, value))
        addHeader(response->headers, name, value);
    return size * count;
}

HttpResponse perform(CURL* curl, const std::string& method, const std::string& url, const std::string& body,
                     const std::vector<std::string>& headers, long timeoutMs, long* connects)
{
    HttpResponse response;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Connecting gets at most 5 seconds of the whole time: a timeout of 30000 ms gives 5000 here,
    // one of 2000 gives 2000.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 5000L));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    // Sends sequences such as /../ unchanged; libcurl would otherwise collapse them before the
    // server sees them.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (method == "HEAD") {
        // Tells libcurl that no body follows the headers; with a mere custom HEAD verb it would
        // wait for one. A body passed by the caller is not sent.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            // The explicit size lets a body with zero bytes go out whole. POSTFIELDS keeps only
            // the pointer, so body must live until the transfer ends.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        }
        // POSTFIELDS turns the request into a POST; the custom verb lets PUT, PATCH or a DELETE
        // with a body go out under their own names.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, h.c_str());
    if (list)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
        // Status 0 marks a failed transfer; body and headers may still hold what arrived before
        // the failure.
        response.status = 0;
        response.error = curl_easy_strerror(rc);
    }
    if (connects) {
        long n = 0;
        // Gives 0 when a live connection was reused, so two requests over one connection add 1 and
        // 0.
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &n);
        *connects += n;
    }
    // libcurl does not copy the header list, so it can be freed only after the transfer.
    curl_slist_free_all(list);
    return response;
}

} // namespace

Json::Value HttpResponse::json() const
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // Text that does not parse gives a null value, so a test that looks up a member compares with
    // null.
    if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors))
        return Json::Value();
    return value;
}

std::string HttpResponse::header(const std::string& name) const
{
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

HttpResponse httpRequest(const std::string& method, const std::string& url, const std::string& body,
                         const std::vector<std::string>& headers, long timeoutMs)
{
    curlInitOnce();
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    auto response = perform(curl, method, url, body, headers, timeoutMs, nullptr);
    curl_easy_cleanup(curl);
    return response;
}

HttpClient::HttpClient()
{
    curlInitOnce();
    curl_ = curl_easy_init();
}

HttpClient::~HttpClient()
{
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResponse HttpClient::request(const std::string& method, const std::string& url, const std::string& body,
                                 const std::vector<std::string>& headers, long timeoutMs)
{
    auto* curl = static_cast<CURL*>(curl_);
    // Options of the last request, such as NOBODY or the freed header list, must not leak into
    // this one.
    curl_easy_reset(curl); // keeps the live connection
    return perform(curl, method, url, body, headers, timeoutMs, &connects_);
}

// ---------------------------------------------------------------- WebSocket

struct WsClient::Impl {
    net::io_context ioc;
    // Keeps run() from returning while no operation is pending; without it the thread could end
    // before connect() posts its first handler.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
    websocket::response_type handshakeResponse;
    beast::flat_buffer readBuffer;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<Frame> frames;
    bool connectDone = false;
    bool open = false;
    bool closed = false;
    int status = 0;

    // Touched on the I/O thread only.
    std::deque<std::pair<bool, std::string>> writes;
    // True while a write is in flight, because Beast permits one async_write at a time on a
    // stream.
    bool writing = false;

    void start()
    {
        work.emplace(net::make_work_guard(ioc));
        thread = std::thread([this] { ioc.run(); });
    }

    void finishConnect(bool ok)
    {
        std::lock_guard<std::mutex> lock(mutex);
        connectDone = true;
        open = ok;
        // A failed attempt counts as closed, so waiters in receive() and waitClosed() return at
        // once.
        closed = !ok;
        cv.notify_all();
    }

    void markClosed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
        closed = true;
        cv.notify_all();
    }

    void doRead()
    {
        // A single read is outstanding at a time: the handler queues the message and starts the
        // next read. An error, including a normal close by the peer, ends the chain through
        // markClosed().
        ws->async_read(readBuffer, [this](beast::error_code ec, size_t) {
            if (ec) {
                markClosed();
                return;
            }
            Frame frame{ws->got_binary(), beast::buffers_to_string(readBuffer.data())};
            // The buffer must be emptied, or the next message would be appended to this one.
            readBuffer.consume(readBuffer.size());
            {
                std::lock_guard<std::mutex> lock(mutex);
                frames.push_back(std::move(frame));
                cv.notify_all();
            }
            doRead();
        });
    }

    void doWrite()
    {
        if (writes.empty()) {
            writing = false;
            return;
        }
        writing = true;
        ws->binary(writes.front().first);
        // The buffer refers to the queued string itself, which stays valid because the entry is
        // popped only in the handler and adding to the back of a deque does not move its elements.
        ws->async_write(net::buffer(writes.front().second), [this](beast::error_code ec, size_t) {
            writes.pop_front();
            if (ec) {
                writes.clear();
                writing = false;
                return;
            }
            doWrite();
        });
    }

    bool enqueue(bool binary, const std::string& data)
    {
        {
            // The flag is tested under the lock, while the queue is changed on the I/O thread;
            // true means the message was queued, not that it was sent.
            std::lock_guard<std::mutex> lock(mutex);
            if (!open)
                return false;
        }
        net::post(ioc, [this, binary, data] {
            writes.emplace_back(binary, data);
            if (!writing)
                doWrite();
        });
        return true;
    }

    // Ends the I/O thread: closing the socket makes pending operations complete with errors, and
    // releasing the work guard then lets run() return, so join() finishes. Must not be called with
    // the mutex held, since those handlers take it.
    void stop()
    {
        if (!thread.joinable())
            return;
        net::post(ioc, [this] {
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*ws).close();
        });
        work.reset();
        thread.join();
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient()
{
    close();
}

bool WsClient::connect(uint16_t port, const std::string& path, const std::vector<std::string>& headers,
                       std::chrono::milliseconds timeout)
{
    // The old Impl needs its thread joined before it is replaced, as destroying a joinable
    // std::thread ends the program.
    close();
    impl_ = std::make_unique<Impl>();
    Impl* impl = impl_.get();
    impl->ws = std::make_unique<websocket::stream<beast::tcp_stream>>(impl->ioc);
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& h : headers) {
        std::string name, value;
        if (splitHeaderLine(h, name, value))
            extra.emplace_back(name, value);
    }
    impl->ws->set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
        for (const auto& [name, value] : extra)
            req.set(name, value);
    }));
    impl->ws->read_message_max(256u * 1024u * 1024u);
    impl->start();

    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    std::string host = "127.0.0.1:" + std::to_string(port);
    // The connection is made on the I/O thread, and the raw impl pointer stays valid there because
    // stop() joins the thread before Impl is destroyed.
    net::post(impl->ioc, [impl, endpoint, host, path] {
        beast::get_lowest_layer(*impl->ws).async_connect(endpoint, [impl, host, path](beast::error_code ec) {
            if (ec) {
                impl->finishConnect(false);
                return;
            }
            impl->ws->async_handshake(impl->handshakeResponse, host, path, [impl](beast::error_code ec2) {
                {
                    std::lock_guard<std::mutex> lock(impl->mutex);
                    // Stored even when the handshake was refused, so handshakeStatus() can report
                    // a 403, for example; it stays 0 if the TCP connection failed.
                    impl->status = static_cast<int>(impl->handshakeResponse.result_int());
                }
                if (ec2) {
                    impl->finishConnect(false);
                    return;
                }
                impl->finishConnect(true);
                impl->doRead();
            });
        });
    });

    std::unique_lock<std::mutex> lock(impl->mutex);
    if (!impl->cv.wait_for(lock, timeout, [impl] { return impl->connectDone; })) {
        // stop() joins a thread whose handlers lock this mutex, so holding it here could deadlock.
        lock.unlock();
        impl->stop();
        return false;
    }
    return impl->open;
}

int WsClient::handshakeStatus() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->status;
}

bool WsClient::sendText(const std::string& text)
{
    return impl_->thread.joinable() && impl_->enqueue(false, text);
}

bool WsClient::sendBinary(const std::string& bytes)
{
    return impl_->thread.joinable() && impl_->enqueue(true, bytes);
}

std::optional<WsClient::Frame> WsClient::receive(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Frames that arrived before the close are still handed out; an empty result means a timeout,
    // or a closed connection with nothing left in the queue.
    impl_->cv.wait_for(lock, timeout, [this] { return !impl_->frames.empty() || impl_->closed; });
    if (impl_->frames.empty())
        return std::nullopt;
    Frame frame = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return frame;
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [this] { return impl_->closed; });
}

bool WsClient::isOpen() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->open;
}

void WsClient::close()
{
    if (!impl_ || !impl_->thread.joinable())
        return;
    Impl* impl = impl_.get();
    bool wasOpen = isOpen();
    if (wasOpen) {
        // The close handshake has to start on the I/O thread, where the stream is used. If the
        // peer does not answer within 2 seconds, stop() cuts the connection.
        net::post(impl->ioc, [impl] {
            impl->ws->async_close(websocket::close_code::normal, [impl](beast::error_code) { impl->markClosed(); });
        });
        waitClosed(std::chrono::milliseconds(2000));
    }
    impl->stop();
}

// ---------------------------------------------------------------- Server-Sent Events

struct SseClient::Impl {
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
    tcp::socket socket{ioc};
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    std::optional<http::response_parser<http::string_body>> parser;
    // Kept as a member because on_chunk_body() stores only a reference to the callback.
    std::function<size_t(std::uint64_t, beast::string_view, beast::error_code&)> onChunk;

    mutable std::mutex mutex;
    std::condition_variable cv;
    bool headerDone = false;
    bool ended = false;
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string pending; // text not yet split into events
    std::deque<Event> events;
    int comments = 0;

    void finishHeader(bool ok)
    {
        std::lock_guard<std::mutex> lock(mutex);
        headerDone = true;
        if (ok) {
            status = static_cast<int>(parser->get().result_int());
            for (const auto& field : parser->get())
                addHeader(headers, std::string(field.name_string()), std::string(field.value()));
        } else {
            ended = true;
        }
        cv.notify_all();
    }

    void end()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        cv.notify_all();
    }

    // Splits the received text into events at blank lines.
    void feed(beast::string_view text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.append(text.data(), text.size());
        size_t pos;
        // Text after the last blank line stays in pending until more arrives, so an event may be
        // cut anywhere between chunks. The lines "event: tick", "data: a" and "data: b" become one
        // event named tick, whose data is a and b joined by a newline.
        while ((pos = pending.find("\n\n")) != std::string::npos) {
            std::string block = pending.substr(0, pos);
            pending.erase(0, pos + 2);
            Event event;
            bool any = false;
            size_t start = 0;
            while (start <= block.size()) {
                size_t nl = block.find('\n', start);
                std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                start = nl == std::string::npos ? block.size() + 1 : nl + 1;
                if (line.empty())
                    continue;
                // Comment lines, often used as keep-alive, are counted but make no event by
                // themselves.
                if (line[0] == ':') {
                    ++comments;
                    continue;
                }
                auto colon = line.find(':');
                std::string field = line.substr(0, colon);
                std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
                // One space after the colon belongs to the format, further ones to the value:
                // "data:  x" gives " x".
                if (!value.empty() && value[0] == ' ')
                    value.erase(0, 1);
                if (field == "event") {
                    event.event = value;
                    any = true;
                } else if (field == "data") {
                    if (!event.data.empty())
                        event.data += '\n';
                    event.data += value;
                    any = true;
                }
            }
            if (any)
                events.push_back(std::move(event));
        }
        cv.notify_all();
    }

    void readMore()
    {
        http::async_read_some(socket, buffer, *parser, [this](beast::error_code ec, size_t) {
            if (ec || parser->is_done()) {
                end();
                return;
            }
            readMore();
        });
    }

    void stop()
    {
        if (!thread.joinable())
            return;
        // The closed socket fails the pending read, whose handler calls end() and so wakes next().
        net::post(ioc, [this] {
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        });
        work.reset();
        thread.join();
    }
};

SseClient::SseClient() : impl_(std::make_unique<Impl>()) {}

SseClient::~SseClient()
{
    close();
}

bool SseClient::connect(uint16_t port, const std::string& path, const std::vector<std::string>& headers,
                        std::chrono::milliseconds timeout)
{
    close();
    impl_ = std::make_unique<Impl>();
    Impl* impl = impl_.get();
    impl->request.method(http::verb::get);
    impl->request.target(path);
    impl->request.version(11);
    impl->request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    impl->request.set(http::field::accept, "text/event-stream");
    for (const auto& h : headers) {
        std::string name, value;
        if (splitHeaderLine(h, name, value))
            impl->request.set(name, value);
    }
    impl->parser.emplace();
    impl->parser->body_limit(std::numeric_limits<std::uint64_t>::max()); // 1.74 mishandles boost::none here
    // Takes all the bytes offered, so none are given again; the parser's own string body does not
    // grow while a callback is set.
    impl->onChunk = [impl](std::uint64_t, beast::string_view body, beast::error_code&) {
        impl->feed(body);
        return body.size();
    };
    impl->parser->on_chunk_body(impl->onChunk);
    impl->work.emplace(net::make_work_guard(impl->ioc));
    impl->thread = std::thread([impl] { impl->ioc.run(); });

    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    net::post(impl->ioc, [impl, endpoint] {
        impl->socket.async_connect(endpoint, [impl](beast::error_code ec) {
            if (ec) {
                impl->finishHeader(false);
                return;
            }
            http::async_write(impl->socket, impl->request, [impl](beast::error_code ec2, size_t) {
                if (ec2) {
                    impl->finishHeader(false);
                    return;
                }
                // Bytes of the body that arrive with the header stay in buffer, so readMore() must
                // go on with the same one.
                http::async_read_header(impl->socket, impl->buffer, *impl->parser,
                                        [impl](beast::error_code ec3, size_t) {
                                            if (ec3) {
                                                impl->finishHeader(false);
                                                return;
                                            }
                                            impl->finishHeader(true);
                                            impl->readMore();
                                        });
            });
        });
    });

    std::unique_lock<std::mutex> lock(impl->mutex);
    if (!impl->cv.wait_for(lock, timeout, [impl] { return impl->headerDone; }))
        return false;
    auto ct = impl->headers.find("content-type");
    // Compares only the start of the type, so "text/event-stream; charset=utf-8" passes too; the
    // key is lower case because of addHeader().
    return impl->status == 200 && ct != impl->headers.end() && ct->second.find("text/event-stream") == 0;
}

int SseClient::status() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->status;
}

std::map<std::string, std::string> SseClient::headers() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->headers;
}

std::optional<SseClient::Event> SseClient::next(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Events queued before the stream ended are still returned first; nullopt means a timeout, or
    // an ended stream with no events left.
    impl_->cv.wait_for(lock, timeout, [this] { return !impl_->events.empty() || impl_->ended; });
    if (impl_->events.empty())
        return std::nullopt;
    Event event = std::move(impl_->events.front());
    impl_->events.pop_front();
    return event;
}

int SseClient::commentsReceived() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->comments;
}

void SseClient::close()
{
    // The Impl is kept after the stop, so status, headers and queued events can still be read.
    if (impl_)
        impl_->stop();
}

// Keeps the characters that RFC 3986 leaves unreserved and writes other bytes as % and two hex
// digits: "a b/c" becomes "a%20b%2Fc". The slash is encoded as well, so a path has to be encoded
// segment by segment.
std::string percentEncode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for %, two digits and the closing zero; c being unsigned keeps a byte such as
            // 0xC3 at %C3 instead of a sign-extended number.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

} // namespace testsupport
