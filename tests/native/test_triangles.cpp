#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analytics/cohesion_check.hpp"
#include "analytics/incremental_triangle_count.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"
#include "tests/native/support.hpp"

namespace kestrune {
namespace {

using test_support::Rec;
using test_support::batch_of;

DynamicGraph graph_of(bool directed, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
    DynamicGraph g(0, directed);
    UpdateBatch b;
    for (auto [u, v] : edges) b.add(u, v);
    g.apply(b);
    return g;
}

struct TriangleCase {
    std::string name;
    bool directed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> initial;
    std::uint64_t initial_value;
    std::vector<std::vector<Rec>> batches;
    std::vector<std::uint64_t> values;  // after each batch
};

void PrintTo(const TriangleCase& c, std::ostream* os) { *os << c.name; }

class TriangleCases : public ::testing::TestWithParam<TriangleCase> {};

TEST_P(TriangleCases, MatchesExpectedReferenceAndFreshCount) {
    const TriangleCase& c = GetParam();
    DynamicGraph g = graph_of(c.directed, c.initial);
    IncrementalTriangleCount t(g);
    EXPECT_EQ(t.value(), c.initial_value);
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
        const std::uint64_t version = g.version();
        t.apply(batch_of(c.batches[i]));
        EXPECT_EQ(g.version(), version + (c.batches[i].empty() ? 0 : 1)) << "batch " << i;
        EXPECT_EQ(t.value(), c.values[i]) << "batch " << i;
        EXPECT_EQ(t.value(), reference_triangles(g)) << "batch " << i;
        EXPECT_EQ(IncrementalTriangleCount(g).value(), t.value()) << "batch " << i;
    }
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>> kK4 = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

INSTANTIATE_TEST_SUITE_P(
    Cases, TriangleCases,
    ::testing::Values(
        TriangleCase{"Empty", false, {}, 0, {{}, {{'+', 0, 1}}}, {0, 0}},
        TriangleCase{"PathHasNone", false, {{0, 1}, {1, 2}, {2, 3}}, 0, {{{'+', 3, 0}}}, {0}},
        TriangleCase{"Triangle", false, {{0, 1}, {1, 2}, {2, 0}}, 1, {{{'-', 1, 2}}, {{'+', 2, 1}}}, {0, 1}},
        TriangleCase{"K4Built", false, kK4, 4, {{{'-', 0, 1}}, {{'-', 2, 3}}}, {2, 0}},
        // 0 and 1 share neighbours 2, 3, 4: one edge closes three triangles, its removal opens them.
        TriangleCase{"ClosesSeveral", false, {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {0, 5}}, 0,
                     {{{'+', 0, 1}}, {{'-', 1, 0}}},
                     {3, 0}},
        TriangleCase{"RepeatedAndCancelling", false, {{0, 2}, {1, 2}}, 0,
                     {{{'+', 0, 1}, {'+', 0, 1}, {'+', 1, 0}},
                      {{'-', 0, 1}, {'+', 0, 1}, {'-', 1, 0}},
                      {{'+', 0, 1}, {'-', 0, 1}},
                      {{'-', 5, 6}, {'-', 0, 1}}},
                     {1, 0, 0, 0}},
        // Self-loops are not edges of the underlying simple graph.
        TriangleCase{"SelfLoopsIgnored", false, {{0, 0}, {1, 1}, {0, 1}, {1, 2}}, 0,
                     {{{'+', 2, 2}}, {{'+', 0, 2}}, {{'-', 1, 1}, {'+', 1, 1}, {'-', 0, 1}}, {{'+', 3, 3}, {'+', 1, 0}}},
                     {0, 1, 0, 1}},
        TriangleCase{"GrowsForFarIds", false, {{0, 1}}, 0, {{{'+', 1, 9}}, {{'+', 9, 0}}, {{'-', 40, 0}}}, {0, 1, 1}},
        // Directed: directions are ignored and a reciprocal pair is one edge.
        TriangleCase{"DirectedCycle", true, {{0, 1}, {1, 2}, {2, 0}}, 1, {{{'-', 2, 0}}, {{'+', 0, 2}}}, {0, 1}},
        TriangleCase{"DirectedTransitive", true, {{0, 1}, {0, 2}, {1, 2}}, 1, {{{'+', 2, 1}}, {{'-', 1, 2}}}, {1, 1}},
        TriangleCase{"DirectedReciprocal", true, {{0, 1}, {1, 0}, {1, 2}, {2, 1}}, 0,
                     {{{'+', 2, 0}}, {{'+', 0, 2}}, {{'-', 0, 1}}, {{'-', 1, 0}}, {{'+', 1, 0}, {'+', 0, 1}}},
                     {1, 1, 1, 0, 1}},
        TriangleCase{"DirectedClosesSeveral", true, {{2, 0}, {0, 3}, {4, 0}, {1, 2}, {3, 1}, {1, 4}, {0, 0}}, 0,
                     {{{'+', 1, 0}}, {{'+', 0, 1}, {'-', 1, 0}}, {{'-', 0, 1}}},
                     {3, 3, 0}},
        TriangleCase{"DirectedSelfLoops", true, {{0, 0}, {0, 1}, {1, 2}}, 0,
                     {{{'+', 2, 0}, {'+', 2, 2}}, {{'-', 0, 0}, {'-', 2, 2}}}, {1, 1}}),
    [](const ::testing::TestParamInfo<TriangleCase>& info) { return info.param.name; });

TEST(IncrementalTriangleCount, K4InAnyInsertionOrder) {
    std::array<int, 6> order = {0, 1, 2, 3, 4, 5};
    do {
        DynamicGraph one_by_one;
        DynamicGraph together;
        IncrementalTriangleCount a(one_by_one);
        IncrementalTriangleCount b(together);
        UpdateBatch all;
        for (int i : order) {
            // Alternate the orientation so that both endpoint orders are measured.
            const auto [u, v] = kK4[i];
            const std::uint32_t first = (i % 2) ? v : u, second = (i % 2) ? u : v;
            UpdateBatch one;
            one.add(first, second);
            a.apply(one);
            all.add(first, second);
        }
        b.apply(all);
        ASSERT_EQ(a.value(), 4u);
        ASSERT_EQ(b.value(), 4u);
        ASSERT_EQ(one_by_one.version(), 6u);
        ASSERT_EQ(together.version(), 1u);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(IncrementalTriangleCount, ChangesBehindItsBackAreNotSeenAndRemovalsStopAtZero) {
    DynamicGraph g;
    IncrementalTriangleCount t(g);
    g.add_edge(0, 1);
    g.add_edge(1, 2);
    g.add_edge(2, 0);
    EXPECT_EQ(t.value(), 0u);
    t.apply(batch_of({{'-', 0, 1}}));
    EXPECT_EQ(t.value(), 0u);

    // A batch that the graph has already seen changes nothing here.
    t.apply(batch_of({{'+', 0, 1}}));
    EXPECT_EQ(t.value(), 1u);
    const UpdateBatch again = batch_of({{'+', 2, 3}, {'+', 3, 0}});
    g.apply(again);
    t.apply(again);
    EXPECT_EQ(t.value(), 1u);
}

TEST(IncrementalTriangleCount, AppliesWithoutMaintenanceButFoldsLongDeltas) {
    // Delta lists long enough to fold: the counter folds them itself (the graph's own apply would
    // have run its maintenance), and the views, version and count are as without folding.
    DynamicGraph counted(0, true);
    DynamicGraph plain(0, true);
    UpdateBatch b;
    for (std::uint32_t x = 0; x < 1000; ++x) {
        for (std::uint32_t j = 0; j < 70; ++j) b.add(x, 1000 + j);
    }
    IncrementalTriangleCount t(counted);
    t.apply(b);
    plain.apply(b);
    for (std::uint32_t x = 0; x < 1070; ++x) {
        ASSERT_EQ(counted.neighbors(x), plain.neighbors(x)) << x;
        ASSERT_EQ(counted.in_direction().merged_view(x), plain.in_direction().merged_view(x)) << x;
    }
    EXPECT_LT(counted.out_direction().pool.used, 70000u);
    EXPECT_EQ(counted.out_direction().folded_edges, 70000u - counted.out_direction().pool.used);
    EXPECT_EQ(counted.version(), 1u);
    EXPECT_EQ(plain.version(), 1u);
    EXPECT_EQ(t.value(), 0u);
}

// Streams that keep adding leaves to two hubs (and take some away), with edges among the leaves
// and between the hubs, so that every record meets a hub: the hubs' delta lists fold as they
// grow, and each count walks the leaf and gallops through the hub, or through the other hub when
// both endpoints are hubs. Checked after every batch against a fresh count.
TEST(IncrementalTriangleCount, HubStreamsFoldAndMatchAFreshCount) {
    for (const bool directed : {false, true}) {
        SCOPED_TRACE(directed ? "directed" : "undirected");
        std::mt19937 rng(directed ? 5 : 3);
        DynamicGraph g(0, directed), unfolded(0, directed);
        IncrementalTriangleCount t(g);
        std::uint32_t next_leaf = 2;
        std::vector<std::uint32_t> leaves;
        for (int round = 0; round < 40; ++round) {
            UpdateBatch b;
            for (int i = 0; i < 300; ++i) {
                const std::uint32_t pick = static_cast<std::uint32_t>(rng() % 100);
                const std::uint32_t hub = static_cast<std::uint32_t>(rng() % 2);
                auto some_leaf = [&] { return leaves.empty() ? 2u : leaves[rng() % leaves.size()]; };
                if (pick < 70) {
                    leaves.push_back(next_leaf);
                    // Both orientations at the hub, so that the hub's in list grows too.
                    if (rng() % 2) b.add(hub, next_leaf);
                    else b.add(next_leaf, hub);
                    ++next_leaf;
                } else if (pick < 80) {
                    b.remove(hub, some_leaf());
                } else if (pick < 95) {
                    b.add(some_leaf(), some_leaf());
                } else if (pick < 98) {
                    b.add(0, 1);
                } else {
                    b.remove(1, 0);
                }
            }
            t.apply(b);
            unfolded.apply_updates(std::span<const EdgeUpdate>(b.records()));
            ASSERT_EQ(t.value(), IncrementalTriangleCount(g).value()) << "round " << round;
        }
        EXPECT_EQ(t.value(), reference_triangles(g));
        for (std::uint32_t x = 0; x < g.vertex_count(); ++x) {
            ASSERT_EQ(g.neighbors(x), unfolded.neighbors(x)) << x;
            ASSERT_EQ(g.in_direction().merged_view(x), unfolded.in_direction().merged_view(x)) << x;
        }
        EXPECT_GT(t.value(), 500u);
        for (std::uint32_t hub : {0u, 1u}) {
            for (const AdjacencyDirection* d : {&g.out_direction(), &g.in_direction()}) {
                const std::uint64_t base = d->base_list(hub).size();
                const std::uint64_t delta = d->pool.slots[hub].count;
                EXPECT_GT(base, 1000u);
                EXPECT_LT(delta * delta, 4 * base + 32 * 32);
            }
        }
    }
}

// A hub that holds as many entries as a 32nd of the vertices is counted through a bitmap of its
// neighbours; so is, for one batch, a vertex below that size that is an endpoint of many of the
// batch's records (a graph with a far id, so that the hubs stay below a 32nd of the vertices).
// Each stream runs against a twin counter that never makes one, over a twin graph that gets the
// same records: every batch through both counters, and now and then a batch behind their backs
// (one of them failing part-way at a huge id), which the bitmaps must not outlive. The counts,
// which miss what changed behind their backs, agree after every batch.
TEST(IncrementalTriangleCount, HubBitmapsCountAsTheListsDo) {
    for (const std::uint32_t vertices : {0u, 200000u})
    for (const bool directed : {false, true}) {
        SCOPED_TRACE(std::string(directed ? "directed" : "undirected") + ", vertices " + std::to_string(vertices));
        std::mt19937 rng(directed ? 11 : 7);
        DynamicGraph g(vertices, directed), twin_graph(vertices, directed);
        IncrementalTriangleCount t(g);
        IncrementalTriangleCount twin(twin_graph, ~std::uint64_t{0});
        constexpr std::uint32_t kLeaves = 3000;
        std::uint32_t next_leaf = 2;
        // With the far id, batches long enough that each hub is tested by the counts of many records.
        const int records = vertices == 0 ? 200 : 600;
        for (int round = 0; round < 60; ++round) {
            UpdateBatch b;
            for (int i = 0; i < records; ++i) {
                const std::uint32_t hub = static_cast<std::uint32_t>(rng() % 2);
                const std::uint32_t leaf = 2 + static_cast<std::uint32_t>(rng() % kLeaves);
                const std::uint32_t pick = static_cast<std::uint32_t>(rng() % 100);
                if (pick < 55) {
                    if (rng() % 2) b.add(hub, leaf);
                    else b.add(leaf, hub);
                } else if (pick < 75) {
                    if (rng() % 2) b.remove(hub, leaf);
                    else b.remove(leaf, hub);
                } else if (pick < 93) {
                    b.add(leaf, 2 + static_cast<std::uint32_t>(rng() % kLeaves));
                } else if (pick < 96) {
                    b.add(hub, 1 - hub);
                } else if (pick < 98) {
                    // New ids beyond every bitmap's end.
                    b.add(hub, kLeaves + 2 + next_leaf++);
                } else {
                    b.remove(1 - hub, hub);
                }
            }
            if (round % 9 == 8) {
                b.add(0, 0xFFFFFFFEu);  // fails after the records before it landed
                EXPECT_THROW(g.apply(b), std::bad_alloc);
                EXPECT_THROW(twin_graph.apply(b), std::bad_alloc);
            } else if (round % 9 == 4) {
                g.apply(b);
                twin_graph.apply(b);
            } else {
                t.apply(b);
                twin.apply(b);
            }
            ASSERT_EQ(t.value(), twin.value()) << "round " << round;
        }
        if (vertices == 0) {
            EXPECT_GT(g.out_degree(0), g.vertex_count() / 8);
        } else {
            EXPECT_GT(g.out_degree(0), 1024u);
            EXPECT_LT(g.stored_out(0) + (directed ? g.stored_in(0) : 0), g.vertex_count() / 32);
        }
        EXPECT_GT(t.value(), 1000u);
        EXPECT_EQ(IncrementalTriangleCount(g).value(), IncrementalTriangleCount(twin_graph).value());
    }
}

// Random streams over few vertices, so that triangles form and break often, with self-loops,
// repeated records and ids beyond the current range. Half the streams start from a dense graph,
// where endpoints of similar degree have their neighbour lists merged rather than probed.
TEST(IncrementalTriangleCount, RandomStreamsMatchReference) {
    for (const bool directed : {false, true}) {
        for (std::uint32_t seed = 1; seed <= 10; ++seed) {
            std::mt19937 rng(seed);
            const std::uint32_t span = 6 + 2 * seed;
            DynamicGraph g(seed % 3, directed);
            if (seed % 2 == 0) {
                std::uniform_int_distribution<std::uint32_t> id(0, span - 1);
                UpdateBatch dense;
                for (std::uint32_t i = 0; i < span * span / 2; ++i) dense.add(id(rng), id(rng));
                g.apply(dense);
            }
            IncrementalTriangleCount t(g);
            for (int step = 0; step < 120; ++step) {
                std::uniform_int_distribution<std::uint32_t> size(0, 9), id(0, span - 1), coin(0, 99);
                UpdateBatch b;
                const std::uint32_t len = size(rng);
                for (std::uint32_t i = 0; i < len; ++i) {
                    const std::uint32_t u = id(rng), v = coin(rng) < 5 ? u : id(rng);
                    if (coin(rng) < 55) b.add(u, v);
                    else b.remove(u, v);
                }
                t.apply(b);
                ASSERT_EQ(t.value(), reference_triangles(g)) << "directed " << directed << " seed " << seed << " step " << step;
            }
            EXPECT_EQ(IncrementalTriangleCount(g).value(), t.value());
        }
    }
}

TEST(IncrementalTriangleCount, ConstructionMatchesReferenceOnDenseRandomGraphs) {
    for (const bool directed : {false, true}) {
        std::mt19937 rng(99);
        for (int round = 0; round < 10; ++round) {
            DynamicGraph g(0, directed);
            std::uniform_int_distribution<std::uint32_t> id(0, 39);
            UpdateBatch b;
            for (int i = 0; i < 300; ++i) b.add(id(rng), id(rng));
            g.apply(b);
            EXPECT_EQ(IncrementalTriangleCount(g).value(), reference_triangles(g));
        }
    }
}

}  // namespace
}  // namespace kestrune
