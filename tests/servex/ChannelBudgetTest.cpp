// A channel's send budget: one shared buffer per frame, senders held back
// while the receivers are behind, and only a receiver that takes nothing is
// closed (1008). End to end on the real server with blocking clients whose
// reading the test controls.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "Reqhub/HttpServer.h"
#include "Servex/frame/ChannelService.h"
#include "reqhub/TestRouter.h"
#include "support/TestHttp.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Keeps what the server would queue on a connection, buffer and ticket, until told to let go.
class HoldingSink : public Reqhub::WebsocketSink {
public:
    void sendText(std::string&&) override { ADD_FAILURE() << "frame copied"; }
    void sendBinary(Reqhub::Data&&) override { ADD_FAILURE() << "frame copied"; }
    void sendShared(std::shared_ptr<const Reqhub::SharedFrame> frame,
                    std::shared_ptr<const Reqhub::SendTicket> ticket) override
    {
        frames.push_back(std::move(frame));
        tickets.push_back(std::move(ticket));
    }
    void limitReadingBy(std::shared_ptr<Reqhub::SendBudget> budget) override { limit = std::move(budget); }

    std::vector<std::shared_ptr<const Reqhub::SharedFrame>> frames;
    std::vector<std::shared_ptr<const Reqhub::SendTicket>> tickets;
    std::shared_ptr<Reqhub::SendBudget> limit;
};

TEST(ChannelBudget, AFrameIsOneBufferForAllReceiversAndCountsOnceUntilTheLastLetsGo)
{
    auto service = std::make_shared<ChannelService>(100);
    std::vector<std::shared_ptr<HoldingSink>> sinks;
    std::vector<std::unique_ptr<ChannelHandler>> handlers;
    for (int i = 0; i < 3; ++i) {
        sinks.push_back(std::make_shared<HoldingSink>());
        handlers.push_back(std::make_unique<ChannelHandler>(service));
        handlers.back()->attachSink(sinks.back());
        Reqhub::RequestParameters parameters;
        parameters.routeParameters["id"] = "room";
        handlers.back()->onConnect(std::move(parameters));
    }
    auto budget = service->getManager("room")->budget();
    for (const auto& sink : sinks)
        EXPECT_EQ(sink->limit, budget); // every member reads no faster than the channel's receivers take

    handlers[0]->onReceive(std::string(150, 'x'));
    ASSERT_EQ(sinks[1]->frames.size(), 1u);
    ASSERT_EQ(sinks[2]->frames.size(), 1u);
    EXPECT_TRUE(sinks[0]->frames.empty());
    EXPECT_EQ(sinks[1]->frames[0], sinks[2]->frames[0]); // the same buffer, not a copy
    EXPECT_EQ(sinks[1]->frames[0]->size(), 150u);
    EXPECT_EQ(budget->queued(), 150u); // counted once, not per receiver
    EXPECT_TRUE(budget->over());

    std::atomic<int> resumed{0};
    EXPECT_TRUE(budget->waitBelow([&] { ++resumed; }));
    sinks[1]->tickets.clear();
    EXPECT_EQ(budget->queued(), 150u);
    EXPECT_EQ(resumed.load(), 0);
    sinks[2]->tickets.clear(); // the last receiver wrote it
    EXPECT_EQ(budget->queued(), 0u);
    EXPECT_EQ(resumed.load(), 1);
    // The over-time stops while the count is within the limit.
    const auto overTime = budget->overTime();
    EXPECT_GT(overTime.count(), 0);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(budget->overTime(), overTime);
    EXPECT_FALSE(budget->waitBelow([&] { ++resumed; }));

    // A binary frame is handed on without a copy; a frame to nobody counts nothing.
    const uint8_t bytes[] = {0, 1, 2};
    handlers[1]->onReceive(Reqhub::Data(bytes, 3));
    EXPECT_EQ(sinks[0]->frames.back(), sinks[2]->frames.back());
    EXPECT_TRUE(sinks[0]->frames.back()->isBinary());
    EXPECT_EQ(budget->queued(), 3u);
    handlers[2].reset();
    handlers[1].reset();
    handlers[0]->onReceive(std::string("alone"));
    EXPECT_EQ(budget->peakQueued(), 150u);
}

// A blocking WebSocket client on its own I/O context: it reads and writes
// only when asked, each with a time limit. A receive that times out leaves
// its read pending for the next receive, so nothing is lost.
class Peer {
public:
    // A small receive buffer makes a client that does not read stall soon.
    Peer(uint16_t port, const std::string& path, int receiveBufferBytes = 0) : ws_(ioc_)
    {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.open(net::ip::tcp::v4());
        if (receiveBufferBytes > 0)
            socket.set_option(net::socket_base::receive_buffer_size(receiveBufferBytes));
        socket.connect({net::ip::make_address("127.0.0.1"), port});
        ws_.read_message_max(0);
        ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    }

    bool send(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        if (failed_)
            return false;
        bool done = false;
        beast::error_code result;
        ws_.text(true);
        ws_.async_write(net::buffer(text), [&](beast::error_code ec, size_t) {
            result = ec;
            done = true;
        });
        if (!runUntil(done, timeout)) {
            beast::get_lowest_layer(ws_).cancel();
            runUntil(done, 10s);
            failed_ = true;
        }
        failed_ = failed_ || result;
        return !failed_;
    }

    // The next frame; nothing when none came in time or the connection
    // closed (see closeCode).
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s)
    {
        if (failed_)
            return std::nullopt;
        if (!reading_) {
            reading_ = true;
            readDone_ = false;
            buffer_.consume(buffer_.size());
            ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
                readResult_ = ec;
                readDone_ = true;
            });
        }
        if (!runUntil(readDone_, timeout))
            return std::nullopt;
        reading_ = false;
        if (readResult_) {
            if (readResult_ == websocket::error::closed)
                closeCode_ = ws_.reason().code;
            failed_ = true;
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer_.data());
    }

    // The code of the server's close frame once a receive has seen it; -1 before.
    int closeCode() const { return closeCode_; }

private:
    bool runUntil(const bool& done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        ioc_.restart();
        while (!done && std::chrono::steady_clock::now() < deadline)
            ioc_.run_one_until(deadline);
        return done;
    }

    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    bool reading_ = false;
    bool readDone_ = false;
    beast::error_code readResult_;
    bool failed_ = false;
    int closeCode_ = -1;
};

// Frame i of a run: its number, padded to the frame size.
std::string frameText(int i, size_t size)
{
    std::string text = std::to_string(i) + ":";
    text.resize(size, static_cast<char>('a' + i % 26));
    return text;
}

class ChannelBudgetRouteTest : public ::testing::Test {
protected:
    static constexpr size_t kFrame = 32 * 1024;

    void start(size_t budgetBytes, std::chrono::milliseconds stallTimeout, std::chrono::seconds idleTimeout = 120s)
    {
        service_ = std::make_shared<ChannelService>(budgetBytes);
        auto router = std::make_shared<reqhubtest::TestRouter>();
        router->addWebsocket("/kv/v1/channel/{id}",
                             [service = service_] { return std::make_unique<ChannelHandler>(service); });
        Reqhub::ServerOptions options;
        options.handlerThreads = 8;
        options.websocketStallTimeout = stallTimeout;
        options.idleTimeout = idleTimeout;
        // Small enough that a receiver queueing frames of its own would be dropped long before the run ends.
        options.maxWebsocketMessageBytes = 2 * kFrame;
        server_ = std::make_unique<Reqhub::HttpServer>(router, 0, options);
        ASSERT_TRUE(server_->isRunning());
    }

    std::unique_ptr<Peer> join(const std::string& id, int receiveBufferBytes = 0)
    {
        return std::make_unique<Peer>(server_->getPort(), "/kv/v1/channel/" + id, receiveBufferBytes);
    }

    // Waits until every member joined (a probe from `from` reaches each of
    // `to`: the server joins a connection after its upgrade), then drops the probes.
    static void waitJoined(Peer& from, const std::vector<Peer*>& to)
    {
        std::vector<bool> joined(to.size(), false);
        for (int attempt = 0; attempt < 50 && std::count(joined.begin(), joined.end(), false) != 0; ++attempt) {
            ASSERT_TRUE(from.send("probe"));
            for (size_t i = 0; i < to.size(); ++i)
                joined[i] = joined[i] || to[i]->receive(100ms) == std::optional<std::string>("probe");
        }
        ASSERT_EQ(std::count(joined.begin(), joined.end(), false), 0) << "members never joined one channel";
        for (Peer* peer : to) {
            while (peer->receive(100ms)) {
            }
        }
    }

    // Receives `count` frames of a run on a thread of its own, sleeping `pause` after each.
    static std::thread reader(Peer& peer, int count, std::chrono::microseconds pause, std::atomic<int>& good)
    {
        return std::thread([&peer, count, pause, &good] {
            for (int i = 0; i < count; ++i) {
                auto frame = peer.receive();
                if (!frame || *frame != frameText(i, kFrame))
                    return;
                ++good;
                std::this_thread::sleep_for(pause);
            }
        });
    }

    std::shared_ptr<ChannelService> service_;
    std::unique_ptr<Reqhub::HttpServer> server_;
};

TEST_F(ChannelBudgetRouteTest, SlowReadersGetEveryFrameWhileTheQueuedBytesStayWithinTheBudget)
{
    constexpr size_t kBudget = 256 * 1024;
    constexpr int kFrames = 400; // 12.5 MB, far more than the budget and the sockets hold
    start(kBudget, 5s);
    auto sender = join("slow");
    std::vector<std::unique_ptr<Peer>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(join("slow", 32 * 1024));
    std::vector<Peer*> all;
    for (auto& r : readers)
        all.push_back(r.get());
    waitJoined(*sender, all);
    auto budget = service_->getManager("slow")->budget();

    std::vector<std::atomic<int>> good(readers.size());
    std::vector<std::thread> threads;
    for (size_t r = 0; r < readers.size(); ++r)
        threads.push_back(reader(*readers[r], kFrames, std::chrono::microseconds(500 * (r + 1)), good[r]));
    int sent = 0;
    while (sent < kFrames && sender->send(frameText(sent, kFrame)))
        ++sent;
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(sent, kFrames) << budget->queued() << " over " << budget->over();
    for (size_t r = 0; r < readers.size(); ++r)
        EXPECT_EQ(good[r].load(), kFrames) << "reader " << r;
    EXPECT_LE(budget->peakQueued(), kBudget + kFrame);
    EXPECT_GT(budget->peakQueued(), kBudget / 2); // the readers were behind: the limit was what held
}

TEST_F(ChannelBudgetRouteTest, AReceiverThatReadsNothingIsClosedWith1008AndTheOthersKeepReceiving)
{
    constexpr int kFrames = 300;
    start(128 * 1024, 300ms);
    auto sender = join("stuck");
    auto stuck = join("stuck", 16 * 1024);
    auto fast1 = join("stuck");
    auto fast2 = join("stuck");
    waitJoined(*sender, {stuck.get(), fast1.get(), fast2.get()});

    std::atomic<int> good1{0}, good2{0};
    std::thread r1 = reader(*fast1, kFrames, 0us, good1);
    std::thread r2 = reader(*fast2, kFrames, 0us, good2);
    const auto begin = std::chrono::steady_clock::now();
    int sent = 0;
    while (sent < kFrames && sender->send(frameText(sent, kFrame)))
        ++sent;
    r1.join();
    r2.join();
    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(good1.load(), kFrames);
    EXPECT_EQ(good2.load(), kFrames);
    // The others were held until the stuck receiver had been given its time.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);

    // What was on its way before the close still arrives, in order, then the close.
    int received = 0;
    while (auto frame = stuck->receive(5s)) {
        ASSERT_EQ(*frame, frameText(received, kFrame));
        ++received;
    }
    EXPECT_EQ(stuck->closeCode(), static_cast<int>(websocket::close_code::policy_error));
    EXPECT_LT(received, kFrames);
}

// While the server holds a member's reading back, the member is not idle:
// the idle time-out must not close it.
TEST_F(ChannelBudgetRouteTest, MembersHeldBackLongerThanTheIdleTimeOutStayConnected)
{
    constexpr int kFrames = 200;
    start(128 * 1024, 2500ms, 1s);
    auto sender = join("held");
    auto stuck = join("held", 16 * 1024);
    auto reader = join("held");
    waitJoined(*sender, {stuck.get(), reader.get()});

    // The stuck member reads nothing but sends now and then, so that it is
    // not idle and its reading is held back too.
    std::atomic<bool> done{false};
    std::thread talker([&] {
        while (!done && stuck->send("x", 1s))
            std::this_thread::sleep_for(200ms);
    });
    std::atomic<int> good{0};
    std::thread receiving([&] {
        while (good < kFrames) {
            auto frame = reader->receive();
            if (!frame || (*frame != "x" && *frame != frameText(good, kFrame)))
                return;
            if (*frame != "x")
                ++good;
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    int sent = 0;
    while (sent < kFrames && sender->send(frameText(sent, kFrame)))
        ++sent;
    receiving.join();
    done = true;
    talker.join();
    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(good.load(), kFrames);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2500ms);
    while (stuck->receive(5s)) {
    }
    EXPECT_EQ(stuck->closeCode(), static_cast<int>(websocket::close_code::policy_error));
}

TEST_F(ChannelBudgetRouteTest, MembersThatSendAndReceiveAtOnceDoNotHoldThemselvesUp)
{
    constexpr int kFrames = 200;
    start(64 * 1024, 5s);
    testsupport::WsClient a, b;
    ASSERT_TRUE(a.connect(server_->getPort(), "/kv/v1/channel/both"));
    ASSERT_TRUE(b.connect(server_->getPort(), "/kv/v1/channel/both"));
    // Joined: a probe gets through.
    bool joined = false;
    for (int i = 0; i < 50 && !joined; ++i) {
        a.sendText("probe");
        joined = b.receive(100ms).has_value();
    }
    ASSERT_TRUE(joined);
    while (b.receive(100ms)) {
    }

    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(a.sendText(frameText(i, kFrame)));
        ASSERT_TRUE(b.sendText(frameText(i, kFrame)));
    }
    for (testsupport::WsClient* peer : {&a, &b}) {
        for (int i = 0; i < kFrames; ++i) {
            auto frame = peer->receive(10s);
            ASSERT_TRUE(frame) << i;
            ASSERT_EQ(frame->data, frameText(i, kFrame));
        }
    }
}

} // namespace
