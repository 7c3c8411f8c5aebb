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

#include "graph/interrupt.hpp"
#include "graph/memory_limit.hpp"
#include "weighted/weighted_update_batch.hpp"

namespace kestrune {

// An ordered map from neighbour id to weight. A small map is one sorted flat array of entries,
// cheap to walk and, while short, cheap to change. A map that outgrows one array of kLeafCapacity
// entries becomes a sequence of such sorted arrays (leaves), indexed by a sorted array of the
// smallest id each leaf may hold: a change finds its leaf by bisecting that small contiguous index
// and then moves at most one leaf's entries, a full leaf splits in two (the index moves up by
// one), and a walk reads the leaves in order. Once the map has shrunk to kFlatReturn entries it
// turns back into one flat array (the gap to the split size keeps a map at the border from
// converting back and forth).
class WeightedNeighborMap {
public:
    static constexpr std::size_t kLeafCapacity = 256;
    static constexpr std::size_t kFlatReturn = kLeafCapacity / 4;

    struct Entry {
        std::uint32_t vertex;
        std::uint64_t weight;
    };

    WeightedNeighborMap() = default;
    WeightedNeighborMap(const WeightedNeighborMap& other)
        : flat_(other.flat_),
          leaves_(other.leaves_ ? std::make_unique<Leaves>(*other.leaves_) : nullptr),
          split_size_(other.split_size_) {}
    WeightedNeighborMap& operator=(const WeightedNeighborMap& other) {
        if (this != &other) *this = WeightedNeighborMap(other);
        return *this;
    }
    WeightedNeighborMap(WeightedNeighborMap&&) noexcept = default;
    WeightedNeighborMap& operator=(WeightedNeighborMap&&) noexcept = default;

    std::size_t size() const noexcept { return leaves_ ? split_size_ : flat_.size(); }
    bool is_split() const noexcept { return leaves_ != nullptr; }

    // The weight stored for v, or nullptr when v is not a neighbour.
    const std::uint64_t* find(std::uint32_t v) const noexcept {
        const Leaf& leaf = leaves_ ? leaves_->leaves[leaf_for(v)] : flat_;
        const auto it = lower_bound(leaf, v);
        return it != leaf.end() && it->vertex == v ? &it->weight : nullptr;
    }

    // Where set(v, w) will write: found, and room made for it, by prepare; written by commit,
    // which cannot fail. A record that changes two maps prepares both before it commits either.
    struct Place {
        std::vector<Entry>* leaf = nullptr;
        std::size_t position = 0;
        bool exists = false;
    };

    // Finds where v goes and makes room there: a full leaf is split (a full flat array becomes
    // leaves first) and the leaf that takes v gets a free place. Changes no entry; valid until the
    // map next changes.
    Place prepare(std::uint32_t v) {
        Leaf* leaf = &flat_;
        std::size_t at = 0;
        if (leaves_) {
            at = leaf_for(v);
            leaf = &leaves_->leaves[at];
        }
        auto it = lower_bound(*leaf, v);
        if (it != leaf->end() && it->vertex == v) return Place{leaf, static_cast<std::size_t>(it - leaf->begin()), true};
        if (leaf->size() >= kLeafCapacity) {
            if (!leaves_) {
                auto leaves = std::make_unique<Leaves>();
                leaves->lows.push_back(0);
                leaves->leaves.push_back(Leaf());
                leaves->leaves.front().swap(flat_);
                leaves_ = std::move(leaves);
                split_size_ = kLeafCapacity;
                at = 0;
            }
            split_leaf(at);
            at = leaf_for(v);
            leaf = &leaves_->leaves[at];
            it = lower_bound(*leaf, v);
        }
        const auto position = static_cast<std::size_t>(it - leaf->begin());
        if (leaf->size() == leaf->capacity()) leaf->reserve(std::max<std::size_t>(leaf->size() + 1, 2 * leaf->capacity()));
        return Place{leaf, position, false};
    }

    // Writes v with weight w where prepare(v) found room.
    void commit(const Place& p, std::uint32_t v, std::uint64_t w) noexcept {
        if (p.exists) {
            (*p.leaf)[p.position].weight = w;
            return;
        }
        p.leaf->insert(p.leaf->begin() + static_cast<std::ptrdiff_t>(p.position), Entry{v, w});
        if (leaves_) ++split_size_;
    }

    // Inserts v with weight w, or overwrites the weight of v.
    void set(std::uint32_t v, std::uint64_t w) { commit(prepare(v), v, w); }

    // For a bulk update: makes room for inserting `fresh` (k ids, ascending, none of them in the
    // map) so that set_reserved of each allocates nothing, splitting leaves that would overflow.
    // Changes no entry; a failed allocation leaves the entries as they were.
    void reserve_insertions(const std::uint32_t* fresh, std::size_t k);
    // Overwrites the weight of v, or inserts v where reserve_insertions made room. Cannot fail.
    void set_reserved(std::uint32_t v, std::uint64_t w) noexcept;
    // For a bulk update: when the map is one flat array and n entries fit into one, gives it room
    // for n entries and returns true (assign_flat of n entries then allocates nothing); otherwise
    // false, with nothing changed.
    bool reserve_flat(std::size_t n);
    // Applies k changes (sorted by vertex, one per vertex, each with vertex, insert and weight) to
    // a flat map in place, where reserve_flat made room for the result. Cannot fail.
    template <class Change>
    void merge_flat(const Change* changes, std::size_t k) noexcept;

    // Hints the memory that a change of this map reads first into the cache.
    void prefetch() const noexcept {
        if (leaves_) {
            __builtin_prefetch(leaves_->lows.data() + leaves_->lows.size() / 2);
        } else if (!flat_.empty()) {
            __builtin_prefetch(flat_.data() + flat_.size() / 2);
        }
    }

    // Removes v; false when v was not a neighbour.
    bool erase(std::uint32_t v) {
        if (!leaves_) {
            const auto it = lower_bound(flat_, v);
            if (it == flat_.end() || it->vertex != v) return false;
            flat_.erase(it);
            return true;
        }
        const std::size_t at = leaf_for(v);
        Leaf& leaf = leaves_->leaves[at];
        const auto it = lower_bound(leaf, v);
        if (it == leaf.end() || it->vertex != v) return false;
        leaf.erase(it);
        --split_size_;
        // The entry is gone; reshaping the leaves only saves space and time later, so a reshape
        // that finds no memory is left for a later erase.
        try {
            if (split_size_ <= kFlatReturn) {
                flatten();
            } else {
                merge_small_neighbours(at);
            }
        } catch (const std::bad_alloc&) {
        }
        return true;
    }

    // Replaces the contents with `entries`, sorted by ascending vertex and duplicate-free: one
    // flat array when they fit into a leaf, otherwise leaves filled to three quarters.
    void assign_sorted(const std::vector<Entry>& entries) {
        if (entries.size() <= kLeafCapacity) {
            flat_.assign(entries.begin(), entries.end());
            leaves_.reset();
            split_size_ = 0;
            return;
        }
        auto leaves = std::make_unique<Leaves>();
        constexpr std::size_t fill = kLeafCapacity * 3 / 4;
        leaves->lows.reserve((entries.size() + fill - 1) / fill);
        leaves->leaves.reserve((entries.size() + fill - 1) / fill);
        for (std::size_t at = 0; at < entries.size(); at += fill) {
            const std::size_t end = std::min(entries.size(), at + fill);
            leaves->lows.push_back(at == 0 ? 0 : entries[at].vertex);
            leaves->leaves.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(at),
                                        entries.begin() + static_cast<std::ptrdiff_t>(end));
        }
        leaves_ = std::move(leaves);
        Leaf().swap(flat_);
        split_size_ = entries.size();
    }

    // Calls f(neighbour, weight) in ascending neighbour order. Returns the number of entries
    // walked, the work done, for interruption points.
    template <class F>
    std::uint64_t for_each(F&& f) const {
        if (leaves_) {
            for (const Leaf& leaf : leaves_->leaves) {
                for (const Entry& e : leaf) f(e.vertex, e.weight);
            }
            return split_size_;
        }
        for (const Entry& e : flat_) f(e.vertex, e.weight);
        return flat_.size();
    }

private:
    using Leaf = std::vector<Entry>;
    // lows[i]: the smallest id leaf i may hold; the leaf reaches up to lows[i + 1]. The first leaf
    // has low 0 and is never removed, so every id has a leaf.
    struct Leaves {
        std::vector<std::uint32_t> lows;
        std::vector<Leaf> leaves;
    };

    Leaf flat_;
    std::unique_ptr<Leaves> leaves_;
    std::size_t split_size_ = 0;

    static Leaf::iterator lower_bound(Leaf& leaf, std::uint32_t v) noexcept {
        return std::lower_bound(leaf.begin(), leaf.end(), v, [](const Entry& e, std::uint32_t x) { return e.vertex < x; });
    }
    static Leaf::const_iterator lower_bound(const Leaf& leaf, std::uint32_t v) noexcept {
        return std::lower_bound(leaf.begin(), leaf.end(), v, [](const Entry& e, std::uint32_t x) { return e.vertex < x; });
    }
    std::size_t leaf_for(std::uint32_t v) const noexcept {
        const auto& lows = leaves_->lows;
        return static_cast<std::size_t>(std::upper_bound(lows.begin(), lows.end(), v) - lows.begin()) - 1;
    }

    // Moves the upper half of a full leaf into a new leaf right after it. On a failed allocation
    // nothing has changed.
    void split_leaf(std::size_t at) {
        Leaves& l = *leaves_;
        l.lows.reserve(l.lows.size() + 1);
        l.leaves.reserve(l.leaves.size() + 1);
        Leaf& leaf = l.leaves[at];
        const auto middle = leaf.begin() + static_cast<std::ptrdiff_t>(leaf.size() / 2);
        Leaf upper(middle, leaf.end());
        const std::uint32_t low = upper.front().vertex;
        leaf.erase(middle, leaf.end());
        l.lows.insert(l.lows.begin() + static_cast<std::ptrdiff_t>(at + 1), low);
        l.leaves.insert(l.leaves.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(upper));
    }

    void remove_leaf(std::size_t at) noexcept {
        leaves_->lows.erase(leaves_->lows.begin() + static_cast<std::ptrdiff_t>(at));
        leaves_->leaves.erase(leaves_->leaves.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // After an erase: an empty leaf other than the first goes, and a leaf that fits into half a
    // leaf together with a neighbour is joined with it.
    void merge_small_neighbours(std::size_t at) {
        std::vector<Leaf>& leaves = leaves_->leaves;
        if (at != 0) {
            Leaf& before = leaves[at - 1];
            if (leaves[at].empty() || before.size() + leaves[at].size() <= kLeafCapacity / 2) {
                before.insert(before.end(), leaves[at].begin(), leaves[at].end());
                remove_leaf(at);
                --at;
            }
        }
        if (at + 1 < leaves.size() && leaves[at].size() + leaves[at + 1].size() <= kLeafCapacity / 2) {
            leaves[at].insert(leaves[at].end(), leaves[at + 1].begin(), leaves[at + 1].end());
            remove_leaf(at + 1);
        }
    }

    void flatten() {
        Leaf flat;
        flat.reserve(split_size_);
        for (const Leaf& leaf : leaves_->leaves) flat.insert(flat.end(), leaf.begin(), leaf.end());
        flat_ = std::move(flat);
        leaves_.reset();
        split_size_ = 0;
    }
};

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

    // Batches from this many records on, over a vertex range not much larger than the batch, are
    // laid in by grouping and merging (see apply_bulk).
    static constexpr std::size_t kBulkRecords = 4096;
    static constexpr std::uint64_t kBulkVerticesPerRecord = 64;

    // Every record in order, then one version step; an empty batch changes nothing.
    // The maps of records this far ahead of the one being applied are fetched meanwhile.
    static constexpr std::size_t kFetchAhead = 16;

    void apply(const WeightedUpdateBatch& batch) {
        if (batch.empty()) return;
        ++change_count_;
        if (!apply_bulk(batch)) {
            const std::vector<WeightedEdgeUpdate>& records = batch.records();
            const std::size_t count = records.size();
            for (std::size_t i = 0; i < count; ++i) {
                if (i + kFetchAhead < count) prefetch_maps(records[i + kFetchAhead]);
                if (i + kFetchAhead / 2 < count) prefetch_entries(records[i + kFetchAhead / 2]);
                apply_record(records[i]);
                interruption_point();
            }
        }
        ++version_;
    }

    // One record: grows the vertex range to cover both ids (removals included), then changes the
    // edge in one direction, or in both on an undirected graph. Both maps an insertion changes are
    // made ready before either is written, so that a failed allocation leaves neither changed.
    void apply_record(const WeightedEdgeUpdate& r) {
        const std::uint64_t m = std::max(r.u, r.v);
        if (m >= vertex_count()) grow(m + 1);
        if (!r.insert) {
            // Erasing allocates nothing that the entry's removal depends on.
            apply_directed(r.u, r.v, r);
            if (!directed_ && r.u != r.v) apply_directed(r.v, r.u, r);
            return;
        }
        WeightedNeighborMap& first = adjacency_[r.u];
        const WeightedNeighborMap::Place a = first.prepare(r.v);
        if (directed_ || r.u != r.v) {
            WeightedNeighborMap& second = directed_ ? in_adjacency_[r.v] : adjacency_[r.v];
            const WeightedNeighborMap::Place b = second.prepare(r.u);
            first.commit(a, r.v, r.weight);
            second.commit(b, r.u, r.weight);
        } else {
            first.commit(a, r.v, r.weight);
        }
    }

    // The change of src->dst alone; src and dst must lie in the vertex range. A directed graph
    // mirrors the change into the in-map of dst.
    void apply_directed(std::uint32_t src, std::uint32_t dst, const WeightedEdgeUpdate& r) {
        if (r.insert) {
            WeightedNeighborMap& out = adjacency_[src];
            const WeightedNeighborMap::Place a = out.prepare(dst);
            if (directed_) {
                WeightedNeighborMap& in = in_adjacency_[dst];
                const WeightedNeighborMap::Place b = in.prepare(src);
                out.commit(a, dst, r.weight);
                in.commit(b, src, r.weight);
            } else {
                out.commit(a, dst, r.weight);
            }
        } else if (adjacency_[src].erase(dst) && directed_) {
            in_adjacency_[dst].erase(src);
        }
    }

    // The weight stored for u->v, or nullptr when there is no such edge.
    const std::uint64_t* find_weight(std::uint32_t u, std::uint32_t v) const noexcept {
        return u < vertex_count() ? adjacency_[u].find(v) : nullptr;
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

    // Calls f(neighbour, weight) for every edge into v (x->v as (x, weight)) in ascending order.
    // Returns the number of entries walked.
    template <class F>
    std::uint64_t for_each_in_neighbor(std::uint32_t v, F&& f) const {
        return v < vertex_count() ? (directed_ ? in_adjacency_[v] : adjacency_[v]).for_each(f) : 0;
    }

    const WeightedNeighborMap& neighbor_map(std::uint32_t u) const noexcept { return adjacency_[u]; }

private:
    void prefetch_maps(const WeightedEdgeUpdate& r) const noexcept {
        const std::uint64_t n = vertex_count();
        if (r.u < n) __builtin_prefetch(&adjacency_[r.u]);
        if (r.v < n) __builtin_prefetch(directed_ ? &in_adjacency_[r.v] : &adjacency_[r.v]);
    }
    void prefetch_entries(const WeightedEdgeUpdate& r) const noexcept {
        const std::uint64_t n = vertex_count();
        if (r.u < n) adjacency_[r.u].prefetch();
        if (r.v < n) (directed_ ? in_adjacency_[r.v] : adjacency_[r.v]).prefetch();
    }

    bool directed_;
    std::vector<WeightedNeighborMap> adjacency_;
    // Directed graphs only: the transpose of adjacency_, the edges into each vertex with their
    // weights; an undirected graph's maps serve both directions.
    std::vector<WeightedNeighborMap> in_adjacency_;
    std::uint64_t version_ = 0;
    std::uint64_t change_count_ = 0;

    // The effect of applying every record in order, reached by grouping and merging (in
    // weighted/weighted_bulk.hpp). False, with nothing done, when the batch is better applied
    // record by record.
    bool apply_bulk(const WeightedUpdateBatch& batch);

    void grow(std::uint64_t n) {
        if (n <= vertex_count()) return;
        ensure_memory_for(n - vertex_count(), (directed_ ? 2 : 1) * sizeof(WeightedNeighborMap));
        if (directed_) in_adjacency_.resize(n);
        adjacency_.resize(n);
    }
};

}  // namespace kestrune

#include "weighted/weighted_bulk.hpp"
