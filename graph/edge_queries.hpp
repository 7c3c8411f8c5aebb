#pragma once
// A batch of edge lookups that a graph answers together (its has_edges), their searches overlapping.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

// The edges to look up and, after look_up, the answers; a caller keeps one between batches so
// that its storage is reused.
struct EdgeQueries {
    std::vector<std::uint32_t> u, v;
    std::vector<std::uint8_t> present;  // after look_up: 1 where the graph has the edge u[i]->v[i]

    void clear() noexcept {
        u.clear();
        v.clear();
    }
    void add(std::uint32_t from, std::uint32_t to) {
        u.push_back(from);
        v.push_back(to);
    }
    std::size_t size() const noexcept { return u.size(); }
    template <class Graph>
    void look_up(const Graph& graph) {
        present.resize(u.size());
        graph.has_edges(u.data(), v.data(), u.size(), present.data());
    }
};

}  // namespace kestrune
