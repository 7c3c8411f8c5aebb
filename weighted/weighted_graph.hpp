#pragma once
// The weighted dynamic graph: one ordered neighbour map per vertex (and, when directed, one map of
// in-neighbours), changed only by weighted update batches, with a version counter per applied
// non-empty batch.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "graph/memory_limit.hpp"
#include "weighted/weighted_update_batch.hpp"

namespace kestrune {

// An ordered map from neighbour id to weight. A small map is one sorted flat array of entries,
// cheap to walk and, while short, cheap to change. A map that outgrows one array of kLeafCapacity
// entries becomes a sequence of such sorted arrays (leaves), indexed by a balanced tree on the
// smallest id each leaf may hold: a change finds its leaf in logarithmic time and then moves at
// most one leaf's entries, a full leaf splits in two, and a walk reads the leaves in order. Once
// the map has shrunk to kFlatReturn entries it turns back into one flat array (the gap to the
// split size keeps a map at the border from converting back and forth).
class WeightedNeighborMap {
public:
    static constexpr std::size_t kLeafCapacity = 256;
    static constexpr std::size_t kFlatReturn = kLeafCapacity / 4;

    struct Entry {
        std::uint32_t vertex;
        std::uint64_t weight;
    };

    std::size_t size() const noexcept { return leaves_ ? split_size_ : flat_.size(); }
    bool is_split() const noexcept { return leaves_ != nullptr; }

    // The weight stored for v, or nullptr when v is not a neighbour.
    const std::uint64_t* find(std::uint32_t v) const noexcept {
        const Leaf& leaf = leaves_ ? leaf_for(v)->second : flat_;
        const auto it = lower_bound(leaf, v);
        return it != leaf.end() && it->vertex == v ? &it->weight : nullptr;
    }

    // Inserts v with weight w, or overwrites the weight of v.
    void set(std::uint32_t v, std::uint64_t w) {
        Leaf* leaf = &flat_;
        Leaves::iterator at;
        if (leaves_) {
            at = leaf_for(v);
            leaf = &at->second;
        }
        auto it = lower_bound(*leaf, v);
        if (it != leaf->end() && it->vertex == v) {
            it->weight = w;
            return;
        }
        if (leaf->size() >= kLeafCapacity) {
            if (!leaves_) {
                auto leaves = std::make_unique<Leaves>();
                leaves->emplace(0, std::move(flat_));
                leaves_ = std::move(leaves);
                Leaf().swap(flat_);
                split_size_ = kLeafCapacity;
                at = leaves_->begin();
            }
            split_leaf(at);
            at = leaf_for(v);
            leaf = &at->second;
            it = lower_bound(*leaf, v);
        }
        leaf->insert(it, Entry{v, w});
        if (leaves_) ++split_size_;
    }

    // Removes v; false when v was not a neighbour.
    bool erase(std::uint32_t v) {
        if (!leaves_) {
            const auto it = lower_bound(flat_, v);
            if (it == flat_.end() || it->vertex != v) return false;
            flat_.erase(it);
            return true;
        }
        auto at = leaf_for(v);
        Leaf& leaf = at->second;
        const auto it = lower_bound(leaf, v);
        if (it == leaf.end() || it->vertex != v) return false;
        leaf.erase(it);
        --split_size_;
        if (split_size_ <= kFlatReturn) {
            flatten();
        } else {
            merge_small_neighbours(at);
        }
        return true;
    }

    // Calls f(neighbour, weight) in ascending neighbour order.
    template <class F>
    void for_each(F&& f) const {
        if (leaves_) {
            for (const auto& [low, leaf] : *leaves_) {
                for (const Entry& e : leaf) f(e.vertex, e.weight);
            }
        } else {
            for (const Entry& e : flat_) f(e.vertex, e.weight);
        }
    }

private:
    using Leaf = std::vector<Entry>;
    // Key: the smallest id the leaf may hold; the leaf reaches up to the next key. The first leaf
    // has key 0 and is never removed, so every id has a leaf.
    using Leaves = std::map<std::uint32_t, Leaf>;

    Leaf flat_;
    std::unique_ptr<Leaves> leaves_;
    std::size_t split_size_ = 0;

    static Leaf::iterator lower_bound(Leaf& leaf, std::uint32_t v) noexcept {
        return std::lower_bound(leaf.begin(), leaf.end(), v, [](const Entry& e, std::uint32_t x) { return e.vertex < x; });
    }
    static Leaf::const_iterator lower_bound(const Leaf& leaf, std::uint32_t v) noexcept {
        return std::lower_bound(leaf.begin(), leaf.end(), v, [](const Entry& e, std::uint32_t x) { return e.vertex < x; });
    }
    Leaves::iterator leaf_for(std::uint32_t v) const noexcept { return std::prev(leaves_->upper_bound(v)); }

    // Moves the upper half of a full leaf into a new leaf right after it.
    void split_leaf(Leaves::iterator at) {
        Leaf& leaf = at->second;
        const auto middle = leaf.begin() + static_cast<std::ptrdiff_t>(leaf.size() / 2);
        Leaf upper(middle, leaf.end());
        const std::uint32_t low = upper.front().vertex;
        leaves_->emplace_hint(std::next(at), low, std::move(upper));
        leaf.erase(middle, leaf.end());
    }

    // After an erase: an empty leaf other than the first goes, and a leaf that fits into half a
    // leaf together with a neighbour is joined with it.
    void merge_small_neighbours(Leaves::iterator at) {
        if (at != leaves_->begin()) {
            const auto before = std::prev(at);
            if (at->second.empty() || before->second.size() + at->second.size() <= kLeafCapacity / 2) {
                before->second.insert(before->second.end(), at->second.begin(), at->second.end());
                leaves_->erase(at);
                at = before;
            }
        }
        const auto after = std::next(at);
        if (after != leaves_->end() && at->second.size() + after->second.size() <= kLeafCapacity / 2) {
            at->second.insert(at->second.end(), after->second.begin(), after->second.end());
            leaves_->erase(after);
        }
    }

    void flatten() {
        Leaf flat;
        flat.reserve(split_size_);
        for (const auto& [low, leaf] : *leaves_) flat.insert(flat.end(), leaf.begin(), leaf.end());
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

    // Every record in order, then one version step; an empty batch changes nothing.
    void apply(const WeightedUpdateBatch& batch) {
        if (batch.empty()) return;
        ++change_count_;
        for (const WeightedEdgeUpdate& r : batch) apply_record(r);
        ++version_;
    }

    // One record: grows the vertex range to cover both ids (removals included), then changes the
    // edge in one direction, or in both on an undirected graph.
    void apply_record(const WeightedEdgeUpdate& r) {
        const std::uint64_t m = std::max(r.u, r.v);
        if (m >= vertex_count()) grow(m + 1);
        apply_directed(r.u, r.v, r);
        if (!directed_ && r.u != r.v) apply_directed(r.v, r.u, r);
    }

    // The change of src->dst alone; src and dst must lie in the vertex range. A directed graph
    // mirrors the change into the in-map of dst.
    void apply_directed(std::uint32_t src, std::uint32_t dst, const WeightedEdgeUpdate& r) {
        if (r.insert) {
            adjacency_[src].set(dst, r.weight);
            if (directed_) in_adjacency_[dst].set(src, r.weight);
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

    // Calls f(neighbour, weight) for every edge out of u in ascending neighbour order.
    template <class F>
    void for_each_neighbor(std::uint32_t u, F&& f) const {
        if (u < vertex_count()) adjacency_[u].for_each(f);
    }

    // Calls f(neighbour, weight) for every edge into v (x->v as (x, weight)) in ascending order.
    template <class F>
    void for_each_in_neighbor(std::uint32_t v, F&& f) const {
        if (v < vertex_count()) (directed_ ? in_adjacency_[v] : adjacency_[v]).for_each(f);
    }

    const WeightedNeighborMap& neighbor_map(std::uint32_t u) const noexcept { return adjacency_[u]; }

private:
    bool directed_;
    std::vector<WeightedNeighborMap> adjacency_;
    // Directed graphs only: the transpose of adjacency_, the edges into each vertex with their
    // weights; an undirected graph's maps serve both directions.
    std::vector<WeightedNeighborMap> in_adjacency_;
    std::uint64_t version_ = 0;
    std::uint64_t change_count_ = 0;

    void grow(std::uint64_t n) {
        if (n <= vertex_count()) return;
        ensure_memory_for(n - vertex_count(), (directed_ ? 2 : 1) * sizeof(WeightedNeighborMap));
        if (directed_) in_adjacency_.resize(n);
        adjacency_.resize(n);
    }
};

}  // namespace kestrune
