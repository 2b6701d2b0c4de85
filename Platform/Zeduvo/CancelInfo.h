#pragma once

#include <functional>

namespace Yx {

// Cancel query handed to long operations.
class ICancelInfo {
public:
    virtual ~ICancelInfo() = default;
    virtual bool isCanceled() const = 0;
};

// Cancel query backed by a test function; no function means never canceled.
class CancelInfo : public ICancelInfo {
public:
    explicit CancelInfo(std::function<bool()>&& test);
    ~CancelInfo() override;
    bool isCanceled() const override;

private:
    std::function<bool()> test_;
};

} // namespace Yx
