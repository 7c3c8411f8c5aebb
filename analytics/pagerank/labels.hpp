#pragma once
// Source labels for the PageRank sums: vertices ordered by the bit width of their out-degree,
// widest first, ascending ids inside a width, so that the shares of the hubs, which most in-lists
// name, sit together in a few cache lines. Dangling vertices (out-degree 0) come last; no in-list
// names them.
#include <bit>
#include <cstdint>
#include <vector>

namespace kestrune {

// label[u] for every u below degree.size(); degree[u] is the out-degree of u (0.0 when dangling).
// Returns the number of vertices with out-edges: they hold the labels below it.
inline std::uint64_t label_by_out_degree(const std::vector<double>& degree, std::vector<std::uint32_t>& label) {
    const std::uint64_t n = degree.size();
    label.resize(n);
    std::uint64_t count[65] = {};
    for (std::uint64_t u = 0; u < n; ++u) ++count[std::bit_width(static_cast<std::uint64_t>(degree[u]))];
    std::uint64_t next_label[65] = {};
    for (std::uint64_t w = 65, at = 0; w-- > 0;) {
        next_label[w] = at;
        at += count[w];
    }
    for (std::uint64_t u = 0; u < n; ++u) {
        label[u] = static_cast<std::uint32_t>(next_label[std::bit_width(static_cast<std::uint64_t>(degree[u]))]++);
    }
    return n - count[0];
}

}  // namespace kestrune
