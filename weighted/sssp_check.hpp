#pragma once
// A plain reference for shortest-path distances, kept apart from the incremental code: it reads
// the graph only through copied neighbour lists, settles vertices with a standard priority queue
// and compares path lengths in 128-bit arithmetic. A path whose length reaches `unreachable`
// counts as no path.
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace kestrune {

template <class Graph>
std::vector<std::uint64_t> reference_distances(const Graph& graph, std::uint32_t source, std::uint64_t unreachable) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::uint64_t> dist(n, unreachable);
    if (source >= n) return dist;
    std::vector<bool> settled(n, false);
    using Item = std::pair<unsigned __int128, std::uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    dist[source] = 0;
    queue.emplace(0, source);
    while (!queue.empty()) {
        const auto [d, x] = queue.top();
        queue.pop();
        if (settled[x]) continue;
        settled[x] = true;
        for (const auto& [y, w] : graph.neighbors(x)) {
            const unsigned __int128 candidate = d + w;
            if (candidate < dist[y]) {
                dist[y] = static_cast<std::uint64_t>(candidate);
                queue.emplace(candidate, y);
            }
        }
    }
    return dist;
}

}  // namespace kestrune
