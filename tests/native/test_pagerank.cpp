#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "analytics/incremental_pagerank.hpp"
#include "analytics/pagerank_check.hpp"
#include "graph/dynamic_graph.hpp"

namespace kestrune {
namespace {

using PageRank = BasicIncrementalPageRank<DynamicGraph>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << "vertex " << i << ": " << got[i] << " vs " << want[i];
    }
}

UpdateBatch random_batch(std::mt19937_64& rng, std::uint32_t id_range, std::size_t size, double insert_share) {
    UpdateBatch batch;
    std::uniform_int_distribution<std::uint32_t> id(0, id_range - 1);
    std::bernoulli_distribution insert(insert_share);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t u = id(rng), v = id(rng);
        if (insert(rng)) batch.add(u, v);
        else batch.remove(u, v);
    }
    return batch;
}

// A graph built by several batches with removals, so that views mix base lists and deltas.
DynamicGraph random_graph(std::uint64_t seed, bool directed, std::uint32_t n, std::size_t edges) {
    std::mt19937_64 rng(seed);
    DynamicGraph g(n, directed);
    for (int round = 0; round < 4; ++round) g.apply(random_batch(rng, n, edges / 2, round % 2 == 0 ? 0.9 : 0.6));
    return g;
}

TEST(PageRankFallbackLimit, TruncatesAndSaturates) {
    struct Case {
        std::uint64_t n;
        double fraction;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {10, 0.6, 6},   {10, 0.65, 6}, {10, 0.0, 1},  {10, -0.5, 1},   {10, kNaN, 1}, {0, 0.6, 1},
        {1, 1.99, 1},   {1, 2.0, 2},   {10, 0.95, 9}, {10, kInf, kMax}, {0, kInf, 1}, {10, -kInf, 1},
        {std::uint64_t{1} << 40, 1e9, kMax}, {std::uint64_t{1} << 40, 1e7, std::uint64_t{10000000} << 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagerank_fallback_limit(c.n, c.fraction), c.limit) << c.n << " x " << c.fraction;
    }
}

TEST(PageRankFullSolve, MatchesPlainPowerIterationBitForBit) {
    struct Case {
        bool directed;
        std::uint32_t n;
        std::size_t edges;
        double damping;
        std::uint64_t max_iterations;
        double tol;
    };
    const Case cases[] = {
        {true, 60, 150, 0.85, 200, 1e-12}, {false, 60, 100, 0.85, 200, 1e-12}, {true, 200, 300, 0.5, 500, 0.0},
        {true, 40, 200, 0.85, 3, 1e-12},   {false, 30, 20, 0.99, 1000, 1e-14},  {true, 25, 40, 0.0, 10, 1e-12},
        {true, 25, 40, 1.0, 50, 1e-12},    {false, 25, 40, 1.5, 20, 1e-12},     {true, 25, 40, 0.85, 0, 1e-12},
    };
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        const DynamicGraph g = random_graph(seed++, c.directed, c.n, c.edges);
        DynamicGraph shared = g;
        const PageRank pr(shared, c.damping);
        const FullPageRankResult got = pr.solve_full(c.max_iterations, c.tol);
        const check::PowerIteration want =
            check::power_iteration(check::out_lists(g), c.damping, c.max_iterations, c.tol);
        expect_same_bits(got.values, want.values);
        EXPECT_EQ(got.iterations, want.iterations);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.residual_l1), std::bit_cast<std::uint64_t>(want.residual_l1));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.residual_linf), std::bit_cast<std::uint64_t>(want.residual_linf));
        EXPECT_EQ(got.converged, want.converged);
    }
}

TEST(PageRankFullSolve, NeverConvergesOnValuesThatAreNotNumbers) {
    for (const double damping : {kNaN, kInf, -kInf}) {
        DynamicGraph g(0, true);
        UpdateBatch batch;
        batch.add(0, 1);
        batch.add(1, 2);
        g.apply(batch);
        PageRank pr(g, damping);
        EXPECT_FALSE(pr.last_full_recompute_converged()) << damping;
        EXPECT_EQ(pr.last_repair_iterations(), 200u);
        EXPECT_TRUE(std::isnan(pr.last_residual_l1()));
        const FullPageRankResult r = pr.solve_full(7, kInf);
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(r.iterations, 7u);
    }
}

// Every apply of a random stream leaves exactly the state that the plain reference computes, for
// local repairs and for every kind of fallback alike.
TEST(PageRankApply, MatchesPlainReferenceBitForBit) {
    struct Case {
        bool directed;
        std::uint32_t n;
        std::uint32_t id_range;  // above n, batches create vertices
        std::size_t batch_size;
        std::uint64_t local_iterations;
        double tol;
        double fraction;
    };
    const Case cases[] = {
        {true, 80, 80, 2, 24, 1e-9, 0.6},     {false, 80, 80, 2, 24, 1e-9, 0.6},
        {true, 120, 120, 4, 64, 1e-10, 0.95}, {false, 120, 123, 3, 64, 1e-10, 0.95},
        {true, 60, 60, 1, 0, 1e-9, 0.6},      {true, 60, 60, 3, 2, 0.0, 0.9},
        {false, 60, 60, 1, 5, 1e-4, kInf},    {true, 60, 60, 2, 24, kNaN, 0.9},
        {true, 300, 300, 6, 24, 1e-9, 0.3},   {false, 40, 40, 1, 24, 1e-9, kNaN},
        // A loose tolerance lets dangling values move a little without a fallback, which changes
        // the dangling mass between iterations.
        {true, 100, 100, 2, 24, 1e-5, 0.95},  {true, 200, 200, 3, 10, 1e-6, 0.9},
    };
    std::uint64_t seed = 100;
    int local = 0, full = 0;
    for (const Case& c : cases) {
        std::mt19937_64 rng(seed);
        DynamicGraph g = random_graph(seed++, c.directed, c.n, 3 * c.n);
        PageRank pr(g, 0.85);
        for (int step = 0; step < 40; ++step) {
            const UpdateBatch batch = random_batch(rng, c.id_range, c.batch_size, 0.5);
            const check::AdjacencyLists before = check::out_lists(g);
            const std::vector<double> old = pr.values();
            pr.apply(batch, c.local_iterations, c.tol, c.fraction);
            const check::ApplyOutcome want =
                check::apply_batch(before, check::out_lists(g), c.directed, batch.records(), old, 0.85,
                                   c.local_iterations, c.tol, c.fraction);
            (want.full_solve ? full : local) += 1;
            expect_same_bits(pr.values(), want.values);
            EXPECT_EQ(pr.last_repaired_vertices(), want.repaired_vertices);
            EXPECT_EQ(pr.last_repair_iterations(), want.repair_iterations);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(pr.last_residual_l1()), std::bit_cast<std::uint64_t>(want.residual_l1));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(pr.last_residual_linf()), std::bit_cast<std::uint64_t>(want.residual_linf));
            EXPECT_EQ(pr.last_full_recompute_converged(), want.converged);
            if (testing::Test::HasFailure()) return;
        }
    }
    // Both paths must have been exercised for the comparison to mean anything.
    EXPECT_GT(local, 100);
    EXPECT_GT(full, 50);
}

// A batch long enough to go through the graph's bulk path, repaired locally: edges among a few
// vertices that already have out-edges, many of them repeated.
TEST(PageRankApply, LongBatchRepairsLikeTheReference) {
    DynamicGraph g = random_graph(7, true, 5000, 40000);
    PageRank pr(g, 0.85);
    const check::AdjacencyLists before = check::out_lists(g);
    std::vector<std::uint32_t> sources;
    for (std::uint32_t u = 0; sources.size() < 60; ++u) {
        if (!before[u].empty()) sources.push_back(u);
    }
    UpdateBatch batch;
    std::mt19937_64 rng(8);
    std::uniform_int_distribution<std::size_t> pick(0, sources.size() - 1);
    while (batch.size() < DynamicGraph::kBulkThreshold + 100) {
        const std::uint32_t u = sources[pick(rng)], v = sources[pick(rng)];
        if (batch.size() % 3 == 2) batch.remove(u, v);
        else batch.add(u, v);
    }
    const std::vector<double> old = pr.values();
    pr.apply(batch, 24, 1e-9, kInf);
    const check::ApplyOutcome want =
        check::apply_batch(before, check::out_lists(g), true, batch.records(), old, 0.85, 24, 1e-9, kInf);
    ASSERT_FALSE(want.full_solve);
    expect_same_bits(pr.values(), want.values);
    EXPECT_EQ(pr.last_repaired_vertices(), want.repaired_vertices);
    EXPECT_EQ(pr.last_repair_iterations(), want.repair_iterations);
    EXPECT_EQ(pr.last_residual_l1(), want.residual_l1);
}

TEST(PageRankValidation, FallbackInstallsTheReferenceSolve) {
    DynamicGraph g = random_graph(11, true, 50, 120);
    PageRank pr(g, 0.85);
    UpdateBatch batch;
    batch.add(3, 3);
    batch.remove(3, 3);
    // One local iteration cannot reach a tolerance of 0; the reference replaces the values.
    const PageRankValidation rec = pr.apply_validated(batch, 1, 1e-10, 0.95, 300, 1e-13, 0.0, 0.0);
    EXPECT_TRUE(rec.fallback_applied);
    EXPECT_FALSE(rec.within_tolerance);
    EXPECT_GT(rec.l1_error, 0.0);
    const check::PowerIteration want = check::power_iteration(check::out_lists(g), 0.85, 300, 1e-13);
    expect_same_bits(pr.values(), want.values);
    EXPECT_EQ(pr.last_repair_iterations(), want.iterations);
    EXPECT_EQ(pr.last_repaired_vertices(), 50u);
    EXPECT_EQ(pr.last_full_recompute_converged(), want.converged);
}

}  // namespace
}  // namespace kestrune
