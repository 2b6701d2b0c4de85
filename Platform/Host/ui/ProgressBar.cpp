#include "Host/ui/ProgressBar.h"

namespace Yx::ProgressBar {

namespace {
std::atomic<ProgressBarControl*> currentBar{nullptr};
}

ProgressBarControl* ProgressBarControl::theBar()
{
    return currentBar.load();
}

void ProgressBarControl::setTheBar(ProgressBarControl* bar)
{
    currentBar.store(bar);
}

void ProgressBarControl::enterGlobalBlock()
{
    depth_.fetch_add(1);
}

void ProgressBarControl::leaveGlobalBlock()
{
    // An unmatched leave does not take the depth below zero.
    int depth = depth_.load();
    while (depth > 0 && !depth_.compare_exchange_weak(depth, depth - 1)) {
    }
}

} // namespace Yx::ProgressBar
