/*
 * Creates random identifiers and converts them between 16 bytes and text. The bytes are kept in
 * the order in which they are printed, so generating, parsing and printing agree without any byte
 * swapping.
 */
#include "Host/base/Uuid.h"

#include <random>
#include <string_view>

#include "Host/base/Hex.h"

namespace Yx {

namespace {

std::mt19937_64& generator()
{
    // Each thread seeds and keeps its own engine, so generate() needs no lock.
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

} // namespace

Uuid::Uuid() : bytes_{} {}

Uuid Uuid::generate()
{
    Uuid id;
    auto& engine = generator();
    const uint64_t hi = engine();
    const uint64_t lo = engine();
    for (int i = 0; i < 8; ++i) {
        id.bytes_[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
        id.bytes_[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    }
    // These overwrite six random bits. In the text the third group then starts with 4, and the
    // fourth with 8, 9, a or b.
    id.bytes_[6] = static_cast<uint8_t>((id.bytes_[6] & 0x0F) | 0x40); // version 4
    id.bytes_[8] = static_cast<uint8_t>((id.bytes_[8] & 0x3F) | 0x80); // RFC 4122 variant
    return id;
}

bool Uuid::fromStr(const std::string& text)
{
    std::string_view s(text);
    if (s.size() == 38) {
        if (s.front() != '{' || s.back() != '}')
            return false;
        s = s.substr(1, 36);
    }
    if (s.size() != 36)
        return false;
    // Filled separately, so that a text rejected halfway leaves bytes_ as it was.
    std::array<uint8_t, 16> parsed{};
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-')
                return false;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so a pair starting here cannot straddle a dash
        // position, and `i + 1` is at most 35.
        const int high = RV_1_1::hexDigitValue(s[i]);
        const int low = RV_1_1::hexDigitValue(s[i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed[byte++] = static_cast<uint8_t>((high << 4) | low);
        i += 2;
    }
    bytes_ = parsed;
    return true;
}

std::string Uuid::str() const
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Dashes go before these bytes, which closes the groups of 4, 2, 2 and 2 bytes.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

bool Uuid::isNil() const
{
    for (uint8_t b : bytes_)
        if (b != 0)
            return false;
    return true;
}

} // namespace Yx
