/*
 * Runs each functor on a detached thread of its own and tracks its end through a shared Work
 * record. The starting thread gives that record to the scopes it has open and to the wait-for-all
 * scopes of other threads, so a FunctorThread and several scopes can wait for the same work.
 */
#include "Host/ui/FunctorThread.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "Host/log/Log.h"

namespace Yx {

struct FunctorThread::Work {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void finish()
    {
        {
            // The flag changes under the mutex, so a waiter cannot miss the notification between
            // testing it and going to sleep.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
};

namespace {

thread_local std::vector<FunctorThreadSync*> openOnThisThread;

std::mutex& allScopesMutex()
{
    static std::mutex m;
    return m;
}
std::vector<FunctorThreadSync*>& waitForAllScopes()
{
    static std::vector<FunctorThreadSync*> scopes;
    return scopes;
}

void logFailure(const std::string& what)
{
    LogEntry entry;
    entry.level = static_cast<int>(YxLogLevel::Error);
    entry.text = "Functor thread: the functor failed: " + what;
    entry.sourceFile = __FILE__;
    entry.line = __LINE__;
    entry.function = "FunctorThread";
    Log::instance().write(std::move(entry));
}

} // namespace

FunctorThread::FunctorThread(bool autoDelete) : autoDelete_(autoDelete) {}

FunctorThread::~FunctorThread()
{
    if (!autoDelete_)
        join();
}

void FunctorThread::addFunctorToQueue(std::shared_ptr<GenericFunctor> functor)
{
    if (!functor)
        return;
    auto work = std::make_shared<Work>();
    for (FunctorThreadSync* scope : openOnThisThread)
        scope->collect(work);
    {
        // Held while collecting, because close() must take the same mutex to deregister: a scope
        // of another thread cannot go away during the loop. This thread's own scopes already have
        // the record from the loop above and are skipped.
        std::lock_guard<std::mutex> lock(allScopesMutex());
        for (FunctorThreadSync* scope : waitForAllScopes())
            if (std::find(openOnThisThread.begin(), openOnThisThread.end(), scope) == openOnThisThread.end())
                scope->collect(work);
    }
    work_.push_back(work);
    // The lambda owns the functor and the record, so the FunctorThread may be gone before the work
    // ends. An exception leaving the thread function would terminate the process, hence the
    // catch-all.
    std::thread([functor = std::move(functor), work] {
        try {
            (*functor)();
        } catch (const std::exception& e) {
            logFailure(e.what());
        } catch (...) {
            logFailure("unknown exception");
        }
        work->finish();
    }).detach();
}

void FunctorThread::join()
{
    for (const auto& w : work_)
        w->wait();
}

FunctorThreadSync::FunctorThreadSync(bool waitForAll) : waitForAll_(waitForAll)
{
    openOnThisThread.push_back(this);
    if (waitForAll_) {
        std::lock_guard<std::mutex> lock(allScopesMutex());
        waitForAllScopes().push_back(this);
    }
}

FunctorThreadSync::~FunctorThreadSync()
{
    close();
}

void FunctorThreadSync::collect(std::shared_ptr<FunctorThread::Work> work)
{
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
}

void FunctorThreadSync::close()
{
    if (closed_)
        return;
    closed_ = true;
    openOnThisThread.erase(std::remove(openOnThisThread.begin(), openOnThisThread.end(), this),
                           openOnThisThread.end());
    if (waitForAll_) {
        std::lock_guard<std::mutex> lock(allScopesMutex());
        auto& all = waitForAllScopes();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
    // The scope is deregistered by now, so the list can no longer grow. It is moved out so that
    // the waiting happens without mutex_ held.
    std::vector<std::shared_ptr<FunctorThread::Work>> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(work_);
    }
    for (const auto& w : work)
        w->wait();
}

int FunctorThreadSync::openScopes()
{
    return static_cast<int>(openOnThisThread.size());
}

} // namespace Yx
