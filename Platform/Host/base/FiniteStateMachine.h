#pragma once

// A string-keyed state machine: a table from state name (exact) to the
// transitions that leave it (names compared without regard to case) and
// their target states. Not thread-safe: its owner guards it.

#include <map>
#include <vector>

#include "Host/base/SmartPtr.h"
#include "Host/base/String.h"

namespace Yx {

// Less-than of texts without regard to letter case.
struct StringLess2 {
    bool operator()(const RV_1_1::String& a, const RV_1_1::String& b) const { return a.compareIgnoreCase(b) < 0; }
};

class FiniteStateMachine : public RV_1_1::RefCounted {
public:
    using Transitions = std::map<RV_1_1::String, RV_1_1::String, StringLess2>;
    using Table = std::map<RV_1_1::String, Transitions>;

    FiniteStateMachine(Table table, RV_1_1::String initial) : table_(std::move(table)), state_(std::move(initial)) {}

    // Moves along `transition` when the current state has it; false (and
    // no change) otherwise.
    bool changeState(const RV_1_1::String& transition)
    {
        auto from = table_.find(state_);
        if (from == table_.end())
            return false;
        auto to = from->second.find(transition);
        if (to == from->second.end())
            return false;
        state_ = to->second;
        return true;
    }
    void setState(const RV_1_1::String& state) { state_ = state; }
    const RV_1_1::String& getState() const { return state_; }
    bool isInState(const RV_1_1::String& state) const { return state_ == state; }
    bool isInState(const std::vector<RV_1_1::String>& states) const
    {
        for (const auto& s : states)
            if (state_ == s)
                return true;
        return false;
    }

private:
    Table table_;
    RV_1_1::String state_;
};

} // namespace Yx
