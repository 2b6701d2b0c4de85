#pragma once

#include <array>
#include <cstddef>

namespace RV_1_1 {

// A colour of four channels. The channel order is the user's convention; the
// host's map rendering keeps 8-bit colours in blue, green, red, alpha order.
template <class T>
struct Color4d {
    std::array<T, 4> c{};

    Color4d() = default;
    Color4d(T c0, T c1, T c2, T c3) : c{c0, c1, c2, c3} {}

    T& operator[](size_t i) { return c[i]; }
    const T& operator[](size_t i) const { return c[i]; }
    bool operator==(const Color4d& o) const { return c == o.c; }
    bool operator!=(const Color4d& o) const { return c != o.c; }
};

} // namespace RV_1_1
