#pragma once
// Batched lookups of one adjacency direction: several searches advanced together so that their
// cache misses overlap.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/adjacency/direction.hpp"

namespace kestrune {

inline void AdjacencyDirection::base_membership(const std::uint32_t* xs, const std::uint32_t* keys, std::size_t k, bool* found) const noexcept {
    const std::uint32_t* first[kSearchLanes];
    const std::uint32_t* last[kSearchLanes];
    std::size_t len[kSearchLanes];
    std::size_t active = 0;
    for (std::size_t j = 0; j < k; ++j) {
        if (xs[j] < folded.size()) {
            const std::vector<std::uint32_t>& b = folded[xs[j]];
            first[j] = b.data();
            len[j] = b.size();
            last[j] = b.data() + b.size();
            if (len[j] > 16) __builtin_prefetch(first[j] + len[j] / 2);
        } else {
            first[j] = last[j] = nullptr;
            len[j] = 0;
        }
        active += len[j] != 0;
    }
    while (active != 0) {
        active = 0;
        for (std::size_t j = 0; j < k; ++j) {
            std::size_t n = len[j];
            if (n == 0) continue;
            const std::size_t half = n / 2;
            if (first[j][half] < keys[j]) {
                first[j] += half + 1;
                n -= half + 1;
            } else {
                n = half;
            }
            len[j] = n;
            if (n != 0) {
                __builtin_prefetch(first[j] + n / 2);
                ++active;
            }
        }
    }
    for (std::size_t j = 0; j < k; ++j) found[j] = first[j] != last[j] && *first[j] == keys[j];
}

inline void AdjacencyDirection::warm_delta_searches(const std::uint32_t* xs, const std::uint32_t* keys, std::size_t k) const noexcept {
    const DeltaEntry* first[kSearchLanes];
    std::size_t len[kSearchLanes];
    std::size_t active = 0;
    for (std::size_t j = 0; j < k; ++j) {
        len[j] = 0;
        if (xs[j] >= pool.slots.size()) continue;
        const DeltaSlot& slot = pool.slots[xs[j]];
        if (slot.count <= 8) continue;  // a line or two, fetched ahead already
        first[j] = pool.entries.data() + slot.offset;
        len[j] = slot.count;
        __builtin_prefetch(first[j] + len[j] / 2);
        ++active;
    }
    while (active != 0) {
        active = 0;
        for (std::size_t j = 0; j < k; ++j) {
            std::size_t n = len[j];
            if (n <= 8) continue;
            const std::size_t half = n / 2;
            if (first[j][half].target < keys[j]) {
                first[j] += half + 1;
                n -= half + 1;
            } else {
                n = half;
            }
            len[j] = n;
            if (n > 8) {
                __builtin_prefetch(first[j] + n / 2);
                ++active;
            } else {
                __builtin_prefetch(first[j]);
                __builtin_prefetch(first[j] + n);
            }
        }
    }
}

}  // namespace kestrune
