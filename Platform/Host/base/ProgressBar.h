#pragma once

#include <atomic>
#include <memory>
#include <string>

class IProgress;

namespace Yx {

// A progress bar bound to a progress object for its lifetime: while it
// exists, the progress that host operations report (ProgressBar::report)
// reaches that object. Bars nest; the innermost living bar receives reports.
class ProgressBar {
public:
    // The application's global progress bar control.
    class ProgressBarControl {
    public:
        // The current bar; may be null.
        static ProgressBarControl* theBar();
        static void setTheBar(ProgressBarControl* bar);

        void enterGlobalBlock();
        void leaveGlobalBlock();
        int globalBlockDepth() const { return depth_.load(); }

        // The progress shown now, 0.0 to 1.0: the last report to the
        // innermost living bar; 0.0 when no bar is living.
        double getActiveProgress() const;

        // The user's cancel of the operation in progress (the bar's cancel
        // button); operations that honour it read it and reset it when they start.
        void cancel() { canceled_.store(true); }
        bool isCanceled() const { return canceled_.load(); }
        void resetCancel() { canceled_.store(false); }

    private:
        std::atomic<int> depth_{0};
        std::atomic<bool> canceled_{false};
    };

    // Holds a control's global block: entered at construction (when the
    // control is not null), left at destruction, but only when that control
    // is still the global bar.
    class Block {
    public:
        explicit Block(ProgressBarControl* bar);
        ~Block();
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;

    private:
        ProgressBarControl* bar_;
    };

    explicit ProgressBar(std::shared_ptr<IProgress> progress);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // The process-wide skip request: host operations that have no cancel of
    // their own stop when it is set; whoever sets it clears it again.
    static void setSkipGlobal(bool skip);
    static bool isOperationSkipped();

    // Reports progress in percent (0..100) and a step text to the innermost
    // living bar; nothing when there is none.
    static void report(double percent);
    static void reportStep(const std::string& text);

private:
    static std::shared_ptr<IProgress> innermostProgress();

    std::shared_ptr<IProgress> progress_;
    ProgressBar* outer_ = nullptr;
    std::atomic<double> last_{0.0}; // percent
};

} // namespace Yx
