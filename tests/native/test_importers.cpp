/*
 * Checks the CSR, edge-array and Arrow-column importers through the graph they return or the
 * message they throw. `views` turns a graph into plain neighbour lists, so whole graphs compare by
 * value, and `message_of` turns a thrown std::invalid_argument into its text, so a test pins down
 * which check fired first. The large CSR test builds its expected graph one record at a time; the
 * others use inputs small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "importers/arrow_columns.hpp"
#include "importers/csr.hpp"
#include "importers/edge_array.hpp"

namespace kestrune {
namespace {

std::vector<std::vector<std::uint32_t>> views(const DynamicGraph& g) {
    std::vector<std::vector<std::uint32_t>> out;
    for (std::uint64_t u = 0; u < g.vertex_count(); ++u) out.push_back(g.neighbors(static_cast<std::uint32_t>(u)));
    return out;
}

std::string message_of(auto&& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    // Returned when nothing is thrown, so an accepted input shows up as a mismatch; an exception
    // of another type passes through and fails the test.
    return "no error";
}

// Rows whose ranges overlap, skip entries and do not start at 0, large enough for the bulk path.
TEST(CsrImport, MatchesRecordByRecordApplication) {
    std::mt19937 rng(11);
    const std::uint64_t n = 500;
    std::vector<std::int64_t> indices(20000);
    for (auto& c : indices) c = static_cast<std::int64_t>(rng() % n);
    std::vector<std::int64_t> indptr(n + 1);
    // Row r covers 39 entries from 3 + 39r: row 0 reads 3 to 41, and the last offset is 19503, so
    // the first 3 and last 497 indices must be ignored.
    for (std::uint64_t r = 0; r <= n; ++r) indptr[r] = 3 + static_cast<std::int64_t>(r * 39);
    for (const bool directed : {false, true}) {
        DynamicGraph expected(n, directed);
        std::size_t records = 0;
        for (std::uint64_t r = 0; r < n; ++r) {
            for (std::int64_t k = indptr[r]; k < indptr[r + 1]; ++k) {
                const std::int64_t c = indices[static_cast<std::size_t>(k)];
                // An undirected import takes an entry only on or above the diagonal: (3, 5) makes
                // an edge, (5, 3) does not.
                if (directed || c >= static_cast<std::int64_t>(r)) {
                    expected.apply_update(EdgeUpdate{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c), true, 0});
                    ++records;
                }
            }
        }
        ASSERT_GE(records, DynamicGraph::kBulkThreshold);
        const DynamicGraph g = from_scipy_csr(n, indptr, indices, directed);
        EXPECT_EQ(g.version(), 1u);
        EXPECT_EQ(g.vertex_count(), n);
        EXPECT_EQ(views(g), views(expected));
    }
}

TEST(CsrImport, ChecksInWrittenOrder) {
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(message_of([] { csr_vertex_count(2, 3); }), kCsrNotSquareMessage);
    EXPECT_EQ(message_of([] { csr_vertex_count(-1, -1); }), kCsrNegativeShapeMessage);
    EXPECT_EQ(message_of([] { from_scipy_csr(2, V{0, 0}, V{}, false); }), kCsrIndptrLengthMessage);
    // Row 0's bad entry is found before row 1's bad offsets, and row 0's bad offsets before row 1's entry.
    EXPECT_EQ(message_of([] { from_scipy_csr(2, V{0, 1, 0}, V{-1}, false); }), kCsrVertexIdMessage);
    EXPECT_EQ(message_of([] { from_scipy_csr(2, V{0, 2, 3}, V{0, 9, 9}, false); }), kCsrVertexIdMessage);
    EXPECT_EQ(message_of([] { from_scipy_csr(2, V{0, 2, 3}, V{0}, false); }), kCsrOffsetsMessage);
    EXPECT_EQ(message_of([] { from_scipy_csr(1, V{-1, 0}, V{}, false); }), kCsrOffsetsMessage);
    // The only entry is row 2, column 0, below the diagonal, so no record is applied and the
    // version stays 0, while the shape still gives 3 vertices.
    const DynamicGraph lower = from_scipy_csr(3, V{0, 0, 0, 1}, V{0}, false);
    EXPECT_EQ(lower.version(), 0u);
    EXPECT_EQ(lower.vertex_count(), 3u);
}

TEST(EdgeImports, ShapesLengthsAndVersions) {
    const std::uint32_t ids[] = {4, 1, 1, 4, 2, 2};
    EXPECT_EQ(message_of([&] { from_numpy_edges(std::vector<std::int64_t>{6}, ids, false); }), kEdgeArrayShapeMessage);
    EXPECT_EQ(message_of([&] { from_numpy_edges(std::vector<std::int64_t>{2, 3}, ids, false); }), kEdgeArrayShapeMessage);
    const DynamicGraph empty = from_numpy_edges(std::vector<std::int64_t>{0, 2}, ids, false);
    EXPECT_EQ(empty.version(), 0u);
    const DynamicGraph g = from_numpy_edges(std::vector<std::int64_t>{3, 2}, ids, false);
    EXPECT_EQ(g.version(), 1u);
    // (4, 1) and (1, 4) are one undirected edge, the self-loop at 2 is listed once, and the
    // largest id, 4, makes five vertices.
    EXPECT_EQ(views(g), (std::vector<std::vector<std::uint32_t>>{{}, {4}, {2}, {}, {1}}));

    const std::uint32_t src[] = {4, 1, 2};
    const std::uint32_t dst[] = {1, 4, 2};
    EXPECT_EQ(message_of([&] { from_arrow_columns(std::span(src, 3), std::span(dst, 2), true); }), kArrowLengthMessage);
    const DynamicGraph d = from_arrow_columns(std::span(src, 3), std::span(dst, 3), true);
    EXPECT_EQ(d.version(), 1u);
    EXPECT_EQ(views(d), (std::vector<std::vector<std::uint32_t>>{{}, {4}, {2}, {}, {1}}));
    EXPECT_EQ(from_arrow_columns({}, {}, false).vertex_count(), 0u);
}

}  // namespace
}  // namespace kestrune
