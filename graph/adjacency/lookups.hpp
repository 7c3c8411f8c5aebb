#pragma once
// Batched lookups of one adjacency direction: several searches advanced together so that their
// cache misses overlap.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/adjacency/direction.hpp"
#include "graph/prefetch.hpp"

namespace kestrune {

inline void AdjacencyDirection::base_membership(const std::uint32_t* xs, const std::uint32_t* keys, std::size_t k, bool* found) const noexcept {
    // Each search keeps a range [at, at + len) that holds the last id below its key, if any:
    // every round halves it with one probe and a conditional move, so that the compare costs no
    // mispredicted branch. Searches leave the round list when their range is one id long.
    const std::uint32_t* at[kSearchLanes];
    const std::uint32_t* end[kSearchLanes];
    std::size_t len[kSearchLanes];
    std::uint8_t lanes[kSearchLanes];
    std::size_t active = 0;
    for (std::size_t j = 0; j < k; ++j) {
        end[j] = at[j] = nullptr;
        len[j] = 0;
        if (xs[j] >= pool.slots.size()) continue;
        const BaseList& b = pool.slots[xs[j]].base;
        at[j] = b.data();
        end[j] = b.data() + b.size();
        len[j] = b.size();
        if (len[j] > 1) {
            prefetch_line(at[j] + len[j] / 2);
            lanes[active++] = static_cast<std::uint8_t>(j);
        }
    }
    while (active != 0) {
        // With many searches in the round, each one's next probe is asked for once this probe
        // has decided where it lies, and the other searches' work covers the wait. With few, the
        // next probe's two possible places are asked for before the compare is known, so that a
        // lone search does not wait a whole fetch per round.
        const bool few = active <= 4;
        std::size_t kept = 0;
        for (std::size_t a = 0; a < active; ++a) {
            const std::size_t j = lanes[a];
            const std::size_t half = len[j] / 2;
            const std::size_t n = len[j] - half;
            const std::uint32_t* base = at[j];
            if (few && n > 1) {
                prefetch_line(base + n / 2);
                prefetch_line(base + half + n / 2);
            }
            base = base[half] < keys[j] ? base + half : base;
            at[j] = base;
            len[j] = n;
            if (n > 1) {
                if (!few) prefetch_line(base + n / 2);
                lanes[kept++] = static_cast<std::uint8_t>(j);
            }
        }
        active = kept;
    }
    for (std::size_t j = 0; j < k; ++j) {
        if (len[j] == 0) {
            found[j] = false;
            continue;
        }
        const std::uint32_t* lower = at[j] + (*at[j] < keys[j]);
        found[j] = lower != end[j] && *lower == keys[j];
    }
}

}  // namespace kestrune
