#pragma once
// One direction of adjacency: a slowly changing base list per vertex, corrected by a short
// sorted delta list per vertex that lives in a shared pool. Readers see the merged view. The
// members that batched lookups, maintenance, bulk updates and imports use are defined in the
// headers beside this one; include graph/adjacency.hpp for all of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/adjacency/grouped_changes.hpp"
#include "graph/adjacency/pool.hpp"
#include "graph/prefetch.hpp"

namespace kestrune {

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

// The first of the n positions from first whose key is not below w. Each step halves the range
// with one probe and a conditional move: no branch on the compare, which random keys mispredict.
template <class T, class Key>
const T* halving_lower_bound(const T* first, std::size_t n, std::uint32_t w, Key key) noexcept {
    if (n == 0) return first;
    while (n > 1) {
        const std::size_t half = n / 2;
        first = key(first[half]) < w ? first + half : first;
        n -= half;
    }
    return first + (key(*first) < w);
}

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
    // Each vertex's slot holds its base list, empty until folded.
    DeltaPool pool;
    // Ids whose delta may have changed since they were last folded. The front (the first
    // `dirty_checked` ids) holds ids that fold_dirty examined and kept; their slots have not
    // changed since, so they cannot qualify for folding until they change again, which appends
    // them to the tail. `dirty_marks` says per id which of the two parts holds it, so that each
    // part holds an id at most once: a batch's changes add one id per vertex, not one per change,
    // and no pass ever sorts the list. The front may hold ids whose slot has since emptied, and
    // an id may be in both parts.
    std::vector<std::uint32_t> dirty;
    std::size_t dirty_checked = 0;
    FlatVector<std::uint8_t> dirty_marks;
    static constexpr std::uint8_t kInTail = 1, kInFront = 2;
    std::uint64_t folded_edges = 0;
    // Vertices whose delta reached a power of two of at least kGrownDelta entries since the last
    // maintenance: the ones whose sorted delta list may have grown long enough that every further
    // change at them costs more in entry moves than folding it (see long_delta). Maintenance
    // folds those and empties the list. It may hold an id more than once.
    std::vector<std::uint32_t> grown;
    static constexpr std::uint32_t kGrownDelta = 256;
    // Working storage of compact_pool: where live blocks start, one bit per pool entry. Empty
    // between compactions.
    std::vector<std::uint64_t> block_starts;

    std::uint64_t vertex_count() const noexcept { return base.vertex_count; }

    // Room for n ids in every per-id array, so that growing up to n allocates nothing.
    void reserve_vertices(std::uint64_t n) {
        pool.slots.reserve(n);
        dirty_marks.reserve(n);
        base.chunks.reserve((n + kChunkIds - 1) / kChunkIds);
    }

    // The slots and dirty marks grow first and the covered range last, so that a failed
    // allocation leaves every id of the range with its slot.
    void grow_vertices(std::uint64_t n) {
        if (pool.slots.size() < n) pool.slots.resize(n);
        if (dirty_marks.size() < n) dirty_marks.resize(n);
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
        if (x < pool.slots.size()) return pool.slots[x].base.view();
        return {};
    }

    std::span<const DeltaEntry> delta(std::uint32_t x) const noexcept {
        if (x >= pool.slots.size()) return {};
        const VertexSlot& s = pool.slots[x];
        if (s.count == 0) return {};
        return {pool.entries.data() + s.offset, s.count};
    }

    // Calls f(id) for every id of the view of x, ascending, each once. Returns the number of
    // stored entries walked (base and delta), the work done, for interruption points.
    template <class F>
    std::uint64_t visit(std::uint32_t x, F&& f) const {
        return visit_ahead(x, f, [](std::uint32_t) {});
    }

    // The walk of visit, also calling ahead(id) for the base-list id kVisitAhead places ahead of
    // the walk (once or more per id), so that a caller whose f reads per-vertex state at random
    // can ask for that state before f needs it. The ids merge the base list with the delta's
    // corrections.
    static constexpr std::size_t kVisitAhead = 16;
    template <class F, class Ahead>
    std::uint64_t visit_ahead(std::uint32_t x, F&& f, Ahead&& ahead) const {
        return walk_merged(base_list(x), delta(x), f, ahead);
    }

    // The walk of visit_ahead over the ids of the view of x from `from` on. Returns the number of
    // stored entries walked from there.
    template <class F, class Ahead>
    std::uint64_t visit_ahead_from(std::uint32_t x, std::uint32_t from, F&& f, Ahead&& ahead) const {
        const auto b = base_list(x);
        const auto d = delta(x);
        const std::uint32_t* first_base = halving_lower_bound(b.data(), b.size(), from, [](std::uint32_t id) { return id; });
        return walk_merged(b.subspan(static_cast<std::size_t>(first_base - b.data())),
                           d.subspan(static_cast<std::size_t>(find_entry(d, from) - d.data())), f, ahead);
    }

    // The walk of visit_ahead over base ids b corrected by the delta entries d (both ascending).
    template <class F, class Ahead>
    static std::uint64_t walk_merged(std::span<const std::uint32_t> b, std::span<const DeltaEntry> d, F&& f, Ahead&& ahead) {
        const std::size_t nb = b.size(), nd = d.size();
        // The tail loop below would walk a list without entries too; its own copy of the loop
        // keeps that common case's code tighter (a walk of every compacted list 6 % faster).
        if (nd == 0) {
            for (std::size_t i = 0; i < nb; ++i) {
                if (i + kVisitAhead < nb) ahead(b[i + kVisitAhead]);
                f(b[i]);
            }
            return nb;
        }
        // Run by run: the base ids below the next entry's target, then the entry, which replaces
        // a base id equal to its target. A run's loop tests one bound per id, and the branches
        // that the entries' kinds decide come once per entry, not once per id.
        std::size_t i = 0;
        for (std::size_t j = 0; j < nd; ++j) {
            const std::uint32_t t = d[j].target;
            for (; i < nb && b[i] < t; ++i) {
                if (i + kVisitAhead < nb) ahead(b[i + kVisitAhead]);
                f(b[i]);
            }
            if (i < nb && b[i] == t) {
                if (i + kVisitAhead < nb) ahead(b[i + kVisitAhead]);
                ++i;
            }
            if (d[j].present) f(t);
        }
        for (; i < nb; ++i) {
            if (i + kVisitAhead < nb) ahead(b[i + kVisitAhead]);
            f(b[i]);
        }
        return nb + nd;
    }

    // The walk of visit, stopping after the first id for which f returns true. Returns the number
    // of stored entries walked up to that point (all of them when f never returns true).
    template <class F>
    std::uint64_t visit_until(std::uint32_t x, F&& f) const {
        const auto b = base_list(x);
        const auto d = delta(x);
        const std::size_t nb = b.size(), nd = d.size();
        // Run by run, as visit_ahead walks.
        std::size_t i = 0;
        for (std::size_t j = 0; j < nd; ++j) {
            const std::uint32_t t = d[j].target;
            for (; i < nb && b[i] < t; ++i) {
                if (f(b[i])) return i + 1 + j;
            }
            if (i < nb && b[i] == t) ++i;
            if (d[j].present && f(t)) return i + j + 1;
        }
        for (; i < nb; ++i) {
            if (f(b[i])) return i + 1 + nd;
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
        const auto d = delta(x);
        // Counted without a branch: the flags of a long delta list mix, and every mispredicted
        // branch would cost more than the count.
        std::uint64_t present = 0;
        for (const DeltaEntry& e : d) present += e.present;
        return base_list(x).size() + 2 * present - d.size();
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
        const VertexSlot& slot = pool.slots[x];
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

    // Room for `entries` more pool entries and `ids` more dirty and grown ids, so that commits of
    // probed changes needing no more than that allocate nothing. Changes nothing visible.
    void reserve(std::uint64_t entries, std::size_t ids) {
        if (pool.entries.capacity() - pool.entries.size() < entries) grow_pool(entries);
        reserve_ids(dirty, ids);
        reserve_ids(grown, ids);
    }
    static void reserve_ids(std::vector<std::uint32_t>& list, std::size_t ids) {
        if (list.capacity() - list.size() < ids) grow_ids(list, ids);
    }

    // Appends x to the dirty list's tail unless the tail holds it; needs room for one id.
    void mark_dirty(std::uint32_t x) noexcept {
        if (dirty_marks[x] & kInTail) return;
        dirty_marks[x] |= kInTail;
        dirty.push_back(x);
    }

    // Empties the dirty list without folding.
    void clear_dirty() noexcept {
        for (std::uint32_t x : dirty) dirty_marks[x] = 0;
        dirty.clear();
        dirty_checked = 0;
    }

    // Whether a delta that just grew to `count` entries marks its vertex as grown.
    static bool grew_long(std::uint32_t count) noexcept {
        return count >= kGrownDelta && (count & (count - 1)) == 0;
    }

    // Writes a change that probe found (and nothing has changed x's entries since), with room
    // reserved for p.relocate_to entries and one dirty id. Returns the number of entries moved.
    std::uint64_t commit(std::uint32_t x, std::uint32_t y, bool present, const Probe& p) noexcept {
        VertexSlot& slot = pool.slots[x];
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
            if (grew_long(slot.count)) grown.push_back(x);
        }
        mark_dirty(x);
        return moved;
    }

    bool set_presence(std::uint32_t x, std::uint32_t y, bool present) {
        Probe p;
        if (!probe(x, y, present, p)) return false;
        reserve(p.relocate_to, 1);
        commit(x, y, present, p);
        return true;
    }

    // Groups of a bulk update with at least this many changes search their base list onward from
    // one target to the next instead of from its front.
    static constexpr std::size_t kOnwardSearch = 4;

    // Membership of keys[j] in the base list of xs[j], for j below k (at most kSearchLanes), written
    // to found[j]. The k searches advance together, one bisection step each per round, and each
    // step fetches its next probe ahead: their cache misses overlap instead of following one
    // another. Base lists do not change while records are applied (only folding writes them), so
    // the answers hold for every record of a batch.
    static constexpr std::size_t kSearchLanes = 32;
    void base_membership(const std::uint32_t* xs, const std::uint32_t* keys, std::size_t k, bool* found) const noexcept;

    // Whether keys[j] is in the view of xs[j], for j below k (at most kSearchLanes), written to
    // found[j]: the answers of contains, with the searches' cache misses overlapping.
    void contains_many(const std::uint32_t* xs, const std::uint32_t* keys, std::size_t k, bool* found) const noexcept {
        for (std::size_t j = 0; j < k; ++j) prefetch_slot(xs[j]);
        base_membership(xs, keys, k, found);
        for (std::size_t j = 0; j < k; ++j) {
            const auto d = delta(xs[j]);
            const DeltaEntry* e = find_entry(d, keys[j]);
            if (e != d.data() + d.size() && e->target == keys[j]) found[j] = e->present;
        }
    }

    // Hints the memory that a change at x will read first (its slot, which holds its base list's
    // place, and its dirty mark) into the cache, and, once those have arrived, the entries and the
    // base list they point to.
    void prefetch_slot(std::uint32_t x) const noexcept {
        if (x >= pool.slots.size()) return;
        prefetch_line(&pool.slots[x]);
        prefetch_line(&dirty_marks[x]);
    }
    void prefetch_lists(std::uint32_t x) const noexcept {
        if (x >= pool.slots.size()) return;
        const VertexSlot& slot = pool.slots[x];
        if (slot.count != 0) {
            // A short block may straddle two lines: both ends are asked for.
            const DeltaEntry* block = pool.entries.data() + slot.offset;
            prefetch_line(block + slot.count / 2);
            if (slot.count <= 16) {
                prefetch_line(block);
                prefetch_line(block + slot.count - 1);
            }
        }
        const BaseList& b = slot.base;
        if (!b.empty()) prefetch_line(b.data() + b.size() / 2);
    }

    // Hints the first lines of the lists of x, whose slot must have arrived (prefetch_slot), for
    // a walk from the front.
    void prefetch_front(std::uint32_t x) const noexcept {
        if (x >= pool.slots.size()) return;
        const VertexSlot& slot = pool.slots[x];
        if (slot.count != 0) prefetch_line(pool.entries.data() + slot.offset);
        const BaseList& b = slot.base;
        if (!b.empty()) prefetch_line(b.data());
    }

    // A delta list this long against its base list costs more in entry moves per change than a
    // fold, spread over the changes that filled it, costs: the cheaper layout for callers that
    // apply records without maintenance.
    static bool long_delta(std::uint64_t base_length, std::uint64_t delta_count) noexcept {
        return delta_count >= 32 && delta_count * delta_count >= 4 * base_length;
    }

    // Replaces the base list of x by its view and empties its delta, reusing the list's storage
    // where the view fits: the absent entries' ids are squeezed out front to back, then the
    // present ones merged in back to front. A view that does not fit is merged into new storage
    // (room for an eighth more at least) that replaces the list; a failed allocation changes
    // nothing. Changes no view.
    void fold_vertex(std::uint32_t x);

    // Folds the dirty vertices whose delta is due for folding (due_for_folding). Only ids that
    // changed since the last call need a look.
    // With `interruptible`, the work may stop at an interruption point between two vertices; the
    // views are then unchanged and the ids not yet looked at stay in the tail.
    bool fold_dirty(bool interruptible = false);

    // Folds every dirty vertex, however short its delta.
    void fold_all_dirty();

    // Folds x in place when its delta is long (long_delta). A fold that finds no memory is left
    // for later.
    void fold_if_long(std::uint32_t x) noexcept;

    // fold_if_long for every grown vertex, then empties the grown list.
    void fold_grown() noexcept {
        for (std::uint32_t x : grown) fold_if_long(x);
        grown.clear();
    }

    // With `interruptible`, the work may stop at an interruption point; only for a direction that
    // nobody else sees yet.
    void compact_pool(bool interruptible = false);

    // The share of the pool that is not live entries: dead space and the free room in blocks.
    double garbage_fraction() const noexcept {
        return 1.0 - static_cast<double>(pool.used) / static_cast<double>(pool.size());
    }

    // The share of the pool that is dead space. Compacting for it pays for itself: the space was
    // left by relocations and folds, which copied at least as many entries.
    double dead_fraction() const noexcept {
        return static_cast<double>(pool.dead()) / static_cast<double>(pool.size());
    }

    // Working storage of one bulk update, sized by reserve_bulk for its largest group.
    struct BulkScratch {
        std::vector<std::uint64_t> by_y;   // one group's changes as (y << 32 | position << 1 | present), by (y, position)
        std::vector<std::uint8_t> effect;  // what each change of the group does, by position
        std::vector<BulkFinal> finals;     // final delta state of the group's touched targets
        std::vector<DeltaEntry> merged;
        std::vector<std::uint64_t> radix_scratch;
        std::vector<std::uint8_t> in_base;  // base-list membership of the changes of small groups, by change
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
    static const DeltaEntry* find_entry(std::span<const DeltaEntry> d, std::uint32_t y) noexcept {
        return halving_lower_bound(d.data(), d.size(), y, [](const DeltaEntry& e) { return e.target; });
    }

    bool in_base(std::uint32_t x, std::uint32_t y) const noexcept {
        const auto b = base_list(x);
        const std::uint32_t* lower = halving_lower_bound(b.data(), b.size(), y, [](std::uint32_t id) { return id; });
        return lower != b.data() + b.size() && *lower == y;
    }

    static std::uint32_t next_capacity(const VertexSlot& slot) noexcept {
        const std::uint64_t doubled = slot.capacity == 0 ? 1 : 2 * static_cast<std::uint64_t>(slot.capacity);
        return static_cast<std::uint32_t>(std::max<std::uint64_t>(slot.count + 1ull, doubled));
    }

    // The rare growths of reserve, kept out of the path of every record.
    [[gnu::noinline]] void grow_pool(std::uint64_t entries) {
        pool.entries.reserve(std::max<std::size_t>(pool.entries.size() + entries, 2 * pool.entries.capacity()));
    }
    [[gnu::noinline]] static void grow_ids(std::vector<std::uint32_t>& list, std::size_t ids) {
        list.reserve(std::max<std::size_t>(list.size() + ids, 2 * list.capacity()));
    }

    // Moves the slot's live entries to a new block of `capacity` entries at the end of the pool.
    [[gnu::noinline]] void relocate(VertexSlot& slot, std::uint32_t capacity) {
        const std::uint64_t start = pool.entries.size();
        pool.entries.resize(start + capacity);
        if (slot.count) {
            std::copy_n(pool.entries.begin() + static_cast<std::ptrdiff_t>(slot.offset), slot.count,
                        pool.entries.begin() + static_cast<std::ptrdiff_t>(start));
        }
        pool.held += capacity - slot.capacity;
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

}  // namespace kestrune
