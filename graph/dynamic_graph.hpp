#pragma once
// The unweighted dynamic graph: out and in adjacency, a version counter per applied batch, and
// the maintenance policy that folds large deltas into base lists and compacts the delta pools.
#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "graph/adjacency.hpp"
#include "graph/growth.hpp"
#include "graph/interrupt.hpp"
#include "graph/memory_limit.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

class DynamicGraph {
public:
    // Batches at least this long may be laid in by sorting and merging instead of record by record
    // (the result is identical): those whose records pile up entry moves at a few vertices turn to
    // it part-way, so that a hub vertex no longer costs time quadratic in its degree.
    static constexpr std::size_t kBulkThreshold = 2048;
    // Batches at least this long over a vertex range of at most kBulkIdsPerRecord ids per record
    // (and a chunk) take the sorting path from the start: there its passes stay in cache and its
    // changes meet the lists in order. Shorter batches, and longer ones over a range larger than
    // that, go faster record by record: on R-MAT graphs of 2^11 to 2^18 vertices, batches of 10K
    // records took 0.65 to 0.9 times as long record by record as sorted, of 20K 0.9 to 1.05 times,
    // of 30K 0.7 (2^18 vertices) to 1.15 (2^16) times, of 100K 1.35 to 1.5 times.
    static constexpr std::size_t kBulkSorted = 24576;
    static constexpr std::uint64_t kBulkIdsPerRecord = 4;
    // Batches from this many records on always take the sorting path.
    static constexpr std::size_t kBulkRecords = std::size_t{1} << 18;
    // Records fetched ahead of the one being applied.
    static constexpr std::size_t kFetchAhead = 16;
    // Entry moves per record (and in all) beyond which a large batch turns to the sorting path.
    // That path meets the lists of a large id range at random, a few cache misses per change,
    // while a move shifts one entry within a list in cache: the turn pays only once the moves are
    // hundreds per record (deltas of hundreds of entries at the vertices a batch meets).
    static constexpr std::uint64_t kShiftsPerRecord = 256;
    static constexpr std::uint64_t kShiftAllowance = std::uint64_t{1} << 16;

    explicit DynamicGraph(std::uint64_t vertices = 0, bool directed = false) : directed_(directed) {
        grow(vertices);
    }

    bool directed() const noexcept { return directed_; }
    std::uint64_t vertex_count() const noexcept { return out_.vertex_count(); }
    std::uint64_t version() const noexcept { return version_; }
    // Steps with every attempt to change the edges, whether or not it changed a view, and also
    // when it failed part-way (a batch that ran out of memory keeps its earlier records but does
    // not step `version`). Analytics compare it with the count they last saw to tell whether
    // their kept state still describes the graph.
    std::uint64_t change_count() const noexcept { return change_count_; }

    // Sets the presence of u->v, and of v->u on an undirected graph, in both directions. Every
    // list the record changes is probed and room for all its writes is reserved before the first
    // is made: when memory runs out, the record lands whole or not at all.
    void apply_update(const EdgeUpdate& r) { apply_update(r, -1, -1); }

    // apply_update with the base-list membership of v in u's list (`known_first`) or of u in the
    // other list the record changes (`known_second`) found beforehand, or -1 where it is not known.
    //
    // The two lists of a record hold its edge together: the in view is the transpose of the out
    // view, and an undirected graph keeps both orientations. So one probe tells whether the
    // record changes anything, and the other list, where it has no entry for the edge, takes the
    // edge's presence found by that probe as its base-list membership: a record searches one base
    // list at most. The list probed first is the one whose membership is known, if any.
    void apply_update(const EdgeUpdate& r, int known_first, int known_second) {
        ++change_count_;
        const std::uint64_t m = std::max(r.u, r.v);
        if (m >= vertex_count()) grow(m + 1);
        const bool loop = !directed_ && r.u == r.v;
        AdjacencyDirection& other = directed_ ? in_ : out_;
        // probes[0] is u's list, probes[1] the other one; `swapped`: the other one is probed first.
        AdjacencyDirection::Probe probes[2];
        const bool swapped = !loop && known_first < 0 && known_second >= 0;
        const std::uint32_t x = swapped ? r.v : r.u, y = swapped ? r.u : r.v;
        if (!(swapped ? other : out_).probe(x, y, r.insert, probes[swapped], swapped ? known_second : known_first)) return;
        if (loop) {
            out_.reserve(probes[0].relocate_to, 1);
            shift_work_ += out_.commit(r.u, r.v, r.insert, probes[0]);
            return;
        }
        // A changing record finds the edge in the state opposite to the one it sets.
        (swapped ? out_ : other).probe(y, x, r.insert, probes[!swapped], r.insert ? 0 : 1);
        if (directed_) {
            out_.reserve(probes[0].relocate_to, 1);
            in_.reserve(probes[1].relocate_to, 1);
        } else {
            out_.reserve(std::uint64_t{probes[0].relocate_to} + probes[1].relocate_to, 2);
        }
        shift_work_ += out_.commit(r.u, r.v, r.insert, probes[0]);
        shift_work_ += other.commit(r.v, r.u, r.insert, probes[1]);
    }

    // apply_update for every record in order, without the version step or maintenance. The
    // records are at(0), ..., at(count - 1): callers holding edges in another layout (importers)
    // need not copy them into EdgeUpdate records first.
    //
    // Records are applied one by one, the slots and lists of records further ahead being fetched
    // into the cache meanwhile. A record then costs a few entry moves, unless a vertex's delta
    // list is long: when the moves of a batch of kBulkThreshold records or more outgrow
    // kShiftsPerRecord per record (many changes at one vertex), the rest of the batch is laid in
    // by sorting and merging, which costs no more per record however the changes concentrate.
    // Long batches over a small vertex range (kBulkSorted) take that path from the start.
    //
    // The work may stop at an interruption point: a batch shorter than kBulkThreshold stops
    // between two records (those before applied, none after, every view consistent); a longer one
    // stops only before its first record lands, or runs to its end. A graph that nobody else sees
    // yet (`unseen`: an import, which discards it) may also stop in the middle of a long batch.
    template <class RecordAt>
    void apply_updates(std::size_t count, RecordAt&& at, bool unseen = false) {
        const bool bulk_allowed = 2 * static_cast<std::uint64_t>(count) < kMaxBulkOps;
        if (bulk_allowed && (count >= kBulkRecords ||
                             (count >= kBulkSorted && vertex_count() <= kBulkIdsPerRecord * count + kChunkIds))) {
            apply_updates_bulk(count, at, unseen);
            return;
        }
        const bool long_batch = count >= kBulkThreshold;
        if (long_batch) {
            // The vertex range grows once, before anything lands: this pass is where a long batch
            // may stop.
            std::uint64_t top = 0;
            for (std::size_t i = 0; i < count; ++i) {
                interruption_point(1);
                const EdgeUpdate r = at(i);
                top = std::max<std::uint64_t>(top, std::max(r.u, r.v));
            }
            try {
                grow(top + 1);
            } catch (const std::bad_alloc&) {
                // Record by record, the records before the one that cannot be held stay applied.
            }
        }
        shift_work_ = 0;
        // Records go in windows: the base-list lookups of a window are made together, and the
        // slots and lists of the next windows are fetched meanwhile. Each record searches the
        // shorter of its two base lists (see apply_update), so a window's searches may fall into
        // both directions of a directed graph; a window holds as many records as searches can run
        // together, since the searches' chains of misses are what a window waits for.
        constexpr std::size_t kWindow = AdjacencyDirection::kSearchLanes;
        // The searches in the out direction (or the only one) from 0, in the in direction from
        // kWindow; `search[j]` is where record j's is.
        std::uint32_t search_x[2 * kWindow]{}, search_key[2 * kWindow]{};
        bool found[2 * kWindow];
        std::uint8_t search[kWindow];
        bool second_searched[kWindow];
        AdjacencyDirection& other = directed_ ? in_ : out_;
        // The first windows have nothing before them to hide their fetches behind: ask for all
        // their slots at once, then for the first window's lists.
        for (std::size_t i = 0; i < std::min(count, 2 * kWindow); ++i) prefetch_slots(at(i));
        for (std::size_t i = 0; i < std::min(count, kWindow); ++i) prefetch_lists(at(i));
        for (std::size_t w = 0; w < count; w += kWindow) {
            const std::size_t end = std::min(count, w + kWindow);
            for (std::size_t i = end; i < std::min(count, end + kWindow); ++i) prefetch_lists(at(i));
            for (std::size_t i = end + kWindow; i < std::min(count, end + 2 * kWindow); ++i) prefetch_slots(at(i));
            std::size_t searches[2] = {0, kWindow};
            for (std::size_t i = w; i < end; ++i) {
                const EdgeUpdate r = at(i);
                const std::size_t j = i - w;
                second_searched[j] = r.u != r.v && other.base_list(r.v).size() < out_.base_list(r.u).size();
                const std::size_t at_search = searches[second_searched[j] && directed_ ? 1 : 0]++;
                search[j] = static_cast<std::uint8_t>(at_search);
                search_x[at_search] = second_searched[j] ? r.v : r.u;
                search_key[at_search] = second_searched[j] ? r.u : r.v;
            }
            out_.base_membership(search_x, search_key, searches[0], found);
            if (searches[1] != kWindow) {
                in_.base_membership(search_x + kWindow, search_key + kWindow, searches[1] - kWindow, found + kWindow);
            }
            for (std::size_t i = w; i < end; ++i) {
                if (!long_batch || unseen) interruption_point(1);
                const std::size_t j = i - w;
                const bool known = found[search[j]];
                if (second_searched[j]) {
                    apply_update(at(i), -1, known);
                } else {
                    apply_update(at(i), known, -1);
                }
                if (long_batch && bulk_allowed && shift_work_ > kShiftsPerRecord * (i + 1) + kShiftAllowance &&
                    count - i - 1 >= kBulkThreshold) {
                    const std::size_t done = i + 1;
                    apply_updates_bulk(
                        count - done, [&](std::size_t k) -> decltype(auto) { return at(done + k); }, unseen, unseen);
                    return;
                }
            }
        }
    }
    void apply_updates(std::span<const EdgeUpdate> records) {
        apply_updates(records.size(), [&](std::size_t i) -> const EdgeUpdate& { return records[i]; });
    }

    // Applies count records exactly as a batch holding them: the records, then, if there are
    // any, version + 1 and maintenance.
    template <class RecordAt>
    void apply_records(std::size_t count, RecordAt&& at, bool unseen = false) {
        if (count == 0) return;
        if (unseen && count >= kBulkThreshold && holds_nothing() && import_records(count, at)) return;
        apply_updates(count, at, unseen);
        ++version_;
        maintain_after_batch(unseen);
    }
    void apply(std::span<const EdgeUpdate> records) {
        apply_records(records.size(), [&](std::size_t i) -> const EdgeUpdate& { return records[i]; });
    }
    void apply(const UpdateBatch& batch) { apply(std::span<const EdgeUpdate>(batch.records())); }

    void add_edge(std::uint32_t u, std::uint32_t v) {
        const EdgeUpdate r{u, v, true, 0};
        apply(std::span<const EdgeUpdate>(&r, 1));
    }
    void remove_edge(std::uint32_t u, std::uint32_t v) {
        const EdgeUpdate r{u, v, false, 0};
        apply(std::span<const EdgeUpdate>(&r, 1));
    }

    // For callers that apply records themselves without maintenance: folds the delta lists that
    // the record (u, v) changed, where they have grown long against their base lists, into those
    // lists in place. Changes no view, no version and no count; a fold that finds no memory is
    // left for later.
    void fold_long_deltas(std::uint32_t u, std::uint32_t v) noexcept {
        out_.fold_if_long(u);
        (directed_ ? in_ : out_).fold_if_long(v);
        // Those are all the lists the record grew.
        out_.grown.clear();
        in_.grown.clear();
    }

    // Entries that the lists of x hold in one direction, base and delta: at least its degree there.
    std::uint64_t stored_out(std::uint32_t x) const noexcept { return stored(out_, x); }
    std::uint64_t stored_in(std::uint32_t x) const noexcept { return stored(in_direction(), x); }

    // For callers that apply records themselves and count the batch without maintenance.
    void increment_version() noexcept { ++version_; }

    // Folding never changes a view. `unseen` (a graph that nobody else sees yet) lets the work
    // stop at an interruption point.
    void maintain_after_batch(bool unseen = false) {
        const double used = static_cast<double>(out_.pool.used);
        const double folded = static_cast<double>(std::max<std::uint64_t>(out_.folded_edges, 1));
        if (out_.pool.used >= 65536 && used / folded >= 0.01) {
            const bool out_folded = out_.fold_dirty(unseen);
            const bool in_folded = directed_ && in_.fold_dirty(unseen);
            if (out_folded || in_folded) {
                compact_if_dead_above(out_, 0.25, unseen);
                if (directed_) compact_if_dead_above(in_, 0.25, unseen);
            }
        }
        // Whatever the pools' size, a delta list that grew long against its base list costs
        // every later change at its vertex a long move (hub vertices gain many changes between
        // two folding passes of the pools): fold those now.
        out_.fold_grown();
        if (directed_) in_.fold_grown();
        compact_if_garbage_above(out_, 0.6, unseen);
        if (directed_) compact_if_garbage_above(in_, 0.6, unseen);
    }

    void compact() {
        if (out_.pool.used == 0 && in_direction().pool.used == 0) return;
        out_.fold_all_dirty();
        if (directed_) in_.fold_all_dirty();
        out_.compact_pool();
        if (directed_) in_.compact_pool();
    }

    std::vector<std::uint32_t> neighbors(std::uint32_t u) const {
        if (u >= vertex_count()) return {};
        return out_.merged_view(u);
    }

    // Both return the number of stored entries walked: the work, for interruption points.
    template <class F>
    std::uint64_t for_each_out_neighbor(std::uint32_t u, F&& f) const {
        return u < vertex_count() ? out_.visit(u, f) : 0;
    }
    template <class F>
    std::uint64_t for_each_in_neighbor(std::uint32_t v, F&& f) const {
        return v < vertex_count() ? in_direction().visit(v, f) : 0;
    }

    std::uint64_t out_degree(std::uint32_t u) const noexcept {
        return u < vertex_count() ? out_.view_size(u) : 0;
    }
    std::uint64_t in_degree(std::uint32_t v) const noexcept {
        return v < vertex_count() ? in_direction().view_size(v) : 0;
    }
    bool has_edge(std::uint32_t u, std::uint32_t v) const noexcept {
        return u < vertex_count() && out_.contains(u, v);
    }
    // has_edge(us[i], vs[i]) for every i below count, written to present[i] (1 or 0); many at
    // once, so that their searches overlap.
    void has_edges(const std::uint32_t* us, const std::uint32_t* vs, std::size_t count, std::uint8_t* present) const noexcept {
        constexpr std::size_t kLanes = AdjacencyDirection::kSearchLanes;
        std::uint32_t xs[kLanes];
        bool found[kLanes];
        for (std::size_t i = 0; i < count; i += kLanes) {
            const std::size_t k = std::min(kLanes, count - i);
            // Ids past the vertex range have no edges; they are asked about as vertex 0 and the
            // answer dropped.
            for (std::size_t j = 0; j < k; ++j) xs[j] = us[i + j] < vertex_count() ? us[i + j] : 0;
            out_.contains_many(xs, vs + i, k, found);
            for (std::size_t j = 0; j < k; ++j) present[i + j] = us[i + j] < vertex_count() && found[j];
        }
    }

    const AdjacencyDirection& out_direction() const noexcept { return out_; }
    // An undirected graph keeps both orientations of every edge in one store, which then serves as
    // the out and the in direction alike (the two would hold identical lists).
    const AdjacencyDirection& in_direction() const noexcept { return directed_ ? in_ : out_; }

    // Applies records by sorting and merging. Public so that tests can compare both paths.
    // With `interruptible` false, the grouping has no interruption points either (the batch then
    // runs to its end).
    template <class RecordAt>
    void apply_updates_bulk(std::size_t count, RecordAt&& at, bool unseen = false, bool interruptible = true);
    void apply_updates_bulk(std::span<const EdgeUpdate> records) {
        apply_updates_bulk(records.size(), [&](std::size_t i) -> const EdgeUpdate& { return records[i]; });
    }

    // Builds the graph from count records as apply_records does, straight into its final layout, and
    // returns true; returns false, changing nothing, when a record is a removal or the vertex range
    // cannot be held (the general path then applies the batch). Only for a graph that holds nothing
    // and that nobody else sees yet: the work may stop at any interruption point. Public so that
    // tests can compare it with the general path.
    template <class RecordAt>
    bool import_records(std::size_t count, RecordAt&& at);

    // No edge, delta entry or pending maintenance: the state of a new graph, whatever its vertex count.
    bool holds_nothing() const noexcept {
        auto empty = [](const AdjacencyDirection& d) {
            return d.pool.size() == 0 && d.folded_edges == 0 && d.dirty.empty();
        };
        return version_ == 0 && empty(out_) && empty(in_);
    }

private:
    bool directed_;
    AdjacencyDirection out_;
    AdjacencyDirection in_;
    std::uint64_t version_ = 0;
    std::uint64_t change_count_ = 0;
    // Entries moved by the record-by-record path since the batch began.
    std::uint64_t shift_work_ = 0;

    static std::uint64_t stored(const AdjacencyDirection& d, std::uint32_t x) noexcept {
        return x < d.pool.slots.size() ? d.base_list(x).size() + d.pool.slots[x].count : 0;
    }

    template <class Record>
    void prefetch_slots(const Record& r) const noexcept {
        out_.prefetch_slot(r.u);
        if (directed_) {
            in_.prefetch_slot(r.v);
        } else {
            out_.prefetch_slot(r.v);
        }
    }
    template <class Record>
    void prefetch_lists(const Record& r) const noexcept {
        out_.prefetch_lists(r.u);
        if (directed_) {
            in_.prefetch_lists(r.v);
        } else {
            out_.prefetch_lists(r.v);
        }
    }

    // Each direction keeps, per vertex id, a slot (base list and delta block) and its dirty marks.
    static constexpr std::uint64_t kBytesPerDirection = sizeof(VertexSlot) + sizeof(std::uint8_t);

    // With `interruptible` (only for a graph that nobody else sees yet), the range grows in steps
    // with an interruption point between two: a first touch of fresh memory for millions of ids
    // takes a noticeable while.
    void grow(std::uint64_t n, bool interruptible = false) {
        if (n <= vertex_count()) return;
        ensure_memory_for(n - vertex_count(), directed_ ? 2 * kBytesPerDirection : kBytesPerDirection);
        // Arrays that must grow take room beyond n (grown_capacity): a stream that brings new ids
        // past an imported range then grows into it instead of copying every per-id array at its
        // first new id. A failed reservation changes no id's slot.
        if (out_.pool.slots.capacity() < n) {
            const std::uint64_t room = grown_capacity(out_.pool.slots.capacity(), n);
            if (directed_) in_.reserve_vertices(room);
            out_.reserve_vertices(room);
        }
        if (interruptible) {
            for (std::uint64_t next = vertex_count() + kChunkIds; next < n; next += kChunkIds) {
                if (directed_) in_.grow_vertices(next);
                out_.grow_vertices(next);
                interruption_point(kChunkIds);
            }
        }
        // The in direction first: the vertex count is the out direction's, so a failure leaves
        // no id counted that a direction lacks.
        if (directed_) in_.grow_vertices(n);
        out_.grow_vertices(n);
    }

    static void compact_if_garbage_above(AdjacencyDirection& d, double limit, bool unseen) {
        if (d.pool.size() != 0 && d.garbage_fraction() > limit) d.compact_pool(unseen);
    }
    static void compact_if_dead_above(AdjacencyDirection& d, double limit, bool unseen) {
        if (d.pool.size() != 0 && d.dead_fraction() > limit) d.compact_pool(unseen);
    }
};

// Nothing changes before the changes of both directions are grouped, the vertex range has grown
// and every direction has reserved all the memory its bulk update will use: an interruption or an
// allocation failure until then leaves no record applied, and laying the changes in afterwards
// allocates nothing, so a batch lands whole or not at all (a vertex range that cannot be held
// sends the batch record by record instead, which keeps the records before the one that fails).
// Laying in runs to the end (an undirected edge's two orientations, or a directed edge's out and
// in entries, must both land), except on a graph that nobody else sees yet.
template <class RecordAt>
void DynamicGraph::apply_updates_bulk(std::size_t count, RecordAt&& at, bool unseen, bool interruptible) {
    ++change_count_;
    std::uint64_t top = 0;
    for_each_index(count, interruptible, [&](std::size_t i) {
        const EdgeUpdate r = at(i);
        top = std::max<std::uint64_t>(top, std::max(r.u, r.v));
    });
    const std::uint64_t n = std::max(vertex_count(), top + 1);
    // Grouped before the vertex range grows, so that an interruption leaves the graph untouched.
    std::size_t m = count;
    if (!directed_) {
        m = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const EdgeUpdate r = at(i);
            m += r.u != r.v ? 2 : 1;
        }
    }
    GroupedChanges out_changes = group_changes(n, m, [&](auto&& emit) {
        for_each_index(count, interruptible, [&](std::size_t i) {
            const EdgeUpdate r = at(i);
            emit(r.u, r.v, r.insert);
            // Both orientations of an undirected edge, in the order apply_update sets them.
            if (!directed_ && r.u != r.v) emit(r.v, r.u, r.insert);
        });
    }, interruptible);
    // The in direction sees the transposes of the records. The views are transposed, so a change
    // changes the in view exactly when its record changes the out view: the others are no-ops.
    GroupedChanges in_changes;
    if (directed_) {
        in_changes = group_changes(n, count, [&](auto&& emit) {
            for_each_index(count, interruptible, [&](std::size_t i) {
                const EdgeUpdate r = at(i);
                emit(r.v, r.u, r.insert);
            });
        }, interruptible);
    }
    try {
        grow(n);
    } catch (const std::bad_alloc&) {
        // Record by record, the records before the one that cannot be held stay applied.
        out_changes = GroupedChanges{};
        in_changes = GroupedChanges{};
        for (std::size_t i = 0; i < count; ++i) {
            if (interruptible) interruption_point(1);
            apply_update(at(i));
        }
        return;
    }
    AdjacencyDirection::BulkScratch out_scratch = out_.reserve_bulk(out_changes);
    AdjacencyDirection::BulkScratch in_scratch;
    if (directed_) in_scratch = in_.reserve_bulk(in_changes);
    out_.bulk_set_presence(out_changes, out_scratch, unseen);
    if (directed_) in_.bulk_set_presence(in_changes, in_scratch, unseen);
}

// The maintenance that follows a batch looks at the out direction's delta (65536 entries or more:
// fold every dirty vertex due for it, then compact each pool over 25% dead space if anything folded),
// folds grown delta lists (which that pass has folded already on this path) and compacts any
// pool over 60% garbage. import_additions gives the folded, compacted outcome; a
// direction that maintenance would have left uncompacted gets its blocks back, and a batch too
// small for folding goes back to the state before maintenance, which then runs as usual.
template <class RecordAt>
bool DynamicGraph::import_records(std::size_t count, RecordAt&& at) {
    ++change_count_;
    std::uint64_t top = 0;
    std::size_t pairs = 0;
    bool insertions_only = true;
    for_each_index(count, true, [&](std::size_t i) {
        const EdgeUpdate r = at(i);
        insertions_only &= r.insert;
        top = std::max<std::uint64_t>(top, std::max(r.u, r.v));
        pairs += directed_ || r.u == r.v ? 1 : 2;
    });
    if (!insertions_only) return false;
    const std::uint64_t n = std::max(vertex_count(), top + 1);
    try {
        grow(n, true);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ImportTally out_tally, in_tally;
    if (directed_) {
        out_tally = out_.import_additions(n, count, [&](auto&& emit) {
            for_each_index(count, true, [&](std::size_t i) {
                const EdgeUpdate r = at(i);
                emit(r.u, r.v);
            });
        });
        in_tally = in_.import_additions(n, count, [&](auto&& emit) {
            for_each_index(count, true, [&](std::size_t i) {
                const EdgeUpdate r = at(i);
                emit(r.v, r.u);
            });
        });
    } else {
        out_tally = out_.import_additions(n, pairs, [&](auto&& emit) {
            for_each_index(count, true, [&](std::size_t i) {
                const EdgeUpdate r = at(i);
                emit(r.u, r.v);
                if (r.u != r.v) emit(r.v, r.u);
            });
        });
    }
    ++version_;
    if (out_tally.used < 65536) {
        out_.lay_out_import_blocks(out_tally, true);
        if (directed_) in_.lay_out_import_blocks(in_tally, true);
        maintain_after_batch(true);
        return true;
    }
    const bool folded = out_tally.folded || (directed_ && in_tally.folded);
    auto settle = [folded](AdjacencyDirection& d, const ImportTally& tally) {
        const std::uint64_t size = tally.blocks + tally.abandoned;
        if (size == 0) return;
        const double dead = 1.0 - static_cast<double>(tally.kept_blocks) / static_cast<double>(size);
        const double garbage = 1.0 - static_cast<double>(tally.kept) / static_cast<double>(size);
        if (!((folded && dead > 0.25) || garbage > 0.6)) d.lay_out_import_blocks(tally, false);
    };
    settle(out_, out_tally);
    if (directed_) settle(in_, in_tally);
    return true;
}

}  // namespace kestrune
