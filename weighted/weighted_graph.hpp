#pragma once
// The weighted dynamic graph: one ordered neighbour map per vertex (and, when directed, one map of
// in-neighbours), changed only by weighted update batches, with a version counter per applied
// non-empty batch.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "graph/huge_pages.hpp"
#include "graph/interrupt.hpp"
#include "graph/memory_limit.hpp"
#include "weighted/neighbor_map.hpp"
#include "weighted/weighted_update_batch.hpp"

namespace kestrune {

class WeightedDynamicGraph {
public:
    explicit WeightedDynamicGraph(std::uint64_t vertices = 0, bool directed = false) : directed_(directed) {
        grow(vertices);
    }

    bool directed() const noexcept { return directed_; }
    std::uint64_t vertex_count() const noexcept { return adjacency_.size(); }
    std::uint64_t version() const noexcept { return version_; }

    // Counts every call of apply on a non-empty batch from its start, so unlike the version it
    // also moves when a batch fails half-way. Readers that keep results between batches compare
    // it to tell whether the graph changed since they last looked.
    std::uint64_t change_count() const noexcept { return change_count_; }

    // Batches from this many records on, over a vertex range no larger than the batch, are laid in
    // by grouping and merging (see apply_bulk). Over larger ranges records go faster one by one:
    // on R-MAT graphs of 2^16 and 2^18 vertices, batches of 10K to 100K records took 0.55 to 0.9
    // times as long record by record as merged, except at 2^16 vertices with 100K records (0.95 to
    // 1.2 times); on 2^12 vertices, batches of 10K took 1.3 times as long record by record.
    static constexpr std::size_t kBulkRecords = 4096;
    static constexpr std::uint64_t kBulkVerticesPerRecord = 1;

    // Every record in order, then one version step; an empty batch changes nothing.
    // While one record is applied, the records after it are fetched in stages kFetchSpacing
    // records apart, the farthest asking for the two maps' first lines and each nearer one for
    // the lines that the one before found (see WeightedNeighborMap::fetch).
    static constexpr std::size_t kFetchSpacing = 16;

    void apply(const WeightedUpdateBatch& batch) { apply(batch, [](std::size_t, const std::uint64_t*) {}); }

    // The same, calling report(i, before) as record i is applied record by record, with before
    // pointing to the weight u->v had just before that record (nullptr: no such edge), valid only
    // during the call. A batch that applies_in_bulk reports nothing (unless it fails to grow the
    // graph and goes record by record after all).
    template <class Report>
    void apply(const WeightedUpdateBatch& batch, Report&& report) {
        if (batch.empty()) return;
        ++change_count_;
        if (!apply_bulk(batch)) {
            const std::vector<WeightedEdgeUpdate>& records = batch.records();
            const std::size_t count = records.size();
            FetchHints hints;
            for (std::size_t i = 0; i < count; ++i) {
                fetch_ahead(records, i, hints);
                apply_record(records[i], [&](const std::uint64_t* before) { report(i, before); });
                interruption_point();
            }
        }
        ++version_;
    }

    // Whether apply lays the batch in by grouping and merging (see apply_bulk) rather than record
    // by record.
    bool applies_in_bulk(const WeightedUpdateBatch& batch) const noexcept { return bulk_range(batch) != 0; }

    // One record: grows the vertex range to cover both ids (removals included), then changes the
    // edge in one direction, or in both on an undirected graph. Both maps an insertion changes are
    // made ready before either is written, so that a failed allocation leaves neither changed.
    // report(before) sees the weight u->v had before the change (nullptr: none) once it is known
    // that the change will be made.
    void apply_record(const WeightedEdgeUpdate& r) { apply_record(r, [](const std::uint64_t*) {}); }

    template <class Report>
    void apply_record(const WeightedEdgeUpdate& r, Report&& report) {
        const std::uint64_t m = std::max(r.u, r.v);
        if (m >= vertex_count()) grow(m + 1);
        const std::uint64_t n = vertex_count();
        WeightedNeighborMap& first = adjacency_[r.u];
        WeightedNeighborMap* second = second_map(r);
        if (!r.insert) {
            // Erasing allocates nothing that the entry's removal depends on.
            if (first.erase(r.v, n, report) && second != nullptr) second->erase(r.u, n);
            return;
        }
        const WeightedNeighborMap::Place a = first.prepare(r.v, n);
        if (second != nullptr) {
            const WeightedNeighborMap::Place b = second->prepare(r.u, n);
            report(first.weight_at(a));
            first.commit(a, r.v, r.weight);
            second->commit(b, r.u, r.weight);
        } else {
            report(first.weight_at(a));
            first.commit(a, r.v, r.weight);
        }
    }

    // The weight stored for u->v, or nullptr when there is no such edge.
    const std::uint64_t* find_weight(std::uint32_t u, std::uint32_t v) const noexcept {
        return u < vertex_count() ? adjacency_[u].find(v, vertex_count()) : nullptr;
    }

    // Stage `stage` of fetching what find_weight(u, v) will read; stages 0 to kFetchStages - 1,
    // each some lookups ahead of the next (see WeightedNeighborMap::fetch).
    static constexpr unsigned kFetchStages = WeightedNeighborMap::kFetchStages;
    void fetch_weight(std::uint32_t u, std::uint32_t v, unsigned stage) const noexcept {
        if (u < vertex_count()) adjacency_[u].fetch(v, vertex_count(), stage);
    }

    std::optional<std::uint64_t> weight(std::uint32_t u, std::uint32_t v) const {
        const std::uint64_t* w = find_weight(u, v);
        if (w == nullptr) return std::nullopt;
        return *w;
    }

    std::vector<std::pair<std::uint32_t, std::uint64_t>> neighbors(std::uint32_t u) const {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
        if (u >= vertex_count()) return out;
        out.reserve(adjacency_[u].size());
        adjacency_[u].for_each([&](std::uint32_t v, std::uint64_t w) { out.emplace_back(v, w); });
        return out;
    }

    std::uint64_t degree(std::uint32_t u) const noexcept { return u < vertex_count() ? adjacency_[u].size() : 0; }

    // Calls f(neighbour, weight) for every edge out of u in ascending neighbour order. Returns the
    // number of entries walked.
    template <class F>
    std::uint64_t for_each_neighbor(std::uint32_t u, F&& f) const {
        return u < vertex_count() ? adjacency_[u].for_each(f) : 0;
    }

    // The same, calling ahead(neighbour) some entries before f reaches that neighbour (see
    // WeightedNeighborMap::for_each), so that the caller can fetch what it will read for it.
    template <class F, class A>
    std::uint64_t for_each_neighbor(std::uint32_t u, F&& f, A&& ahead) const {
        return u < vertex_count() ? adjacency_[u].for_each(f, ahead) : 0;
    }

    // Calls f(neighbour, weight) for every edge into v (x->v as (x, weight)) in ascending order.
    // Returns the number of entries walked.
    template <class F>
    std::uint64_t for_each_in_neighbor(std::uint32_t v, F&& f) const {
        return v < vertex_count() ? in_map(v).for_each(f) : 0;
    }
    template <class F, class A>
    std::uint64_t for_each_in_neighbor(std::uint32_t v, F&& f, A&& ahead) const {
        return v < vertex_count() ? in_map(v).for_each(f, ahead) : 0;
    }

    // Stage `stage` of fetching what for_each_in_neighbor(v) reads first; stages 0 to
    // kWalkFetchStages - 1, each some steps after the one before.
    static constexpr unsigned kWalkFetchStages = WeightedNeighborMap::kWalkFetchStages;
    void fetch_in_neighbors(std::uint32_t v, unsigned stage) const noexcept {
        if (v < vertex_count()) in_map(v).fetch_walk(stage);
    }

    // for_each_in_neighbor(v, f, ahead) until f returns true: whether it did. Adds the entries
    // walked to `walked`.
    template <class F, class A>
    bool find_in_neighbor(std::uint32_t v, F&& f, A&& ahead, std::uint64_t& walked) const {
        return v < vertex_count() && in_map(v).find_if(f, ahead, walked);
    }

    const WeightedNeighborMap& neighbor_map(std::uint32_t u) const noexcept { return adjacency_[u]; }

private:
    using Entry = WeightedNeighborMap::Entry;
    // The edges into v with their weights: the transpose on a directed graph, v's own map otherwise.
    const WeightedNeighborMap& in_map(std::uint32_t v) const noexcept {
        return directed_ ? in_adjacency_[v] : adjacency_[v];
    }
    // The map that record r changes besides the map of u (keyed by u); null on an undirected
    // self-loop, which changes one map only.
    const WeightedNeighborMap* second_map(const WeightedEdgeUpdate& r) const noexcept {
        if (directed_) return &in_adjacency_[r.v];
        return r.u != r.v ? &adjacency_[r.v] : nullptr;
    }
    WeightedNeighborMap* second_map(const WeightedEdgeUpdate& r) noexcept {
        return const_cast<WeightedNeighborMap*>(std::as_const(*this).second_map(r));
    }

    // What stage 3 of fetching found for stage 4 of the same record, per map it changes; stage 4
    // comes kFetchSpacing records later, so a record's place holds until then.
    struct FetchHints {
        static constexpr std::size_t kPlaces = 2 * kFetchSpacing;
        WeightedNeighborMap::FetchHint first[kPlaces], second[kPlaces];
    };
    static_assert(WeightedNeighborMap::kFetchStages == 5);

    void fetch_ahead(const std::vector<WeightedEdgeUpdate>& records, std::size_t i, FetchHints& hints) const noexcept {
        const std::size_t count = records.size();
        const std::uint64_t n = vertex_count();
        for (unsigned stage = 0; stage < WeightedNeighborMap::kFetchStages; ++stage) {
            const std::size_t at = i + (WeightedNeighborMap::kFetchStages - stage) * kFetchSpacing;
            if (at >= count) continue;
            const WeightedEdgeUpdate& r = records[at];
            if (r.u >= n || r.v >= n) continue;
            const std::size_t place = at % FetchHints::kPlaces;
            adjacency_[r.u].fetch(r.v, n, stage, hints.first[place]);
            if (const WeightedNeighborMap* m = second_map(r)) m->fetch(r.u, n, stage, hints.second[place]);
        }
    }

    bool directed_;
    FlatVector<WeightedNeighborMap> adjacency_;
    // Directed graphs only: the transpose of adjacency_, the edges into each vertex with their
    // weights; an undirected graph's maps serve both directions.
    FlatVector<WeightedNeighborMap> in_adjacency_;
    std::uint64_t version_ = 0;
    std::uint64_t change_count_ = 0;

    // The effect of applying every record in order, reached by grouping and merging (in
    // weighted/weighted_bulk.hpp). False, with nothing done, when the batch is better applied
    // record by record.
    bool apply_bulk(const WeightedUpdateBatch& batch);
    // The vertex count after a batch that is laid in by apply_bulk, or 0 for a batch better
    // applied record by record.
    std::uint64_t bulk_range(const WeightedUpdateBatch& batch) const noexcept;

    void grow(std::uint64_t n) {
        if (n <= vertex_count()) return;
        ensure_memory_for(n - vertex_count(), (directed_ ? 2 : 1) * sizeof(WeightedNeighborMap));
        if (directed_) in_adjacency_.resize(n);
        adjacency_.resize(n);
    }
};

}  // namespace kestrune

#include "weighted/weighted_bulk.hpp"
