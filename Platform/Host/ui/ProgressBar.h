#pragma once

#include <atomic>

namespace Yx::ProgressBar {

// The application's global progress bar control.
class ProgressBarControl {
public:
    // The current bar; may be null.
    static ProgressBarControl* theBar();
    static void setTheBar(ProgressBarControl* bar);

    void enterGlobalBlock();
    void leaveGlobalBlock();
    int globalBlockDepth() const { return depth_.load(); }

private:
    std::atomic<int> depth_{0};
};

} // namespace Yx::ProgressBar
