#pragma once
// The neighbour walk of the core-number repairs: a vertex's neighbours in ascending order, with an
// early stop, reading the base list straight when the vertex has no delta entries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/adjacency.hpp"

namespace kestrune {

// Visits the neighbours of x in ascending order until f returns true. Returns the number of ids
// visited. The callers read the neighbours' core numbers first, so `core` is fetched ahead.
template <class Graph, class F>
std::uint64_t kcore_visit_until(const Graph& graph, const std::vector<std::uint32_t>& core, std::uint32_t x, F&& f) {
    if (x >= graph.vertex_count()) return 0;
    const AdjacencyDirection& out = graph.out_direction();
    const auto b = out.base_list(x);
    const auto d = out.delta(x);
    if (d.empty()) {
        constexpr std::size_t kAhead = 16;
        const std::size_t nb = b.size(), cores = core.size();
        for (std::size_t i = 0; i < nb; ++i) {
            if (i + kAhead < nb && b[i + kAhead] < cores) __builtin_prefetch(core.data() + b[i + kAhead]);
            if (f(b[i])) return i + 1;
        }
        return nb;
    }
    std::uint64_t visited = 0;
    std::size_t i = 0, j = 0;
    const std::size_t nb = b.size(), nd = d.size();
    while (i < nb || j < nd) {
        std::uint32_t id;
        bool present = true;
        if (i < nb && (j == nd || b[i] < d[j].target)) {
            id = b[i++];
        } else if (i < nb && d[j].target == b[i]) {
            id = b[i++];
            present = d[j++].present;
        } else {
            id = d[j].target;
            present = d[j++].present;
        }
        if (!present) continue;
        ++visited;
        if (f(id)) break;
    }
    return visited;
}

}  // namespace kestrune
