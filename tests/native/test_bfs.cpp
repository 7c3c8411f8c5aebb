#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analytics/edge_key_set.hpp"
#include "analytics/incremental_bfs.hpp"
#include "analytics/traversal_check.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"
#include "tests/native/support.hpp"

namespace kestrune {
namespace {

using test_support::Rec;
using test_support::batch_of;
using test_support::path;
using test_support::switching_point;

using BFS = BasicIncrementalBFS<DynamicGraph>;
using Dist = std::vector<std::uint32_t>;
constexpr std::uint32_t U = BFS::unreachable;

std::vector<Rec> operator+(std::vector<Rec> a, const std::vector<Rec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EdgeKeySet, CapacityIsThePowerOfTwoAboveTwiceTheBatch) {
    EXPECT_EQ(EdgeKeySet::capacity_for(0), 8u);
    EXPECT_EQ(EdgeKeySet::capacity_for(3), 8u);
    EXPECT_EQ(EdgeKeySet::capacity_for(4), 16u);
    EXPECT_EQ(EdgeKeySet::capacity_for(8), 32u);
    EXPECT_EQ(EdgeKeySet::capacity_for(1000), 2048u);
}

TEST(EdgeKeySet, EpochsEmptyTheSetAndOnlyGrowthReallocates) {
    EdgeKeySet s;
    EXPECT_FALSE(s.contains(7));
    s.prepare(4);
    EXPECT_EQ(s.capacity(), 16u);
    EXPECT_EQ(s.epoch, 1u);
    // More keys than one probe run would hold, with colliding low bits.
    for (std::uint64_t k = 0; k < 8; ++k) EXPECT_TRUE(s.insert(k << 40));
    for (std::uint64_t k = 0; k < 8; ++k) EXPECT_FALSE(s.insert(k << 40));
    EXPECT_TRUE(s.contains(3ull << 40));
    EXPECT_FALSE(s.contains(9ull << 40));

    s.prepare(2);  // smaller batch: same storage, next epoch, empty
    EXPECT_EQ(s.capacity(), 16u);
    EXPECT_EQ(s.epoch, 2u);
    EXPECT_FALSE(s.contains(3ull << 40));
    EXPECT_TRUE(s.insert(3ull << 40));

    s.epoch = 0xFFFFFFFFu;  // the next batch wraps the epoch: every stamp is cleared
    s.stamps.assign(s.capacity(), 0xFFFFFFFFu);
    s.prepare(1);
    EXPECT_EQ(s.epoch, 1u);
    for (std::uint32_t stamp : s.stamps) EXPECT_EQ(stamp, 0u);
    EXPECT_FALSE(s.contains(3ull << 40));

    s.prepare(8);  // larger batch: new storage
    EXPECT_EQ(s.capacity(), 32u);
    EXPECT_EQ(s.epoch, 1u);
    EXPECT_EQ(s.mask, 31u);
}

TEST(EdgeKeySet, SplitMixFinaliser) {
    // Reference values of the finaliser; the first is its well-known output for the seed 0.
    EXPECT_EQ(EdgeKeySet::hash(0), 0xE220A8397B1DCDAFull);
    EXPECT_NE(EdgeKeySet::hash(1), EdgeKeySet::hash(1ull << 32));
}

struct BfsCase {
    std::string name;
    bool directed;
    std::uint64_t vertices;
    std::vector<Rec> initial;  // applied to the graph before the analytic exists
    std::uint32_t source;
    std::vector<Rec> batch;  // then applied through the analytic
    Dist distances;
    std::uint64_t seeds;
    std::uint64_t invalidated;
    bool full;
};

void PrintTo(const BfsCase& c, std::ostream* os) { *os << c.name; }

class BfsCases : public ::testing::TestWithParam<BfsCase> {};

TEST_P(BfsCases, DistancesAndStatistics) {
    const BfsCase& c = GetParam();
    DynamicGraph g(c.vertices, c.directed);
    g.apply(batch_of(c.initial));
    BFS bfs(g, c.source);
    EXPECT_EQ(bfs.distances(), reference_distances(g, c.source));
    const std::uint64_t version = g.version();
    bfs.apply(batch_of(c.batch));
    EXPECT_EQ(g.version(), version + (c.batch.empty() ? 0 : 1));
    EXPECT_EQ(bfs.distances(), c.distances);
    EXPECT_EQ(bfs.distances(), reference_distances(g, c.source));
    EXPECT_EQ(bfs.last_seed_vertices(), c.seeds);
    EXPECT_EQ(bfs.last_invalidated_vertices(), c.invalidated);
    EXPECT_EQ(bfs.last_full_recompute(), c.full);
}

// Ten vertices give a fallback limit of 3 invalidated vertices.
INSTANTIATE_TEST_SUITE_P(
    Cases, BfsCases,
    ::testing::Values(
        BfsCase{"three_invalidated_repairs_locally", false, 0, path(10), 0, {{'-', 6, 7}},
                {0, 1, 2, 3, 4, 5, 6, U, U, U}, 1, 3, false},
        BfsCase{"fourth_invalidated_falls_back", false, 0, path(10), 0, {{'-', 5, 6}},
                {0, 1, 2, 3, 4, 5, U, U, U, U}, 1, 4, true},
        BfsCase{"directed_fallback_boundary", true, 0, path(10), 0, {{'-', 5, 6}, {'+', 0, 7}},
                {0, 1, 2, 3, 4, 5, U, 1, 2, 3}, 1, 4, true},
        // The removed edge is the only shortest-path link into the subtree {2, 3, 4}; a longer
        // route 0-5-6-7-3 remains. 12 vertices: limit 4.
        BfsCase{"subtree_takes_longer_route", false, 12,
                {{'+', 0, 1}, {'+', 1, 2}, {'+', 2, 3}, {'+', 2, 4}, {'+', 0, 5}, {'+', 5, 6}, {'+', 6, 7},
                 {'+', 7, 3}},
                0, {{'-', 1, 2}}, {0, 1, 5, 4, 6, 1, 2, 3, U, U, U, U}, 1, 3, false},
        BfsCase{"second_parent_keeps_distance", false, 0, {{'+', 0, 1}, {'+', 0, 2}, {'+', 1, 3}, {'+', 2, 3}},
                0, {{'-', 1, 3}}, {0, 1, 1, 2}, 1, 0, false},
        // 2..5 are invalidated, and the inserted edge gives 3 a shorter route than before.
        BfsCase{"insertion_shortens_invalidated", false, 12, path(6), 0, {{'-', 1, 2}, {'+', 0, 3}},
                {0, 1, 2, 1, 2, 3, U, U, U, U, U, U}, 1, 4, false},
        BfsCase{"source_appears_through_growth", false, 3, {{'+', 0, 1}}, 5, {{'+', 5, 1}, {'+', 3, 4}},
                {2, 1, U, U, U, 0}, 0, 0, false},
        BfsCase{"insert_then_remove_present_counts_as_removal", false, 12, path(4), 0,
                {{'+', 2, 3}, {'-', 3, 2}}, {0, 1, 2, U, U, U, U, U, U, U, U, U}, 1, 1, false},
        BfsCase{"insert_then_remove_absent_changes_nothing", false, 0, path(4), 0, {{'+', 0, 3}, {'-', 0, 3}},
                {0, 1, 2, 3}, 0, 0, false},
        BfsCase{"remove_then_insert_counts_as_insertion", false, 0, path(4), 0, {{'-', 2, 3}, {'+', 3, 2}},
                {0, 1, 2, 3}, 0, 0, false},
        BfsCase{"both_orientations_are_one_edge", false, 12, path(4), 0, {{'-', 2, 3}, {'-', 3, 2}},
                {0, 1, 2, U, U, U, U, U, U, U, U, U}, 1, 1, false},
        BfsCase{"directed_reverse_removal_is_another_edge", true, 0, path(4), 0, {{'-', 3, 2}},
                {0, 1, 2, 3}, 0, 0, false},
        // An edge into the source, a self-loop, an edge from an unreachable tail, an absent removal.
        BfsCase{"insertions_that_change_nothing", true, 0, path(3) + std::vector<Rec>{{'+', 5, 6}}, 0,
                {{'+', 2, 0}, {'+', 1, 1}, {'+', 6, 7}, {'-', 5, 9}}, {0, 1, 2, U, U, U, U, U, U, U}, 0, 0, false},
        BfsCase{"new_vertex_reached_by_insertion", true, 0, path(3), 0, {{'+', 1, 4}, {'+', 4, 6}},
                {0, 1, 2, U, 2, U, 3}, 0, 0, false}),
    [](const ::testing::TestParamInfo<BfsCase>& info) { return info.param.name; });

TEST(IncrementalBFS, EmptyBatchTouchesNothingAndResetsStatistics) {
    DynamicGraph g(0, false);
    g.apply(batch_of(path(10)));
    BFS bfs(g, 0);
    bfs.apply(batch_of({{'-', 5, 6}}));
    ASSERT_TRUE(bfs.last_full_recompute());
    const Dist before = bfs.distances();
    const std::uint64_t version = g.version();
    bfs.apply(UpdateBatch{});
    EXPECT_EQ(g.version(), version);
    EXPECT_EQ(bfs.distances(), before);
    EXPECT_FALSE(bfs.last_full_recompute());
    EXPECT_EQ(bfs.last_seed_vertices(), 0u);
    EXPECT_EQ(bfs.last_invalidated_vertices(), 0u);
}

TEST(IncrementalBFS, OutsideChangesWaitForApplyOrRecompute) {
    DynamicGraph g(0, false);
    BFS bfs(g, 0);
    EXPECT_TRUE(bfs.distances().empty());
    g.apply(batch_of(path(3)));
    EXPECT_TRUE(bfs.distances().empty());
    // The source lies among the new entries, so it and what it reaches get their distances.
    bfs.apply(batch_of({{'+', 2, 3}}));
    EXPECT_EQ(bfs.distances(), (Dist{0, 1, 2, 3}));
    g.apply(batch_of({{'-', 1, 2}, {'+', 3, 5}}));
    EXPECT_EQ(bfs.distances(), (Dist{0, 1, 2, 3}));
    bfs.recompute();
    EXPECT_EQ(bfs.distances(), (Dist{0, 1, U, U, U, U}));
}

// The analytic changes its graph exactly as Graph.apply does, and its distances equal a fresh
// search after every batch.
class BfsRandomStreams : public ::testing::TestWithParam<bool> {};

TEST_P(BfsRandomStreams, MatchFreshSearchAfterEveryBatch) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 11 : 7);
    int local_repairs = 0, full_searches = 0;
    for (int round = 0; round < 200; ++round) {
        std::uint32_t n = 8 + static_cast<std::uint32_t>(rng() % 40);
        DynamicGraph g(n, directed);
        DynamicGraph twin(n, directed);
        UpdateBatch initial;
        for (std::uint32_t i = 0; i < 2 * n; ++i) initial.add(rng() % n, rng() % n);
        g.apply(initial);
        twin.apply(initial);
        const auto source = static_cast<std::uint32_t>(rng() % (n + 3));
        BFS bfs(g, source);
        for (int step = 0; step < 25; ++step) {
            UpdateBatch b;
            const std::size_t m = rng() % 12;
            for (std::size_t i = 0; i < m; ++i) {
                const std::uint32_t span = n + (rng() % 8 == 0 ? 3 : 0);  // sometimes grow the graph
                const auto u = static_cast<std::uint32_t>(rng() % span);
                auto v = static_cast<std::uint32_t>(rng() % span);
                if (rng() % 10 == 0) v = u;
                if (rng() % 3 == 0) {
                    // Remove an edge the graph holds, so that removals bite.
                    const auto view = g.neighbors(u);
                    if (!view.empty()) v = view[rng() % view.size()];
                    b.remove(u, v);
                } else {
                    b.add(u, v);
                }
                if (rng() % 6 == 0) b.remove(v, u);  // contradictions within the batch
            }
            bfs.apply(b);
            twin.apply(b);
            n = static_cast<std::uint32_t>(g.vertex_count());
            ASSERT_EQ(g.version(), twin.version());
            for (std::uint32_t x = 0; x < n; ++x) ASSERT_EQ(g.neighbors(x), twin.neighbors(x));
            ASSERT_EQ(bfs.distances(), reference_distances(g, source)) << "round " << round << " step " << step;
            if (bfs.last_full_recompute()) ++full_searches;
            else if (bfs.last_invalidated_vertices() > 0) ++local_repairs;
        }
    }
    // The streams exercise both repairs.
    EXPECT_GT(local_repairs, 0);
    EXPECT_GT(full_searches, 0);
}

INSTANTIATE_TEST_SUITE_P(Directedness, BfsRandomStreams, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "directed" : "undirected"; });


// Two analytics with different sources share one graph; a twin graph carries two twins that run
// the written algorithm step by step. Each step applies a batch through one analytic, or directly
// to the graph (behind both analytics' backs), or a batch that fails part-way on the graph (its
// earlier records stay, the version does not move), or recomputes. After every step each analytic
// equals its twin in distances and statistics, whether it chose its repair by cost (its distances
// known to match the graph) or had to run the written repair on stale distances; and while it
// reports its distances as matching the graph, they equal a fresh search.
struct TwinCase {
    bool directed;
    std::uint32_t vertices;  // of the initial tree; batches name a few more
    std::size_t batch_size;
    std::uint64_t seed;
};

class BfsTwinDifferential : public ::testing::TestWithParam<TwinCase> {};

TEST_P(BfsTwinDifferential, MatchesWrittenTwinEveryStep) {
    const TwinCase c = GetParam();
    std::mt19937_64 rng(c.seed);
    DynamicGraph g(0, c.directed);
    DynamicGraph twin_graph(0, c.directed);
    {
        UpdateBatch initial;
        for (std::uint32_t v = 1; v < c.vertices; ++v) initial.add(static_cast<std::uint32_t>(rng() % v), v);
        for (std::uint32_t i = 0; i < c.vertices / 2; ++i) {
            initial.add(static_cast<std::uint32_t>(rng() % c.vertices), static_cast<std::uint32_t>(rng() % c.vertices));
        }
        g.apply(initial);
        twin_graph.apply(initial);
    }
    const std::uint32_t sources[2] = {0, c.vertices / 2};
    BFS a(g, sources[0]);
    BFS b(g, sources[1]);
    ReferenceBFS<DynamicGraph> twins[2] = {{twin_graph, sources[0]}, {twin_graph, sources[1]}};
    BFS* analytics[2] = {&a, &b};
    int in_line_applies = 0, stale_applies = 0, local_repairs = 0;

    auto random_batch = [&] {
        UpdateBatch batch;
        const std::size_t m = 1 + rng() % c.batch_size;
        for (std::size_t i = 0; i < m; ++i) {
            const auto span = static_cast<std::uint32_t>(g.vertex_count() + (rng() % 10 == 0 ? 3 : 0));
            const auto u = static_cast<std::uint32_t>(rng() % span);
            auto v = static_cast<std::uint32_t>(rng() % span);
            const unsigned kind = static_cast<unsigned>(rng() % 10);
            if (kind < 4) {
                // Remove an edge the graph holds, often one on the shortest paths near the source.
                const std::uint32_t from = rng() % 3 == 0 ? sources[rng() % 2] : u;
                const auto view = g.neighbors(from);
                if (!view.empty()) {
                    batch.remove(from, view[rng() % view.size()]);
                } else {
                    batch.remove(u, v);
                }
            } else if (kind == 4) {
                batch.add(u, v);  // added and taken away again in either orientation
                batch.remove(rng() % 2 == 0 ? u : v, rng() % 2 == 0 ? v : u);
            } else if (kind == 5) {
                batch.add(u, u);
            } else {
                batch.add(u, v);
            }
        }
        return batch;
    };

    for (int step = 0; step < 250; ++step) {
        const unsigned action = static_cast<unsigned>(rng() % 20);
        if (action < 12) {
            const int k = action < 9 ? 0 : 1;
            const UpdateBatch batch = random_batch();
            (analytics[k]->in_line() ? in_line_applies : stale_applies) += 1;
            analytics[k]->apply(batch);
            twins[k].apply(batch);
            if (!analytics[k]->last_full_recompute() && analytics[k]->last_invalidated_vertices() > 0) ++local_repairs;
        } else if (action < 15) {
            const UpdateBatch batch = random_batch();
            g.apply(batch);
            twin_graph.apply(batch);
        } else if (action < 17) {
            // The records before the id that cannot be held stay applied; the version does not move.
            UpdateBatch batch = random_batch();
            batch.add(0, 0xFFFFFFFEu);
            const std::uint64_t version = g.version();
            EXPECT_THROW(g.apply(batch), std::bad_alloc);
            EXPECT_THROW(twin_graph.apply(batch), std::bad_alloc);
            ASSERT_EQ(g.version(), version);
        } else {
            const int k = static_cast<int>(action % 2);
            analytics[k]->recompute();
            twins[k].recompute();
        }
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(analytics[k]->distances(), twins[k].distances()) << "step " << step << " analytic " << k;
            ASSERT_EQ(analytics[k]->last_seed_vertices(), twins[k].last_seed_vertices()) << "step " << step;
            ASSERT_EQ(analytics[k]->last_invalidated_vertices(), twins[k].last_invalidated_vertices()) << "step " << step;
            ASSERT_EQ(analytics[k]->last_full_recompute(), twins[k].last_full_recompute()) << "step " << step;
            if (analytics[k]->in_line()) {
                ASSERT_EQ(analytics[k]->distances(), reference_distances(g, sources[k])) << "step " << step;
            }
        }
    }
    EXPECT_GT(in_line_applies, 0);
    EXPECT_GT(stale_applies, 0);
    EXPECT_GT(local_repairs, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, BfsTwinDifferential,
                         ::testing::Values(TwinCase{false, 30, 4, 1}, TwinCase{true, 30, 4, 2},
                                           TwinCase{false, 200, 12, 3}, TwinCase{true, 200, 12, 4},
                                           TwinCase{false, 60, 1, 5}, TwinCase{true, 60, 1, 6}),
                         [](const ::testing::TestParamInfo<TwinCase>& info) {
                             const TwinCase& c = info.param;
                             return std::string(c.directed ? "directed" : "undirected") + "_" +
                                    std::to_string(c.vertices) + "_vertices_batches_to_" +
                                    std::to_string(c.batch_size) + "_seed_" + std::to_string(c.seed);
                         });

// Where repairing stops paying. The graph: a chain 0-1-...-L from the source and a star of leaves
// around the source that makes up the rest of the graph. Cutting the chain at k invalidates the
// L - k vertices behind the cut; a shortcut from the source to k lowers the L - k + 1 vertices from
// k on. The larger that region, the more a repair costs, while a full search costs the same: past
// some k the analytic must search in full. On both sides of that point (one vertex more or less)
// the distances equal a fresh search, and the work spent before switching stays within one full
// search's.
struct Outcome {
    bool full;
    std::uint64_t invalidated;
    std::uint64_t repair_work;
    std::uint64_t full_work;
};

constexpr std::uint32_t kChain = 6000;
constexpr std::uint32_t kLeaves = 2000;

Outcome run_chain_batch(bool directed, const std::vector<Rec>& batch) {
    DynamicGraph g(0, directed);
    std::vector<Rec> initial = path(kChain + 1);
    for (std::uint32_t i = 0; i < kLeaves; ++i) initial.push_back({'+', 0, kChain + 1 + i});
    g.apply(batch_of(initial));
    BFS bfs(g, 0);
    EXPECT_TRUE(bfs.in_line());
    bfs.apply(batch_of(batch));
    EXPECT_EQ(bfs.distances(), reference_distances(g, 0));
    EXPECT_TRUE(bfs.in_line());
    return {bfs.last_full_recompute(), bfs.last_invalidated_vertices(), bfs.last_repair_work(), bfs.full_work()};
}

TEST(IncrementalBFSDecisions, CutJustUnderAndJustOverTheSwitch) {
    for (const bool directed : {false, true}) {
        auto cut = [&](std::uint32_t k) { return std::vector<Rec>{{'-', k, k + 1}}; };
        const std::uint32_t k = switching_point(0, kChain - 1, [&](std::uint32_t at) {
            return run_chain_batch(directed, cut(at)).full;
        });
        const Outcome repaired = run_chain_batch(directed, cut(k));
        const Outcome searched = run_chain_batch(directed, cut(k - 1));
        EXPECT_FALSE(repaired.full);
        EXPECT_EQ(repaired.invalidated, kChain - k);
        EXPECT_LE(repaired.repair_work, repaired.full_work);
        EXPECT_TRUE(searched.full);
        // The switch comes from the cost, well before the share of invalidated vertices, and
        // before the repair has spent a full search's work.
        EXPECT_LT(searched.invalidated, (kChain + kLeaves) / 4);
        EXPECT_LE(searched.repair_work, searched.full_work);
        EXPECT_GT(kChain - k, kChain / 20) << "a repair of a few vertices should never lose";
    }
}

TEST(IncrementalBFSDecisions, ShortcutJustUnderAndJustOverTheSwitch) {
    for (const bool directed : {false, true}) {
        // Mixed with a removal that invalidates nothing (a leaf's edge) and a repeated record.
        auto shortcut = [&](std::uint32_t k) {
            return std::vector<Rec>{{'+', 0, k}, {'-', 0, kChain + 1}, {'+', 0, k}};
        };
        const std::uint32_t k = switching_point(2, kChain, [&](std::uint32_t at) {
            return run_chain_batch(directed, shortcut(at)).full;
        });
        const Outcome repaired = run_chain_batch(directed, shortcut(k));
        const Outcome searched = run_chain_batch(directed, shortcut(k - 1));
        EXPECT_FALSE(repaired.full);
        EXPECT_LE(repaired.repair_work, repaired.full_work);
        EXPECT_TRUE(searched.full);
        EXPECT_LE(searched.repair_work, searched.full_work);
        EXPECT_GT(kChain - k, kChain / 20);
    }
}

// After a change behind its back the analytic repairs exactly as written, on its stale distances,
// even where that costs more than a full search; recompute() brings it back in line.
TEST(IncrementalBFSDecisions, StaleDistancesTakeTheWrittenRepairWhateverItCosts) {
    for (const bool directed : {false, true}) {
        DynamicGraph g(0, directed);
        std::vector<Rec> initial = path(kChain + 1);
        for (std::uint32_t i = 0; i < kLeaves; ++i) initial.push_back({'+', 0, kChain + 1 + i});
        g.apply(batch_of(initial));
        DynamicGraph twin_graph = g;
        BFS bfs(g, 0);
        ReferenceBFS<DynamicGraph> twin(twin_graph, 0);
        // A failed batch: its first record (a leaf's edge goes) stays.
        UpdateBatch failing = batch_of({{'-', 0, kChain + 1}, {'+', 0, 0xFFFFFFFEu}});
        EXPECT_THROW(g.apply(failing), std::bad_alloc);
        EXPECT_THROW(twin_graph.apply(failing), std::bad_alloc);
        EXPECT_FALSE(bfs.in_line());
        // 2000 invalidated vertices: fewer than the share that forces a full search, more than a
        // repair in line would take on (see the tests above).
        const UpdateBatch cut = batch_of({{'-', 4000, 4001}, {'+', kChain + 1, 4500}});
        bfs.apply(cut);
        twin.apply(cut);
        EXPECT_EQ(bfs.distances(), twin.distances());
        EXPECT_FALSE(bfs.last_full_recompute());
        EXPECT_EQ(bfs.last_invalidated_vertices(), 2000u);
        // The stale leaf (its edge to the source is gone) still reads 1 and reaches the cut-off
        // chain through the new edge.
        EXPECT_EQ(bfs.distances()[4500], 2u);
        EXPECT_EQ(reference_distances(g, 0)[4500], U);
        EXPECT_FALSE(bfs.in_line());
        bfs.recompute();
        EXPECT_TRUE(bfs.in_line());
        EXPECT_EQ(bfs.distances(), reference_distances(g, 0));
    }
}

}  // namespace
}  // namespace kestrune
