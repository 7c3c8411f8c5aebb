/*
 * Turns a batch of (x, y) additions into per-vertex target lists by a partition and radix sort, so
 * each vertex is written once with its distinct targets in ascending order. The import counts
 * pairs per id range, scatters them, then sorts and lays in one range at a time, as a folded base
 * list or a block of pool entries. The tally it returns sizes the second step, which rebuilds the
 * pool with a power-of-two block for each vertex that has targets. That step therefore has to
 * follow the import before the slots change.
 */
#pragma once
// Imports into an empty adjacency direction: additions laid straight into their folded, compacted
// layout, and the pool layout that change-by-change application would have left.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "graph/adjacency/direction.hpp"
#include "graph/interrupt.hpp"
#include "graph/memory_limit.hpp"

namespace kestrune {

// Runs for_each twice, and both runs must emit the same pairs: the second writes at positions
// counted by the first. Ids must be below n. Duplicate pairs are allowed and collapse into one
// target. Slots and pool totals are assigned without looking at earlier contents, hence the need
// for an empty direction.
template <class ForEach>
ImportTally AdjacencyDirection::import_additions(std::uint64_t n, std::size_t m, ForEach&& for_each) {
    ImportTally tally;
    // With n == 0, n - 1 below would wrap to the largest 64-bit value.
    if (m == 0 || n == 0) return tally;
    const unsigned id_bits = static_cast<unsigned>(std::max<int>(std::bit_width(n - 1), 1));
    constexpr unsigned kTopBits = 11;
    // For n = 1,000,000, id_bits is 20 and shift is 9, which gives 1954 ranges of 512 ids each.
    const unsigned shift = id_bits > kTopBits ? id_bits - kTopBits : 0;
    const std::size_t ranges = static_cast<std::size_t>(((n - 1) >> shift) + 1);

    // Pass 1: how many pairs each range of ids holds.
    std::vector<std::uint64_t> start(ranges + 1, 0);
    for_each([&](std::uint32_t x, std::uint32_t) {
        ++start[(x >> shift) + 1];
    });
    std::uint64_t largest = 0;
    for (std::size_t r = 0; r < ranges; ++r) {
        largest = std::max(largest, start[r + 1]);
        start[r + 1] += start[r];
    }

    // Pass 2: the pairs, as (x << 32 | y), partitioned by range.
    ReleasableArray<std::uint64_t> parts(m);
    std::uint64_t* const part = parts.data();
    {
        std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
        for_each([&](std::uint32_t x, std::uint32_t y) {
            part[cursor[x >> shift]++] = (static_cast<std::uint64_t>(x) << 32) | y;
        });
    }

    // Each range in turn: sort its pairs by (x, y) on keys (x - first id of the range) << id_bits | y,
    // least significant digit first, then lay in every vertex's distinct targets.
    const unsigned key_bits = shift + id_bits;
    // Continuing with n = 1,000,000: key_bits is 29, so 3 passes of 10 bits cover the key, rather
    // than two of 11 and one of 7.
    const unsigned passes = (key_bits + kTopBits - 1) / kTopBits;
    const unsigned digit_bits = (key_bits + passes - 1) / passes;
    const std::uint64_t digit_mask = (std::uint64_t{1} << digit_bits) - 1;
    const std::uint64_t y_mask = (std::uint64_t{1} << id_bits) - 1;
    auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(static_cast<std::size_t>(largest));
    std::vector<std::uint64_t> count((std::size_t{1} << digit_bits) + 1);
    std::vector<std::uint32_t> targets;
    for (std::size_t r = 0; r < ranges; ++r) {
        const std::size_t len = static_cast<std::size_t>(start[r + 1] - start[r]);
        if (len == 0) continue;
        const std::uint64_t first = static_cast<std::uint64_t>(r) << shift;
        std::uint64_t* from = part + start[r];
        std::uint64_t* to = scratch.get();
        for (std::size_t i = 0; i < len; ++i) {
            // With shift 9 and id_bits 20, x = 1000 lies in range 1, whose first id is 512, so its
            // key is 488 << 20 | y. Dropping the range's first id keeps the key short and saves
            // passes.
            from[i] = (((from[i] >> 32) - first) << id_bits) | (from[i] & 0xffffffffull);
        }
        if (len < 64) {
            std::sort(from, from + len);
        } else {
            for (unsigned low = 0; low < key_bits; low += digit_bits) {
                std::fill(count.begin(), count.end(), 0);
                for (std::size_t i = 0; i < len; ++i) ++count[((from[i] >> low) & digit_mask) + 1];
                // Must be tested before the prefix sums, while count still holds plain totals.
                // Skipping also skips the swap, so `from` stays on the current data.
                if (count[((from[0] >> low) & digit_mask) + 1] == len) continue;  // one digit: already in order
                for (std::size_t d = 0; d + 1 < count.size(); ++d) count[d + 1] += count[d];
                for (std::size_t i = 0; i < len; ++i) to[count[(from[i] >> low) & digit_mask]++] = from[i];
                std::swap(from, to);
            }
        }
        interruption_point(len * passes);

        // Reads through `from`, which points at scratch or at the partition depending on how many
        // passes swapped. Equal keys are adjacent, so comparing with the last target is enough to
        // drop duplicates.
        for (std::size_t a = 0; a < len;) {
            const std::uint64_t local = from[a] >> id_bits;
            targets.clear();
            std::size_t b = a;
            for (; b < len && (from[b] >> id_bits) == local; ++b) {
                const auto y = static_cast<std::uint32_t>(from[b] & y_mask);
                if (targets.empty() || targets.back() != y) targets.push_back(y);
            }
            const auto x = static_cast<std::uint32_t>(first + local);
            const std::uint64_t c = targets.size();
            const std::uint64_t capacity = std::bit_ceil(c);
            tally.used += c;
            tally.blocks += capacity;
            // Sum of the smaller blocks passed through when doubling from 1: five targets end in a
            // block of 8 after 1 + 2 + 4 = 7 abandoned entries.
            tally.abandoned += capacity - 1;
            if (due_for_folding(0, c)) {
                pool.slots[x].base.assign(targets.data(), targets.size());
                folded_edges += c;
                tally.folded = true;
            } else {
                VertexSlot& slot = pool.slots[x];
                slot.offset = pool.entries.size();
                slot.count = static_cast<std::uint32_t>(c);
                slot.capacity = static_cast<std::uint32_t>(capacity);
                for (std::uint32_t y : targets) pool.entries.push_back(DeltaEntry{y, true});
                // Pads the block to its full capacity, so the next vertex's offset starts behind
                // it.
                pool.entries.resize(slot.offset + capacity);
                dirty.push_back(x);
                dirty_marks[x] = kInFront;
                tally.kept += c;
                tally.kept_blocks += capacity;
            }
            a = b;
        }
        interruption_point(len);
        // Only after the range's targets are laid in, because `from` may still point into this
        // part of the array.
        parts.release_below(static_cast<std::size_t>(start[r + 1]));
    }
    pool.used = tally.kept;
    pool.held = tally.kept_blocks;
    dirty_checked = dirty.size();
    return tally;
}

// Expects the tally of the import that filled the slots, since tally.blocks is the exact sum of
// the block sizes written here. With `unfold`, folded lists become delta entries again; without it
// they stay folded, but their blocks still take up space in the layout.
inline void AdjacencyDirection::lay_out_import_blocks(const ImportTally& tally, bool unfold) {
    FlatVector<DeltaEntry> blocks(tally.blocks);
    std::uint64_t at = 0;
    std::vector<std::uint32_t> now_dirty;
    std::uint64_t held = 0;
    for (std::uint32_t x = 0; x < pool.slots.size(); ++x) {
        VertexSlot& slot = pool.slots[x];
        const std::uint64_t start = at;
        std::uint64_t c = 0;
        if (!slot.base.empty()) {
            c = slot.base.size();
            for (std::uint32_t y : slot.base.view()) blocks[at++] = DeltaEntry{y, true};
            if (unfold) {
                // Setting the count makes the slot take the delta branch below, which gives it its
                // offset and capacity. The base is cleared only after its targets have been copied
                // out.
                slot.count = static_cast<std::uint32_t>(c);
                folded_edges -= c;
                slot.base = BaseList();
            }
        } else if (slot.count != 0) {
            c = slot.count;
            // Reads the old pool at the slot's old offset, so the offset is updated afterwards and
            // the pool is replaced only after the loop.
            std::copy_n(pool.entries.begin() + static_cast<std::ptrdiff_t>(slot.offset), c,
                        blocks.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            continue;
        }
        const std::uint64_t capacity = std::bit_ceil(c);
        at = start + capacity;
        // A list left folded has count 0: its block is skipped over but not counted as held.
        if (slot.count != 0) {
            slot.offset = start;
            slot.capacity = static_cast<std::uint32_t>(capacity);
            held += capacity;
            now_dirty.push_back(x);
            // Added one by one, its delta passed kGrownDelta entries on the way.
            if (unfold && slot.count >= kGrownDelta) grown.push_back(x);
        }
    }
    pool.entries = std::move(blocks);
    pool.held = held;
    pool.abandoned = tally.abandoned;
    if (unfold) {
        pool.used = tally.used;
        // The old marks go before the new list is installed; it now also names the unfolded
        // vertices, in ascending order.
        clear_dirty();
        dirty = std::move(now_dirty);
        for (std::uint32_t x : dirty) dirty_marks[x] = kInTail;
    }
}

}  // namespace kestrune
