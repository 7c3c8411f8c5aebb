#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "analytics/cohesion_check.hpp"
#include "analytics/incremental_kcore.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"
#include "tests/native/support.hpp"
#include "tests/native/test_kcore_streams.hpp"

// Core numbers: the choice between repairing a batch and peeling, and the peels that take over
// from a repair, each checked against the plain re-peel.
namespace kestrune {
namespace {

using namespace kcore_test;
using KCore = BasicIncrementalKCore<DynamicGraph>;

// The analytic's results are the re-peel twin's, and its kept order and counts hold together.
void expect_matches_twin(KCore& k, ReferenceKCore<DynamicGraph>& twin, const std::string& where) {
    EXPECT_EQ(k.core(), twin.core()) << where;
    EXPECT_EQ(k.last_repaired_vertices(), twin.last_repaired_vertices()) << where;
    EXPECT_TRUE(k.maintained_state_consistent()) << where;
}

// The work a repair of b spends on a copy of g with no budget; the batch must be repaired.
std::uint64_t unlimited_repair_work(const DynamicGraph& g, const UpdateBatch& b) {
    DynamicGraph copy = g;
    KCore probe(copy);
    probe.apply(batch_of({{'+', 0, 0}, {'-', 0, 0}}));
    probe.set_repair_budget(std::uint64_t{1} << 60);
    probe.apply(b);
    EXPECT_FALSE(probe.last_apply_peeled_whole());
    return probe.last_repair_work();
}

// 2,500 random edges among the stream's vertices, and a path over ids 300 to 340 beside them.
DynamicGraph dense_with_path(Stream& s) {
    DynamicGraph g;
    UpdateBatch dense;
    for (std::uint32_t i = 0; i < 2500; ++i) dense.add(s.vertex(), s.vertex());
    g.apply(dense);
    g.apply(batch_of(path(300, 340)));
    return g;
}

// The analytic and its re-peel twin on copies of g, the analytic's kept order set up by a first
// batch that changes nothing; then batch b applied to both, the analytic under the given budget.
struct BudgetRun {
    DynamicGraph graph;
    KCore k;
    DynamicGraph twin_graph;
    ReferenceKCore<DynamicGraph> twin;

    BudgetRun(const DynamicGraph& g, const UpdateBatch& b, std::uint64_t budget)
        : graph(g), k(graph), twin_graph(g), twin(twin_graph) {
        k.apply(batch_of({{'+', 0, 0}, {'-', 0, 0}}));
        twin.apply(batch_of({{'+', 0, 0}, {'-', 0, 0}}));
        k.set_repair_budget(budget);
        k.apply(b);
        twin.apply(b);
    }
};

// After a peel that took over from a stopped repair: the next batches, around the hubs, are
// repaired from the order the peel left, with the re-peel's results.
void expect_next_batches_repaired(KCore& k, ReferenceKCore<DynamicGraph>& twin, DynamicGraph& graph, Stream& s,
                                  const std::string& where) {
    k.set_repair_budget(KCore::kNoLimit);
    for (int step = 0; step < 3; ++step) {
        UpdateBatch next = s.batch(graph, 20);
        next.add(s.below(s.hubs), s.below(s.hubs));
        k.apply(next);
        twin.apply(next);
        EXPECT_FALSE(k.last_apply_peeled_whole()) << where;
        expect_matches_twin(k, twin, where);
    }
}

// The choice between repairing and peeling: a repair stops as soon as its work passes the budget
// and the graph is peeled whole. A batch whose repair costs exactly the budget is repaired; with
// one unit less it is peeled. Either way the results are the re-peel's, and the batches after a
// peel are repaired again from the order the peel leaves.
TEST(IncrementalKCore, RepairOrPeelAtTheBudget) {
    Stream s{std::mt19937(31), 400, 10};
    DynamicGraph g;
    UpdateBatch dense;
    for (std::uint32_t i = 0; i < 4000; ++i) dense.add(s.vertex(), s.vertex());
    g.apply(dense);
    for (int round = 0; round < 6; ++round) {
        UpdateBatch b = s.batch(g, 60);
        for (int i = 0; i < 20; ++i) b.add(s.below(s.hubs), s.below(s.hubs + 20));
        const std::uint64_t work = unlimited_repair_work(g, b);
        ASSERT_GT(work, 0u);
        for (const std::uint64_t budget : {work, work - 1}) {
            const std::string where = "round " + std::to_string(round) + " budget " + std::to_string(budget);
            BudgetRun run(g, b, budget);
            KCore& k = run.k;
            ReferenceKCore<DynamicGraph>& twin = run.twin;
            EXPECT_EQ(k.last_apply_peeled_whole(), budget < work) << where;
            expect_matches_twin(k, twin, where);
            k.set_repair_budget(KCore::kNoLimit);
            const UpdateBatch next = s.batch(run.graph, 20);
            k.apply(next);
            twin.apply(next);
            expect_matches_twin(k, twin, where);
        }
        g.apply(b);
    }
}

// Insertions whose repair stops part-way: the levels below the one it stopped at are kept, and
// only the vertices at and above it are peeled, their removal order taking over those levels of
// the kept order. Batches of insertions only, among hubs and out to a path hanging off them, so
// that the repair reaches high levels; with the budget at the repair's work the batch is
// repaired, with one unit less it stops and peels from a level above 0. The results must be the
// re-peel's, and the order left must serve the next batches.
TEST(IncrementalKCore, InsertionsStoppedAtALevelPeelFromThere) {
    Stream s{std::mt19937(41), 300, 12};
    DynamicGraph g = dense_with_path(s);
    int above_zero = 0;
    for (int round = 0; round < 8; ++round) {
        UpdateBatch b;
        for (int i = 0; i < 30; ++i) b.add(s.below(s.hubs + 8 * round), s.below(s.hubs + 40));
        for (int i = 0; i < 6; ++i) b.add(s.below(s.span), 300 + s.below(40));
        const std::uint64_t work = unlimited_repair_work(g, b);
        for (const std::uint64_t budget : {work, work - 1}) {
            const std::string where = "round " + std::to_string(round) + " budget " + std::to_string(budget);
            BudgetRun run(g, b, budget);
            KCore& k = run.k;
            ReferenceKCore<DynamicGraph>& twin = run.twin;
            EXPECT_EQ(k.last_apply_peeled_whole(), budget < work) << where;
            EXPECT_EQ(k.last_apply_peeled_from() == KCore::kNoLevel, budget == work) << where;
            if (budget < work && k.last_apply_peeled_from() > 0) ++above_zero;
            expect_matches_twin(k, twin, where);
            expect_next_batches_repaired(k, twin, run.graph, s, where);
        }
        g.apply(b);
    }
    EXPECT_GT(above_zero, 4);
}

// Removals whose repair stops part-way, with no insertions in the batch: the levels above the one
// it stopped at are kept, and only the vertices at and below it are peeled, their removal order
// taking over those levels of the kept order. Batches of removals around hubs and along a path
// hanging off them, with budgets from the repair's work down to a few units, so that it stops at
// the top level, part-way down and before any level; a budget at the work repairs the batch. The
// results must be the re-peel's, and the order left must serve the next batches.
TEST(IncrementalKCore, RemovalsStoppedAtALevelPeelUpToThere) {
    Stream s{std::mt19937(61), 300, 12};
    DynamicGraph g = dense_with_path(s);
    int below_top = 0;
    for (int round = 0; round < 6; ++round) {
        UpdateBatch b;
        for (int i = 0; i < 30; ++i) {
            std::uint32_t u = 0, v = 0;
            if (s.present_edge(g, u, v)) b.remove(u, v);
        }
        b.remove(300 + s.below(40), 0);
        const std::uint64_t work = unlimited_repair_work(g, b);
        const ReferenceKCore<DynamicGraph> before(g);
        const std::uint32_t top = *std::max_element(before.core().begin(), before.core().end());
        ASSERT_GT(work, 4u);
        for (const std::uint64_t budget : {work, work - 1, work / 2, work / 4, std::uint64_t{3}}) {
            const std::string where = "round " + std::to_string(round) + " budget " + std::to_string(budget);
            BudgetRun run(g, b, budget);
            KCore& k = run.k;
            ReferenceKCore<DynamicGraph>& twin = run.twin;
            EXPECT_EQ(k.last_apply_peeled_whole(), budget < work) << where;
            EXPECT_EQ(k.last_apply_peeled_up_to() == KCore::kNoLevel, budget == work) << where;
            if (budget < work) {
                EXPECT_EQ(k.last_apply_peeled_from(), 0u) << where;
                EXPECT_LE(k.last_apply_peeled_up_to(), top) << where;
                if (k.last_apply_peeled_up_to() < top) ++below_top;
            }
            expect_matches_twin(k, twin, where);
            expect_next_batches_repaired(k, twin, run.graph, s, where);
        }
        g.apply(b);
    }
    EXPECT_GT(below_top, 4);
}

// The choice made before any repair: a batch whose estimated repair work passes the limit is
// peeled whole at once (no repair work spent, and the order set up again from that peel on the
// next batch); at the limit it is repaired. Removals only, insertions only and both, around hubs;
// either way the results are the re-peel's, and the batches after are repaired.
TEST(IncrementalKCore, PeelAtOnceJustOverTheEstimateLimit) {
    enum Kind { Removals, Insertions, Both };
    for (const Kind kind : {Removals, Insertions, Both}) {
        Stream s{std::mt19937(51 + kind), 300, 10};
        DynamicGraph g;
        UpdateBatch dense;
        for (std::uint32_t i = 0; i < 3000; ++i) dense.add(s.vertex(), s.vertex());
        g.apply(dense);
        for (int round = 0; round < 4; ++round) {
            UpdateBatch b;
            for (int i = 0; i < 40; ++i) {
                std::uint32_t u = 0, v = 0;
                const bool remove = kind == Removals || (kind == Both && i % 2 == 0);
                if (remove && s.present_edge(g, u, v)) b.remove(u, v);
                else if (!remove) b.add(s.vertex(), s.vertex());
            }
            std::uint64_t estimate = 0;
            {
                DynamicGraph copy = g;
                KCore probe(copy);
                probe.apply(batch_of({{'+', 0, 0}, {'-', 0, 0}}));
                probe.apply(b);
                estimate = probe.last_repair_estimate();
            }
            ASSERT_GT(estimate, 0u);
            for (const std::uint64_t limit : {estimate, estimate - 1}) {
                const std::string where = "kind " + std::to_string(kind) + " round " + std::to_string(round) +
                                          " limit " + std::to_string(limit);
                DynamicGraph copy = g;
                DynamicGraph twin_graph = g;
                KCore k(copy);
                ReferenceKCore<DynamicGraph> twin(twin_graph);
                k.apply(batch_of({{'+', 0, 0}, {'-', 0, 0}}));
                twin.apply(batch_of({{'+', 0, 0}, {'-', 0, 0}}));
                k.set_repair_budget(std::uint64_t{1} << 60);
                k.set_direct_peel_limit(limit);
                k.apply(b);
                twin.apply(b);
                const bool at_once = limit < estimate;
                EXPECT_EQ(k.last_repair_estimate(), estimate) << where;
                EXPECT_EQ(k.last_apply_peeled_whole(), at_once) << where;
                EXPECT_EQ(k.last_repair_work() == 0, at_once) << where;
                expect_matches_twin(k, twin, where);
                k.set_direct_peel_limit(KCore::kNoLimit);
                for (int step = 0; step < 3; ++step) {
                    const UpdateBatch next = s.batch(copy, 20);
                    k.apply(next);
                    twin.apply(next);
                    EXPECT_FALSE(k.last_apply_peeled_whole()) << where;
                    expect_matches_twin(k, twin, where);
                }
            }
            g.apply(b);
        }
    }
}

// Runs of batches peeled whole, each followed by repaired ones: a whole peel after another one
// leaves its counts out, and the first repaired batch after it must set them up from its order.
TEST(IncrementalKCore, RunsOfWholePeelsThenRepairs) {
    Stream s{std::mt19937(41), 200, 12};
    DynamicGraph g, twin_graph;
    UpdateBatch dense;
    for (std::uint32_t i = 0; i < 1500; ++i) dense.add(s.vertex(), s.vertex());
    g.apply(dense);
    twin_graph.apply(dense);
    KCore k(g);
    ReferenceKCore<DynamicGraph> twin(twin_graph);
    // '+': a batch peeled whole at once; '.': one repaired (a small batch under the default limit).
    const std::string pattern = "++.+++..+.++.";
    for (std::size_t step = 0; step < pattern.size(); ++step) {
        const std::string where = "step " + std::to_string(step);
        const bool whole = pattern[step] == '+';
        k.set_direct_peel_limit(whole ? 0 : KCore::kNoLimit);
        const UpdateBatch b = s.batch(g, whole ? 60 : 6);
        k.apply(b);
        twin.apply(b);
        if (!whole) {
            EXPECT_FALSE(k.last_apply_peeled_whole()) << where;
        } else if (k.last_repair_estimate() > 0) {
            EXPECT_TRUE(k.last_apply_peeled_whole()) << where;
        }
        expect_matches_twin(k, twin, where);
    }
}

// Without an override the budget is what a peel of the graph costs: a batch that rewires most of
// a small graph is peeled, a small batch on the same graph is repaired.
TEST(IncrementalKCore, DefaultBudgetFollowsThePeel) {
    DynamicGraph g;
    g.apply(batch_of(clique(40)));
    KCore k(g);
    k.apply(batch_of({{'+', 40, 41}}));
    EXPECT_FALSE(k.last_apply_peeled_whole());
    std::vector<Rec> rewire = flipped(clique(40));
    for (std::uint32_t a = 0; a < 40; ++a) rewire.push_back({'+', a, 100 + a});
    k.apply(batch_of(rewire));
    EXPECT_TRUE(k.last_apply_peeled_whole());
    EXPECT_EQ(k.core(), reference_core_numbers(g));
    k.apply(batch_of({{'+', 0, 1}, {'+', 1, 2}, {'+', 2, 0}}));
    EXPECT_FALSE(k.last_apply_peeled_whole());
    EXPECT_EQ(k.core(), reference_core_numbers(g));
    EXPECT_TRUE(k.maintained_state_consistent());
}

// A dense top band and a batch that both removes and inserts edges inside it: 120 vertices, all
// pairs joined but a matching (core number 118), above a long path (core number 1), so that the
// levels between are empty. The batch brings in the matching and takes out edges spread over the
// band, which costs more to walk than a peel of the band: the analytic repairs the rest and peels
// the band. Where a band vertex also loses six edges, it falls below the empty levels beneath the
// band, the band's peel finds it short of neighbours, and the graph is peeled whole. A new vertex
// joins in the same batch.
struct BandCase {
    std::string name;
    std::uint32_t lost;  // edges vertex 0 loses
    bool peeled_whole;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class KCoreBandCases : public ::testing::TestWithParam<BandCase> {};

TEST_P(KCoreBandCases, PeelTheBandOrTheWholeGraph) {
    const BandCase& c = GetParam();
    constexpr std::uint32_t kBand = 120, kPath = 8000;
    std::vector<Rec> initial = path(kBand, kBand + kPath);
    for (std::uint32_t a = 0; a < kBand; ++a) {
        for (std::uint32_t b = a + 1; b < kBand; ++b) {
            if (b != a + 1 || a % 2 == 1) initial.push_back({'+', a, b});
        }
    }
    std::vector<Rec> batch{{'+', kBand + kPath + 1, kBand + kPath + 2}, {'+', 3, kBand + kPath + 2}};
    for (std::uint32_t a = 0; a < kBand; a += 2) batch.push_back({'+', a, a + 1});
    for (std::uint32_t a = 10; a + 3 < kBand; a += 5) batch.push_back({'-', a, a + 3});
    for (std::uint32_t b = 2; b < 2 + c.lost; ++b) batch.push_back({'-', 0, b});
    DynamicGraph g;
    g.apply(batch_of(initial));
    DynamicGraph twin_graph = g;
    KCore k(g);
    ReferenceKCore<DynamicGraph> twin(twin_graph);
    k.apply(batch_of({{'+', 0, 0}, {'-', 0, 0}}));
    twin.apply(batch_of({{'+', 0, 0}, {'-', 0, 0}}));
    ASSERT_EQ(k.core()[0], kBand - 2);
    const UpdateBatch b = batch_of(batch);
    k.apply(b);
    twin.apply(b);
    expect_matches_twin(k, twin, c.name);
    EXPECT_EQ(k.core(), reference_core_numbers(g));
    EXPECT_TRUE(k.last_apply_peeled_whole());
    if (c.peeled_whole) {
        EXPECT_EQ(k.last_apply_peeled_from(), 0u);
    } else {
        // The band's peel starts at the empty levels beneath it.
        EXPECT_GT(k.last_apply_peeled_from(), 1u);
        EXPECT_LT(k.last_apply_peeled_from(), kBand - 2);
    }
    // Later batches are repaired from what the peel left.
    const UpdateBatch next = batch_of({{'-', 0, 1}, {'-', kBand - 1, kBand - 3}, {'+', 5, kBand + kPath + 5}});
    k.apply(next);
    twin.apply(next);
    expect_matches_twin(k, twin, c.name + ", next batch");
    EXPECT_FALSE(k.last_apply_peeled_whole());
}

INSTANTIATE_TEST_SUITE_P(Cases, KCoreBandCases,
                         ::testing::Values(BandCase{"BandHolds", 0, false}, BandCase{"AVertexFallsOutOfTheBand", 6, true}),
                         [](const auto& info) { return info.param.name; });

// A skewed graph (R-MAT, 2^13 vertices) under mixed batches whose insertions follow the degrees,
// as real streams do: they raise whole levels near the top, where a level walk can take in most
// of its level and then have the candidates cascade back, giving way to a peel part-way through
// the cascade, or finish a walk that is past its level's cost with little left to visit; and
// most batches both lower and raise the densest levels, which are then peeled as a band after the
// repairs below them. After every batch the analytic matches the re-peel and its kept order and
// counts hold together.
TEST(IncrementalKCore, SkewedStreamsRaisingWholeLevels) {
    constexpr int kScale = 13;
    constexpr std::uint32_t n = 1u << kScale;
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<std::uint64_t> keys;
    for (std::uint32_t e = 0; e < 16 * n; ++e) {
        std::uint32_t u = 0, v = 0;
        for (int bit = 0; bit < kScale; ++bit) {
            const double r = uniform(rng);
            const int quadrant = r < 0.57 ? 0 : r < 0.76 ? 1 : r < 0.95 ? 2 : 3;
            u = 2 * u + (quadrant >> 1);
            v = 2 * v + (quadrant & 1);
        }
        if (u != v) keys.push_back((std::uint64_t{std::min(u, v)} << 32) | std::max(u, v));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    DynamicGraph g;
    UpdateBatch initial;
    for (const std::uint64_t key : keys) initial.add(static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key));
    g.apply(initial);
    // New edges between endpoints of random present edges, and present edges to remove.
    constexpr std::size_t kBatch = 1000, kBatches = 15, kNeed = kBatch * (kBatches + 1) + 16;
    std::vector<std::uint64_t> inserts;
    std::unordered_set<std::uint64_t> added;
    while (inserts.size() < kNeed) {
        const std::uint64_t a = keys[rng() % keys.size()], b = keys[rng() % keys.size()];
        const std::uint32_t x = (rng() & 1) ? static_cast<std::uint32_t>(a >> 32) : static_cast<std::uint32_t>(a);
        const std::uint32_t y = (rng() & 1) ? static_cast<std::uint32_t>(b >> 32) : static_cast<std::uint32_t>(b);
        if (x == y) continue;
        const std::uint64_t key = (std::uint64_t{std::min(x, y)} << 32) | std::max(x, y);
        if (std::binary_search(keys.begin(), keys.end(), key) || !added.insert(key).second) continue;
        inserts.push_back((std::uint64_t{x} << 32) | y);
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    std::size_t next_insert = 0, next_removal = 0;
    auto make = [&](std::size_t size) {
        std::vector<EdgeUpdate> records;
        for (std::size_t i = 0; i < size; ++i) {
            const bool insert = i % 2 == 0;
            const std::uint64_t e = insert ? inserts[next_insert++] : keys[next_removal++];
            records.push_back(EdgeUpdate{static_cast<std::uint32_t>(e >> 32), static_cast<std::uint32_t>(e), insert, 0});
        }
        std::shuffle(records.begin(), records.end(), rng);
        UpdateBatch b;
        for (const EdgeUpdate& r : records) {
            if (r.insert) b.add(r.u, r.v);
            else b.remove(r.u, r.v);
        }
        return b;
    };
    DynamicGraph twin_graph = g;
    KCore k(g);
    ReferenceKCore<DynamicGraph> twin(twin_graph);
    const UpdateBatch first = make(1);
    k.apply(first);
    twin.apply(first);
    for (std::size_t step = 0; step < kBatches; ++step) {
        const UpdateBatch b = make(kBatch);
        k.apply(b);
        twin.apply(b);
        expect_matches_twin(k, twin, "batch " + std::to_string(step));
    }
}

}  // namespace
}  // namespace kestrune
