#include "Host/ui/StatusBar.h"

#include <utility>

namespace Yx {

namespace {

// The text the status bar shows and every text shown, oldest first.
struct StatusBarState {
    std::mutex mutex;
    RV_1_1::String shown;
    std::vector<RV_1_1::String> history;

    void show(const RV_1_1::String& text)
    {
        constexpr size_t kMaxHistory = 10000;
        shown = text;
        if (history.size() >= kMaxHistory)
            history.erase(history.begin(), history.begin() + static_cast<long>(history.size() - kMaxHistory + 1));
        history.push_back(text);
    }
};

StatusBarState& state()
{
    static StatusBarState* s = new StatusBarState; // used until the process ends
    return *s;
}

} // namespace

StatusBar::StatusBar(const RV_1_1::String& text)
{
    StatusBarState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.show(text);
}

// The text stays: a status bar shows what it was last given until the next
// text (the empty one clears it).
StatusBar::~StatusBar() = default;

RV_1_1::String StatusBar::currentText()
{
    StatusBarState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.shown;
}

std::vector<RV_1_1::String> StatusBar::shownTexts()
{
    StatusBarState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.history;
}

void StatusBar::resetHistory()
{
    StatusBarState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.history.clear();
}

} // namespace Yx
