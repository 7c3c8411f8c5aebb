#pragma once
// Taking the touched trees apart and uniting them again from the graph's edges: the marks of the
// touched vertices, the rebuild along every out-edge of the marked vertices in ascending order,
// the choice between that rebuild and a replay of the kept forest, and the growth and links of
// the label forest both use (see incremental_components.hpp, which includes this file after the
// class).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "graph/adjacency.hpp"
#include "graph/growth.hpp"
#include "graph/interrupt.hpp"
#include "graph/prefetch.hpp"

namespace kestrune {

template <class Graph>
void BasicIncrementalComponents<Graph>::grow_labels() {
    const std::uint64_t n = graph_.vertex_count();
    const std::size_t old = parent_.size();
    if (old >= n) return;
    // Reserve everything first so that a failed allocation leaves all arrays equally long.
    reserve_growing(parent_, n);
    reserve_growing(tree_rank_, n);
    reserve_growing(next_, n);
    reserve_growing(prev_, n);
    reserve_growing(size_, n);
    reserve_growing(clean_, n);
    reserve_growing(forest_valid_, n);
    forest_.reserve(n);
    history_.reserve(n);
    reserve_growing(piece_, n);
    reserve_growing(mark_, n);
    parent_.resize(n);
    next_.resize(n);
    prev_.resize(n);
    for (std::size_t i = old; i < n; ++i) {
        parent_[i] = static_cast<std::uint32_t>(i);
        next_[i] = static_cast<std::uint32_t>(i);
        prev_[i] = static_cast<std::uint32_t>(i);
    }
    tree_rank_.resize(n, 0);
    size_.resize(n, 1);
    clean_.resize(n, 1);
    forest_valid_.resize(n, 1);
    forest_.grow(n);
    history_.grow(n);
    piece_.resize(n, 0);
    mark_.resize(n, 0);
}

template <class Graph>
inline std::uint32_t BasicIncrementalComponents<Graph>::link_along(std::uint32_t ra, std::uint32_t rb, std::uint32_t j, std::uint32_t p) noexcept {
    if (size_[rb] <= size_[ra]) {
        forest_.make_top(p);
        forest_.hang(p, j, 0);
    } else {
        forest_.make_top(j);
        forest_.hang(j, p, 1);
    }
    return link(ra, rb);
}

template <class Graph>
inline std::uint32_t BasicIncrementalComponents<Graph>::link_in_order(std::uint32_t ra, std::uint32_t rb, std::uint32_t j, std::uint32_t p) noexcept {
    const std::uint32_t root = link_along(ra, rb, j, p);
    history_.absorb(root, root == ra ? rb : ra, key_of(j, p));
    linked_.push_back(key_of(j, p));
    return root;
}

// The walk of unite_out_edges over a long list with deltas, entered at `from` (its first
// neighbour above the vertex on an undirected graph), with the parents fetched ahead. Out of line:
// inlined into unite_out_edges, rebuilds over lists with deltas measured a few per cent slower.
template <class Take>
[[gnu::noinline]] std::uint64_t unite_from(const AdjacencyDirection& out, std::uint32_t j, std::uint32_t from,
                                           const std::vector<std::uint32_t>& parent, Take& take) {
    return out.visit_ahead_from(j, from, take, [&](std::uint32_t p) { prefetch_line(parent.data() + p); });
}

template <class Graph>
template <bool kMarkedOnly>
inline std::uint64_t BasicIncrementalComponents<Graph>::unite_out_edges(std::uint32_t j, std::uint64_t limit) {
    std::uint32_t root = find_root(j);
    auto take = [&](std::uint32_t p) {
        if constexpr (kMarkedOnly) {
            if (p >= limit) return;
        }
        const std::uint32_t rp = find_root(p);
        if (rp == root) return;
        // A marked tree holds marked vertices only, so p is marked exactly when its root is;
        // asking only here keeps the marks out of the loop over edges that join nothing.
        if constexpr (kMarkedOnly) {
            if (mark_[rp] == 0) return;
        }
        root = link_in_order(root, rp, j, p);
    };
    const bool undirected = !graph_.directed();
    const auto& out = graph_.out_direction();
    if (!out.delta(j).empty()) {
        // A short list is walked whole, which costs less than finding where to enter it.
        if (out.base_list(j).size() >= kEnterAbove) return unite_from(out, j, undirected ? j + 1 : 0, parent_, take);
        return graph_.for_each_out_neighbor(j, [&](std::uint32_t p) {
            if (!undirected || p > j) take(p);
        });
    }
    const auto list = out.base_list(j);
    const std::uint32_t* it = list.data();
    const std::uint32_t* const end = it + list.size();
    if (undirected) it = std::upper_bound(it, end, j);
    constexpr std::ptrdiff_t kAhead = 12;
    for (; it != end; ++it) {
        if (end - it > kAhead) prefetch_line(parent_.data() + it[kAhead]);
        take(*it);
    }
    return list.size();
}

template <class Graph>
void BasicIncrementalComponents<Graph>::mark_touched(std::uint64_t repaired, std::uint64_t L) {
    marked_.reserve(repaired);
    if (repaired * 4 >= L) {
        // A large share of the graph: one pass in id order, whose root lookups do not wait on
        // each other as the steps along a member list do.
        WorkMeter meter;
        for (std::size_t i = 0; i < L; ++i) {
            meter.add(1);
            const auto v = static_cast<std::uint32_t>(i);
            if (mark_[find_root(v)] == 0) continue;
            mark_[v] = kMarked;
            marked_.push_back(v);
        }
    } else {
        for (std::uint32_t root : touched_) mark_members(root);
    }
}

template <class Graph>
void BasicIncrementalComponents<Graph>::replay_or_rebuild(const UpdateBatch& batch, std::uint64_t L, bool replay) {
    linked_.clear();
    other_keys_valid_ = false;
    if (!replay || !replay_marked(batch, L)) rebuild_marked(L);
    drop_pending_of_marked();
    // The keys linked along are sorted: many of them are merged into the kept keys at once,
    // a few wait with the other new ones.
    if (!trust_forest_edges_) {
        kept_keys_valid_ = false;
    } else if (other_keys_valid_) {
        // The replay read every forest key: those of the other trees and the new ones are all.
        kept_keys_.resize(other_keys_.size() + linked_.size());
        std::merge(other_keys_.begin(), other_keys_.end(), linked_.begin(), linked_.end(), kept_keys_.begin());
        new_keys_.clear();
    } else if (linked_.size() * 8 >= std::max<std::size_t>(kept_keys_.size(), 4096)) {
        refresh_kept_keys(L);
    } else {
        for (std::uint64_t k : linked_) note_forest_key(k);
    }
    linked_.clear();
}

template <class Graph>
void BasicIncrementalComponents<Graph>::drop_pending_of_marked() noexcept {
    std::size_t kept = 0;
    for (const auto& e : pending_) {
        if (mark_[e.first] == 0) pending_[kept++] = e;
    }
    pending_.resize(kept);
}

template <class Graph>
void BasicIncrementalComponents<Graph>::mark_members(std::uint32_t root) {
    WorkMeter meter;
    for (std::uint32_t v = next_[root]; v != root; v = next_[v]) {
        marked_.push_back(v);
        mark_[v] = 1;
        meter.add(1);
    }
    marked_.push_back(root);
}

template <class Graph>
void BasicIncrementalComponents<Graph>::rebuild_marked(std::uint64_t L) {
    if (marked_.size() * 64 < L) {
        std::sort(marked_.begin(), marked_.end());
        for (std::uint32_t v : marked_) reset(v);
        WorkMeter meter;
        for (std::uint32_t j : marked_) meter.add(unite_out_edges<true>(j, L) + 1);
        return;
    }
    // Many marked vertices: walk the marks in id order, eight at a time, once to take the
    // trees apart and once to unite.
    for_each_marked(L, [&](std::uint32_t v) { reset(v); });
    WorkMeter meter;
    for_each_marked(L, [&](std::uint32_t j) { meter.add(unite_out_edges<true>(j, L) + 1); });
}

template <class Graph>
inline void BasicIncrementalComponents<Graph>::reset(std::uint32_t v) noexcept {
    parent_[v] = v;
    tree_rank_[v] = 0;
    next_[v] = v;
    prev_[v] = v;
    size_[v] = 1;
    clean_[v] = 1;
    forest_valid_[v] = 1;
    forest_.clear(v);
    history_.make_root(v);
}

template <class Graph>
template <class F>
void BasicIncrementalComponents<Graph>::for_each_marked(std::uint64_t L, F&& f) {
    const std::uint8_t* marks = mark_.data();
    for (std::uint64_t base = 0; base < L; base += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, marks + base, static_cast<std::size_t>(std::min<std::uint64_t>(8, L - base)));
        if (word == 0) continue;
        for (std::uint64_t j = base; j < std::min<std::uint64_t>(base + 8, L); ++j) {
            if (marks[j] != 0) f(static_cast<std::uint32_t>(j));
        }
    }
}

}  // namespace kestrune
