// The model lock: readers together, writers alone, a waiting writer first.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Host/model/Models.h"

using namespace std::chrono_literals;

TEST(ModelLock, ReadersShareWritersWaitAndAWaitingWriterGoesFirst)
{
    Yx::ModelContext ctx;
    std::atomic<int> stage{0};

    Yx::AllocMainShared reader(&ctx);
    // A second reader gets in while the first reads.
    std::async(std::launch::async, [&] { Yx::AllocMainShared other(&ctx); }).get();

    // A writer waits for the reader; a reader that comes after it waits for the writer.
    auto writer = std::async(std::launch::async, [&] {
        Yx::AllocMain lock(true, &ctx);
        stage = stage == 0 ? 1 : -1; // before the late reader
        std::this_thread::sleep_for(20ms);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
    auto lateReader = std::async(std::launch::async, [&] {
        Yx::AllocMainShared late(&ctx);
        if (stage == 1)
            stage = 2;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(stage.load(), 0); // both wait: the writer for the reader, the late reader for the writer
    reader.release();
    writer.get();
    lateReader.get();
    EXPECT_EQ(stage.load(), 2);

    // A writer may read, and take the lock again, without waiting for itself.
    Yx::AllocMain write(true, &ctx);
    {
        Yx::AllocMainShared read(&ctx);
        Yx::AllocMain again(true, &ctx);
    }
    write.release();
    std::async(std::launch::async, [&] { Yx::AllocMain other(true, &ctx); }).get();
}
