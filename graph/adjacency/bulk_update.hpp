#pragma once
// The bulk update of one adjacency direction: grouped presence changes laid in by sorting and
// merging, with all memory reserved before the first write.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/adjacency/direction.hpp"
#include "graph/adjacency/grouped_changes.hpp"
#include "graph/interrupt.hpp"

namespace kestrune {

inline AdjacencyDirection::BulkScratch AdjacencyDirection::reserve_bulk(const GroupedChanges& changes) {
    const auto& group_x = changes.group_x;
    const auto& group_start = changes.group_start;
    // A relocated slot's final block holds at most twice its old entries plus its changes;
    // reserving that much once also avoids copying the pool repeatedly while it grows. A slot
    // whose block has room for all its changes never relocates and needs none.
    std::uint64_t bound = 0;
    std::size_t longest = 0;     // changes of the largest group
    std::uint64_t widest = 0;    // old entries plus changes of the widest group
    for (std::size_t g = 0; g < group_x.size(); ++g) {
        const std::uint64_t len = group_start[g + 1] - group_start[g];
        const VertexSlot& slot = pool.slots[group_x[g]];
        const std::uint64_t old = slot.count;
        if (old + len > slot.capacity) bound += 2 * (old + len) + 1;
        longest = std::max<std::size_t>(longest, static_cast<std::size_t>(len));
        widest = std::max(widest, old + len);
    }
    BulkScratch scratch;
    scratch.by_y.reserve(longest);
    scratch.effect.reserve(longest);
    scratch.finals.reserve(longest);
    scratch.merged.reserve(static_cast<std::size_t>(widest));
    if (longest >= 256) scratch.radix_scratch.reserve(longest);
    scratch.in_base.resize(group_start.empty() ? 0 : static_cast<std::size_t>(group_start.back()));
    if (pool.entries.capacity() < pool.entries.size() + bound) {
        pool.entries.reserve(std::max<std::size_t>(pool.entries.size() + bound, pool.entries.capacity() + pool.entries.capacity() / 2));
    }
    reserve_ids(dirty, group_x.size());
    reserve_ids(grown, group_x.size());
    return scratch;
}

inline void AdjacencyDirection::bulk_set_presence(const GroupedChanges& changes, BulkScratch& scratch,
                                                  bool interruptible) {
    const auto& group_x = changes.group_x;
    const auto& group_start = changes.group_start;
    enum : std::uint8_t { kNone = 0, kFlip = 1, kInsert = 2, kErase = 3 };
    auto& by_y = scratch.by_y;
    auto& effect = scratch.effect;
    auto& finals = scratch.finals;
    auto& merged = scratch.merged;
    auto& radix_scratch = scratch.radix_scratch;
    unsigned y_bits = 1;
    while (y_bits < 32 && (std::uint64_t{1} << y_bits) < pool.slots.size()) ++y_bits;
    // The base-list searches of the groups too small to search onward are made first, many at
    // once, so that their cache misses overlap.
    {
        std::uint32_t xs[kSearchLanes], keys[kSearchLanes];
        std::size_t at[kSearchLanes];
        bool found[kSearchLanes];
        std::size_t lanes = 0;
        auto flush = [&] {
            base_membership(xs, keys, lanes, found);
            for (std::size_t j = 0; j < lanes; ++j) scratch.in_base[at[j]] = found[j];
            lanes = 0;
        };
        for (std::size_t g = 0; g < group_x.size(); ++g) {
            if (group_start[g + 1] - group_start[g] >= kOnwardSearch) continue;
            for (std::size_t c = group_start[g]; c < group_start[g + 1]; ++c) {
                xs[lanes] = group_x[g];
                keys[lanes] = static_cast<std::uint32_t>(changes.packed[c] >> 32);
                at[lanes] = c;
                if (++lanes == kSearchLanes) flush();
            }
        }
        if (lanes != 0) flush();
    }
    WorkMeter meter;
    constexpr std::size_t kAhead = 16;
    for (std::size_t g = 0; g < group_x.size(); ++g) {
        if (g + kAhead < group_x.size()) prefetch_slot(group_x[g + kAhead]);
        if (g + kAhead / 2 < group_x.size()) prefetch_lists(group_x[g + kAhead / 2]);
        const std::uint32_t x = group_x[g];
        const std::uint64_t* group = changes.packed.get() + group_start[g];
        const std::size_t len = group_start[g + 1] - group_start[g];
        if (interruptible) meter.add(len + 1);
        if (len == 1) {
            // A lone change has exactly the effect of the same change made alone, with its
            // base-list membership found above; the room it may need is reserved.
            const auto y = static_cast<std::uint32_t>(group[0] >> 32);
            const bool present = (group[0] & 1) != 0;
            Probe p;
            if (probe(x, y, present, p, scratch.in_base[group_start[g]])) commit(x, y, present, p);
            continue;
        }
        by_y.resize(len);
        for (std::size_t k = 0; k < len; ++k) {
            by_y[k] = (group[k] & ~std::uint64_t{0xffffffff}) | (static_cast<std::uint64_t>(k) << 1) | (group[k] & 1);
        }
        sort_by_target(by_y, radix_scratch, y_bits);
        effect.assign(len, kNone);
        bool any_change = false;

        // Replay each target's changes in order from its current state. The targets come in
        // increasing order: a group of kOnwardSearch or more searches the base list onward from
        // where the last target's search ended, in growing steps, so that targets near each other
        // in a long list cost a few reads each; a smaller group has its answers from the searches
        // made before the loop.
        finals.clear();
        const auto old = delta(x);
        const DeltaEntry* cursor = old.data();
        const DeltaEntry* const old_end = old.data() + old.size();
        const auto base = base_list(x);
        const std::uint32_t* base_at = base.data();
        const std::uint32_t* const base_end = base.data() + base.size();
        const bool onward = len >= kOnwardSearch;
        for (std::size_t a = 0; a < len;) {
            const auto y = static_cast<std::uint32_t>(by_y[a] >> 32);
            std::size_t b = a;
            while (b < len && static_cast<std::uint32_t>(by_y[b] >> 32) == y) ++b;
            bool in_base_list;
            if (onward) {
                // Every id before base_at is below y.
                std::size_t step = 1;
                while (step < static_cast<std::size_t>(base_end - base_at) && base_at[step] < y) {
                    base_at += step;
                    step *= 2;
                }
                const std::size_t span = std::min<std::size_t>(step + 1, static_cast<std::size_t>(base_end - base_at));
                base_at = halving_lower_bound(base_at, span, y, [](std::uint32_t id) { return id; });
                in_base_list = base_at != base_end && *base_at == y;
            } else {
                in_base_list = scratch.in_base[group_start[g] + ((by_y[a] & 0xffffffffull) >> 1)] != 0;
            }
            while (cursor != old_end && cursor->target < y) ++cursor;
            bool exists = cursor != old_end && cursor->target == y;
            bool current = exists ? cursor->present : in_base_list;
            bool keep = exists;
            for (std::size_t k = a; k < b; ++k) {
                const bool p = (by_y[k] & 1) != 0;
                if (p == current) continue;
                keep = true;
                any_change = true;
                std::uint8_t kind = kFlip;
                if (exists && p == in_base_list) {
                    kind = kErase;
                    exists = false;
                } else if (!exists) {
                    kind = kInsert;
                    exists = true;
                }
                effect[(by_y[k] & 0xffffffffull) >> 1] = kind;
                current = p;
            }
            if (keep) finals.push_back(BulkFinal{y, exists, current});
            a = b;
        }
        if (!any_change) continue;

        // The slot's count and capacity history, in application order, as single changes give it.
        VertexSlot& s = pool.slots[x];
        const std::uint64_t old_offset = s.offset;
        const std::uint32_t old_count = s.count;
        const std::uint32_t old_capacity = s.capacity;
        std::uint64_t appended = 0;
        bool grew = false;
        for (std::size_t k = 0; k < len; ++k) {
            if (effect[k] == kNone) continue;
            if (effect[k] == kInsert) {
                if (s.count + 1ull > s.capacity) {
                    s.capacity = next_capacity(s);
                    appended += s.capacity;
                }
                ++s.count;
                ++pool.used;
                grew |= grew_long(s.count);
            } else if (effect[k] == kErase) {
                --s.count;
                --pool.used;
            }
        }
        mark_dirty(x);
        if (grew) grown.push_back(x);

        // New block contents: the old entries with the group's targets replaced by their final state.
        merged.clear();
        const DeltaEntry* o = old_count ? pool.entries.data() + old_offset : nullptr;
        std::size_t oi = 0;
        for (const BulkFinal& f : finals) {
            while (oi < old_count && o[oi].target < f.target) merged.push_back(o[oi++]);
            if (oi < old_count && o[oi].target == f.target) ++oi;
            if (f.exists) merged.push_back(DeltaEntry{f.target, f.present});
        }
        while (oi < old_count) merged.push_back(o[oi++]);
        if (appended != 0) {
            // Only the final block is stored; the blocks the relocations abandoned are counted.
            s.offset = pool.entries.size();
            pool.entries.resize(pool.entries.size() + s.capacity);
            pool.abandoned += appended - s.capacity;
            pool.held += s.capacity - old_capacity;
        }
        if (!merged.empty()) {
            std::copy(merged.begin(), merged.end(), pool.entries.begin() + static_cast<std::ptrdiff_t>(s.offset));
        }
    }
}

}  // namespace kestrune
