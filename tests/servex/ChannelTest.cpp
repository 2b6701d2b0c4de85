#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FrameRoutesFixture.h"
#include "Servex/frame/ChannelService.h"

namespace {

using namespace std::chrono_literals;
using frametest::FrameRoutesFixture;

// Records what the server would send on a connection.
class RecordingSink : public Reqhub::WebsocketSink {
public:
    void sendText(std::string&& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(std::move(text));
    }
    void sendBinary(Reqhub::Data&& data) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        binaries_.emplace_back(reinterpret_cast<const char*>(data.get()), data.size());
    }
    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::vector<std::string> binaries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return binaries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> binaries_;
};

// A channel handler with a recording connection, as the server would set it up.
struct Member {
    explicit Member(std::shared_ptr<IChannelService> service)
        : sink(std::make_shared<RecordingSink>()), handler(std::make_unique<ChannelHandler>(std::move(service)))
    {
        handler->attachSink(sink);
    }
    void connect(const std::string& id)
    {
        Reqhub::RequestParameters parameters;
        parameters.route = "/kv/v1/channel/" + id;
        parameters.routeParameters["id"] = id;
        handler->onConnect(std::move(parameters));
    }

    std::shared_ptr<RecordingSink> sink;
    std::unique_ptr<ChannelHandler> handler;
};

TEST(ChannelService, MembersRelayTextToEachOtherButNotToThemselves)
{
    auto service = std::make_shared<ChannelService>();
    Member a(service), b(service);
    a.connect("room");
    b.connect("room");
    EXPECT_EQ(service->getManager("room"), service->getManager("room"));

    a.handler->onReceive(std::string("hello"));
    b.handler->onReceive(std::string("back"));
    EXPECT_EQ(b.sink->texts(), std::vector<std::string>{"hello"});
    EXPECT_EQ(a.sink->texts(), std::vector<std::string>{"back"});

    // A disconnected member receives nothing more, though its handler (and
    // with it the channel) still exists.
    a.handler->onDisconnect();
    b.handler->onReceive(std::string("after"));
    EXPECT_EQ(a.sink->texts(), std::vector<std::string>{"back"});
    EXPECT_TRUE(service->hasChannel("room"));
}

TEST(ChannelService, ChannelLivesWithItsHandlersAndKeepsTheServiceAlive)
{
    auto service = std::make_shared<ChannelService>();
    std::weak_ptr<ChannelService> weakService = service;
    auto a = std::make_unique<Member>(service);
    auto b = std::make_unique<Member>(service);
    a->connect("room");
    b->connect("room");
    a->handler->onDisconnect();
    b->handler->onDisconnect();

    service.reset();
    ASSERT_FALSE(weakService.expired());
    a.reset();
    EXPECT_TRUE(weakService.lock()->hasChannel("room"));
    b.reset(); // the last holder of the channel: its entry goes, then the service
    EXPECT_TRUE(weakService.expired());

    // With the service still held elsewhere, the entry goes and a new
    // connection starts an empty channel.
    service = std::make_shared<ChannelService>();
    {
        Member c(service);
        c.connect("room");
        EXPECT_TRUE(service->hasChannel("room"));
    }
    EXPECT_FALSE(service->hasChannel("room"));
}

TEST(ChannelService, BinaryFramesAreCopiedByteForByteToEveryOtherMember)
{
    auto service = std::make_shared<ChannelService>();
    Member a(service), b(service), c(service);
    a.connect("bin");
    b.connect("bin");
    c.connect("bin");

    const std::string bytes("\x00\x01\xff\x7f", 4);
    a.handler->onReceive(Reqhub::Data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    a.handler->onReceive(Reqhub::Data());
    for (Member* m : {&b, &c}) {
        ASSERT_EQ(m->sink->binaries().size(), 2u);
        EXPECT_EQ(m->sink->binaries()[0], bytes);
        EXPECT_EQ(m->sink->binaries()[1], "");
    }
    EXPECT_TRUE(a.sink->binaries().empty());
}

TEST(ChannelService, HandlerUsedOutOfOrderOrDestroyedWithoutDisconnectIsHarmless)
{
    auto service = std::make_shared<ChannelService>();
    {
        // Callbacks before onConnect have no channel to act on.
        Member early(service);
        early.handler->onDisconnect();
        early.handler->onReceive(std::string("nobody"));
        early.handler->onReceive(Reqhub::Data());
    }
    Member stays(service);
    stays.connect("room");
    {
        Member gone(service);
        gone.connect("room");
        // Destroyed while still a member: it must leave the member set.
        gone.handler.reset();
    }
    stays.handler->onReceive(std::string("anyone?"));
    stays.handler->onReceive(Reqhub::Data());
    EXPECT_TRUE(stays.sink->texts().empty());

    // A handler without a service does nothing.
    ChannelHandler orphan(nullptr);
    Reqhub::RequestParameters parameters;
    orphan.onConnect(std::move(parameters));
    orphan.onReceive(std::string("x"));
    orphan.onDisconnect();
}

TEST(ChannelService, MovedFromMemberDoesNotStayInTheChannel)
{
    auto service = std::make_shared<ChannelService>();
    Member a(service), b(service);
    a.connect("room");
    b.connect("room");
    {
        ChannelHandler moved(std::move(*a.handler));
        a.handler.reset(); // the moved-from object goes; its address must not stay a member
        b.handler->onReceive(std::string("x"));
    }
    b.handler->onReceive(std::string("y"));
    EXPECT_TRUE(b.sink->texts().empty());
}

TEST(ChannelService, ChannelsAreSeparatedByIdComparedAsBytes)
{
    auto service = std::make_shared<ChannelService>();
    Member lower(service), upper(service), empty(service);
    lower.connect("room");
    upper.connect("Room");
    empty.connect("");
    EXPECT_NE(service->getManager("room"), service->getManager("Room"));
    lower.handler->onReceive(std::string("to lower only"));
    upper.handler->onReceive(std::string("to upper only"));
    EXPECT_TRUE(lower.sink->texts().empty());
    EXPECT_TRUE(upper.sink->texts().empty());
    EXPECT_TRUE(empty.sink->texts().empty());
}

// The last member of a channel leaves while a new member joins the same id:
// the old channel's deleter must not remove the new channel's entry, or the
// next member would land in a second channel of the same id.
TEST(ChannelService, ChannelSurvivesTheLeaveAndJoinRace)
{
    auto service = std::make_shared<ChannelService>();
    const std::string id = "race";
    constexpr int kIterations = 5000;

    std::unique_ptr<Member> leaving, first;
    // Two threads meet at the start of every round by spinning on `round`,
    // so the leave and the join overlap as closely as possible.
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    auto worker = [&](bool leaver) {
        for (int r = 1; r <= kIterations; ++r) {
            while (round.load() < r) {
            }
            if (leaver) {
                leaving->handler->onDisconnect();
                leaving->handler.reset(); // drops the old channel's last reference
            } else {
                first->connect(id);
            }
            ++done;
        }
    };

    int split = 0;
    int leftover = 0;
    std::thread leaverThread, joinerThread;
    for (int r = 1; r <= kIterations; ++r) {
        leaving = std::make_unique<Member>(service);
        leaving->connect(id);
        first = std::make_unique<Member>(service);
        if (r == 1) {
            leaverThread = std::thread(worker, true);
            joinerThread = std::thread(worker, false);
        }
        round = r;
        while (done.load() < 2 * r)
            std::this_thread::yield();

        // A member joining after the race lands in the same channel as `first`.
        Member second(service);
        second.connect(id);
        first->handler->onReceive(std::string("ping"));
        second.handler->onReceive(std::string("pong"));
        const bool reached = first->sink->texts() == std::vector<std::string>{"pong"} &&
                             second.sink->texts() == std::vector<std::string>{"ping"};
        if (!reached || !service->hasChannel(id))
            ++split;
        first.reset();
        leaving.reset();
        second.handler.reset();
        // Once every member is gone, so is the entry.
        if (service->hasChannel(id))
            ++leftover;
    }
    leaverThread.join();
    joinerThread.join();
    EXPECT_EQ(split, 0);
    EXPECT_EQ(leftover, 0);
}

TEST(ChannelService, ServiceNotOwnedBySharedPointerRefusesToMakeChannels)
{
    ChannelService unowned;
    EXPECT_THROW(unowned.getManager("x"), std::bad_weak_ptr);
    EXPECT_FALSE(unowned.hasChannel("x"));
}

// End to end: the channel route on the real server with real WebSocket clients.
class ChannelRouteTest : public FrameRoutesFixture {
protected:
    void SetUp() override
    {
        FrameRoutesFixture::SetUp();
        startServer();
    }

    void connect(testsupport::WsClient& client, const std::string& id)
    {
        ASSERT_TRUE(client.connect(port(), "/kv/v1/channel/" + id)) << client.handshakeStatus();
    }

    // Both joined: a probe from `a` reaches `b` (connect order on the server is not waited for otherwise).
    void waitJoined(testsupport::WsClient& a, testsupport::WsClient& b)
    {
        for (int i = 0; i < 50; ++i) {
            a.sendText("probe");
            if (auto frame = b.receive(100ms)) {
                // Drain further probes.
                while (b.receive(100ms)) {
                }
                return;
            }
        }
        FAIL() << "clients never joined one channel";
    }
};

TEST_F(ChannelRouteTest, TextAndBinaryFramesAreRelayedBothWaysButNeverToTheSender)
{
    testsupport::WsClient a, b;
    connect(a, "room");
    connect(b, "room");
    waitJoined(a, b);

    ASSERT_TRUE(a.sendText("from a"));
    auto atB = b.receive();
    ASSERT_TRUE(atB);
    EXPECT_FALSE(atB->binary);
    EXPECT_EQ(atB->data, "from a");

    const std::string bytes("\x00\x10\xfe", 3);
    ASSERT_TRUE(b.sendBinary(bytes));
    auto atA = a.receive();
    ASSERT_TRUE(atA);
    EXPECT_TRUE(atA->binary);
    EXPECT_EQ(atA->data, bytes);

    ASSERT_TRUE(b.sendBinary(""));
    auto emptyAtA = a.receive();
    ASSERT_TRUE(emptyAtA);
    EXPECT_TRUE(emptyAtA->binary);
    EXPECT_EQ(emptyAtA->data, "");

    // Nothing came back to either sender.
    EXPECT_FALSE(a.receive(200ms));
    EXPECT_FALSE(b.receive(200ms));
}

TEST_F(ChannelRouteTest, ChannelsWithDifferentIdsExchangeNothing)
{
    testsupport::WsClient lower1, lower2, upper;
    connect(lower1, "room");
    connect(lower2, "room");
    connect(upper, "Room");
    waitJoined(lower1, lower2);

    ASSERT_TRUE(upper.sendText("upper"));
    ASSERT_TRUE(lower1.sendText("lower"));
    auto got = lower2.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "lower");
    EXPECT_FALSE(upper.receive(300ms));
    EXPECT_FALSE(lower2.receive(200ms));
}

TEST_F(ChannelRouteTest, LoneMemberSendsIntoNothingAndAClosedMemberGetsNothing)
{
    testsupport::WsClient a, b;
    connect(a, "solo");
    ASSERT_TRUE(a.sendText("anyone?"));
    EXPECT_FALSE(a.receive(200ms));
    EXPECT_TRUE(a.isOpen());

    connect(b, "solo");
    waitJoined(a, b);
    b.close();
    // Once b's connection is gone its channel entry goes with the last other member.
    ASSERT_TRUE(a.sendText("still here"));
    EXPECT_TRUE(a.isOpen());
    a.close();
    for (int i = 0; i < 100 && channels_->hasChannel("solo"); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(channels_->hasChannel("solo"));

    // A new connection starts an empty channel.
    testsupport::WsClient c, d;
    connect(c, "solo");
    connect(d, "solo");
    waitJoined(c, d);
    ASSERT_TRUE(d.sendText("fresh"));
    auto got = c.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "fresh");
}

} // namespace
