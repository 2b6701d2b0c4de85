#pragma once

#include <cstdint>

namespace RV_1_1 {

struct VisitorCore {
    // What a visitor tells the walk after visiting an object.
    enum VisitResult {
        GO_ON = 0,          // go on, into the object's children
        SKIP_CHILDREN = 1,  // go on, but not below this object
        STOP = 2,           // end the walk
    };
};

// A visitor of a tree of T, limited to depths [minDepth, maxDepth] relative
// to the object the walk starts at (NO_LIMIT: no upper limit). Objects above
// minDepth are walked through but not visited; nothing below maxDepth is walked.
template <class T>
class GeneralVisitor {
public:
    static constexpr uint32_t NO_LIMIT = 0xFFFFFFFFu;

    GeneralVisitor(uint32_t minDepth, uint32_t maxDepth) : minDepth_(minDepth), maxDepth_(maxDepth) {}
    virtual ~GeneralVisitor() = default;
    virtual VisitorCore::VisitResult visit(T* object) = 0;
    // Called after the object's children were walked (visited objects only).
    virtual void visitDone(T* /*object*/) {}

    uint32_t minDepth() const { return minDepth_; }
    uint32_t maxDepth() const { return maxDepth_; }

private:
    uint32_t minDepth_;
    uint32_t maxDepth_;
};

} // namespace RV_1_1
