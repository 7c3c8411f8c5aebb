#pragma once
// The one kernel that forms PageRank's sums, shared by the cold-start solve and the local repairs.
//
// Eight sums are formed side by side, each over its own list of share slots: sum l adds its terms
// left to right, in the order of its list, so its bits are those of a plain loop over that list,
// while the additions (and loads) of different sums overlap instead of waiting on one another.
#include <cstddef>
#include <cstdint>

#include "graph/prefetch.hpp"

namespace kestrune {

inline constexpr std::size_t kPageRankLanes = 8;
// How many entries ahead of its sum a lane prefetches the share it will read.
inline constexpr std::size_t kPageRankAhead = 24;

// acc[l] += share[lane[l][k * kStride]] for k = 0, 1, ..., steps - 1, for every lane l, in that
// order within each lane. kStride is 1 for lists stored one after another, and kPageRankLanes for
// eight lists stored interleaved (entry k of lane l at lane[0] + k * kPageRankLanes + l).
template <std::size_t kStride, class Lanes>
[[gnu::always_inline]] inline void add_in_lanes(const Lanes& lane, std::ptrdiff_t steps, const double* share,
                                                double (&acc)[kPageRankLanes]) noexcept {
    constexpr std::ptrdiff_t kS = static_cast<std::ptrdiff_t>(kStride);
    constexpr std::ptrdiff_t kAhead = static_cast<std::ptrdiff_t>(kPageRankAhead);
    double a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3], a4 = acc[4], a5 = acc[5], a6 = acc[6], a7 = acc[7];
    const std::uint32_t* const l0 = lane[0];
    const std::uint32_t* const l1 = lane[1];
    const std::uint32_t* const l2 = lane[2];
    const std::uint32_t* const l3 = lane[3];
    const std::uint32_t* const l4 = lane[4];
    const std::uint32_t* const l5 = lane[5];
    const std::uint32_t* const l6 = lane[6];
    const std::uint32_t* const l7 = lane[7];
    // One term of every sum, entry i of each lane's list.
    auto add = [&](std::ptrdiff_t i) {
        a0 += share[l0[i]];
        a1 += share[l1[i]];
        a2 += share[l2[i]];
        a3 += share[l3[i]];
        a4 += share[l4[i]];
        a5 += share[l5[i]];
        a6 += share[l6[i]];
        a7 += share[l7[i]];
    };
    std::ptrdiff_t k = 0;
    // The loads of a list run far ahead of its additions, and the prefetches further still.
    for (; k + kAhead < steps; ++k) {
        const std::ptrdiff_t at = (k + kAhead) * kS;
        prefetch_line(share + l0[at]);
        prefetch_line(share + l1[at]);
        prefetch_line(share + l2[at]);
        prefetch_line(share + l3[at]);
        prefetch_line(share + l4[at]);
        prefetch_line(share + l5[at]);
        prefetch_line(share + l6[at]);
        prefetch_line(share + l7[at]);
        add(k * kS);
    }
    for (; k < steps; ++k) add(k * kS);
    acc[0] = a0, acc[1] = a1, acc[2] = a2, acc[3] = a3, acc[4] = a4, acc[5] = a5, acc[6] = a6, acc[7] = a7;
}

}  // namespace kestrune
