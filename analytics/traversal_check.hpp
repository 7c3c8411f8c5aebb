#pragma once
// Slow, plain reference computations for checking the traversal analytics: breadth-first
// distances by a textbook queue search over the graph's out views, and the component partition by
// a plain union-find over every edge.
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

namespace kestrune {

inline constexpr std::uint32_t kReferenceUnreachable = std::numeric_limits<std::uint32_t>::max();

template <class Graph>
std::vector<std::uint32_t> reference_distances(const Graph& graph, std::uint32_t source) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::uint32_t> dist(n, kReferenceUnreachable);
    if (source >= n) return dist;
    std::deque<std::uint32_t> queue{source};
    dist[source] = 0;
    while (!queue.empty()) {
        const std::uint32_t x = queue.front();
        queue.pop_front();
        for (std::uint32_t w : graph.neighbors(x)) {
            if (dist[w] == kReferenceUnreachable) {
                dist[w] = dist[x] + 1;
                queue.push_back(w);
            }
        }
    }
    return dist;
}

// Canonical partition: every vertex is labelled with the smallest id of its component, edge
// directions ignored.
template <class Graph>
std::vector<std::uint32_t> reference_partition(const Graph& graph) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::uint32_t> up(n);
    std::iota(up.begin(), up.end(), 0u);
    auto find = [&](std::uint32_t x) {
        while (up[x] != x) x = up[x] = up[up[x]];
        return x;
    };
    for (std::uint64_t u = 0; u < n; ++u) {
        for (std::uint32_t v : graph.neighbors(static_cast<std::uint32_t>(u))) {
            const std::uint32_t a = find(static_cast<std::uint32_t>(u));
            const std::uint32_t b = find(v);
            if (a < b) up[b] = a;
            else up[a] = b;
        }
    }
    std::vector<std::uint32_t> label(n);
    for (std::uint64_t x = 0; x < n; ++x) label[x] = find(static_cast<std::uint32_t>(x));
    return label;
}

// Turns any labelling into the canonical form of reference_partition.
inline std::vector<std::uint32_t> canonical_partition(const std::vector<std::uint32_t>& labels) {
    std::map<std::uint32_t, std::uint32_t> smallest;
    std::vector<std::uint32_t> out(labels.size());
    for (std::uint32_t x = 0; x < labels.size(); ++x) out[x] = smallest.try_emplace(labels[x], x).first->second;
    return out;
}

}  // namespace kestrune
