#pragma once
// Growth of per-vertex arrays as a graph's vertex count rises.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kestrune {

// The capacity a per-vertex array that holds `capacity` and must hold n takes: an eighth more
// than n, or half as much again as it held, whichever is more. A vertex count that rises one id
// per batch then costs each batch amortised constant time, not a copy of every per-vertex array,
// and the first new id past a graph's imported range usually finds room. Room never written costs
// a large array no memory until it is touched.
inline std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t n) noexcept {
    return std::max(n + n / 8, capacity + capacity / 2);
}

// Room for n elements in v, taken as grown_capacity says when v must grow.
template <class Vector>
void reserve_growing(Vector& v, std::size_t n) {
    if (v.capacity() >= n) return;
    v.reserve(static_cast<std::size_t>(grown_capacity(v.capacity(), n)));
}

}  // namespace kestrune
