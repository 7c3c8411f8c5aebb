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
    // One add record per position, read straight from the columns rather than copied out first.
    graph.apply_records(src.size(), [&](std::size_t i) { return EdgeUpdate{src[i], dst[i], true, 0}; }, true);
    return graph;
}

}  // namespace kestrune
