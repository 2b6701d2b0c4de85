/*
 * Drives closed-loop HTTP load at a loopback server and turns the replies into counts, latency
 * percentiles and CPU figures; it can also send a single request to check a route. runLoad
 * serializes the request once, spreads the connections over io_contexts that have one thread each,
 * and steers them with one atomic phase. Each connection then loops through write and read on its
 * own, and looks at the phase to decide whether to record a reply or to finish. The samples stay
 * inside the connections and are gathered only after the threads are joined, so they need no lock.
 */
#include "LoadGenerator.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The phase only moves forward, and runLoad is its one writer.
enum Phase : int { Warmup = 0, Measure = 1, Stop = 2 };

// What every connection of one run shares; read-only while the run lasts
// except for the two counters.
struct Shared {
    tcp::endpoint endpoint;
    std::string wire; // the serialized request, written as is for every request
    unsigned expectedStatus = 200;
    std::atomic<int> phase{Warmup};
    // Raised by runLoad before a connection starts and lowered in that connection's finish(); zero
    // means that no connection has work left.
    std::atomic<unsigned> active{0};
};

// Builds the bytes of one request. Both the load run and probe() use it; they differ in keepAlive,
// since a probe wants its connection closed after the reply.
std::string serializeRequest(uint16_t port, const std::string& method, const std::string& target,
                             const std::string& contentType, const std::string& body, bool keepAlive,
                             const std::vector<std::string>& headers = {})
{
    // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::user_agent, "servex_bench");
    if (!contentType.empty())
        request.set(http::field::content_type, contentType);
    // "X-Test: abc" has its colon at index 6 and the first non-blank after it at 8, which gives
    // the name "X-Test" and the value "abc". An entry without a colon is skipped. set() replaces a
    // field of the same name, so a header given here wins over the host, user agent and content
    // type set above.
    for (const std::string& header : headers)
        if (const auto colon = header.find(':'); colon != std::string::npos)
            request.set(header.substr(0, colon), header.substr(header.find_first_not_of(' ', colon + 1)));
    request.keep_alive(keepAlive);
    request.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();
    std::ostringstream out;
    out << request;
    return out.str();
}

// One client connection: write the request, read the reply, again, until the
// run stops. Only one operation chain is ever pending, so the handlers of a
// connection never run at the same time and need no strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::io_context& io, Shared& shared) : socket_(io), retry_(io), shared_(shared)
    {
        // Room for 65536 samples up front, so that only a connection that passes this count
        // reallocates while it is being measured.
        latencies_.reserve(1 << 16);
    }

    void start()
    {
        // Posted, so that the chain begins on the thread that runs this connection's context and
        // not on the caller's. The captured shared pointer keeps the connection alive while a
        // handler is pending; every later step does the same.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->connect(); });
    }

    // Cancels whatever is pending; the handlers then see the stop phase and finish.
    void abort()
    {
        // A socket may not be used from two threads at once, so runLoad's thread only posts the
        // close. A pending connect, write or read then completes with an error and reaches fail().
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->socket_.close(ignored);
            self->retry_.cancel();
        });
    }

    const std::vector<uint32_t>& latencies() const { return latencies_; }
    uint64_t errors() const { return errors_; }
    const std::string& firstError() const { return firstError_; }

private:
    // async_connect opens a closed socket itself, which is why the same socket_ can be used again
    // after fail() or complete() has closed it.
    void connect()
    {
        if (phase() == Stop)
            return finish();
        socket_.async_connect(shared_.endpoint, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->fail("connect", ec);
            // Without this, Nagle's algorithm could hold back small writes, and the delay would
            // show up as server latency.
            self->socket_.set_option(tcp::no_delay(true), ec);
            self->send();
        });
    }

    void send()
    {
        if (phase() == Stop)
            return finish();
        // The clock starts before the write, so a latency covers sending the request, the server's
        // work and reading the whole reply. Connecting is not part of it.
        started_ = Clock::now();
        asio::async_write(socket_, asio::buffer(shared_.wire),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec)
                                  return self->fail("write", ec);
                              self->receive();
                          });
    }

    void receive()
    {
        // A Beast parser takes one message only, so each reply gets a new one. buffer_ stays as it
        // is, because it may already hold bytes read past the previous reply.
        parser_.emplace();
        // A reply body above 1048576 bytes ends the read with an error and goes to fail().
        parser_->body_limit(1u << 20);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return self->fail("read", ec);
            self->complete();
        });
    }

    void complete()
    {
        const auto elapsed = Clock::now() - started_;
        const auto& reply = parser_->get();
        // The phase at completion decides: a request sent during the warm-up that completes inside
        // the window is recorded, one that completes after the stop is not.
        if (phase() == Measure) {
            if (reply.result_int() == shared_.expectedStatus) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
                // A sample has 32 bits, so anything above 4294967295 ns, about 4.29 s, is stored
                // as that maximum instead of wrapping to a small number.
                latencies_.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
            } else {
                noteError("status " + std::to_string(reply.result_int()) + ": " + reply.body().substr(0, 200));
            }
        }
        // The server wants the connection closed. That is no error: a new connect follows at once,
        // and leftover bytes are dropped because they belong to the old stream.
        if (!reply.keep_alive()) {
            beast::error_code ignored;
            socket_.close(ignored);
            buffer_.clear();
            return connect();
        }
        send();
    }

    // Common end of a failed connect, write or read. After the stop an error is expected, since
    // abort() causes one, and the chain just finishes. During the warm-up the connection retries
    // without counting the error.
    void fail(const char* what, beast::error_code ec)
    {
        if (phase() == Stop)
            return finish();
        if (phase() == Measure)
            noteError(std::string(what) + ": " + ec.message());
        beast::error_code ignored;
        socket_.close(ignored);
        buffer_.clear();
        // A short pause so that a refusing server is not hammered in a tight loop.
        retry_.expires_after(std::chrono::milliseconds(1));
        // The error code is ignored on purpose: a wait cancelled by abort() also goes to
        // connect(), which sees the stop phase and finishes.
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->connect(); });
    }

    void noteError(std::string text)
    {
        ++errors_;
        if (firstError_.empty())
            firstError_ = std::move(text);
    }

    // Each chain ends here once. Lowering the counter comes last, because runLoad may stop the
    // contexts as soon as it reads zero.
    void finish()
    {
        beast::error_code ignored;
        socket_.close(ignored);
        shared_.active.fetch_sub(1);
    }

    // Relaxed order is enough, since no other data is published through the phase. Seeing a change
    // slightly late only moves a reply across the window's edge.
    int phase() const { return shared_.phase.load(std::memory_order_relaxed); }

    tcp::socket socket_;
    asio::steady_timer retry_;
    // Lives on runLoad's stack; the threads that use it are joined before runLoad returns.
    Shared& shared_;
    beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::string_body>> parser_;
    Clock::time_point started_;
    std::vector<uint32_t> latencies_; // nanoseconds of the measured successful requests
    uint64_t errors_ = 0;
    std::string firstError_;
};

double percentile(std::vector<uint32_t>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index] / 1000.0;
}

double cpuSeconds(clockid_t clock)
{
    timespec now{};
    if (::clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU of the whole process (threads that ended included) and of the load
// generator's threads, at one moment.
struct CpuSample {
    double process = 0;
    double clients = 0;
};

// The threads must not have been joined yet, because their CPU clocks are looked up through their
// native handles. A thread whose clock cannot be had adds nothing.
CpuSample sampleCpu(std::vector<std::thread>& runners)
{
    CpuSample sample;
    for (auto& runner : runners) {
        clockid_t clock;
        if (::pthread_getcpuclockid(runner.native_handle(), &clock) == 0)
            sample.clients += cpuSeconds(clock);
    }
    sample.process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    return sample;
}

// Polls every 2 ms. The condition is tested before the deadline, so one that already holds gives
// true even with a limit of zero.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

// Blocks for the warm-up, the window and the draining of the connections, which is given up after
// about three seconds.
LoadResult runLoad(const LoadPlan& plan)
{
    Shared shared;
    shared.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), plan.port);
    shared.wire =
        serializeRequest(plan.port, plan.method, plan.target, plan.contentType, plan.body, true, plan.headers);
    shared.expectedStatus = plan.expectedStatus;

    // No more threads than connections, but at least one: 4 threads for 2 connections give 2, and
    // 0 connections still give 1.
    const unsigned threads = std::max(1u, std::min(plan.clientThreads, plan.connections));
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> runners;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        // run() returns as soon as a context has no work. The guard keeps each thread alive until
        // the first connection is posted to it.
        guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& io : contexts)
        runners.emplace_back([&io = *io] { io.run(); });

    std::vector<std::shared_ptr<Connection>> connections;
    for (unsigned i = 0; i < plan.connections; ++i) {
        // Dealt out in turn: with 4 threads, connection 5 goes to context 1.
        connections.push_back(std::make_shared<Connection>(*contexts[i % threads], shared));
        // Counted before the start, so that a connection that finishes quickly cannot lower the
        // counter first.
        shared.active.fetch_add(1);
        connections.back()->start();
    }

    std::this_thread::sleep_for(plan.warmup);
    shared.phase.store(Measure);
    // Both CPU samples lie between the two clock readings, and the second is taken while the
    // client threads still exist.
    const auto begin = Clock::now();
    const CpuSample cpuBegin = sampleCpu(runners);
    std::this_thread::sleep_for(plan.duration);
    shared.phase.store(Stop);
    const CpuSample cpuEnd = sampleCpu(runners);
    const auto end = Clock::now();

    // Requests in flight finish on their own; a stuck one is cut off.
    auto allDone = [&] { return shared.active.load() == 0; };
    if (!waitUntil(allDone, std::chrono::milliseconds(2000))) {
        for (auto& connection : connections)
            connection->abort();
        waitUntil(allDone, std::chrono::milliseconds(1000));
    }
    for (auto& guard : guards)
        guard.reset();
    // Makes run() return even if an operation is still pending, so the joins below cannot hang on
    // a stuck connection.
    for (auto& io : contexts)
        io->stop();
    for (auto& runner : runners)
        runner.join();

    LoadResult result;
    result.seconds = std::chrono::duration<double>(end - begin).count();
    std::vector<uint32_t> all;
    for (const auto& connection : connections) {
        all.insert(all.end(), connection->latencies().begin(), connection->latencies().end());
        result.errors += connection->errors();
        if (result.firstError.empty())
            result.firstError = connection->firstError();
    }
    connections.clear();
    result.requests = all.size();
    result.requestsPerSecond = result.seconds > 0 ? static_cast<double>(result.requests) / result.seconds : 0;
    std::sort(all.begin(), all.end());
    result.p50Micros = percentile(all, 0.50);
    result.p99Micros = percentile(all, 0.99);
    // If the process used 5.0 s and the client threads 2.0 s of it, 3.0 s are left; over 100000
    // requests that is 30 microseconds each. The clocks are read one after another, so a tiny
    // negative difference is possible and is raised to 0.
    result.serverCpuSeconds =
        std::max(0.0, (cpuEnd.process - cpuBegin.process) - (cpuEnd.clients - cpuBegin.clients));
    result.cpuMicrosPerRequest =
        result.requests ? result.serverCpuSeconds * 1e6 / static_cast<double>(result.requests) : 0;
    return result;
}

// Runs the asynchronous steps on the calling thread. io.run() returns only when the chain has
// ended, so the handlers may capture the locals by reference.
bool probe(uint16_t port, const std::string& target, const std::string& contentType, const std::string& body,
           std::string& replyBody, std::string& what, const std::string& method)
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    const std::string wire = serializeRequest(port, method, target, contentType, body, false);
    beast::error_code failure;
    // Moved on before each operation, so that a failure is reported with the stage it happened in,
    // such as "write: ...".
    const char* step = "connect";

    // Set once, so the five seconds cover connect, write and read together. The timeouts of
    // tcp_stream act on asynchronous operations only.
    stream.expires_after(std::chrono::seconds(5));
    stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) {
            failure = ec;
            return;
        }
        step = "write";
        asio::async_write(stream, asio::buffer(wire), [&](beast::error_code ec, size_t) {
            if (ec) {
                failure = ec;
                return;
            }
            step = "read";
            http::async_read(stream, buffer, reply, [&](beast::error_code ec, size_t) { failure = ec; });
        });
    });
    io.run();

    if (failure) {
        what = std::string(step) + ": " + failure.message();
        return false;
    }
    // Handed out before the status check, so the caller also gets the body of a reply that is not
    // a 200. After a transport failure replyBody is left untouched.
    replyBody = reply.body();
    if (reply.result_int() != 200) {
        what = "status " + std::to_string(reply.result_int()) + ": " + reply.body().substr(0, 200);
        return false;
    }
    return true;
}

} // namespace bench
