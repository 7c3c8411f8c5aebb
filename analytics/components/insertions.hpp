#pragma once
// Insertions outside any rebuild: a union by rank that keeps, where it can, the trees' spanning
// forests and union histories current (see incremental_components.hpp, which includes this file
// after the class).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

template <class Graph>
void BasicIncrementalComponents<Graph>::insert_edge(std::uint32_t u, std::uint32_t v) {
    const std::uint32_t ru = find_root(u);
    const std::uint32_t rv = find_root(v);
    if (ru != rv) {
        const bool valid = forest_valid_[ru] && forest_valid_[rv];
        if (valid && trust_forest_edges_ && clean_[ru] && clean_[rv] && join_clean(ru, u, rv, v)) return;
        if (valid) note_forest_key(key_of(u, v));
        const std::uint32_t root = valid ? link_along(ru, rv, u, v) : link(ru, rv);
        // The tree no longer is what a rebuild of it would give.
        clean_[root] = 0;
        forest_valid_[root] = valid;
        return;
    }
    if (u == v) return;
    if (clean_[ru] && trust_forest_edges_ && (joins_nothing(u, v) || swap_in(u, v, parent_.size()))) return;
    clean_[ru] = 0;
    if (!forest_valid_[ru]) return;
    if (forest_.up[u] == v || forest_.up[v] == u) {
        // A forest edge stays one when it gains an arc; the arc counts if it comes earlier.
        const std::uint32_t x = forest_.up[u] == v ? u : v;
        if (key_of(u, v) < forest_key(x)) {
            forest_.arc[x] = static_cast<std::uint8_t>(x == u);
            note_forest_key(key_of(u, v));
        }
        return;
    }
    // An edge that joins nothing along the forest changes no replay: a tree that is no longer
    // clean keeps its pending list to the edges that may.
    if (trust_forest_edges_ && forest_path_before(u, v, key_of(u, v))) return;
    if (pending_.size() >= std::max<std::size_t>(1024, parent_.size() / 8)) {
        // Too many to look through at every replay: their trees take a full rebuild instead.
        for (const auto& e : pending_) forest_valid_[find_root(e.first)] = 0;
        pending_.clear();
        forest_valid_[ru] = 0;
        return;
    }
    pending_.emplace_back(u, v);
}

template <class Graph>
bool BasicIncrementalComponents<Graph>::joins_nothing(std::uint32_t u, std::uint32_t v) const noexcept {
    if (forest_.up[u] == v || forest_.up[v] == u) {
        const std::uint32_t x = forest_.up[u] == v ? u : v;
        return key_of(u, v) >= forest_key(x);
    }
    const std::uint64_t t = key_of(u, v);
    return history_.root_before(u, t) == history_.root_before(v, t);
}

template <class Graph>
bool BasicIncrementalComponents<Graph>::forest_path_before(std::uint32_t u, std::uint32_t v, std::uint64_t t) const noexcept {
    const std::vector<std::uint32_t>& up = forest_.up;
    auto depth = [&](std::uint32_t x) {
        std::uint32_t d = 0;
        for (; up[x] != kNone && d <= kPathSteps; x = up[x]) ++d;
        return d;
    };
    std::uint32_t du = depth(u), dv = depth(v);
    if (du > kPathSteps || dv > kPathSteps) return false;
    for (; du > dv; --du, u = up[u]) {
        if (forest_key(u) >= t) return false;
    }
    for (; dv > du; --dv, v = up[v]) {
        if (forest_key(v) >= t) return false;
    }
    // Level now: the ends meet at their lowest common ancestor, or reach two tops.
    for (; u != v; u = up[u], v = up[v]) {
        if (up[u] == kNone || forest_key(u) >= t || forest_key(v) >= t) return false;
    }
    return true;
}

template <class Graph>
bool BasicIncrementalComponents<Graph>::join_clean(std::uint32_t ru, std::uint32_t u, std::uint32_t rv, std::uint32_t v) {
    std::uint32_t rp = ru, p = u, rq = rv, q = v;
    if (tree_rank_[rp] < tree_rank_[rq]) {
        std::swap(rp, rq);
        std::swap(p, q);
    }
    if (tree_rank_[rp] == tree_rank_[rq] || size_[rq] > size_[rp]) return false;
    collect_members(rq, side_);
    if (!join_history(p, rq, q, key_of(u, v), side_)) return false;
    for (std::uint32_t y : side_) parent_[y] = rp;
    forest_.make_top(q);
    forest_.hang(q, p, static_cast<std::uint8_t>(q == u));
    note_forest_key(key_of(u, v));
    link(rp, rq);
    return true;
}

}  // namespace kestrune
