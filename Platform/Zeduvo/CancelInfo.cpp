/*
 * Asks the stored function anew on each query.
 */
#include "Zeduvo/CancelInfo.h"

namespace Yx {

CancelInfo::CancelInfo(std::function<bool()>&& test)
    : test_(std::move(test))
{
    // A moved-from std::function has an unspecified state; this empties the caller's.
    test = nullptr;
}

CancelInfo::~CancelInfo() = default;

bool CancelInfo::isCanceled() const
{
    return test_ ? test_() : false;
}

} // namespace Yx
