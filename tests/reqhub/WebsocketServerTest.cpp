/*
 * Runs WebSocket clients against a real server whose handlers echo each frame and note their
 * callbacks in a Journal. The fixture registers a factory that makes one handler for each accepted
 * connection, all sharing the test's Journal; the tests then compare what the client received with
 * what was noted. They pin down the life of a connection: connect first, callbacks one at a time
 * and in order, one disconnect, then destruction. Server threads write the Journal while the test
 * thread reads it, hence its mutex and atomics.
 */
#include "reqhub/ServerFixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Reqhub/Websocket.h"

using namespace reqhubtest;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace {

// What the handlers of one test did, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> events;
    // Callbacks running now, over all handlers of this Journal. With two connections an overlap is
    // normal, so `overlapped` says something only in a test with a single one.
    std::atomic<int> inCallback{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> made{0};

    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    // Returns a copy, so the caller can look through it without holding the lock.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Counts whole-text matches: "disconnect" is found, but a "connect" entry also carries its
    // route and query and would need the full text.
    int count(const std::string& event)
    {
        auto all = snapshot();
        return static_cast<int>(std::count(all.begin(), all.end(), event));
    }
};

// Echoes every frame; "block" waits until the test releases it.
class EchoWs : public Reqhub::WebsocketHandler {
public:
    EchoWs(Journal& journal, std::function<void()> block = {}) : journal_(journal), block_(std::move(block)) {}
    ~EchoWs() override { journal_.add("destroyed"); }

    void onConnect(Reqhub::RequestParameters&& p) override
    {
        Guard guard(journal_);
        std::string q;
        for (const auto& [k, v] : p.queryParameters)
            q += k + "=" + v + ";";
        // Notes the query both raw and as decoded pairs, so a test can check the two forms:
        // "name=a%20b" next to "name=a b;".
        journal_.add("connect " + p.route + " room=" + p.routeParameters["room"] + " query=" + p.query + " " + q);
    }
    void onDisconnect() override
    {
        Guard guard(journal_);
        journal_.add("disconnect");
    }
    void onReceive(std::string&& text) override
    {
        Guard guard(journal_);
        // Runs inside the callback, before the echo, so the missing echo shows that the handler is
        // still held. Without a block function the text is echoed like any other.
        if (text == "block" && block_)
            block_();
        send(std::move(text));
    }
    void onReceive(Reqhub::Data&& data) override
    {
        Guard guard(journal_);
        send(std::move(data));
    }

private:
    // Marks the time spent in a callback. fetch_add returns the count before the call, so anything
    // but 0 means another callback was already inside. The short sleep keeps callbacks open long
    // enough for an overlap to show.
    struct Guard {
        Journal& j;
        explicit Guard(Journal& journal) : j(journal)
        {
            if (j.inCallback.fetch_add(1) != 0)
                j.overlapped = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ~Guard() { j.inCallback.fetch_sub(1); }
    };
    Journal& journal_;
    std::function<void()> block_;
};

class WebsocketServerTest : public ServerTest {
protected:
    // The factory keeps its own copy of `block` and refers to the fixture's Journal, and it counts
    // each handler it makes.
    void addEcho(std::function<void()> block = {})
    {
        router->addWebsocket("/ws/{room}", [this, block] {
            ++journal.made;
            return std::make_unique<EchoWs>(journal, block);
        });
    }
    // Handlers write here even from their destructor, so it must outlive the server;
    // ServerTest::TearDown sees to that by destroying the server first.
    Journal journal;
};

} // namespace

TEST_F(WebsocketServerTest, EchoTextAndBinaryThenDisconnectOnce)
{
    addEcho();
    start();
    WsClient client;
    ASSERT_TRUE(client.connect(port, "/ws/lobby?name=a%20b"));
    EXPECT_EQ(client.handshakeStatus(), 101);
    EXPECT_TRUE(eventually([&] { return stats()["WebsocketConnections"].asInt() == 1; }));

    ASSERT_TRUE(client.sendText("hello"));
    auto text = client.receive();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->binary);
    EXPECT_EQ(text->data, "hello");

    const std::string binary("\0\1\2\xFF", 4);
    ASSERT_TRUE(client.sendBinary(binary));
    auto echoed = client.receive();
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->binary);
    EXPECT_EQ(echoed->data, binary);

    // An empty message is still a message and must come back as one.
    ASSERT_TRUE(client.sendBinary(""));
    auto empty = client.receive();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->binary);
    EXPECT_EQ(empty->data, "");

    client.close();
    // "destroyed" is the last event of a connection, so once it is there the list is complete and
    // its size can be checked exactly.
    ASSERT_TRUE(eventually([&] { return journal.count("destroyed") == 1; }));
    auto events = journal.snapshot();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "connect /ws/lobby room=lobby query=name=a%20b name=a b;");
    EXPECT_EQ(events[1], "disconnect");
    EXPECT_EQ(events[2], "destroyed");
    EXPECT_EQ(journal.made.load(), 1);
    EXPECT_TRUE(eventually([&] { return stats()["WebsocketConnections"].asInt() == 0; }));
}

TEST_F(WebsocketServerTest, CallbacksOfAConnectionNeverOverlapAndKeepOrder)
{
    addEcho();
    start();
    WsClient client;
    ASSERT_TRUE(client.connect(port, "/ws/burst"));
    // Sent in one go, before any echo is read, so that messages pile up behind the handler and a
    // server using several threads would have the chance to overlap or reorder them.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(client.sendText(std::to_string(i)));
    for (int i = 0; i < 200; ++i) {
        auto frame = client.receive();
        ASSERT_TRUE(frame) << i << " events " << journal.snapshot().size() << " open " << client.isOpen();
        EXPECT_EQ(frame->data, std::to_string(i));
    }
    EXPECT_FALSE(journal.overlapped.load());
}

TEST_F(WebsocketServerTest, ASlowHandlerStallsOnlyItsOwnConnection)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    addEcho([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait ends after 5 s on its own, so a failing test doesn't hang in its handler.
        cv.wait_for(lock, 5s, [&] { return released; });
    });
    start();
    WsClient slow, fast;
    ASSERT_TRUE(slow.connect(port, "/ws/a"));
    ASSERT_TRUE(fast.connect(port, "/ws/b"));
    ASSERT_TRUE(slow.sendText("block"));
    // Gives "block" time to reach its handler before the other connection is tried.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fast.sendText("quick"));
    // The limit of 2 s is shorter than the 5 s hold, so the answer can't be owed to the slow
    // handler having given up.
    auto quick = fast.receive(2s);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->data, "quick");
    EXPECT_FALSE(slow.receive(100ms));
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    cv.notify_all();
    auto blocked = slow.receive(2s);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->data, "block");
}

TEST_F(WebsocketServerTest, StopWhileReadingIsPausedStillDisconnectsOnce)
{
    std::atomic<bool> released{false};
    addEcho([&] {
        while (!released)
            std::this_thread::sleep_for(1ms);
    });
    start();
    WsClient client;
    ASSERT_TRUE(client.connect(port, "/ws/p"));
    ASSERT_TRUE(client.sendText("block"));
    for (int i = 0; i < 150; ++i) // more than the server queues before it stops reading
        ASSERT_TRUE(client.sendText(std::to_string(i)));
    std::this_thread::sleep_for(100ms);
    // stopServer waits for the running callback, which waits for this flag, so another thread has
    // to set it. The delay lets the stop begin while the handler is still held.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        released = true;
    });
    server->stopServer();
    release.join();
    EXPECT_EQ(journal.count("disconnect"), 1);
    EXPECT_EQ(journal.count("destroyed"), 1);
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(WebsocketServerTest, RefusedUpgrades)
{
    addEcho();
    start();
    const std::string p = std::to_string(port);
    struct Case {
        const char* path;
        std::vector<std::string> headers;
        int status;
    };
    // "/ws" lacks the room segment, so no template fits. A foreign Origin and a foreign Host are
    // each refused with 403, while an Origin of localhost with the server's own port is accepted.
    const Case cases[] = {
        {"/nothing", {}, 404},
        {"/ws", {}, 404},
        {"/ws/x", {"Origin: http://evil.example"}, 403},
        {"/ws/x", {"Host: evil.example"}, 403},
        {"/ws/x", {"Origin: http://localhost:" + p}, 101},
    };
    for (const auto& c : cases) {
        WsClient client;
        EXPECT_EQ(client.connect(port, c.path, c.headers), c.status == 101) << c.path;
        EXPECT_EQ(client.handshakeStatus(), c.status) << c.path;
    }
    EXPECT_TRUE(eventually([&] { return journal.count("destroyed") == 1; }));
    // Just the last row gets a handler.
    EXPECT_EQ(journal.made.load(), 1); // refused upgrades make no handler
}

TEST_F(WebsocketServerTest, OversizedMessageClosesTheConnection)
{
    addEcho();
    Reqhub::ServerOptions options = defaultOptions();
    options.maxWebsocketMessageBytes = 1024;
    start(options);
    WsClient client;
    ASSERT_TRUE(client.connect(port, "/ws/big"));
    // Exactly the limit still passes and is echoed; the 2000 bytes below exceed it and end the
    // connection.
    ASSERT_TRUE(client.sendText(std::string(1024, 'a')));
    EXPECT_EQ(client.receive()->data.size(), 1024u);
    ASSERT_TRUE(client.sendText(std::string(2000, 'a')));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(eventually([&] { return journal.count("disconnect") == 1; }));
}

TEST_F(WebsocketServerTest, StopDisconnectsEveryConnectionOnce)
{
    addEcho();
    start();
    WsClient a, b;
    ASSERT_TRUE(a.connect(port, "/ws/1"));
    ASSERT_TRUE(b.connect(port, "/ws/2"));
    // One connection has exchanged a message and the other has been idle; the stop must treat them
    // alike.
    ASSERT_TRUE(a.sendText("x"));
    ASSERT_TRUE(a.receive());
    server->stopServer();
    // stopServer waits for the callbacks: both are done when it returns.
    EXPECT_EQ(journal.count("disconnect"), 2);
    EXPECT_EQ(journal.count("destroyed"), 2);
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
    // Destroying a server that is already stopped must not report the disconnects again.
    server.reset();
    EXPECT_EQ(journal.count("disconnect"), 2);
}

TEST_F(WebsocketServerTest, SendAfterCloseIsDropped)
{
    struct Keeper : Reqhub::WebsocketHandler {
        // Set by the factory before the handler is handed over, so it is valid in every callback.
        // It is raised after the send in onDisconnect, which shows that the send returned.
        std::atomic<bool>* disconnected;
        void onConnect(Reqhub::RequestParameters&&) override {}
        void onDisconnect() override
        {
            send(std::string("into the void")); // the connection is gone: dropped
            *disconnected = true;
        }
        void onReceive(std::string&& t) override { send(std::move(t)); }
        void onReceive(Reqhub::Data&&) override {}
    };
    std::atomic<bool> disconnected{false};
    router->addWebsocket("/keep", [&] {
        auto h = std::make_unique<Keeper>();
        h->disconnected = &disconnected;
        return h;
    });
    start();
    WsClient client;
    ASSERT_TRUE(client.connect(port, "/keep"));
    ASSERT_TRUE(client.sendText("a"));
    EXPECT_EQ(client.receive()->data, "a");
    client.close();
    EXPECT_TRUE(eventually([&] { return disconnected.load(); }));
}
