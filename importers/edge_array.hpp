#pragma once
// Builds a graph from an (N, 2) array of vertex ids: one add record per row, applied as one batch.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

inline constexpr const char* kEdgeArrayShapeMessage = "edge array must have shape (N, 2)";

// `shape` is the array's shape; `ids` holds its elements in C order (row i is ids[2i], ids[2i + 1]).
inline DynamicGraph from_numpy_edges(std::span<const std::int64_t> shape, const std::uint32_t* ids, bool directed) {
    if (shape.size() != 2 || shape[1] != 2) throw std::invalid_argument(kEdgeArrayShapeMessage);
    DynamicGraph graph(0, directed);
    const auto rows = static_cast<std::size_t>(shape[0]);
    if (rows == 0) return graph;
    // One add record per row, read straight from the array rather than copied out first.
    graph.apply_records(rows, [ids](std::size_t i) { return EdgeUpdate{ids[2 * i], ids[2 * i + 1], true, 0}; }, true);
    return graph;
}

}  // namespace kestrune
