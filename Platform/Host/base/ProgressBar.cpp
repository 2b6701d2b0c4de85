#include "Host/base/ProgressBar.h"

#include <mutex>

#include "Zeduvo/Progress.h"

namespace Yx {

namespace {
std::atomic<ProgressBar::ProgressBarControl*> currentBar{nullptr};

// The innermost living bound bar. Bars are made and dropped in nested order
// (scoped), usually on the UI thread; the mutex covers reports from other threads.
std::mutex boundMutex;
ProgressBar* innermost = nullptr;
} // namespace

ProgressBar::ProgressBarControl* ProgressBar::ProgressBarControl::theBar()
{
    return currentBar.load();
}

void ProgressBar::ProgressBarControl::setTheBar(ProgressBarControl* bar)
{
    currentBar.store(bar);
}

void ProgressBar::ProgressBarControl::enterGlobalBlock()
{
    depth_.fetch_add(1);
}

void ProgressBar::ProgressBarControl::leaveGlobalBlock()
{
    // An unmatched leave does not take the depth below zero.
    int depth = depth_.load();
    while (depth > 0 && !depth_.compare_exchange_weak(depth, depth - 1)) {
    }
}

ProgressBar::Block::Block(ProgressBarControl* bar) : bar_(bar)
{
    if (bar_)
        bar_->enterGlobalBlock();
}

ProgressBar::Block::~Block()
{
    if (bar_ && bar_ == ProgressBarControl::theBar())
        bar_->leaveGlobalBlock();
}

ProgressBar::ProgressBar(std::shared_ptr<IProgress> progress) : progress_(std::move(progress))
{
    std::lock_guard<std::mutex> lock(boundMutex);
    outer_ = innermost;
    innermost = this;
}

ProgressBar::~ProgressBar()
{
    std::lock_guard<std::mutex> lock(boundMutex);
    if (innermost == this) {
        innermost = outer_;
        return;
    }
    // Dropped out of order: unlink it from the chain.
    for (ProgressBar* p = innermost; p; p = p->outer_)
        if (p->outer_ == this) {
            p->outer_ = outer_;
            break;
        }
}

std::shared_ptr<IProgress> ProgressBar::innermostProgress()
{
    std::lock_guard<std::mutex> lock(boundMutex);
    return innermost ? innermost->progress_ : nullptr;
}

double ProgressBar::ProgressBarControl::getActiveProgress() const
{
    std::lock_guard<std::mutex> lock(boundMutex);
    return innermost ? innermost->last_.load() / 100.0 : 0.0;
}

void ProgressBar::report(double percent)
{
    std::shared_ptr<IProgress> target;
    {
        std::lock_guard<std::mutex> lock(boundMutex);
        if (!innermost)
            return;
        innermost->last_.store(percent);
        target = innermost->progress_;
    }
    // Called outside the lock: the sink may send to a client.
    if (target)
        target->setProgress(percent);
}

void ProgressBar::reportStep(const std::string& text)
{
    if (auto target = innermostProgress())
        target->setStepText(text);
}

namespace {
std::atomic<bool> skipGlobal{false};
} // namespace

void ProgressBar::setSkipGlobal(bool skip)
{
    skipGlobal.store(skip);
}

bool ProgressBar::isOperationSkipped()
{
    return skipGlobal.load();
}

} // namespace Yx
