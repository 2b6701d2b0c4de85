#include "Host/ui/StatusBar.h"

#include <algorithm>
#include <utility>

namespace Yx {

namespace {

// The living status bars' texts, oldest first; the last one is shown.
struct StatusBarState {
    std::mutex mutex;
    std::vector<std::pair<const StatusBar*, RV_1_1::String>> living;
    std::vector<RV_1_1::String> history;

    void record(RV_1_1::String text)
    {
        constexpr size_t kMaxHistory = 10000;
        if (history.size() >= kMaxHistory)
            history.erase(history.begin(), history.begin() + static_cast<long>(history.size() - kMaxHistory + 1));
        history.push_back(std::move(text));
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
    s.living.emplace_back(this, text);
    s.record(text);
}

StatusBar::~StatusBar()
{
    StatusBarState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = std::find_if(s.living.begin(), s.living.end(), [this](const auto& e) { return e.first == this; });
    if (it == s.living.end())
        return;
    const bool wasShown = (it + 1 == s.living.end());
    s.living.erase(it);
    if (wasShown)
        s.record(s.living.empty() ? RV_1_1::String() : s.living.back().second);
}

RV_1_1::String StatusBar::currentText()
{
    StatusBarState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.living.empty() ? RV_1_1::String() : s.living.back().second;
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
