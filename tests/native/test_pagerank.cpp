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
#include "graph/interrupt.hpp"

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

// Hubs that most edges touch, vertices without out-edges, self-loops and a tail of isolated ids:
// in-lists from empty to far longer than a group of lanes, of every length in between.
DynamicGraph hub_graph(std::uint64_t seed, bool directed, std::uint32_t n, std::uint32_t hubs) {
    std::mt19937_64 rng(seed);
    DynamicGraph g(n, directed);
    std::uniform_int_distribution<std::uint32_t> any(0, n - 1);
    std::uniform_int_distribution<std::uint32_t> hub(0, hubs - 1);
    std::bernoulli_distribution coin(0.5);
    UpdateBatch batch;
    for (std::uint32_t v = 0; v < n - n / 8; ++v) {
        const std::uint32_t h = hub(rng) * 7 % n;  // hubs spread over the id range
        if (v % 5 != 0) batch.add(v, h);
        if (coin(rng)) batch.add(h, v);
        if (v % 11 == 0) batch.add(v, v);
        batch.add(any(rng), any(rng));
    }
    // Removals leave part of the views in the delta pools.
    for (int k = 0; k < static_cast<int>(n / 4); ++k) batch.remove(any(rng), any(rng));
    g.apply(batch);
    UpdateBatch more;
    for (int k = 0; k < static_cast<int>(n / 3); ++k) {
        const std::uint32_t h = hub(rng) * 7 % n;
        if (coin(rng)) more.add(any(rng), h);
        else more.remove(any(rng), h);
    }
    g.apply(more);
    return g;
}

void expect_same_result(const FullPageRankResult& got, const check::PowerIteration& want) {
    expect_same_bits(got.values, want.values);
    EXPECT_EQ(got.iterations, want.iterations);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.residual_l1), std::bit_cast<std::uint64_t>(want.residual_l1));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.residual_linf), std::bit_cast<std::uint64_t>(want.residual_linf));
    EXPECT_EQ(got.converged, want.converged);
}

// The state an apply left, against the plain reference.
void expect_outcome(const PageRank& pr, const check::ApplyOutcome& want) {
    expect_same_bits(pr.values(), want.values);
    EXPECT_EQ(pr.last_repaired_vertices(), want.repaired_vertices);
    EXPECT_EQ(pr.last_repair_iterations(), want.repair_iterations);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(pr.last_residual_l1()), std::bit_cast<std::uint64_t>(want.residual_l1));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(pr.last_residual_linf()), std::bit_cast<std::uint64_t>(want.residual_linf));
    EXPECT_EQ(pr.last_full_recompute_converged(), want.converged);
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
            expect_outcome(pr, want);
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


// The solve's grouped layout against the plain power iteration, on graphs whose in-lists range from
// empty to hubs many times longer than a group, with vertex counts on and off a multiple of the
// group width.
void check_hub_graph_solves() {
    struct Case {
        bool directed;
        std::uint32_t n;
        std::uint32_t hubs;
        double damping;
        double tol;
    };
    const Case cases[] = {
        {true, 1, 1, 0.85, 1e-12},    {false, 2, 1, 0.85, 1e-12},  {true, 7, 2, 0.85, 1e-12},
        {false, 9, 2, 0.85, 0.0},     {true, 64, 3, 0.85, 1e-12},  {false, 67, 3, 0.85, 1e-12},
        {true, 1000, 5, 0.85, 1e-12}, {false, 1001, 4, 0.9, 1e-13}, {true, 3000, 40, 0.5, 1e-12},
        {false, 2500, 1, 0.85, 1e-12},
    };
    std::uint64_t seed = 40;
    for (const Case& c : cases) {
        const DynamicGraph g = hub_graph(seed++, c.directed, c.n, c.hubs);
        DynamicGraph shared = g;
        const PageRank pr(shared, c.damping);
        expect_same_result(pr.solve_full(300, c.tol),
                           check::power_iteration(check::out_lists(g), c.damping, 300, c.tol));
        if (testing::Test::HasFailure()) return;
    }
}

TEST(PageRankFullSolve, HubsAndUnevenListsMatchThePlainIterationBitForBit) { check_hub_graph_solves(); }

// Long streams over hub graphs: the analytic's flat copy of the in-lists follows batch after batch
// (and is rebuilt when superseded lists pile up or the graph changes behind its back); every
// apply must still leave exactly the reference state.
void check_long_streams() {
    struct Case {
        bool directed;
        std::uint32_t n;
        std::uint32_t hubs;
        std::size_t batch_size;
        double tol;
        bool foreign;  // the graph also changes through Graph::apply between the analytic's batches
    };
    const Case cases[] = {
        {true, 400, 3, 1, 1e-9, false},  {false, 400, 3, 1, 1e-9, false}, {true, 300, 4, 3, 1e-7, true},
        {false, 300, 2, 2, 1e-7, true},  {true, 500, 6, 8, 1e-6, false},  {false, 250, 3, 1, 1e-5, true},
    };
    std::uint64_t seed = 60;
    int local = 0;
    for (const Case& c : cases) {
        std::mt19937_64 rng(seed);
        DynamicGraph g = hub_graph(seed++, c.directed, c.n, c.hubs);
        PageRank pr(g, 0.85);
        for (int step = 0; step < 80; ++step) {
            if (c.foreign && step % 9 == 4) g.apply(random_batch(rng, c.n + 2, 2, 0.5));
            // Mostly edges between vertices that keep their out-edges, so that most batches repair.
            UpdateBatch batch;
            std::uniform_int_distribution<std::uint32_t> id(0, c.n - 1);
            while (batch.size() < c.batch_size) {
                const std::uint32_t u = id(rng), v = id(rng);
                if (g.out_degree(u) < 2 || (!c.directed && g.out_degree(v) < 2)) continue;
                if (rng() % 2) batch.add(u, v);
                else batch.remove(u, v);
            }
            if (step % 17 == 16) batch.add(c.n + static_cast<std::uint32_t>(step), 0);  // growth
            const check::AdjacencyLists before = check::out_lists(g);
            const std::vector<double> old = pr.values();
            pr.apply(batch, 24, c.tol, 0.9);
            const check::ApplyOutcome want =
                check::apply_batch(before, check::out_lists(g), c.directed, batch.records(), old, 0.85, 24, c.tol, 0.9);
            local += !want.full_solve;
            expect_outcome(pr, want);
            if (testing::Test::HasFailure()) return;
        }
    }
    EXPECT_GT(local, 200);
}

TEST(PageRankApply, FollowsTheGraphThroughLongStreamsAndForeignChanges) { check_long_streams(); }

// A check that throws on its k-th run, standing in for Ctrl-C.
struct Interrupted {};
int g_checks_left = 0;
void throw_when_due() {
    if (--g_checks_left == 0) throw Interrupted{};
}

class InterruptAfter {
public:
    explicit InterruptAfter(int checks) {
        Interruption::install(nullptr);
        Interruption::check_now();  // restarts the stride, so that the count means the same every run
        g_checks_left = checks;
        Interruption::install(&throw_when_due);
    }
    ~InterruptAfter() { Interruption::install(nullptr); }
    InterruptAfter(const InterruptAfter&) = delete;
    InterruptAfter& operator=(const InterruptAfter&) = delete;
};

// An interrupted recompute or apply leaves an analytic whose next recompute is exactly an
// uninterrupted one, and whose later applies still match the reference from the values it holds.
void check_interruptions() {
    for (const bool directed : {true, false}) {
        for (int checks = 1; checks <= 8; ++checks) {
            DynamicGraph g = hub_graph(90 + checks, directed, 6000, 6);
            PageRank pr(g, 0.85);
            std::mt19937_64 rng(checks);
            bool interrupted = false;
            try {
                const InterruptAfter guard(checks);
                if (checks % 2 == 1) {
                    pr.recompute(200, 1e-12);
                } else {
                    UpdateBatch batch;
                    batch.add(0, 7);
                    batch.add(7, 14);
                    for (int k = 0; k < 3000; ++k) batch.add(static_cast<std::uint32_t>(rng() % 6000), 7 * static_cast<std::uint32_t>(rng() % 6));
                    pr.apply(batch, 24, 1e-12, kInf);
                }
            } catch (const Interrupted&) {
                interrupted = true;
            }
            // Later batches, starting from whatever values the interruption left.
            for (int step = 0; step < 5; ++step) {
                const UpdateBatch batch = random_batch(rng, 6000, 2, 0.5);
                const check::AdjacencyLists before = check::out_lists(g);
                const std::vector<double> old = pr.values();
                pr.apply(batch, 24, 1e-9, 0.9);
                expect_outcome(pr, check::apply_batch(before, check::out_lists(g), directed, batch.records(), old,
                                                       0.85, 24, 1e-9, 0.9));
            }
            pr.recompute(200, 1e-12);
            const check::PowerIteration want = check::power_iteration(check::out_lists(g), 0.85, 200, 1e-12);
            expect_same_bits(pr.values(), want.values);
            EXPECT_EQ(pr.last_repair_iterations(), want.iterations);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(pr.last_residual_l1()), std::bit_cast<std::uint64_t>(want.residual_l1));
            // Both the solve and the repair run far longer than a few strides of work.
            EXPECT_TRUE(interrupted) << checks << " checks";
            if (testing::Test::HasFailure()) return;
        }
    }
}

TEST(PageRankInterruption, LeavesTheAnalyticUsable) { check_interruptions(); }

}  // namespace
}  // namespace kestrune
