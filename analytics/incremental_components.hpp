#pragma once
// Connected-component labels (weak components on a directed graph) in a disjoint-set forest with
// union by rank and full path compression; the label of a vertex is the root of its tree.
// Insertions only merge trees. A removal may split a component, which a forest cannot undo, so
// every component that a removal record touches is taken apart and rebuilt from the graph's
// current edges.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalComponents {
public:
    explicit BasicIncrementalComponents(Graph& graph) : graph_(graph) {
        const std::uint64_t n = graph_.vertex_count();
        parent_.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
        tree_rank_.assign(n, 0);
        // On an undirected graph the edge {a, d} with d <= a was united from d already (or is a
        // self-loop), so uniting it again could change no label.
        const bool undirected = !graph_.directed();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto a = static_cast<std::uint32_t>(i);
            graph_.for_each_out_neighbor(a, [&](std::uint32_t d) {
                if (!undirected || d > a) unite(a, d);
            });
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
        // Every component a removal record touches, as the labels stand before the batch: its root
        // is marked first, then every vertex whose root is marked.
        std::vector<std::uint8_t> repair_mark;
        bool any_removal = false;
        for (const EdgeUpdate& r : batch) {
            if (r.insert || r.u >= L || r.v >= L) continue;
            if (!any_removal) {
                repair_mark.assign(L, 0);
                any_removal = true;
            }
            repair_mark[find_root(r.u)] = 1;
            repair_mark[find_root(r.v)] = 1;
        }
        last_repaired_vertices_ = 0;
        if (any_removal) {
            for (std::size_t i = 0; i < L; ++i) {
                const std::uint32_t root = find_root(static_cast<std::uint32_t>(i));
                if (repair_mark[root]) {
                    repair_mark[i] = 1;
                    ++last_repaired_vertices_;
                }
            }
        }

        graph_.apply(batch);
        grow_labels();

        if (any_removal) {
            for (std::size_t i = 0; i < L; ++i) {
                if (repair_mark[i]) {
                    parent_[i] = static_cast<std::uint32_t>(i);
                    tree_rank_[i] = 0;
                }
            }
            const bool undirected = !graph_.directed();
            for (std::size_t j = 0; j < L; ++j) {
                if (!repair_mark[j]) continue;
                const auto a = static_cast<std::uint32_t>(j);
                graph_.for_each_out_neighbor(a, [&](std::uint32_t p) {
                    if (p < L && repair_mark[p] && (!undirected || p > a)) unite(a, p);
                });
            }
        }
        // An insertion that a later record of the batch undid joins nothing.
        for (const EdgeUpdate& r : batch) {
            if (r.insert && graph_.has_edge(r.u, r.v)) unite(r.u, r.v);
        }
    }

private:
    Graph& graph_;
    std::vector<std::uint32_t> parent_;  // a root is its own parent
    std::vector<std::uint8_t> tree_rank_;
    std::uint64_t last_repaired_vertices_ = 0;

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
        if (parent_.size() >= n) return;
        std::size_t i = parent_.size();
        parent_.resize(n);
        for (; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
        tree_rank_.resize(n, 0);
    }

    // Union by rank; on equal ranks the root of a stays the root.
    void unite(std::uint32_t a, std::uint32_t b) {
        grow_labels();
        std::uint32_t ra = find_root(a);
        std::uint32_t rb = find_root(b);
        if (ra == rb) return;
        if (tree_rank_[ra] < tree_rank_[rb]) std::swap(ra, rb);
        parent_[rb] = ra;
        if (tree_rank_[ra] == tree_rank_[rb]) ++tree_rank_[ra];
    }
};

}  // namespace kestrune
