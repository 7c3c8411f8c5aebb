#pragma once
// Slow, plain reference computations of the cohesion measures, for checking the incremental
// analytics: built from the graph's views with ordered sets and a min-degree peel.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "graph/update_batch.hpp"

namespace kestrune {

// Neighbour sets of the simple undirected graph underlying `graph`: no self-loops, directions
// ignored.
template <class Graph>
std::vector<std::set<std::uint32_t>> simple_undirected_neighbors(const Graph& graph) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::set<std::uint32_t>> adj(n);
    for (std::uint64_t x = 0; x < n; ++x) {
        for (std::uint32_t w : graph.neighbors(static_cast<std::uint32_t>(x))) {
            if (w == x) continue;
            adj[x].insert(w);
            adj[w].insert(static_cast<std::uint32_t>(x));
        }
    }
    return adj;
}

// Triangles of the simple undirected graph underlying `graph`, each counted once.
template <class Graph>
std::uint64_t reference_triangles(const Graph& graph) {
    const auto adj = simple_undirected_neighbors(graph);
    std::uint64_t triangles = 0;
    for (std::uint32_t a = 0; a < adj.size(); ++a) {
        for (std::uint32_t b : adj[a]) {
            if (b <= a) continue;
            for (std::uint32_t c : adj[b]) {
                if (c > b && adj[a].count(c)) ++triangles;
            }
        }
    }
    return triangles;
}

// Core numbers by repeatedly removing a vertex of least remaining degree. A vertex's degree counts
// its out view, and on a directed graph also its in view without the vertex itself: a reciprocal
// pair counts twice, a self-loop once.
template <class Graph>
std::vector<std::uint32_t> reference_core_numbers(const Graph& graph) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::vector<std::uint32_t>> incident(n);
    for (std::uint64_t x = 0; x < n; ++x) {
        for (std::uint32_t w : graph.neighbors(static_cast<std::uint32_t>(x))) {
            incident[x].push_back(w);
            if (graph.directed() && w != x) incident[w].push_back(static_cast<std::uint32_t>(x));
        }
    }
    std::vector<std::uint64_t> degree(n);
    for (std::uint64_t x = 0; x < n; ++x) degree[x] = incident[x].size();
    std::vector<bool> removed(n, false);
    std::vector<std::uint32_t> core(n, 0);
    std::uint64_t k = 0;
    for (std::uint64_t step = 0; step < n; ++step) {
        std::uint64_t best = n;
        for (std::uint64_t x = 0; x < n; ++x) {
            if (!removed[x] && (best == n || degree[x] < degree[best])) best = x;
        }
        k = std::max(k, degree[best]);
        core[best] = static_cast<std::uint32_t>(k);
        removed[best] = true;
        for (std::uint32_t w : incident[best]) {
            if (!removed[w]) --degree[w];
        }
    }
    return core;
}

// Core numbers kept by re-peeling, after every batch, the components (before or after the batch)
// that hold an endpoint of a record, level by level with a FIFO queue per level; a directed
// graph is re-peeled whole by total degree. Other vertices, including ids that only come into
// being, keep their numbers. The incremental k-core must report what this gives.
template <class Graph>
class ReferenceKCore {
public:
    explicit ReferenceKCore(Graph& graph) : graph_(graph) { recompute(); }

    const std::vector<std::uint32_t>& core() const noexcept { return core_; }
    std::uint64_t last_repaired_vertices() const noexcept { return repaired_; }

    void recompute() {
        core_.assign(graph_.vertex_count(), 0);
        std::vector<char> mark(graph_.vertex_count(), 1);
        peel(mark);
    }

    void apply(const UpdateBatch& batch) {
        if (batch.empty()) {
            repaired_ = 0;
            return;
        }
        if (graph_.directed()) {
            graph_.apply(batch);
            recompute();
            return;
        }
        std::vector<char> mark(graph_.vertex_count(), 0);
        for (const EdgeUpdate& r : batch) {
            spread(r.u, mark);
            spread(r.v, mark);
        }
        graph_.apply(batch);
        core_.resize(graph_.vertex_count(), 0);
        mark.resize(graph_.vertex_count(), 0);
        for (const EdgeUpdate& r : batch) {
            spread(r.u, mark);
            spread(r.v, mark);
        }
        peel(mark);
    }

private:
    Graph& graph_;
    std::vector<std::uint32_t> core_;
    std::uint64_t repaired_ = 0;

    std::vector<std::uint32_t> incident(std::uint32_t x) const {
        std::vector<std::uint32_t> out = graph_.neighbors(x);
        if (graph_.directed()) {
            graph_.for_each_in_neighbor(x, [&](std::uint32_t w) {
                if (w != x) out.push_back(w);
            });
        }
        return out;
    }

    void spread(std::uint32_t x, std::vector<char>& mark) const {
        if (x >= mark.size() || mark[x]) return;
        std::deque<std::uint32_t> queue{x};
        mark[x] = 1;
        while (!queue.empty()) {
            const std::uint32_t y = queue.front();
            queue.pop_front();
            for (std::uint32_t w : graph_.neighbors(y)) {
                if (w < mark.size() && !mark[w]) {
                    mark[w] = 1;
                    queue.push_back(w);
                }
            }
        }
    }

    void peel(const std::vector<char>& mark) {
        const std::uint64_t n = graph_.vertex_count();
        repaired_ = 0;
        std::vector<std::uint64_t> counter(n, 0);
        std::uint64_t max = 0;
        for (std::uint64_t j = 0; j < n; ++j) {
            if (!mark[j]) continue;
            ++repaired_;
            core_[j] = 0;
            for (std::uint32_t w : incident(static_cast<std::uint32_t>(j))) counter[j] += mark[w] ? 1 : 0;
            max = std::max(max, counter[j]);
        }
        std::vector<char> removed(n, 0);
        for (std::uint64_t level = 0; repaired_ != 0 && level <= max; ++level) {
            std::deque<std::uint32_t> queue;
            for (std::uint64_t j = 0; j < n; ++j) {
                if (mark[j] && !removed[j] && counter[j] <= level) queue.push_back(static_cast<std::uint32_t>(j));
            }
            while (!queue.empty()) {
                const std::uint32_t x = queue.front();
                queue.pop_front();
                if (removed[x]) continue;
                removed[x] = 1;
                core_[x] = static_cast<std::uint32_t>(level);
                for (std::uint32_t w : incident(x)) {
                    if (!mark[w] || removed[w] || counter[w] <= level) continue;
                    if (--counter[w] == level) queue.push_back(w);
                }
            }
        }
    }
};

}  // namespace kestrune
