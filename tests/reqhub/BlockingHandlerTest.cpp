#include "reqhub/ServerFixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace reqhubtest;
using Reqhub::RequestCallback;
using Reqhub::StatusCode;
using testsupport::httpRequest;

namespace {

// A gate handlers wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;

    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
    bool waitFor(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= count; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

} // namespace

// Handlers that block hold neither the server's reading and writing nor the
// handlers that come after them: each request gets a thread of its own while
// the pool has one, whether the requests come one by one or all at once.
TEST_F(ServerTest, BlockedHandlersHoldUpNoOtherRequest)
{
    Gate gate;
    get("/block", [&](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        gate.pass();
        request.sendResponse(StatusCode::OK, std::string("released"));
    });
    get("/quick", [](RequestCallback& request, const std::vector<uint8_t>&, const std::string&) {
        request.sendResponse(StatusCode::OK, std::string("quick"));
    });
    start(); // 8 handler threads

    // Seven blocked at once (sent together), one thread left for the rest.
    const int blocked = 7;
    std::vector<std::thread> clients;
    std::vector<std::string> bodies(blocked);
    for (int i = 0; i < blocked; ++i)
        clients.emplace_back([&, i] { bodies[i] = httpRequest("GET", url("/block")).body; });
    auto finish = [&] {
        gate.release();
        for (auto& client : clients)
            client.join();
    };
    if (!gate.waitFor(blocked)) {
        ADD_FAILURE() << "only " << gate.waiting << " of the blocking handlers started";
        finish();
        return;
    }

    // Quick requests, one after another, all served by the one free thread
    // while the others stay blocked.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(httpRequest("GET", url("/quick")).body, "quick") << "request " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        EXPECT_FALSE(gate.open);
    }

    finish();
    EXPECT_EQ(bodies, std::vector<std::string>(blocked, "released"));
    // The pool is whole again.
    EXPECT_EQ(httpRequest("GET", url("/quick")).body, "quick");
}
