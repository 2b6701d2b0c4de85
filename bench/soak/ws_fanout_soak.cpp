// Soak run of the WebSocket channel fan-out against the real host: the host
// runs in a child process (so that the clients' memory is not counted), the
// clients run here, and the child's resident memory is sampled throughout.
//
//   ws_fanout_soak [--receivers N] [--frame-bytes B] [--seconds S]
//                  [--readers N] [--big-bytes B]
//
// Run 1: N receivers on one channel that never read, one sender writing
// frames of B bytes as fast as the server takes them for S seconds (longer
// than the server's stall time-out, so the receivers are closed during it).
// Run 2: one message of --big-bytes to --readers receivers that read.
// Each run prints the child's resident memory before, at its peak and a few
// seconds after every client has gone.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../RealHost.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<tcp::socket>;

struct Options {
    int receivers = 200;
    size_t frameBytes = 64 * 1024;
    double seconds = 90;
    int readers = 30;
    size_t bigBytes = 64u * 1024u * 1024u;
};

// Kilobytes of one field of /proc/PID/status ("VmRSS", "VmHWM"); -1 when unreadable.
long statusKb(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::atol(line.c_str() + key.size());
    return -1;
}

// Samples the child's resident memory every 20 ms and keeps the highest.
class RssWatch {
public:
    explicit RssWatch(pid_t pid) : pid_(pid)
    {
        // Resets the kernel's peak (VmHWM) so that it covers this run only.
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        start_ = statusKb(pid, "VmRSS");
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), statusKb(pid_, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~RssWatch() { finish(); }
    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long start() const { return start_; }
    long now() const { return statusKb(pid_, "VmRSS"); }
    long peak() const { return std::max(peak_.load(), statusKb(pid_, "VmHWM")); }

private:
    pid_t pid_;
    long start_ = 0;
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::unique_ptr<Ws> connect(net::io_context& ioc, uint16_t port, const std::string& path)
{
    auto ws = std::make_unique<Ws>(ioc);
    ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws->read_message_max(0);
    ws->handshake("127.0.0.1:" + std::to_string(port), path);
    return ws;
}

struct Channel {
    std::vector<std::unique_ptr<Ws>> receivers;
    std::unique_ptr<Ws> sender;
};

// A channel of `count` receivers and one sender, all joined.
Channel channel(net::io_context& ioc, uint16_t port, const std::string& id, int count)
{
    Channel channel;
    for (int i = 0; i < count; ++i)
        channel.receivers.push_back(connect(ioc, port, "/kv/v1/channel/" + id));
    channel.sender = connect(ioc, port, "/kv/v1/channel/" + id);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the server joins them after the upgrade
    return channel;
}

void report(const char* run, const RssWatch& watch, long after)
{
    std::printf("%s: resident %.1f MB at start, peak %.1f MB, %.1f MB after (%+.1f MB)\n", run,
                watch.start() / 1024.0, watch.peak() / 1024.0, after / 1024.0, (after - watch.start()) / 1024.0);
    std::fflush(stdout);
}

// Lets the server settle after the clients went, then reads its memory.
long settledRss(const RssWatch& watch)
{
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return watch.now();
}

void nonReadingReceivers(pid_t child, uint16_t port, const Options& options)
{
    net::io_context ioc;
    RssWatch watch(child);
    auto [receivers, sender] = channel(ioc, port, "soak", options.receivers);

    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
        const std::string frame(options.frameBytes, 'x');
        beast::error_code ec;
        sender->binary(true);
        while (!stop) {
            sender->write(net::buffer(frame), ec);
            if (ec)
                return;
            sent += frame.size();
        }
    });
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::printf("  %5.1f s: %8.1f MB sent, resident %.1f MB\n",
                    std::chrono::duration<double>(Clock::now() - begin).count(), sent / 1048576.0,
                    watch.now() / 1024.0);
        std::fflush(stdout);
    }
    stop = true;
    beast::error_code ignored;
    sender->next_layer().shutdown(tcp::socket::shutdown_both, ignored); // a write held back ends
    writer.join();
    sender.reset();
    receivers.clear();
    const long after = settledRss(watch);
    watch.finish();
    std::printf("run 1: %d receivers that never read, one sender of %zu-byte frames for %.0f s (%.1f MB sent)\n",
                options.receivers, options.frameBytes, options.seconds, sent / 1048576.0);
    report("run 1", watch, after);
}

void oneBigMessage(pid_t child, uint16_t port, const Options& options)
{
    net::io_context ioc;
    RssWatch watch(child);
    auto [readers, sender] = channel(ioc, port, "big", options.readers);

    // Readers take the message in pieces, so that this process holds no copies.
    std::atomic<int> complete{0};
    std::vector<std::thread> threads;
    for (auto& reader : readers) {
        threads.emplace_back([&complete, &reader, size = options.bigBytes] {
            std::vector<char> chunk(1 << 20);
            size_t got = 0;
            beast::error_code ec;
            do {
                got += reader->read_some(net::buffer(chunk), ec);
            } while (!ec && !reader->is_message_done());
            if (!ec && got == size)
                ++complete;
        });
    }
    {
        std::string message(options.bigBytes, 'y');
        sender->binary(true);
        sender->write(net::buffer(message));
    }
    for (auto& thread : threads)
        thread.join();
    sender.reset();
    readers.clear();
    const long after = settledRss(watch);
    watch.finish();
    std::printf("run 2: one %.0f MB message to %d readers, %d got all of it\n", options.bigBytes / 1048576.0,
                options.readers, complete.load());
    report("run 2", watch, after);
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (arg == "--receivers")
            options.receivers = std::atoi(value);
        else if (arg == "--frame-bytes")
            options.frameBytes = std::strtoull(value, nullptr, 10);
        else if (arg == "--seconds")
            options.seconds = std::atof(value);
        else if (arg == "--readers")
            options.readers = std::atoi(value);
        else if (arg == "--big-bytes")
            options.bigBytes = std::strtoull(value, nullptr, 10);
        else
            return false;
    }
    return options.receivers > 0 && options.frameBytes > 0 && options.readers > 0 && options.bigBytes > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--receivers N] [--frame-bytes B] [--seconds S] [--readers N] "
                             "[--big-bytes B]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int toParent[2], toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        // The host: reports its port, serves until the parent closes the pipe.
        ::close(toParent[0]);
        ::close(toChild[1]);
        uint16_t port = 0;
        try {
            bench::RealHost host;
            port = host.port();
            if (::write(toParent[1], &port, sizeof port) != sizeof port)
                ::_exit(1);
            char byte;
            while (::read(toChild[0], &byte, 1) > 0) {
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ws_fanout_soak: host failed: %s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    uint16_t port = 0;
    if (::read(toParent[0], &port, sizeof port) != sizeof port || port == 0) {
        std::fprintf(stderr, "ws_fanout_soak: the host did not start\n");
        return 1;
    }
    int status = 0;
    try {
        nonReadingReceivers(child, port, options);
        oneBigMessage(child, port, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ws_fanout_soak: %s\n", e.what());
        status = 1;
    }
    ::close(toChild[1]);
    ::waitpid(child, nullptr, 0);
    return status;
}
