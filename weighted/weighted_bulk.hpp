#pragma once
// The weighted graph's bulk path: a long batch laid in by grouping its changes by the map they
// touch and merging each map once. Included by weighted/weighted_graph.hpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "graph/interrupt.hpp"
#include "graph/prefetch.hpp"
#include "weighted/weighted_graph.hpp"

namespace kestrune {

inline void WeightedNeighborMap::reserve_insertions(const std::uint32_t* fresh, std::size_t k, std::uint64_t id_bound) {
    if (k == 0) return;
    if (!leaves_) {
        if (flat_.size() + k <= kLeafCapacity) {
            if (flat_.capacity() < flat_.size() + k) flat_.reserve(flat_room(flat_.size() + k));
            return;
        }
        // The flat run becomes the first leaf, as for an insertion into a full flat run.
        split_flat();
    }
    // Leaf by leaf, in id order: a leaf that its insertions would take past kLeafCapacity splits
    // (and its halves are looked at again), the others get room for their insertions.
    for (std::size_t i = 0; i < k;) {
        std::uint64_t unused_low = 0, unused_high = 0;
        const std::size_t at = leaf_for(fresh[i], id_bound, unused_low, unused_high);
        const std::uint64_t high =
            at + 1 < leaves_->lows.size() ? leaves_->lows[at + 1] : std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
        std::size_t j = i;
        while (j < k && fresh[j] < high) ++j;
        Leaf& leaf = leaves_->leaves[at];
        const std::size_t wanted = leaf.size() + (j - i);
        // A leaf of fewer than two entries cannot split; it takes its insertions whatever their number.
        if (wanted > kLeafCapacity && leaf.size() >= 2) {
            split_leaf(at);
            continue;
        }
        leaf.reserve(std::max(wanted, kLeafCapacity));
        i = j;
    }
}

inline void WeightedNeighborMap::set_reserved(std::uint32_t v, std::uint64_t w, std::uint64_t id_bound) noexcept {
    std::uint64_t low = 0, high = id_bound;
    Leaf& leaf = leaves_ ? leaves_->leaves[leaf_for(v, id_bound, low, high)] : flat_;
    const std::size_t position = lower_bound(leaf, v, low, high);
    if (position != leaf.size() && leaf.vertex(position) == v) {
        leaf.weights()[position] = w;
        return;
    }
    leaf.insert(position, v, w);  // within the reserved capacity
    if (leaves_) ++leaves_->size;
}

inline bool WeightedNeighborMap::reserve_flat(std::size_t n) {
    if (leaves_ || n > kLeafCapacity) return false;
    flat_.reserve(n);
    return true;
}

template <class Change>
void WeightedNeighborMap::merge_flat(const Change* changes, std::size_t k) noexcept {
    std::uint32_t* ids = flat_.ids();
    std::uint64_t* weights = flat_.weights();
    const std::size_t size = flat_.size();
    // Front to back: removed entries squeezed out, changed weights written, insertions counted.
    std::size_t kept = 0, j = 0, inserted = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t v = ids[i];
        for (; j < k && changes[j].vertex < v; ++j) inserted += changes[j].insert;
        if (j < k && changes[j].vertex == v) {
            if (changes[j].insert) {
                ids[kept] = v;
                weights[kept++] = changes[j].weight;
            }
            ++j;
            continue;
        }
        ids[kept] = v;
        weights[kept++] = weights[i];
    }
    for (; j < k; ++j) inserted += changes[j].insert;
    // Back to front: the new neighbours merged in (those already present were written above).
    flat_.resize_within(kept + inserted);  // within the reserved capacity
    std::size_t i = kept, out = kept + inserted;
    for (std::size_t c = k; c-- > 0 && out != i;) {
        if (!changes[c].insert) continue;
        const std::uint32_t v = changes[c].vertex;
        while (i > 0 && ids[i - 1] > v) {
            --i;
            --out;
            ids[out] = ids[i];
            weights[out] = weights[i];
        }
        if (i > 0 && ids[i - 1] == v) continue;
        --out;
        ids[out] = v;
        weights[out] = changes[c].weight;
    }
}

namespace weighted_bulk {

// The last change a batch makes to one edge, seen from one endpoint's map.
struct FinalChange {
    std::uint32_t vertex;
    bool insert;
    std::uint64_t weight;
};

// The final changes of one map, sorted by vertex and one per vertex, made ready to be written.
// When the changes are many against the map, the map is merged with them in one pass: in place
// when the result fits into the map's one flat array (which gets room for it beforehand, kFlat),
// else into a whole new map merged beforehand (`staged`). For a few changes against a large map,
// and for changes that at most double a split map once the batch's staged maps hold
// kStagedEntries entries, the map itself gets room for every insertion (kInPlace).
struct PlannedMap {
    WeightedNeighborMap* map;
    std::size_t first;  // the changes: finals[first, last)
    std::size_t last;
    std::size_t staged;  // index into the staged maps, or kInPlace or kFlat
};
inline constexpr std::size_t kInPlace = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kFlat = kInPlace - 1;
inline constexpr std::size_t kStagedEntries = std::size_t{1} << 20;

// Where a bulk update keeps what it readies.
struct Staging {
    std::vector<WeightedNeighborMap> maps;
    std::size_t staged_entries = 0;  // the entries of `maps`
    std::vector<WeightedNeighborMap::Entry> merged;
    std::vector<std::uint32_t> fresh;
};

// Readies the changes finals[first, last) of `map`, allocating whatever writing them needs.
// Lookups start where the ids below id_bound (the vertex count) would put them if spread evenly.
inline void plan_map(WeightedNeighborMap& map, const std::vector<FinalChange>& finals, std::size_t first,
                     std::size_t last, std::uint64_t id_bound, Staging& staging, std::vector<PlannedMap>& plan) {
    const std::size_t count = last - first;
    // A staged map holds the old map's entries a second time until the batch is written, and
    // the old map's storage is then freed: a batch as large as the graph that staged every large
    // map would hold two copies of them at once and leave the heap that much larger for good.
    const bool staging_full = staging.staged_entries + map.size() + count > kStagedEntries && count <= map.size();
    if (count * 16 < map.size() || (map.is_split() && staging_full)) {
        std::vector<std::uint32_t>& fresh = staging.fresh;
        fresh.clear();
        for (std::size_t k = first; k < last; ++k) {
            if (finals[k].insert && map.find(finals[k].vertex, id_bound) == nullptr) fresh.push_back(finals[k].vertex);
        }
        map.reserve_insertions(fresh.data(), fresh.size(), id_bound);
        plan.push_back(PlannedMap{&map, first, last, kInPlace});
        return;
    }
    if (!map.is_split()) {
        // When the map's size and its insertions fit into one flat array, the map is merged in
        // place; room for them is made without reading the entries.
        std::size_t bound = map.size();
        for (std::size_t k = first; k < last; ++k) bound += finals[k].insert;
        if (map.reserve_flat(bound)) {
            plan.push_back(PlannedMap{&map, first, last, kFlat});
            return;
        }
        // Otherwise the size after the changes decides.
        std::size_t size = 0, j = first;
        map.for_each([&](std::uint32_t v, std::uint64_t) {
            for (; j < last && finals[j].vertex < v; ++j) size += finals[j].insert;
            if (j < last && finals[j].vertex == v) {
                size += finals[j++].insert;
            } else {
                ++size;
            }
        });
        for (; j < last; ++j) size += finals[j].insert;
        if (map.reserve_flat(size)) {
            plan.push_back(PlannedMap{&map, first, last, kFlat});
            return;
        }
    }
    std::vector<WeightedNeighborMap::Entry>& merged = staging.merged;
    merged.clear();
    merged.reserve(map.size() + count);
    std::size_t j = first;
    auto emit_changes_below = [&](std::uint64_t bound) {
        for (; j < last && finals[j].vertex < bound; ++j) {
            if (finals[j].insert) merged.push_back(WeightedNeighborMap::Entry{finals[j].vertex, finals[j].weight});
        }
    };
    map.for_each([&](std::uint32_t v, std::uint64_t w) {
        emit_changes_below(v);
        if (j < last && finals[j].vertex == v) {
            if (finals[j].insert) merged.push_back(WeightedNeighborMap::Entry{v, finals[j].weight});
            ++j;
        } else {
            merged.push_back(WeightedNeighborMap::Entry{v, w});
        }
    });
    emit_changes_below(std::uint64_t{1} << 32);
    staging.maps.emplace_back();
    staging.maps.back().assign_sorted(merged);
    staging.staged_entries += merged.size();
    plan.push_back(PlannedMap{&map, first, last, staging.maps.size() - 1});
}

// Writes what plan_map readied; allocates nothing that the result depends on.
inline void write_map(const PlannedMap& p, const std::vector<FinalChange>& finals, std::uint64_t id_bound,
                      Staging& staging) noexcept {
    if (p.staged == kFlat) {
        p.map->merge_flat(finals.data() + p.first, p.last - p.first);
        return;
    }
    if (p.staged != kInPlace) {
        *p.map = std::move(staging.maps[p.staged]);
        return;
    }
    // Insertions first, into the room made for them; removals then (a removal may reshape the
    // leaves, which would move that room, and never fails).
    for (std::size_t k = p.first; k < p.last; ++k) {
        if (finals[k].insert) p.map->set_reserved(finals[k].vertex, finals[k].weight, id_bound);
    }
    for (std::size_t k = p.first; k < p.last; ++k) {
        if (!finals[k].insert) p.map->erase(finals[k].vertex, id_bound);
    }
}

}  // namespace weighted_bulk

// Per map, the changes are sorted by neighbour and the last change of each neighbour is kept; a
// directed graph transposes the out changes for the in-maps. Then every touched map is readied
// (a new map merged from the old one and its changes, or, for a few changes against a large map,
// room made for its insertions) before the first is written, so that an allocation failure or
// an interruption leaves the graph as it was, and the writing, which must not stop half-way
// between the two maps of an edge, allocates nothing.
inline std::uint64_t WeightedDynamicGraph::bulk_range(const WeightedUpdateBatch& batch) const noexcept {
    const std::size_t count = batch.size();
    if (count < kBulkRecords || count >= (std::size_t{1} << 31)) return 0;
    std::uint64_t top = 0;
    for (const WeightedEdgeUpdate& r : batch) top = std::max<std::uint64_t>(top, std::max(r.u, r.v));
    const std::uint64_t n = std::max(vertex_count(), top + 1);
    return n > kBulkVerticesPerRecord * count ? 0 : n;
}

inline bool WeightedDynamicGraph::apply_bulk(const WeightedUpdateBatch& batch) {
    using weighted_bulk::FinalChange;
    using weighted_bulk::PlannedMap;
    const std::vector<WeightedEdgeUpdate>& records = batch.records();
    const std::size_t count = records.size();
    const std::uint64_t n = bulk_range(batch);
    if (n == 0) return false;
    try {
        grow(n);
    } catch (const std::bad_alloc&) {
        return false;  // record by record, the records before the one that cannot be held stay applied
    }
    // Changes grouped by the map they change, each as (neighbour << 32 | record index), the
    // mirrored change of an undirected record being v->u. The counting sort is stable, so within
    // a group the record indices ascend and sorting a group orders it by neighbour, then by
    // application.
    std::vector<std::uint32_t> start(n + 1, 0);
    for (const WeightedEdgeUpdate& r : records) {
        ++start[r.u + 1];
        if (!directed_ && r.u != r.v) ++start[r.v + 1];
    }
    for (std::uint64_t x = 0; x < n; ++x) start[x + 1] += start[x];
    interruption_point(count);
    std::vector<std::uint64_t> changes(start[n]);
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::uint32_t i = 0; i < count; ++i) {
            const WeightedEdgeUpdate& r = records[i];
            changes[next[r.u]++] = (std::uint64_t{r.v} << 32) | i;
            if (!directed_ && r.u != r.v) changes[next[r.v]++] = (std::uint64_t{r.u} << 32) | i;
        }
    }
    interruption_point(count);
    // The final change of every (map, neighbour), map by map: out_finals[out_start[g], out_start[g + 1])
    // belongs to the map of out_x[g].
    std::vector<FinalChange> out_finals;
    out_finals.reserve(changes.size());
    std::vector<std::uint32_t> out_x;
    std::vector<std::size_t> out_start;
    for (std::uint64_t x = 0; x < n; ++x) {
        if (start[x] == start[x + 1]) continue;
        const auto first = changes.begin() + start[x];
        const auto last = changes.begin() + start[x + 1];
        std::sort(first, last);
        out_x.push_back(static_cast<std::uint32_t>(x));
        out_start.push_back(out_finals.size());
        for (auto it = first; it != last; ++it) {
            const std::uint32_t y = static_cast<std::uint32_t>(*it >> 32);
            if (it + 1 != last && static_cast<std::uint32_t>(it[1] >> 32) == y) continue;  // a later change wins
            const WeightedEdgeUpdate& r = records[static_cast<std::uint32_t>(*it)];
            out_finals.push_back(FinalChange{y, r.insert, r.weight});
        }
    }
    out_start.push_back(out_finals.size());
    std::vector<std::uint64_t>().swap(changes);
    // Directed: the transposes of the final out changes, by target; a counting sort by target
    // keeps the sources ascending within each target.
    std::vector<FinalChange> in_finals;
    if (directed_) {
        std::vector<std::uint32_t>(n + 1, 0).swap(start);
        for (const FinalChange& c : out_finals) ++start[c.vertex + 1];
        for (std::uint64_t x = 0; x < n; ++x) start[x + 1] += start[x];
        in_finals.resize(out_finals.size());
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::size_t g = 0; g + 1 < out_start.size(); ++g) {
            for (std::size_t k = out_start[g]; k < out_start[g + 1]; ++k) {
                const FinalChange& c = out_finals[k];
                in_finals[next[c.vertex]++] = FinalChange{out_x[g], c.insert, c.weight};
            }
        }
    }
    // Every touched map readied, then written. The maps are fetched ahead of their readying in two
    // stages: the map itself, then (once it has arrived) the middle of its entries.
    constexpr std::size_t kMapAhead = 16;
    auto fetch_ahead = [](const FlatVector<WeightedNeighborMap>& maps, const std::vector<std::uint32_t>& xs, std::size_t g) {
        if (g + kMapAhead < xs.size()) prefetch_line(&maps[xs[g + kMapAhead]]);
        if (g + kMapAhead / 2 < xs.size()) maps[xs[g + kMapAhead / 2]].prefetch();
    };
    std::vector<PlannedMap> out_plan, in_plan;
    weighted_bulk::Staging staging;
    out_plan.reserve(out_x.size());
    for (std::size_t g = 0; g < out_x.size(); ++g) {
        fetch_ahead(adjacency_, out_x, g);
        weighted_bulk::plan_map(adjacency_[out_x[g]], out_finals, out_start[g], out_start[g + 1], n, staging, out_plan);
    }
    if (directed_) {
        std::vector<std::uint32_t> in_y;
        for (std::uint64_t y = 0; y < n; ++y) {
            if (start[y] != start[y + 1]) in_y.push_back(static_cast<std::uint32_t>(y));
        }
        in_plan.reserve(in_y.size());
        for (std::size_t g = 0; g < in_y.size(); ++g) {
            fetch_ahead(in_adjacency_, in_y, g);
            const std::uint32_t y = in_y[g];
            weighted_bulk::plan_map(in_adjacency_[y], in_finals, start[y], start[y + 1], n, staging, in_plan);
        }
    }
    // The maps were read while they were readied; they are fetched again ahead of their writing.
    auto write = [&](const std::vector<PlannedMap>& plan, const std::vector<FinalChange>& finals) {
        constexpr std::size_t kAhead = 8;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            if (i + kAhead < plan.size()) plan[i + kAhead].map->prefetch();
            weighted_bulk::write_map(plan[i], finals, n, staging);
        }
    };
    write(out_plan, out_finals);
    write(in_plan, in_finals);
    return true;
}

}  // namespace kestrune
