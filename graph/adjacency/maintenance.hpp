#pragma once
// Maintenance of one adjacency direction: folding deltas into base lists and compacting the
// delta pool. Neither changes a view.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "graph/adjacency/direction.hpp"
#include "graph/interrupt.hpp"
#include "graph/prefetch.hpp"

namespace kestrune {

namespace adjacency_detail {

// The view of a base list b and its c delta entries d (present of them present) written over b,
// which has room for all fresh ids of the view.
inline void merge_view_in_place(BaseList& b, const DeltaEntry* d, std::size_t c, std::size_t present,
                                std::size_t fresh) {
    const std::size_t old = b.size();
    std::size_t kept = 0;
    if (present != c) {
        std::size_t j = 0;
        for (std::size_t i = 0; i < old; ++i) {
            while (j < c && d[j].target < b[i]) ++j;
            if (j < c && d[j].target == b[i] && !d[j].present) continue;
            b[kept++] = b[i];
        }
    } else {
        kept = old;
    }
    b.resize(fresh);
    std::size_t i = kept, k = fresh;
    for (std::size_t j = c; j-- > 0;) {
        if (!d[j].present) continue;
        const std::uint32_t y = d[j].target;
        while (i > 0 && b[i - 1] > y) b[--k] = b[--i];
        b[--k] = y;
    }
}

}  // namespace adjacency_detail

inline void AdjacencyDirection::fold_vertex(std::uint32_t x) {
    if (x >= pool.slots.size() || pool.slots[x].count == 0) return;
    VertexSlot& slot = pool.slots[x];
    const DeltaEntry* d = pool.entries.data() + slot.offset;
    const std::size_t c = slot.count;
    std::size_t present = 0;
    for (std::size_t j = 0; j < c; ++j) present += d[j].present;
    BaseList& b = slot.base;
    const std::size_t old = b.size();
    const std::size_t fresh = old + present - (c - present);
    if (fresh > b.capacity()) {
        // The view merged front to back into new storage, which then replaces the list.
        BaseList view = BaseList::with_capacity(std::max(fresh, b.capacity() + b.capacity() / 8));
        view.resize(fresh);
        std::uint32_t* out = view.data();
        const std::uint32_t* i = b.data();
        const std::uint32_t* const end = i + old;
        for (std::size_t j = 0; j < c; ++j) {
            const std::uint32_t y = d[j].target;
            while (i != end && *i < y) *out++ = *i++;
            if (i != end && *i == y) ++i;
            if (d[j].present) *out++ = y;
        }
        std::copy(i, end, out);
        b.swap(view);
    } else {
        adjacency_detail::merge_view_in_place(b, d, c, present, fresh);
    }
    pool.used -= c;
    pool.held -= slot.capacity;
    slot.clear_delta();
    folded_edges = folded_edges + fresh - old;
}

inline bool AdjacencyDirection::fold_dirty(bool interruptible) {
    bool any = false;
    std::size_t kept = dirty_checked;
    std::size_t i = dirty_checked;
    WorkMeter meter;
    // The tail's ids lie at random: the marks and slots of the ids ahead are asked for while the
    // current one is examined.
    constexpr std::size_t kAhead = 16;
    try {
        for (; i < dirty.size(); ++i) {
            const std::uint32_t x = dirty[i];
            if (i + kAhead < dirty.size()) prefetch_slot(dirty[i + kAhead]);
            if (interruptible) meter.add(base_list(x).size() + pool.slots[x].count + 1);
            dirty_marks[x] &= static_cast<std::uint8_t>(~kInTail);
            if (pool.slots[x].count == 0) continue;
            if (due_for_folding(base_list(x).size(), pool.slots[x].count)) {
                fold_vertex(x);
                any = true;
            } else if (!(dirty_marks[x] & kInFront)) {
                dirty_marks[x] |= kInFront;
                dirty[kept++] = x;
            }
        }
    } catch (...) {
        // Stopped: the ids looked at so far are settled; the rest, the one at hand included,
        // stay in the tail.
        if (i < dirty.size()) dirty_marks[dirty[i]] |= kInTail;
        dirty.erase(dirty.begin() + static_cast<std::ptrdiff_t>(kept), dirty.begin() + static_cast<std::ptrdiff_t>(i));
        dirty_checked = kept;
        throw;
    }
    dirty.resize(kept);
    dirty_checked = kept;
    return any;
}

inline void AdjacencyDirection::fold_all_dirty() {
    for (std::uint32_t x : dirty) fold_vertex(x);
    clear_dirty();
}

inline void AdjacencyDirection::fold_if_long(std::uint32_t x) noexcept {
    if (x >= pool.slots.size() || !long_delta(base_list(x).size(), pool.slots[x].count)) return;
    try {
        fold_vertex(x);
    } catch (const std::bad_alloc&) {
    }
}

inline void AdjacencyDirection::compact_pool(bool interruptible) {
    pool.abandoned = 0;
    if (pool.used == 0) {
        pool.entries.clear();
        pool.held = 0;
        for (VertexSlot& s : pool.slots) s.clear_delta();
        return;
    }
    // The live blocks slide down in the pool's own storage, in the order they lie there: no
    // second buffer, whose fresh pages would cost more to clear than the entries cost to move, and
    // half the memory at the peak. Each block keeps free room up to the next power of two of its
    // entries (never more than it had), so that the next changes at a vertex are not all
    // relocations again: a block is copied once per doubling, and compaction runs only once dead
    // space outweighs what it costs.
    //
    // The blocks are found in address order without sorting: a bitmap over the pool marks where
    // each live block starts, and the block's first entry is parked in its slot's offset (an
    // entry fits in the word) while the entry's place holds the slot's id.
    static_assert(sizeof(DeltaEntry) == sizeof(std::uint64_t) && std::is_trivially_copyable_v<DeltaEntry>);
    const std::uint64_t before = pool.entries.size();
    block_starts.assign(static_cast<std::size_t>((before + 63) / 64), 0);
    WorkMeter meter;
    constexpr std::size_t kAhead = 32;
    const std::size_t slots = pool.slots.size();
    DeltaEntry* const entries = pool.entries.data();
    // Without a branch on whether a slot holds entries (about half of them do, at random, and the
    // mispredictions cost more than the rest of the pass): masks pick the values, and an empty
    // slot sets no bit and rewrites the pool's first entry with what it read there.
    for (std::size_t x = 0; x < slots; ++x) {
        VertexSlot& s = pool.slots[x];
        if (x + kAhead < slots) {
            const VertexSlot& ahead = pool.slots[x + kAhead];
            prefetch_line(entries + (ahead.offset & -static_cast<std::uint64_t>(ahead.count != 0)));
        }
        if (interruptible) meter.add(1);
        const std::uint64_t live = -static_cast<std::uint64_t>(s.count != 0);  // all ones or zero
        const std::uint64_t at = s.offset & live;
        block_starts[at / 64] |= (live & 1) << (at % 64);
        std::uint64_t parked;
        std::memcpy(&parked, entries + at, sizeof parked);
        const DeltaEntry id{static_cast<std::uint32_t>(x), false};
        std::uint64_t marker;
        std::memcpy(&marker, &id, sizeof marker);
        marker = (marker & live) | (parked & ~live);
        std::memcpy(static_cast<void*>(entries + at), &marker, sizeof marker);
        s.offset = (parked & live) | (kNoBlock & ~live);
        s.capacity &= static_cast<std::uint32_t>(live);
    }
    const std::size_t words = block_starts.size();
    std::uint64_t end = 0;
    for (std::size_t word = 0; word < words; ++word) {
        for (std::uint64_t bits = block_starts[word]; bits != 0; bits &= bits - 1) {
            const std::uint64_t at = word * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
            VertexSlot& s = pool.slots[entries[at].target];
            if (interruptible) meter.add(s.count);
            DeltaEntry first;
            std::memcpy(static_cast<void*>(&first), &s.offset, sizeof first);
            // Blocks move down (end <= at), so a forward copy is safe; most blocks are short, and
            // a call of memmove would cost more than their copy.
            const std::size_t rest = s.count - 1;
            if (rest <= 8) {
                for (std::size_t k = 0; k < rest; ++k) entries[end + 1 + k] = entries[at + 1 + k];
            } else {
                std::memmove(entries + end + 1, entries + at + 1, rest * sizeof(DeltaEntry));
            }
            entries[end] = first;
            s.offset = end;
            s.capacity = std::min(s.capacity, std::bit_ceil(s.count));
            end += s.capacity;
        }
    }
    block_starts.clear();
    pool.entries.resize(end);
    pool.held = end;
    // Room the pool will not reach again before its next compaction (where more than 60 % of it
    // would be garbage) goes back to the system; the rest stays for the entries to come.
    release_flat_tail(pool.entries.data(), std::max<std::uint64_t>(end, pool.used / 2 * 5) * sizeof(DeltaEntry),
                      before * sizeof(DeltaEntry));
}

}  // namespace kestrune
