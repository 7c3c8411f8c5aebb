#pragma once
// Builds a graph from two id columns: position i is the edge from source[i] to destination[i].
// One add record per position, applied as one batch.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

inline constexpr const char* kArrowColumnMessage = "expected an Arrow-like column exposing to_numpy()";
inline constexpr const char* kArrowTableMessage = "expected an Arrow-like table exposing column(name)";
inline constexpr const char* kArrowLengthMessage = "Arrow source and destination columns must have equal length";

inline DynamicGraph from_arrow_columns(std::span<const std::uint32_t> src, std::span<const std::uint32_t> dst,
                                       bool directed) {
    if (src.size() != dst.size()) throw std::invalid_argument(kArrowLengthMessage);
    DynamicGraph graph(0, directed);
    if (src.empty()) return graph;
    std::vector<EdgeUpdate> records;
    records.reserve(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) records.push_back(EdgeUpdate{src[i], dst[i], true, 0});
    graph.apply(std::span<const EdgeUpdate>(records));
    return graph;
}

}  // namespace kestrune
