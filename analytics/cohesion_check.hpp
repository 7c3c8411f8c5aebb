#pragma once
// Slow, plain reference computations of the cohesion measures, for checking the incremental
// analytics: built from the graph's views with ordered sets and a min-degree peel.
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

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

}  // namespace kestrune
