#pragma once
// Growth of per-vertex arrays as a graph's vertex count rises.
#include <algorithm>
#include <cstddef>

namespace kestrune {

// Room for n elements in v. When v must grow it takes an eighth more than n, or half as much
// again as it held, whichever is more: a vertex count that rises one id per batch then costs
// each batch amortised constant time, not a copy of every per-vertex array, and the first new id
// past a graph's imported range usually finds room. Room never written costs a large array no
// memory until it is touched.
template <class Vector>
void reserve_growing(Vector& v, std::size_t n) {
    if (v.capacity() >= n) return;
    v.reserve(std::max(n + n / 8, v.capacity() + v.capacity() / 2));
}

}  // namespace kestrune
