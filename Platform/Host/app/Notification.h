#pragma once

#include <cstdint>
#include <vector>

#include "Host/base/String.h"

namespace Yx {

// A notification the host posts: a name, a MIME type and payload bytes.
class BaseNotification {
public:
    BaseNotification() = default;
    BaseNotification(RV_1_1::String name, RV_1_1::String mimeType, std::vector<uint8_t> data)
        : name(std::move(name)), mimeType_(std::move(mimeType)), data_(std::move(data)) {}
    virtual ~BaseNotification() = default;
    virtual RV_1_1::String getMimeType() const { return mimeType_; }
    virtual std::vector<uint8_t> getData() const { return data_; }

    RV_1_1::String name;

private:
    RV_1_1::String mimeType_;
    std::vector<uint8_t> data_;
};

} // namespace Yx
