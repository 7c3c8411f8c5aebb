#pragma once
// Builds a graph from a square adjacency matrix in compressed sparse row form: row r lists the
// out-neighbours of r. Every stored entry is an edge whatever its value; an undirected import takes
// only the entries on or above the diagonal. The graph has exactly as many vertices as rows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

inline constexpr const char* kCsrNotCsrMessage = "expected a SciPy CSR-like object with indptr, indices, and shape";
inline constexpr const char* kCsrNotSquareMessage = "CSR graph matrix must be square";
inline constexpr const char* kCsrNegativeShapeMessage = "CSR graph matrix must have non-negative shape";
inline constexpr const char* kCsrIndptrLengthMessage = "invalid CSR indptr length";
inline constexpr const char* kCsrOffsetsMessage = "invalid CSR offsets";
inline constexpr const char* kCsrVertexIdMessage = "CSR contains out-of-range vertex id";

// The vertex count of a matrix with the given dimensions; refuses non-square and negative shapes.
inline std::uint64_t csr_vertex_count(std::int64_t rows, std::int64_t columns) {
    if (rows != columns) throw std::invalid_argument(kCsrNotSquareMessage);
    if (rows < 0) throw std::invalid_argument(kCsrNegativeShapeMessage);
    return static_cast<std::uint64_t>(rows);
}

// Rows are read only through the ranges indptr[r] .. indptr[r + 1]; indptr[0] need not be 0 and
// indices may hold entries that no range names. Every row is checked, in row order, before the
// graph changes, so a malformed matrix never yields a partly filled graph.
inline DynamicGraph from_scipy_csr(std::uint64_t n, std::span<const std::int64_t> indptr,
                                   std::span<const std::int64_t> indices, bool directed) {
    if (indptr.size() != n + 1) throw std::invalid_argument(kCsrIndptrLengthMessage);
    DynamicGraph graph(n, directed);
    if (n == 0) return graph;

    const auto stored = static_cast<std::int64_t>(indices.size());
    const auto vertices = static_cast<std::int64_t>(n);
    std::size_t count = 0;
    WorkMeter meter;
    for (std::uint64_t r = 0; r < n; ++r) {
        const std::int64_t b = indptr[r];
        if (b < 0) throw std::invalid_argument(kCsrOffsetsMessage);
        const std::int64_t e = indptr[r + 1];
        if (e < b || e > stored) throw std::invalid_argument(kCsrOffsetsMessage);
        const auto row = static_cast<std::int64_t>(r);
        meter.add(static_cast<std::uint64_t>(e - b) + 1);
        for (std::int64_t k = b; k < e; ++k) {
            const std::int64_t c = indices[static_cast<std::size_t>(k)];
            if (c < 0 || c >= vertices) throw std::invalid_argument(kCsrVertexIdMessage);
            count += directed || c >= row;
        }
    }
    if (count == 0) return graph;

    // The edges as (row, column) pairs, half the size of the add records they stand for.
    std::vector<std::uint32_t> pairs;
    pairs.reserve(2 * count);
    for (std::uint64_t r = 0; r < n; ++r) {
        const auto row = static_cast<std::int64_t>(r);
        const auto b = static_cast<std::size_t>(indptr[r]);
        const auto e = static_cast<std::size_t>(indptr[r + 1]);
        meter.add(e - b + 1);
        for (std::size_t k = b; k < e; ++k) {
            const std::int64_t c = indices[k];
            if (directed || c >= row) {
                pairs.push_back(static_cast<std::uint32_t>(r));
                pairs.push_back(static_cast<std::uint32_t>(c));
            }
        }
    }
    const std::uint32_t* ids = pairs.data();
    graph.apply_records(count, [ids](std::size_t i) { return EdgeUpdate{ids[2 * i], ids[2 * i + 1], true, 0}; }, true);
    return graph;
}

}  // namespace kestrune
