#pragma once
// One direction of adjacency: a slowly changing base list per vertex, corrected by a short
// sorted delta list per vertex that lives in a shared pool. Readers see the merged view.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "graph/interrupt.hpp"
#include "graph/memory_limit.hpp"

namespace kestrune {

inline constexpr std::uint64_t kChunkIds = 65536;
inline constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMaxBulkOps = std::uint64_t{1} << 31;

// A chunk covers up to 65536 consecutive vertex ids. Base ranges inside chunks are never filled
// (a vertex's base list is written only by folding, into the folded lists), so a chunk only
// carries the id range it covers.
struct BaseChunk {
    std::uint64_t first = 0;
    std::uint64_t size = 0;
};

struct ChunkedBase {
    std::vector<BaseChunk> chunks;
    std::uint64_t vertex_count = 0;
};

struct DeltaSlot {
    std::uint64_t offset = kNoBlock;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
};

struct DeltaEntry {
    std::uint32_t target = 0;
    bool present = true;
};

struct DeltaPool {
    std::vector<DeltaSlot> slots;
    std::vector<DeltaEntry> entries;
    std::uint64_t used = 0;
    // Garbage entries that are counted but were never stored: blocks that a bulk update would have
    // allocated and abandoned on the way to a slot's final block.
    std::uint64_t abandoned = 0;

    // Number of entries of the pool, live and garbage.
    std::uint64_t size() const noexcept { return entries.size() + abandoned; }
};

// Presence changes of one bulk update, grouped by the vertex x whose view they change. Each change
// is packed as (y << 32 | index << 1 | present): y the neighbour id, index its position in the
// order of application (below kMaxBulkOps), present the wanted presence. Inside a group the changes
// are in application order.
struct GroupedChanges {
    // Left uninitialised until the grouping writes it: a large batch then costs no separate pass
    // over its memory.
    std::unique_ptr<std::uint64_t[]> packed;
    std::size_t count = 0;
    std::vector<std::uint32_t> group_x;
    std::vector<std::uint64_t> group_start;  // one more entry than group_x

    std::size_t size() const noexcept { return count; }
};

// Groups m changes over vertex ids below n. for_each(emit) must call emit(x, y, present) for every
// change in order of application, and must call it the same way each time it is run; it may stop
// at interruption points of its own (for_each_index). With `interruptible`, the grouping's own
// passes have interruption points too (grouping changes nothing but its result).
template <class ForEach>
GroupedChanges group_changes(std::uint64_t n, std::size_t m, ForEach&& for_each, bool interruptible = false) {
    auto poll = [interruptible](std::uint64_t work) {
        if (interruptible) interruption_point(work);
    };
    GroupedChanges g;
    g.packed = std::make_unique_for_overwrite<std::uint64_t[]>(m);
    g.count = m;
    auto pack = [](std::uint32_t y, std::uint64_t index, bool present) {
        return (static_cast<std::uint64_t>(y) << 32) | (index << 1) | static_cast<std::uint64_t>(present);
    };
    if (n <= 4 * static_cast<std::uint64_t>(m) + 65536) {
        // Counting sort by x, in two levels so that no pass scatters over the whole id range: the
        // changes are partitioned (stably) by the top bits of x into at most 2048 ranges of ids,
        // then each range is counting-sorted by x in cache.
        const unsigned id_bits = static_cast<unsigned>(std::max<int>(std::bit_width(n - 1), 1));
        const unsigned shift = id_bits > 11 ? id_bits - 11 : 0;
        const std::size_t ranges = static_cast<std::size_t>(((n - 1) >> shift) + 1);
        std::vector<std::uint64_t> start(ranges + 1, 0);
        for_each([&](std::uint32_t x, std::uint32_t, bool) {
            ++start[(x >> shift) + 1];
        });
        std::uint64_t largest = 0;
        for (std::size_t r = 0; r < ranges; ++r) {
            largest = std::max(largest, start[r + 1]);
            start[r + 1] += start[r];
        }
        // Each change's x beside its packed value until its range is sorted.
        auto xs = std::make_unique_for_overwrite<std::uint32_t[]>(m);
        {
            std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
            std::uint64_t index = 0;
            for_each([&](std::uint32_t x, std::uint32_t y, bool present) {
                const std::uint64_t at = cursor[x >> shift]++;
                g.packed[at] = pack(y, index++, present);
                xs[at] = x;
            });
        }
        auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(static_cast<std::size_t>(largest));
        std::vector<std::uint64_t> next((std::size_t{1} << shift) + 1);
        for (std::size_t r = 0; r < ranges; ++r) {
            const std::uint64_t a = start[r], b = start[r + 1];
            if (a == b) continue;
            const std::uint64_t first = static_cast<std::uint64_t>(r) << shift;
            std::fill(next.begin(), next.end(), 0);
            for (std::uint64_t k = a; k < b; ++k) ++next[xs[k] - first + 1];
            for (std::size_t d = 0; d + 1 < next.size(); ++d) {
                if (next[d + 1] != 0) {
                    g.group_x.push_back(static_cast<std::uint32_t>(first + d));
                    g.group_start.push_back(a + next[d]);
                }
                next[d + 1] += next[d];
            }
            for (std::uint64_t k = a; k < b; ++k) scratch[next[xs[k] - first]++] = g.packed[k];
            std::copy_n(scratch.get(), b - a, g.packed.get() + a);
            poll(2 * (b - a) + next.size());
        }
    } else {
        // Few changes over a large id range: sort (x, index) keys instead of counting over all ids.
        std::vector<std::uint64_t> keys(m);
        std::vector<std::uint64_t> flat(m);
        std::uint64_t index = 0;
        for_each([&](std::uint32_t x, std::uint32_t y, bool present) {
            keys[index] = (static_cast<std::uint64_t>(x) << 32) | index;
            flat[index] = pack(y, index, present);
            ++index;
        });
        std::sort(keys.begin(), keys.end());
        poll(m);
        for (std::size_t k = 0; k < m; ++k) {
            if ((k & 4095) == 4095) poll(4096);
            const auto x = static_cast<std::uint32_t>(keys[k] >> 32);
            if (g.group_x.empty() || g.group_x.back() != x) {
                g.group_x.push_back(x);
                g.group_start.push_back(k);
            }
            g.packed[k] = flat[static_cast<std::uint32_t>(keys[k])];
        }
    }
    g.group_start.push_back(m);
    return g;
}

// Sorts packed changes (y << 32 | low bits) of one group by y, keeping the order of equal y. The
// group is in application order, so the result is ordered by (y, index). `y_bits` bounds the width
// of y; `scratch` is working storage.
inline void sort_by_target(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& scratch, unsigned y_bits) {
    const std::size_t len = v.size();
    if (len < 256) {
        std::sort(v.begin(), v.end());  // the index bits make every value distinct
        return;
    }
    constexpr unsigned kDigit = 11;
    scratch.resize(len);
    std::uint64_t* from = v.data();
    std::uint64_t* to = scratch.data();
    for (unsigned shift = 0; shift < y_bits; shift += kDigit) {
        std::uint64_t count[(1u << kDigit) + 1] = {};
        for (std::size_t i = 0; i < len; ++i) ++count[((from[i] >> (32 + shift)) & ((1u << kDigit) - 1)) + 1];
        for (unsigned d = 0; d < (1u << kDigit); ++d) count[d + 1] += count[d];
        for (std::size_t i = 0; i < len; ++i) to[count[(from[i] >> (32 + shift)) & ((1u << kDigit) - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != v.data()) std::copy(from, from + len, v.data());
}

// What laying an import into an empty direction found, beyond the direction itself: the figures of
// the delta pool that change-by-change application would have left before maintenance.
struct ImportTally {
    std::uint64_t used = 0;       // delta entries: the distinct (x, y) pairs
    std::uint64_t blocks = 0;     // entries of every vertex's final block
    std::uint64_t abandoned = 0;  // entries of the smaller blocks abandoned on the way
    std::uint64_t kept = 0;       // entries of the vertices too short to fold
    bool folded = false;          // some vertex was long enough to fold
};

// The first position in [first, last) whose key is not below w, found by doubling steps from
// first and then bisecting the last step: cheap when the position is near.
template <class T, class Key>
const T* gallop(const T* first, const T* last, std::uint32_t w, Key key) noexcept {
    if (first == last || key(*first) >= w) return first;
    const T* low = first;  // key(*low) < w
    std::size_t step = 1;
    const T* high = last;
    while (static_cast<std::size_t>(last - low) > step) {
        const T* probe = low + step;
        if (key(*probe) >= w) {
            high = probe;
            break;
        }
        low = probe;
        step *= 2;
    }
    return std::lower_bound(low + 1, high, w, [&](const T& e, std::uint32_t k) { return key(e) < k; });
}

// The delta state that a bulk update leaves for one target of one vertex.
struct BulkFinal {
    std::uint32_t target;
    bool exists;   // an entry remains for the target
    bool present;  // its presence
};

class AdjacencyDirection;

// Answers, for ascending ids, whether each is in the view of one vertex, galloping forward in
// its base list and its delta list: k questions over a view of length n cost about
// k log(n / k), not k log n.
class ViewCursor {
public:
    ViewCursor(const AdjacencyDirection& d, std::uint32_t x) noexcept;

    // w must not be below the id of the previous question.
    bool contains(std::uint32_t w) noexcept {
        delta_ = gallop(delta_, delta_end_, w, [](const DeltaEntry& e) { return e.target; });
        if (delta_ != delta_end_ && delta_->target == w) return delta_->present;
        base_ = gallop(base_, base_end_, w, [](std::uint32_t id) { return id; });
        return base_ != base_end_ && *base_ == w;
    }

private:
    const std::uint32_t* base_;
    const std::uint32_t* base_end_;
    const DeltaEntry* delta_;
    const DeltaEntry* delta_end_;
};

class AdjacencyDirection {
public:
    // A vertex's delta is folded into its base list once it is at least half as long as the base
    // list, a base shorter than 8 counting as 8.
    static bool due_for_folding(std::uint64_t base_length, std::uint64_t delta_count) noexcept {
        const double length = static_cast<double>(std::max<std::uint64_t>(base_length, 8));
        return static_cast<double>(delta_count) / length >= 0.5;
    }

    ChunkedBase base;
    std::vector<std::vector<std::uint32_t>> folded;  // indexed by vertex id; empty until folded
    DeltaPool pool;
    // Ids whose delta may have changed since they were last folded. The front (the first
    // `dirty_checked` ids) holds ids that fold_dirty examined and kept; their slots have not
    // changed since, so they cannot qualify for folding until they change again, which appends
    // them to the tail. The front may hold repeats and ids whose slot has since emptied.
    std::vector<std::uint32_t> dirty;
    std::size_t dirty_checked = 0;
    std::uint64_t folded_edges = 0;

    std::uint64_t vertex_count() const noexcept { return base.vertex_count; }

    // The slots and list headers grow first and the covered range last, so that a failed
    // allocation leaves every id of the range with its slot.
    void grow_vertices(std::uint64_t n) {
        if (pool.slots.size() < n) pool.slots.resize(n);
        if (folded.size() < n) folded.resize(n);
        base.chunks.reserve((n + kChunkIds - 1) / kChunkIds);
        while (base.vertex_count < n) {
            const std::uint64_t c = base.vertex_count / kChunkIds;
            if (c == base.chunks.size()) base.chunks.push_back(BaseChunk{base.vertex_count, 0});
            BaseChunk& chunk = base.chunks[c];
            chunk.size = std::min<std::uint64_t>(n - chunk.first, kChunkIds);
            base.vertex_count = chunk.first + chunk.size;
        }
    }

    std::span<const std::uint32_t> base_list(std::uint32_t x) const noexcept {
        if (x < folded.size()) return folded[x];
        return {};
    }

    std::span<const DeltaEntry> delta(std::uint32_t x) const noexcept {
        if (x >= pool.slots.size()) return {};
        const DeltaSlot& s = pool.slots[x];
        if (s.count == 0) return {};
        return {pool.entries.data() + s.offset, s.count};
    }

    // Calls f(id) for every id of the view of x, ascending, each once. Returns the number of
    // stored entries walked (base and delta), the work done, for interruption points.
    template <class F>
    std::uint64_t visit(std::uint32_t x, F&& f) const {
        const auto b = base_list(x);
        const auto d = delta(x);
        if (d.empty()) {
            for (std::uint32_t id : b) f(id);
            return b.size();
        }
        std::size_t i = 0, j = 0;
        const std::size_t nb = b.size(), nd = d.size();
        while (i < nb || j < nd) {
            if (i < nb && (j == nd || b[i] < d[j].target)) {
                f(b[i]);
                ++i;
            } else if (i < nb && d[j].target == b[i]) {
                if (d[j].present) f(b[i]);
                ++i;
                ++j;
            } else {
                if (d[j].present) f(d[j].target);
                ++j;
            }
        }
        return nb + nd;
    }

    // The walk of visit, stopping after the first id for which f returns true. Returns the number
    // of stored entries walked up to that point (all of them when f never returns true).
    template <class F>
    std::uint64_t visit_until(std::uint32_t x, F&& f) const {
        const auto b = base_list(x);
        const auto d = delta(x);
        std::size_t i = 0, j = 0;
        const std::size_t nb = b.size(), nd = d.size();
        while (i < nb || j < nd) {
            std::uint32_t id;
            bool present = true;
            if (i < nb && (j == nd || b[i] < d[j].target)) {
                id = b[i++];
            } else if (i < nb && d[j].target == b[i]) {
                id = b[i++];
                present = d[j++].present;
            } else {
                id = d[j].target;
                present = d[j++].present;
            }
            if (present && f(id)) return i + j;
        }
        return nb + nd;
    }

    std::vector<std::uint32_t> merged_view(std::uint32_t x) const {
        std::vector<std::uint32_t> view;
        view.reserve(view_size(x));
        visit(x, [&](std::uint32_t id) { view.push_back(id); });
        return view;
    }

    // Length of the view of x. Every delta entry disagrees with the base list, so a present
    // entry adds one id and an absent entry takes one away.
    std::uint64_t view_size(std::uint32_t x) const noexcept {
        std::uint64_t size = base_list(x).size();
        for (const DeltaEntry& e : delta(x)) {
            if (e.present) ++size;
            else --size;
        }
        return size;
    }

    bool contains(std::uint32_t x, std::uint32_t y) const noexcept {
        const auto d = delta(x);
        const DeltaEntry* e = find_entry(d, y);
        if (e != d.data() + d.size() && e->target == y) return e->present;
        return in_base(x, y);
    }

    // Where one presence change stands before it is made: probe finds it without changing
    // anything, reserve makes room for it, commit writes it and cannot fail. A record whose change
    // touches two lists probes both and reserves for both before it commits either, so that a
    // failed allocation leaves neither written.
    struct Probe {
        std::uint32_t position = 0;  // lower bound of the neighbour among the vertex's entries
        std::uint32_t relocate_to = 0;  // capacity of the new block an insertion needs, else 0
        bool exists = false;         // the vertex has an entry for the neighbour
        bool base = false;           // the neighbour is in the vertex's base list
    };

    // Whether making y present in (or absent from) the view of x changes it; fills p. An entry,
    // when there is one, answers alone: every entry disagrees with the base list, so the base list
    // is read only for a neighbour without an entry.
    // `known_base`, when not negative, is whether y is in x's base list, found beforehand.
    bool probe(std::uint32_t x, std::uint32_t y, bool present, Probe& p, int known_base = -1) const noexcept {
        const DeltaSlot& slot = pool.slots[x];
        bool current;
        if (slot.count != 0) {
            const DeltaEntry* begin = pool.entries.data() + slot.offset;
            const DeltaEntry* it = find_entry(std::span<const DeltaEntry>(begin, slot.count), y);
            p.position = static_cast<std::uint32_t>(it - begin);
            p.exists = it != begin + slot.count && it->target == y;
        } else {
            p.position = 0;
            p.exists = false;
        }
        if (p.exists) {
            current = pool.entries[slot.offset + p.position].present;
            p.base = !current;
        } else {
            p.base = known_base >= 0 ? known_base != 0 : in_base(x, y);
            current = p.base;
        }
        if (current == present) return false;
        p.relocate_to = !p.exists && slot.count + 1ull > slot.capacity ? next_capacity(slot) : 0;
        return true;
    }

    // Room for `entries` more pool entries and `ids` more dirty ids, so that commits of probed
    // changes needing no more than that allocate nothing. Changes nothing visible.
    void reserve(std::uint64_t entries, std::size_t ids) {
        if (pool.entries.capacity() - pool.entries.size() < entries) {
            pool.entries.reserve(std::max<std::size_t>(pool.entries.size() + entries, 2 * pool.entries.capacity()));
        }
        if (dirty.capacity() - dirty.size() < ids) {
            dirty.reserve(std::max<std::size_t>(dirty.size() + ids, 2 * dirty.capacity()));
        }
    }

    // Writes a change that probe found (and nothing has changed x's entries since), with room
    // reserved for p.relocate_to entries and one dirty id. Returns the number of entries moved.
    std::uint64_t commit(std::uint32_t x, std::uint32_t y, bool present, const Probe& p) noexcept {
        DeltaSlot& slot = pool.slots[x];
        std::uint64_t moved = 0;
        if (p.exists) {
            DeltaEntry* it = pool.entries.data() + slot.offset + p.position;
            if (present == p.base) {
                moved = slot.count - p.position - 1;
                std::move(it + 1, it + 1 + moved, it);
                --slot.count;
                --pool.used;
            } else {
                it->present = present;
            }
        } else {
            if (p.relocate_to != 0) relocate(slot, p.relocate_to);
            DeltaEntry* block = pool.entries.data() + slot.offset;
            moved = slot.count - p.position;
            std::move_backward(block + p.position, block + slot.count, block + slot.count + 1);
            block[p.position] = DeltaEntry{y, present};
            ++slot.count;
            ++pool.used;
        }
        dirty.push_back(x);
        // Only which ids are dirty matters; squeeze out repeats before they outgrow the id range.
        if (dirty.size() - dirty_checked > pool.slots.size() + 1024) squeeze_dirty_tail();
        return moved;
    }

    bool set_presence(std::uint32_t x, std::uint32_t y, bool present) {
        Probe p;
        if (!probe(x, y, present, p)) return false;
        reserve(p.relocate_to, 1);
        commit(x, y, present, p);
        return true;
    }

    // Membership of keys[j] in the base list of xs[j], for j below k (at most kSearchLanes), written
    // to found[j]. The k searches advance together, one bisection step each per round, and each
    // step fetches its next probe ahead: their cache misses overlap instead of following one
    // another. Base lists do not change while records are applied (only folding writes them), so
    // the answers hold for every record of a batch.
    static constexpr std::size_t kSearchLanes = 32;
    void base_membership(const std::uint32_t* xs, const std::uint32_t* keys, std::size_t k, bool* found) const noexcept {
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

    // Walks the searches that changes of keys[j] at xs[j] will make in the delta lists, j below k
    // (at most kSearchLanes), together and fetching ahead, only to bring their entries into the
    // cache: the lists change as the records are applied, so the positions are found again then.
    void warm_delta_searches(const std::uint32_t* xs, const std::uint32_t* keys, std::size_t k) const noexcept {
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

    // Hints the memory that a change at x will read first (its slot and base-list header) into
    // the cache, and, once those have arrived, the entries and the base list they point to.
    void prefetch_slot(std::uint32_t x) const noexcept {
        if (x >= pool.slots.size()) return;
        __builtin_prefetch(&pool.slots[x]);
        __builtin_prefetch(&folded[x]);
    }
    void prefetch_lists(std::uint32_t x) const noexcept {
        if (x >= pool.slots.size()) return;
        const DeltaSlot& slot = pool.slots[x];
        if (slot.count != 0) __builtin_prefetch(pool.entries.data() + slot.offset + slot.count / 2);
        const std::vector<std::uint32_t>& b = folded[x];
        if (!b.empty()) __builtin_prefetch(b.data() + b.size() / 2);
    }

    // A delta list this long against its base list costs more in entry moves per change than a
    // fold, spread over the changes that filled it, costs: the cheaper layout for callers that
    // apply records without maintenance.
    static bool long_delta(std::uint64_t base_length, std::uint64_t delta_count) noexcept {
        return delta_count >= 32 && delta_count * delta_count >= 4 * base_length;
    }

    // Writes the view of x back as its base list, reusing the list's storage: the absent entries'
    // ids are squeezed out front to back, then the present ones merged in back to front. The
    // storage grows (by half at least) before anything changes; a failed allocation changes
    // nothing. Changes no view.
    void fold_in_place(std::uint32_t x) {
        if (x >= pool.slots.size() || pool.slots[x].count == 0) return;
        DeltaSlot& slot = pool.slots[x];
        const DeltaEntry* d = pool.entries.data() + slot.offset;
        const std::size_t c = slot.count;
        std::size_t present = 0;
        for (std::size_t j = 0; j < c; ++j) present += d[j].present;
        std::vector<std::uint32_t>& b = folded[x];
        const std::size_t old = b.size();
        const std::size_t fresh = old + present - (c - present);
        if (fresh > b.capacity()) b.reserve(std::max(fresh, b.capacity() + b.capacity() / 2));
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
        pool.used -= c;
        slot = DeltaSlot{};
        folded_edges = folded_edges + fresh - old;
    }

    void fold_vertex(std::uint32_t x) {
        if (x >= pool.slots.size() || pool.slots[x].count == 0) return;
        const std::uint64_t old = base_list(x).size();
        std::vector<std::uint32_t> view = merged_view(x);
        const std::uint64_t fresh = view.size();
        folded[x] = std::move(view);
        pool.used -= pool.slots[x].count;
        pool.slots[x] = DeltaSlot{};
        folded_edges = folded_edges + fresh - old;
    }

    // Folds the dirty vertices whose delta is at least half as long as their base list (a base
    // shorter than 8 counting as 8). Only ids that changed since the last call need a look.
    // With `interruptible`, the work may stop at an interruption point between two vertices; the
    // views are then unchanged and the dirty list may hold repeats.
    bool fold_dirty(bool interruptible = false) {
        squeeze_dirty_tail();
        bool any = false;
        std::size_t kept = dirty_checked;
        WorkMeter meter;
        for (std::size_t i = dirty_checked; i < dirty.size(); ++i) {
            const std::uint32_t x = dirty[i];
            if (x >= pool.slots.size() || pool.slots[x].count == 0) continue;
            if (interruptible) meter.add(base_list(x).size() + pool.slots[x].count + 1);
            if (due_for_folding(base_list(x).size(), pool.slots[x].count)) {
                fold_vertex(x);
                any = true;
            } else {
                dirty[kept++] = x;
            }
        }
        dirty.resize(kept);
        dirty_checked = kept;
        if (dirty_checked > 2 * pool.slots.size() + 1024) {
            // Drop repeats and ids that no longer have entries.
            sort_unique(dirty);
            std::erase_if(dirty, [&](std::uint32_t x) { return pool.slots[x].count == 0; });
            dirty_checked = dirty.size();
        }
        return any;
    }

    void fold_all_dirty() {
        sort_unique(dirty);
        for (std::uint32_t x : dirty) fold_vertex(x);
        dirty.clear();
        dirty_checked = 0;
    }

    // With `interruptible`, the work may stop at an interruption point; only for a direction that
    // nobody else sees yet.
    void compact_pool(bool interruptible = false) {
        pool.abandoned = 0;
        if (pool.used == 0) {
            pool.entries.clear();
            for (DeltaSlot& s : pool.slots) s = DeltaSlot{};
            return;
        }
        // Until the next compaction the pool grows back towards the size it has now (up to 2.5
        // times the live entries, where more than 60 % would be garbage): room for that is kept,
        // so that the pool is not copied again on its way there.
        std::vector<DeltaEntry> fresh;
        fresh.reserve(std::max<std::uint64_t>(pool.used, std::min<std::uint64_t>(pool.entries.size(), pool.used / 2 * 5)));
        WorkMeter meter;
        constexpr std::size_t kAhead = 32;
        const std::size_t slots = pool.slots.size();
        for (std::size_t x = 0; x < slots; ++x) {
            DeltaSlot& s = pool.slots[x];
            if (x + kAhead < slots) {
                const DeltaSlot& ahead = pool.slots[x + kAhead];
                if (ahead.count != 0) __builtin_prefetch(pool.entries.data() + ahead.offset);
            }
            if (interruptible) meter.add(s.count + 1);
            if (s.count == 0) {
                if (s.offset != kNoBlock) s = DeltaSlot{};
                continue;
            }
            const std::uint64_t start = fresh.size();
            fresh.insert(fresh.end(), pool.entries.begin() + static_cast<std::ptrdiff_t>(s.offset),
                         pool.entries.begin() + static_cast<std::ptrdiff_t>(s.offset + s.count));
            s.offset = start;
            s.capacity = s.count;
        }
        pool.entries = std::move(fresh);
    }

    double garbage_fraction() const noexcept {
        return 1.0 - static_cast<double>(pool.used) / static_cast<double>(pool.size());
    }

    // Working storage of one bulk update, sized by reserve_bulk for its largest group.
    struct BulkScratch {
        std::vector<std::uint64_t> by_y;   // one group's changes as (y << 32 | position << 1 | present), by (y, position)
        std::vector<std::uint8_t> effect;  // what each change of the group does, by position
        std::vector<BulkFinal> finals;     // final delta state of the group's touched targets
        std::vector<DeltaEntry> merged;
        std::vector<std::uint64_t> radix_scratch;
    };

    // Everything that bulk_set_presence(changes) will need: room in the pool for every block it
    // may lay, in the dirty list for every vertex it may mark, and the working storage of its
    // largest group. Changes nothing visible; this is where a bulk update runs out of memory.
    BulkScratch reserve_bulk(const GroupedChanges& changes);

    // Applies grouped presence changes with exactly the effect (views, slot counts and capacities,
    // pool size, used count and the set of dirty ids) of calling set_presence on each in order of
    // application, but in O(m log m) for m changes however they concentrate on one vertex. The
    // slot array must already cover every x, and `scratch` must come from reserve_bulk(changes)
    // with nothing changed since: then nothing here allocates, and the update lands whole. With
    // `interruptible`, the work may stop at an interruption point between two vertices' groups,
    // leaving the direction valid but only partly updated: only for a direction that nobody else
    // sees yet.
    void bulk_set_presence(const GroupedChanges& changes, BulkScratch& scratch, bool interruptible = false);

    // Lays the m additions (x, y) that for_each(emit) emits (emit(x, y) for each; it must emit the
    // same pairs each time it is run) into this direction, which must be empty and cover ids below
    // n. The result is the state that adding them one by one and then folding every vertex due for
    // it and compacting the pool gives: vertices with enough distinct targets get them as their
    // base list, the others keep them in compact delta blocks and stay dirty. The tally says what
    // the pool looked like before folding, for callers whose maintenance would not have compacted.
    //
    // The pairs are partitioned by the top bits of x into at most 2048 ranges of ids (one pass,
    // streaming writes), then each range is radix-sorted on (x, y) in cache and consumed, and the
    // partition's pages are handed back as they are consumed: time linear in m, working storage
    // 8 bytes per pair that shrinks while the lists grow. The work, for_each's included, may stop at
    // an interruption point: only for a direction that nobody else sees yet.
    template <class ForEach>
    ImportTally import_additions(std::uint64_t n, std::size_t m, ForEach&& for_each);

    // Turns the folded, compacted state that import_additions left into the pool layout of
    // change-by-change application before compaction: every vertex that gained entries owns one
    // block of its final capacity, in id order, after which `abandoned` counts the smaller blocks.
    // With `unfold`, the folded vertices go back into their blocks as well (the state before any
    // maintenance); otherwise their blocks stay behind as garbage.
    void lay_out_import_blocks(const ImportTally& tally, bool unfold);

private:
    static void sort_unique(std::vector<std::uint32_t>& ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }

    // Sorts the unexamined tail of the dirty list and removes its repeats.
    void squeeze_dirty_tail() {
        const auto tail = dirty.begin() + static_cast<std::ptrdiff_t>(dirty_checked);
        std::sort(tail, dirty.end());
        dirty.erase(std::unique(tail, dirty.end()), dirty.end());
    }

    static const DeltaEntry* find_entry(std::span<const DeltaEntry> d, std::uint32_t y) noexcept {
        return std::lower_bound(d.data(), d.data() + d.size(), y,
                                [](const DeltaEntry& e, std::uint32_t key) { return e.target < key; });
    }
    static DeltaEntry* find_entry_mut(DeltaEntry* begin, DeltaEntry* end, std::uint32_t y) noexcept {
        return std::lower_bound(begin, end, y,
                                [](const DeltaEntry& e, std::uint32_t key) { return e.target < key; });
    }

    bool in_base(std::uint32_t x, std::uint32_t y) const noexcept {
        const auto b = base_list(x);
        return std::binary_search(b.begin(), b.end(), y);
    }

    static std::uint32_t next_capacity(const DeltaSlot& slot) noexcept {
        const std::uint64_t doubled = slot.capacity == 0 ? 1 : 2 * static_cast<std::uint64_t>(slot.capacity);
        return static_cast<std::uint32_t>(std::max<std::uint64_t>(slot.count + 1ull, doubled));
    }

    // Moves the slot's live entries to a new block of `capacity` entries at the end of the pool.
    void relocate(DeltaSlot& slot, std::uint32_t capacity) {
        const std::uint64_t start = pool.entries.size();
        pool.entries.resize(start + capacity);
        if (slot.count) {
            std::copy_n(pool.entries.begin() + static_cast<std::ptrdiff_t>(slot.offset), slot.count,
                        pool.entries.begin() + static_cast<std::ptrdiff_t>(start));
        }
        slot.offset = start;
        slot.capacity = capacity;
    }
};

inline ViewCursor::ViewCursor(const AdjacencyDirection& d, std::uint32_t x) noexcept {
    const auto b = d.base_list(x);
    const auto e = d.delta(x);
    base_ = b.data();
    base_end_ = b.data() + b.size();
    delta_ = e.data();
    delta_end_ = e.data() + e.size();
}

inline AdjacencyDirection::BulkScratch AdjacencyDirection::reserve_bulk(const GroupedChanges& changes) {
    const auto& group_x = changes.group_x;
    const auto& group_start = changes.group_start;
    // A relocated slot's final block holds at most twice its old entries plus its changes;
    // reserving that much once also avoids copying the pool repeatedly while it grows.
    std::uint64_t bound = 0;
    std::size_t longest = 0;     // changes of the largest group
    std::uint64_t widest = 0;    // old entries plus changes of the widest group
    for (std::size_t g = 0; g < group_x.size(); ++g) {
        const std::uint64_t len = group_start[g + 1] - group_start[g];
        const std::uint64_t old = pool.slots[group_x[g]].count;
        bound += 2 * (old + len) + 1;
        longest = std::max<std::size_t>(longest, static_cast<std::size_t>(len));
        widest = std::max(widest, old + len);
    }
    BulkScratch scratch;
    scratch.by_y.reserve(longest);
    scratch.effect.reserve(longest);
    scratch.finals.reserve(longest);
    scratch.merged.reserve(static_cast<std::size_t>(widest));
    if (longest >= 256) scratch.radix_scratch.reserve(longest);
    if (pool.entries.capacity() < pool.entries.size() + bound) {
        pool.entries.reserve(std::max<std::size_t>(pool.entries.size() + bound, pool.entries.capacity() + pool.entries.capacity() / 2));
    }
    if (dirty.capacity() - dirty.size() < group_x.size()) {
        dirty.reserve(std::max<std::size_t>(dirty.size() + group_x.size(), 2 * dirty.capacity()));
    }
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
    WorkMeter meter;
    constexpr std::size_t kAhead = 16;
    for (std::size_t g = 0; g < group_x.size(); ++g) {
        if (g + kAhead < group_x.size()) prefetch_slot(group_x[g + kAhead]);
        if (g + kAhead / 2 < group_x.size()) prefetch_lists(group_x[g + kAhead / 2]);
        const std::uint32_t x = group_x[g];
        const std::uint64_t* group = changes.packed.get() + group_start[g];
        const std::size_t len = group_start[g + 1] - group_start[g];
        if (interruptible) meter.add(len + 1);
        by_y.resize(len);
        for (std::size_t k = 0; k < len; ++k) {
            by_y[k] = (group[k] & ~std::uint64_t{0xffffffff}) | (static_cast<std::uint64_t>(k) << 1) | (group[k] & 1);
        }
        sort_by_target(by_y, radix_scratch, y_bits);
        effect.assign(len, kNone);
        bool any_change = false;

        // Replay each target's changes in order from its current state.
        finals.clear();
        const auto old = delta(x);
        const DeltaEntry* cursor = old.data();
        const DeltaEntry* const old_end = old.data() + old.size();
        for (std::size_t a = 0; a < len;) {
            const auto y = static_cast<std::uint32_t>(by_y[a] >> 32);
            std::size_t b = a;
            while (b < len && static_cast<std::uint32_t>(by_y[b] >> 32) == y) ++b;
            const bool in_base_list = in_base(x, y);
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
        DeltaSlot& s = pool.slots[x];
        const std::uint64_t old_offset = s.offset;
        const std::uint32_t old_count = s.count;
        std::uint64_t appended = 0;
        for (std::size_t k = 0; k < len; ++k) {
            if (effect[k] == kNone) continue;
            if (effect[k] == kInsert) {
                if (s.count + 1ull > s.capacity) {
                    s.capacity = next_capacity(s);
                    appended += s.capacity;
                }
                ++s.count;
                ++pool.used;
            } else if (effect[k] == kErase) {
                --s.count;
                --pool.used;
            }
        }
        dirty.push_back(x);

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
        }
        if (!merged.empty()) {
            std::copy(merged.begin(), merged.end(), pool.entries.begin() + static_cast<std::ptrdiff_t>(s.offset));
        }
    }
}

template <class ForEach>
ImportTally AdjacencyDirection::import_additions(std::uint64_t n, std::size_t m, ForEach&& for_each) {
    ImportTally tally;
    if (m == 0 || n == 0) return tally;
    const unsigned id_bits = static_cast<unsigned>(std::max<int>(std::bit_width(n - 1), 1));
    constexpr unsigned kTopBits = 11;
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
            from[i] = (((from[i] >> 32) - first) << id_bits) | (from[i] & 0xffffffffull);
        }
        if (len < 64) {
            std::sort(from, from + len);
        } else {
            for (unsigned low = 0; low < key_bits; low += digit_bits) {
                std::fill(count.begin(), count.end(), 0);
                for (std::size_t i = 0; i < len; ++i) ++count[((from[i] >> low) & digit_mask) + 1];
                if (count[((from[0] >> low) & digit_mask) + 1] == len) continue;  // one digit: already in order
                for (std::size_t d = 0; d + 1 < count.size(); ++d) count[d + 1] += count[d];
                for (std::size_t i = 0; i < len; ++i) to[count[(from[i] >> low) & digit_mask]++] = from[i];
                std::swap(from, to);
            }
        }
        interruption_point(len * passes);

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
            tally.abandoned += capacity - 1;
            if (due_for_folding(0, c)) {
                folded[x].assign(targets.begin(), targets.end());
                folded_edges += c;
                tally.folded = true;
            } else {
                DeltaSlot& slot = pool.slots[x];
                slot.offset = pool.entries.size();
                slot.count = static_cast<std::uint32_t>(c);
                slot.capacity = static_cast<std::uint32_t>(c);
                for (std::uint32_t y : targets) pool.entries.push_back(DeltaEntry{y, true});
                dirty.push_back(x);
                tally.kept += c;
            }
            a = b;
        }
        interruption_point(len);
        parts.release_below(static_cast<std::size_t>(start[r + 1]));
    }
    pool.used = tally.kept;
    dirty_checked = dirty.size();
    return tally;
}

inline void AdjacencyDirection::lay_out_import_blocks(const ImportTally& tally, bool unfold) {
    std::vector<DeltaEntry> blocks(tally.blocks);
    std::uint64_t at = 0;
    std::vector<std::uint32_t> now_dirty;
    for (std::uint32_t x = 0; x < pool.slots.size(); ++x) {
        DeltaSlot& slot = pool.slots[x];
        const std::uint64_t start = at;
        std::uint64_t c = 0;
        if (!folded[x].empty()) {
            c = folded[x].size();
            for (std::uint32_t y : folded[x]) blocks[at++] = DeltaEntry{y, true};
            if (unfold) {
                slot.count = static_cast<std::uint32_t>(c);
                folded_edges -= c;
                folded[x] = std::vector<std::uint32_t>();
            }
        } else if (slot.count != 0) {
            c = slot.count;
            std::copy_n(pool.entries.begin() + static_cast<std::ptrdiff_t>(slot.offset), c,
                        blocks.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            continue;
        }
        const std::uint64_t capacity = std::bit_ceil(c);
        at = start + capacity;
        if (slot.count != 0) {
            slot.offset = start;
            slot.capacity = static_cast<std::uint32_t>(capacity);
            now_dirty.push_back(x);
        }
    }
    pool.entries = std::move(blocks);
    pool.abandoned = tally.abandoned;
    if (unfold) {
        pool.used = tally.used;
        dirty = std::move(now_dirty);
        dirty_checked = 0;
    }
}

}  // namespace kestrune
