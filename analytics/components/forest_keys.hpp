/*
 * Keys are appended as edges are hung and are not taken out when an edge is cut or its arc
 * changes; reading the lists merges them and drops each key the forest no longer bears out. If too
 * many new keys gather, the lists are given up, and a refresh collects the keys from the forest
 * itself and sorts them.
 */
#pragma once
// The keys of the kept spanning forest's edges in ascending order, kept between batches (the
// sorted keys as last merged and the keys hung since), and the radix sort of key lists (see
// incremental_components.hpp, which includes this file after the class).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/interrupt.hpp"
#include "graph/prefetch.hpp"

namespace kestrune {

// Either end may be the child, so both links are tried, and comparing with forest_key rejects the
// opposite arc. With 7 hung from 3 by the arc 3 to 7, the key (3, 7) passes and (7, 3) fails.
template <class Graph>
bool BasicIncrementalComponents<Graph>::is_forest_key(std::uint64_t k) const noexcept {
    const auto j = static_cast<std::uint32_t>(k >> 32);
    const auto p = static_cast<std::uint32_t>(k);
    if (forest_.up[j] == p) return forest_key(j) == k;
    if (forest_.up[p] == j) return forest_key(p) == k;
    return false;
}

template <class Graph>
void BasicIncrementalComponents<Graph>::note_forest_key(std::uint64_t k) {
    if (!kept_keys_valid_) return;
    // Bounds the unsorted list at half the kept keys, or 4096 if that is more; past it, nothing is
    // noted until the keys are valid again.
    if (new_keys_.size() >= std::max<std::size_t>(kept_keys_.size() / 2, 4096)) {
        kept_keys_valid_ = false;
        new_keys_.clear();
        return;
    }
    new_keys_.push_back(k);
}

template <class Graph>
void BasicIncrementalComponents<Graph>::current_forest_keys(std::vector<std::uint64_t>& out) {
    // Only this list needs sorting: the merge relies on kept_keys_ and linked_ being ascending
    // already.
    std::sort(new_keys_.begin(), new_keys_.end());
    out.clear();
    out.reserve(kept_keys_.size() + new_keys_.size() + linked_.size());
    auto a = kept_keys_.begin(), b = new_keys_.begin(), c = linked_.begin();
    const auto ae = kept_keys_.end(), be = new_keys_.end(), ce = linked_.end();
    WorkMeter meter;
    for (;;) {
        if (ae - a > static_cast<std::ptrdiff_t>(kAhead)) {
            // The kept keys are the bulk: fetch the far end's forest entries early.
            const auto q = static_cast<std::uint32_t>(a[kAhead]);
            prefetch_line(forest_.up.data() + q);
            prefetch_line(forest_.arc.data() + q);
        }
        std::uint64_t k = kNever;
        if (a != ae) k = *a;
        if (b != be && *b < k) k = *b;
        if (c != ce && *c < k) k = *c;
        if (k == kNever) break;
        while (a != ae && *a == k) ++a;
        while (b != be && *b == k) ++b;
        while (c != ce && *c == k) ++c;
        meter.add(1);
        // Equal keys were skipped in all three lists above, so a key noted twice comes out once.
        if (is_forest_key(k)) out.push_back(k);
    }
}

template <class Graph>
void BasicIncrementalComponents<Graph>::refresh_kept_keys(std::uint64_t L) {
    if (kept_keys_valid_) {
        current_forest_keys(keys_tmp_);
        kept_keys_.swap(keys_tmp_);
    } else {
        keys_.clear();
        for (std::size_t x = 0; x < forest_.up.size(); ++x) {
            if (forest_.up[x] != kNone) keys_.push_back(forest_key(static_cast<std::uint32_t>(x)));
        }
        // The keys come from the whole forest, so the bound must cover its ids even where L is
        // smaller.
        sort_keys(std::max<std::uint64_t>(L, forest_.up.size()));
        kept_keys_.swap(keys_);
        keys_.clear();
    }
    new_keys_.clear();
    kept_keys_valid_ = true;
}

template <class Graph>
void BasicIncrementalComponents<Graph>::sort_keys(std::uint64_t L) {
    if (keys_.size() < 4096) {
        std::sort(keys_.begin(), keys_.end());
        return;
    }
    // Ids must be below L. For L = 5000 this gives 13 bits, so a packed key has 26 and takes three
    // passes of 11.
    unsigned id_bits = 1;
    while (id_bits < 32 && (std::uint64_t{1} << id_bits) < L) ++id_bits;
    // Packs both ids next to each other so that fewer passes cover them.
    for (std::uint64_t& k : keys_) k = ((k >> 32) << id_bits) | (k & 0xFFFFFFFFu);
    constexpr unsigned kDigit = 11;
    constexpr std::uint32_t kBuckets = 1u << kDigit;
    keys_tmp_.resize(keys_.size());
    digit_count_.resize(kBuckets);
    for (unsigned shift = 0; shift < 2 * id_bits; shift += kDigit) {
        std::fill(digit_count_.begin(), digit_count_.end(), 0u);
        for (std::uint64_t k : keys_) ++digit_count_[(k >> shift) & (kBuckets - 1)];
        std::uint32_t sum = 0;
        // Turns counts into start positions: 2, 0, 3 become 0, 2, 2.
        for (std::uint32_t& c : digit_count_) {
            const std::uint32_t here = c;
            c = sum;
            sum += here;
        }
        // Reading in order keeps keys with equal digits as the earlier passes left them, without
        // which the lower digits' order would be lost.
        for (std::uint64_t k : keys_) keys_tmp_[digit_count_[(k >> shift) & (kBuckets - 1)]++] = k;
        keys_.swap(keys_tmp_);
        interruption_point(keys_.size());
    }
    const std::uint64_t low = (std::uint64_t{1} << id_bits) - 1;
    for (std::uint64_t& k : keys_) k = ((k >> id_bits) << 32) | (k & low);
}

}  // namespace kestrune
