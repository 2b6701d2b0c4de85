/*
 * Plain value types for small vectors and a 4x4 matrix, with components starting at zero.
 */
#pragma once

#include <array>

namespace RV_1_1 {

template <class T>
struct Vec3d {
    T x{}, y{}, z{};
};

template <class T>
struct SVec2d {
    T x{}, y{};
};

// 4x4 matrix, row-major.
template <class T>
struct Mat4d {
    std::array<std::array<T, 4>, 4> m{};
};

} // namespace RV_1_1
