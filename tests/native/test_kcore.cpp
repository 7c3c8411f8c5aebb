#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analytics/cohesion_check.hpp"
#include "analytics/incremental_kcore.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"
#include "tests/native/support.hpp"

namespace kestrune {
namespace {

using test_support::Rec;
using test_support::batch_of;

using KCore = BasicIncrementalKCore<DynamicGraph>;
using Cores = std::vector<std::uint32_t>;

std::vector<Rec> clique(std::uint32_t n) {
    std::vector<Rec> recs;
    for (std::uint32_t a = 0; a < n; ++a) {
        for (std::uint32_t b = a + 1; b < n; ++b) recs.push_back({'+', a, b});
    }
    return recs;
}

std::vector<Rec> operator+(std::vector<Rec> a, const std::vector<Rec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct KCoreCase {
    std::string name;
    bool directed;
    std::uint64_t vertices;
    std::vector<Rec> initial;  // applied to the graph before the analytic exists
    Cores initial_core;
    std::vector<Rec> batch;  // then applied through the analytic
    Cores core;
    std::uint64_t repaired;
};

void PrintTo(const KCoreCase& c, std::ostream* os) { *os << c.name; }

class KCoreCases : public ::testing::TestWithParam<KCoreCase> {};

TEST_P(KCoreCases, CoreNumbersAndRepairedVertices) {
    const KCoreCase& c = GetParam();
    DynamicGraph g(c.vertices, c.directed);
    g.apply(batch_of(c.initial));
    KCore k(g);
    EXPECT_EQ(k.core(), c.initial_core);
    EXPECT_EQ(k.last_repaired_vertices(), g.vertex_count());
    const std::uint64_t version = g.version();
    k.apply(batch_of(c.batch));
    EXPECT_EQ(g.version(), version + (c.batch.empty() ? 0 : 1));
    EXPECT_EQ(k.core(), c.core);
    EXPECT_EQ(k.last_repaired_vertices(), c.repaired);
    EXPECT_EQ(k.core(), reference_core_numbers(g));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KCoreCases,
    ::testing::Values(
        KCoreCase{"EmptyBatch", false, 0, {{'+', 0, 1}}, {1, 1}, {}, {1, 1}, 0},
        KCoreCase{"FirstEdgeAmongIsolated", false, 5, {}, {0, 0, 0, 0, 0}, {{'+', 0, 1}}, {1, 1, 0, 0, 0}, 2},
        KCoreCase{"TriangleWithPendant", false, 0, {{'+', 0, 1}, {'+', 1, 2}, {'+', 2, 0}}, {2, 2, 2},
                  {{'+', 0, 3}}, {2, 2, 2, 1}, 4},
        // Vertex 0 starts with counter 5 and is removed at level 4.
        KCoreCase{"K5WithPendant", false, 0, clique(5), {4, 4, 4, 4, 4}, {{'+', 5, 0}}, {4, 4, 4, 4, 4, 1}, 6},
        KCoreCase{"SelfLoopAlone", false, 0, {}, {}, {{'+', 0, 0}}, {1}, 1},
        KCoreCase{"SelfLoopOnK3", false, 0, clique(3) + std::vector<Rec>{{'+', 2, 2}}, {2, 2, 2}, {{'+', 1, 1}, {'+', 0, 0}},
                  {3, 3, 3}, 3},
        // A present edge changes nothing but still re-peels its component; the other is left alone.
        KCoreCase{"PresentEdgeRepeelsItsComponent", false, 0, clique(4) + std::vector<Rec>{{'+', 4, 5}}, {3, 3, 3, 3, 1, 1},
                  {{'+', 1, 2}}, {3, 3, 3, 3, 1, 1}, 4},
        KCoreCase{"RemovingOnlyEdge", false, 0, clique(3) + std::vector<Rec>{{'+', 3, 4}}, {2, 2, 2, 1, 1},
                  {{'-', 4, 3}}, {2, 2, 2, 0, 0}, 2},
        KCoreCase{"SplitAndJoin", false, 0, clique(4) + std::vector<Rec>{{'+', 3, 4}, {'+', 4, 5}, {'+', 6, 7}},
                  {3, 3, 3, 3, 1, 1, 1, 1}, {{'-', 3, 4}, {'+', 5, 6}, {'+', 0, 0}}, {3, 3, 3, 3, 1, 1, 1, 1}, 8},
        // Ids 3 to 5 only come into being: they stay 0 and are not re-peeled.
        KCoreCase{"GrowthByIds", false, 0, {{'+', 0, 1}, {'+', 1, 2}}, {1, 1, 1}, {{'+', 2, 6}, {'-', 9, 9}},
                  {1, 1, 1, 0, 0, 0, 1, 0, 0, 0}, 5},
        KCoreCase{"RemovalOfAbsentEdgeFarAway", false, 2, {}, {0, 0}, {{'-', 0, 4}}, {0, 0, 0, 0, 0}, 2},
        // Directed: total degree, reciprocal pairs twice, self-loops once; always a full peel.
        KCoreCase{"DirectedReciprocalPair", true, 3, {{'+', 0, 1}}, {1, 1, 0}, {{'+', 1, 0}}, {2, 2, 0}, 3},
        KCoreCase{"DirectedSelfLoopAlone", true, 2, {}, {0, 0}, {{'+', 1, 1}}, {0, 1}, 2},
        KCoreCase{"DirectedCycleWithTail", true, 0, {{'+', 0, 1}, {'+', 1, 2}, {'+', 2, 0}}, {2, 2, 2},
                  {{'+', 3, 0}, {'+', 0, 0}}, {2, 2, 2, 1}, 4},
        KCoreCase{"DirectedEmptyBatch", true, 2, {{'+', 0, 1}}, {1, 1}, {}, {1, 1}, 0}),
    [](const ::testing::TestParamInfo<KCoreCase>& info) { return info.param.name; });

TEST(IncrementalKCore, RecomputeOnEmptyGraph) {
    DynamicGraph g;
    KCore k(g);
    k.recompute();
    EXPECT_TRUE(k.core().empty());
    EXPECT_EQ(k.last_repaired_vertices(), 0u);
}

TEST(IncrementalKCore, OutsideChangesWaitForApplyOrRecompute) {
    DynamicGraph g;
    KCore k(g);
    g.apply(batch_of(clique(4)));
    EXPECT_TRUE(k.core().empty());
    k.apply(batch_of({{'+', 3, 4}}));
    EXPECT_EQ(k.core(), (Cores{3, 3, 3, 3, 1}));
    g.add_edge(7, 8);
    EXPECT_EQ(k.core().size(), 5u);
    k.recompute();
    EXPECT_EQ(k.core(), reference_core_numbers(g));
    EXPECT_EQ(k.last_repaired_vertices(), 9u);
}

// Vertices in a component, before or after the batch, that holds an endpoint of some record.
std::uint64_t touched_vertices(const DynamicGraph& before, const DynamicGraph& after, const UpdateBatch& batch) {
    std::vector<bool> seen(after.vertex_count(), false);
    std::uint64_t count = 0;
    auto spread = [&](const DynamicGraph& g, std::uint32_t x) {
        if (x >= g.vertex_count() || seen[x]) return;
        std::vector<std::uint32_t> stack{x};
        seen[x] = true;
        while (!stack.empty()) {
            const std::uint32_t y = stack.back();
            stack.pop_back();
            ++count;
            for (std::uint32_t w : g.neighbors(y)) {
                if (!seen[w]) {
                    seen[w] = true;
                    stack.push_back(w);
                }
            }
        }
    };
    for (const DynamicGraph* g : {&before, &after}) {
        for (const EdgeUpdate& r : batch) {
            spread(*g, r.u);
            spread(*g, r.v);
        }
    }
    return count;
}

TEST(IncrementalKCore, RandomStreamsMatchReference) {
    for (const bool directed : {false, true}) {
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            std::mt19937 rng(seed);
            const std::uint32_t span = 8 + 3 * seed;
            DynamicGraph g(seed % 4, directed);
            KCore k(g);
            for (int step = 0; step < 100; ++step) {
                std::uniform_int_distribution<std::uint32_t> size(0, 6), id(0, span - 1), coin(0, 99);
                UpdateBatch b;
                const std::uint32_t len = size(rng);
                for (std::uint32_t i = 0; i < len; ++i) {
                    const std::uint32_t u = id(rng), v = coin(rng) < 4 ? u : id(rng);
                    if (coin(rng) < 65) b.add(u, v);
                    else b.remove(u, v);
                }
                const DynamicGraph before = g;
                k.apply(b);
                ASSERT_EQ(k.core(), reference_core_numbers(g)) << "directed " << directed << " seed " << seed << " step " << step;
                const std::uint64_t expected = b.empty() ? 0 : directed ? g.vertex_count() : touched_vertices(before, g, b);
                ASSERT_EQ(k.last_repaired_vertices(), expected) << "directed " << directed << " seed " << seed << " step " << step;
            }
        }
    }
}

TEST(IncrementalKCore, DenseRandomGraphsMatchReference) {
    for (const bool directed : {false, true}) {
        std::mt19937 rng(5);
        for (int round = 0; round < 10; ++round) {
            DynamicGraph g(0, directed);
            std::uniform_int_distribution<std::uint32_t> id(0, 49);
            UpdateBatch b;
            for (int i = 0; i < 400; ++i) b.add(id(rng), id(rng));
            g.apply(b);
            EXPECT_EQ(KCore(g).core(), reference_core_numbers(g));
        }
    }
}

}  // namespace
}  // namespace kestrune
