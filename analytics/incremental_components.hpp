#pragma once
// Connected-component labels (weak components on a directed graph) in a disjoint-set forest with
// union by rank and full path compression; the label of a vertex is the root of its tree.
// Insertions only merge trees. A removal may split a component, which a forest cannot undo, so
// every component that a removal record touches is taken apart and rebuilt from the graph's
// current edges.
//
// Besides the forest, every tree keeps its size and its members in a circular list (`next_`):
// uniting two trees splices their lists, so the vertices of a few touched components are found by
// walking their lists, not by a root search over every vertex. Labels depend only on the order in
// which trees are united, which the rebuild keeps: marked vertices ascending, each one's
// out-neighbours ascending.
//
// A rebuild unites exactly along the edges that join two trees when it reaches them: the spanning
// forest that is minimal when edges are ordered as the rebuild visits them. The labels and ranks
// of a tree follow from that forest alone, so a tree built by a rebuild (or the construction) and
// not changed since keeps its labels under a rebuild that only lost edges outside that forest.
// The analytic keeps that spanning forest (`tree_up_`) and skips the rebuild of such batches,
// counting the touched vertices by the trees' sizes. It trusts this only while every change of
// the graph has passed through it (the graph's version tells).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalComponents {
public:
    explicit BasicIncrementalComponents(Graph& graph) : graph_(graph), synced_version_(graph.version()) {
        grow_labels();
        const std::uint64_t n = parent_.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            interruption_point(unite_out_edges<false>(static_cast<std::uint32_t>(i), n) + 1);
        }
        last_repaired_vertices_ = n;
    }

    // The label of v. An id the forest has no entry for (no edge of it has passed through this
    // analytic) is a component by itself.
    std::uint32_t component(std::uint32_t v) {
        if (v >= parent_.size()) return v;
        return find_root(v);
    }

    std::uint64_t last_repaired_vertices() const noexcept { return last_repaired_vertices_; }

    void apply(const UpdateBatch& batch) {
        const std::size_t L = parent_.size();
        if (graph_.version() != synced_version_) trust_forest_edges_ = false;
        bool graph_touched = false;
        try {
            // The roots of every component a removal record touches, as the labels stand before
            // the batch; and whether the rebuild of those components may be skipped.
            bool skip_rebuild = trust_forest_edges_;
            for (const EdgeUpdate& r : batch) {
                if (r.insert || r.u >= L || r.v >= L) continue;
                const std::uint32_t ru = find_root(r.u);
                const std::uint32_t rv = find_root(r.v);
                touch_root(ru);
                touch_root(rv);
                if (!clean_[ru] || !clean_[rv] || tree_up_[r.u] == r.v || tree_up_[r.v] == r.u) skip_rebuild = false;
            }
            if (skip_rebuild && !touched_.empty()) {
                // An inserted edge inside the touched components would take part in their rebuild.
                for (const EdgeUpdate& r : batch) {
                    if (r.insert && r.u < L && r.v < L && mark_[find_root(r.u)] && mark_[find_root(r.v)]) {
                        skip_rebuild = false;
                        break;
                    }
                }
            }
            std::uint64_t repaired = 0;
            for (std::uint32_t root : touched_) repaired += size_[root];
            last_repaired_vertices_ = repaired;
            if (!skip_rebuild && !touched_.empty()) {
                marked_.reserve(repaired);
                if (repaired * 4 >= L) {
                    // A large share of the graph: one pass in id order, whose root lookups do not
                    // wait on each other as the steps along a member list do.
                    for (std::size_t i = 0; i < L; ++i) {
                        interruption_point(1);
                        const auto v = static_cast<std::uint32_t>(i);
                        if (mark_[find_root(v)] == 0) continue;
                        mark_[v] = 1;
                        marked_.push_back(v);
                    }
                } else {
                    for (std::uint32_t root : touched_) mark_members(root);
                }
            }
            graph_touched = !batch.empty();
            graph_.apply(batch);
            synced_version_ = graph_.version();
            grow_labels();
            if (!skip_rebuild && !marked_.empty()) rebuild_marked(L);
        } catch (...) {
            if (graph_touched) trust_forest_edges_ = false;
            clear_marks();
            throw;
        }
        clear_marks();
        // An insertion that a later record of the batch undid joins nothing.
        for (const EdgeUpdate& r : batch) {
            if (!r.insert || !graph_.has_edge(r.u, r.v)) continue;
            grow_labels();
            const std::uint32_t ru = find_root(r.u);
            const std::uint32_t rv = find_root(r.v);
            // The tree no longer is what a rebuild of it would give.
            clean_[ru != rv ? link(ru, rv) : ru] = 0;
        }
    }

private:
    Graph& graph_;
    std::vector<std::uint32_t> parent_;  // a root is its own parent
    std::vector<std::uint8_t> tree_rank_;
    std::uint64_t last_repaired_vertices_ = 0;
    std::vector<std::uint32_t> next_;  // circular member list of every tree
    std::vector<std::uint32_t> size_;  // vertices of the tree; meaningful for roots
    // For a root: whether its tree is exactly what a rebuild of its vertices would give now.
    std::vector<std::uint8_t> clean_;
    // The edges along which rebuilds united trees, as a spanning tree per tree of the forest:
    // tree_up_[x] is the neighbour of x on the path towards the top of its spanning tree, kNone
    // at the top. An edge u-v is one of them exactly when tree_up_[u] = v or tree_up_[v] = u.
    std::vector<std::uint32_t> tree_up_;
    std::uint64_t synced_version_ = 0;  // the graph's version after this analytic's last change
    bool trust_forest_edges_ = true;    // false once the graph changed behind the analytic's back
    // Scratch of apply, kept between calls: one byte per vertex, all 0 outside apply, the touched
    // roots and the marked vertices.
    std::vector<std::uint8_t> mark_;
    std::vector<std::uint32_t> touched_;
    std::vector<std::uint32_t> marked_;

    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // Root of v's tree; every vertex on the path is then linked to the root directly.
    std::uint32_t find_root(std::uint32_t v) noexcept {
        std::uint32_t root = v;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[v] != root) {
            const std::uint32_t next = parent_[v];
            parent_[v] = root;
            v = next;
        }
        return root;
    }

    void grow_labels() {
        const std::uint64_t n = graph_.vertex_count();
        const std::size_t old = parent_.size();
        if (old >= n) return;
        // Reserve everything first so that a failed allocation leaves all arrays equally long.
        parent_.reserve(n);
        tree_rank_.reserve(n);
        next_.reserve(n);
        size_.reserve(n);
        clean_.reserve(n);
        tree_up_.reserve(n);
        mark_.reserve(n);
        parent_.resize(n);
        next_.resize(n);
        for (std::size_t i = old; i < n; ++i) {
            parent_[i] = static_cast<std::uint32_t>(i);
            next_[i] = static_cast<std::uint32_t>(i);
        }
        tree_rank_.resize(n, 0);
        size_.resize(n, 1);
        clean_.resize(n, 1);
        tree_up_.resize(n, kNone);
        mark_.resize(n, 0);
    }

    // Links two distinct roots by rank and returns the new root; on equal ranks ra stays the root.
    std::uint32_t link(std::uint32_t ra, std::uint32_t rb) noexcept {
        if (tree_rank_[ra] < tree_rank_[rb]) std::swap(ra, rb);
        parent_[rb] = ra;
        if (tree_rank_[ra] == tree_rank_[rb]) ++tree_rank_[ra];
        std::swap(next_[ra], next_[rb]);  // splices the two member lists
        size_[ra] += size_[rb];
        return ra;
    }

    // A rebuild unites the trees of j (root ra) and p (root rb) along the edge j-p: the edge joins
    // the spanning trees, stored at the end in the smaller tree after turning that tree's paths
    // so that the end is its top.
    std::uint32_t link_along(std::uint32_t ra, std::uint32_t rb, std::uint32_t j, std::uint32_t p) noexcept {
        if (size_[rb] <= size_[ra]) {
            make_top(p);
            tree_up_[p] = j;
        } else {
            make_top(j);
            tree_up_[j] = p;
        }
        return link(ra, rb);
    }

    void make_top(std::uint32_t x) noexcept {
        std::uint32_t below = kNone;
        while (x != kNone) {
            const std::uint32_t up = tree_up_[x];
            tree_up_[x] = below;
            below = x;
            x = up;
        }
    }

    // unite(j, p) for every out-neighbour p of j, ascending; with kMarkedOnly, only for marked p
    // below `limit`. On an undirected graph the neighbours below j are skipped: each was united with
    // j from its own list already (or, unmarked, is skipped anyway), so uniting again changes no
    // tree. Returns the number of neighbours read.
    template <bool kMarkedOnly>
    std::uint64_t unite_out_edges(std::uint32_t j, std::uint64_t limit) {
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
            root = link_along(root, rp, j, p);
        };
        const bool undirected = !graph_.directed();
        const auto& out = graph_.out_direction();
        if (!out.delta(j).empty()) {
            std::uint64_t read = 0;
            graph_.for_each_out_neighbor(j, [&](std::uint32_t p) {
                ++read;
                if (!undirected || p > j) take(p);
            });
            return read;
        }
        const auto list = out.base_list(j);
        const std::uint32_t* it = list.data();
        const std::uint32_t* const end = it + list.size();
        if (undirected) it = std::upper_bound(it, end, j);
        constexpr std::ptrdiff_t kAhead = 12;
        for (; it != end; ++it) {
            if (end - it > kAhead) __builtin_prefetch(parent_.data() + it[kAhead]);
            take(*it);
        }
        return list.size();
    }

    void touch_root(std::uint32_t root) {
        if (mark_[root] != 0) return;
        touched_.push_back(root);
        mark_[root] = 1;
    }

    // Marks every vertex of the tree rooted at the touched root `root`.
    void mark_members(std::uint32_t root) {
        for (std::uint32_t v = next_[root]; v != root; v = next_[v]) {
            marked_.push_back(v);
            mark_[v] = 1;
            interruption_point(1);
        }
        marked_.push_back(root);
    }

    void clear_marks() noexcept {
        for (std::uint32_t v : touched_) mark_[v] = 0;
        for (std::uint32_t v : marked_) mark_[v] = 0;
        touched_.clear();
        marked_.clear();
    }

    // Every marked vertex (all below L) becomes a root of its own; then the marked vertices, in
    // ascending order, are united with their marked out-neighbours below L.
    void rebuild_marked(std::uint64_t L) {
        if (marked_.size() * 64 < L) {
            std::sort(marked_.begin(), marked_.end());
            for (std::uint32_t v : marked_) reset(v);
            for (std::uint32_t j : marked_) interruption_point(unite_out_edges<true>(j, L) + 1);
            return;
        }
        // Many marked vertices: walk the marks in id order, eight at a time, once to take the
        // trees apart and once to unite.
        for_each_marked(L, [&](std::uint32_t v) { reset(v); });
        for_each_marked(L, [&](std::uint32_t j) { interruption_point(unite_out_edges<true>(j, L) + 1); });
    }

    void reset(std::uint32_t v) noexcept {
        parent_[v] = v;
        tree_rank_[v] = 0;
        next_[v] = v;
        size_[v] = 1;
        clean_[v] = 1;
        tree_up_[v] = kNone;
    }

    template <class F>
    void for_each_marked(std::uint64_t L, F&& f) {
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
};

}  // namespace kestrune
