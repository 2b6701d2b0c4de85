/*
 * Answers a few fixed routes right in the connection's own handler, as a baseline for what a
 * request costs. One io_context is run by several threads; its acceptor hands each new socket to a
 * Session, which loops through read, answer and write until the client or an error ends it.
 * Sessions are owned by their pending handlers alone, so one disappears when its chain ends. The
 * handlers of a session may run on different threads in turn, so the JSON reader and writer belong
 * to the thread and not to the session.
 */
#include "ReferenceServer.h"

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <json/reader.h>
#include <json/writer.h>
#include <json/value.h>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool parseJson(const std::string& text, Json::Value& value)
{
    // One reader per thread: the reference pays for the parse, not for
    // building a reader each time.
    thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// A settings-like object of 100 members, serialised per request as a host
// would have to.
const Json::Value& settingsObject()
{
    // Built on first use, which the language guards against concurrent callers, and constant
    // afterwards, so the threads share it without a lock. The member types take turns: index 0 is
    // a bool, 1 the number 0.125, 2 a string, 3 a bool again.
    static const Json::Value object = [] {
        Json::Value o(Json::objectValue);
        for (int i = 0; i < 100; ++i) {
            const std::string key = "Setting.Number" + std::to_string(i);
            if (i % 3 == 0)
                o[key] = i % 2 == 0;
            else if (i % 3 == 1)
                o[key] = i * 0.125;
            else
                o[key] = "value of " + key;
        }
        return o;
    }();
    return object;
}

// One connection: read a request, answer it, again while the client keeps
// the connection alive. One operation chain at a time, so no strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}

    // The session must already be owned by a shared pointer here, because read() calls
    // shared_from_this().
    void start()
    {
        beast::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        read();
    }

private:
    void read()
    {
        // A parser takes one message only. buffer_ is kept between requests, as it may already
        // hold the beginning of the next one.
        parser_.emplace();
        parser_->body_limit(1u << 20);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            // Also the normal end: a client that closes between two requests shows up as an
            // end-of-stream error.
            if (ec)
                return self->close();
            self->answer();
        });
    }

    void answer()
    {
        const auto& request = parser_->get();
        // The reply object is used again for each request; clearing it keeps headers and body of
        // the previous answer out of this one.
        reply_ = {};
        reply_.version(request.version());
        reply_.keep_alive(request.keep_alive());
        if (request.method() == http::verb::post && request.target() == "/kv/v1/echo") {
            reply_.result(http::status::ok);
            // A view into the request held by parser_, valid until the next read() replaces the
            // parser.
            const auto type = request[http::field::content_type];
            reply_.set(http::field::content_type,
                       type.empty() ? beast::string_view("application/octet-stream") : type);
            reply_.body() = request.body();
        } else if (request.method() == http::verb::post && request.target() == "/kv/v1/log") {
            Json::Value body;
            if (parseJson(request.body(), body)) {
                reply_.result(http::status::ok);
                reply_.set(http::field::content_type, "application/json");
                reply_.body() = "{}";
            } else {
                reply_.result(http::status::bad_request);
                reply_.set(http::field::content_type, "text/plain");
                reply_.body() = "bad JSON";
            }
        } else if (request.method() == http::verb::get &&
                   (request.target() == "/kv/v1/settings" || request.target() == "/kv/v1/application" ||
                    request.target() == "/kv/v1/apps")) {
            // The JSON read routes: one object serialised per request.
            thread_local const std::unique_ptr<Json::StreamWriter> writer([] {
                Json::StreamWriterBuilder builder;
                builder["indentation"] = "";
                return builder.newStreamWriter();
            }());
            std::ostringstream out;
            writer->write(settingsObject(), &out);
            reply_.result(http::status::ok);
            reply_.set(http::field::content_type, "application/json");
            reply_.body() = out.str();
        } else {
            reply_.result(http::status::not_found);
        }
        // Sets the Content-Length from the final body. On a kept-alive connection the client needs
        // it to know where the reply ends.
        reply_.prepare_payload();
        // async_write does not copy the message, which is why reply_ is a member and stays
        // untouched until the handler runs.
        http::async_write(socket_, reply_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec || !self->reply_.keep_alive())
                return self->close();
            self->read();
        });
    }

    // The shutdown tells the client that nothing more will come. Errors do not matter, since the
    // connection may be gone already.
    void close()
    {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> reply_;
};

} // namespace

struct ReferenceServer::Impl {
    // The acceptor binds to port 0 and listens at once, so the port the system chose can be read
    // right away. The first accept is started before the threads, otherwise run() would find no
    // work and return.
    explicit Impl(unsigned threads)
        : io(static_cast<int>(threads)), acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0))
    {
        port = acceptor.local_endpoint().port();
        accept();
        for (unsigned i = 0; i < threads; ++i)
            runners.emplace_back([this] { io.run(); });
    }

    void accept()
    {
        // One accept is pending at a time. A failed one does not end the chain; only a cancelled
        // accept or a closed acceptor does.
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec)
                std::make_shared<Session>(std::move(socket))->start();
            accept();
        });
    }

    // Must not be called from one of the runners, which would then join itself. Empty runners mark
    // a server already stopped, so a second call returns at once. The acceptor is closed after the
    // joins, when no handler can be using it.
    void stop()
    {
        if (runners.empty())
            return;
        io.stop();
        for (auto& runner : runners)
            runner.join();
        runners.clear();
        // No thread runs the context any more; sessions still pending go
        // with it when it is destroyed.
        beast::error_code ignored;
        acceptor.close(ignored);
    }

    // Declared before the acceptor, and so destroyed after it, because the acceptor refers to the
    // context.
    asio::io_context io;
    tcp::acceptor acceptor;
    uint16_t port = 0;
    std::vector<std::thread> runners;
};

// With no thread nobody would run the context, so 0 is raised to 1.
ReferenceServer::ReferenceServer(unsigned ioThreads) : impl_(std::make_unique<Impl>(ioThreads == 0 ? 1 : ioThreads)) {}

ReferenceServer::~ReferenceServer()
{
    stop();
}

uint16_t ReferenceServer::port() const
{
    return impl_->port;
}

void ReferenceServer::stop()
{
    impl_->stop();
}

} // namespace bench
