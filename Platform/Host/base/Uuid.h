#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace Yx {

// 128-bit identifier of objects, views, jobs and news items. Text form:
// 36 characters, lower-case hexadecimal in groups 8-4-4-4-12.
class Uuid {
public:
    Uuid();                               // the nil identifier
    static Uuid generate();               // random (version 4)

    // Parses the 36-character form (either case, optionally in braces).
    // Returns false and leaves this unchanged for anything else.
    bool fromStr(const std::string& text);
    static bool parse(const std::string& text, Uuid& out) { return out.fromStr(text); }

    std::string str() const;
    bool isNil() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    bool operator==(const Uuid& o) const { return bytes_ == o.bytes_; }
    bool operator!=(const Uuid& o) const { return bytes_ != o.bytes_; }
    bool operator<(const Uuid& o) const { return bytes_ < o.bytes_; }

private:
    std::array<uint8_t, 16> bytes_;
};

// Hash over the 16 bytes: h = h * 65599 + (signed) byte, 64-bit wrap-around.
struct UuidHash {
    size_t operator()(const Uuid& id) const noexcept
    {
        uint64_t h = 0;
        for (uint8_t b : id.bytes())
            h = h * 65599u + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(b)));
        return static_cast<size_t>(h);
    }
};

} // namespace Yx
