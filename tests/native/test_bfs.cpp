#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace kestrune
