#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analytics/cohesion_check.hpp"
#include "analytics/incremental_kcore.hpp"
#include "analytics/kcore/level_order.hpp"
#include "analytics/kcore/peel.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"
#include "tests/native/support.hpp"
#include "tests/native/test_kcore_streams.hpp"

namespace kestrune {
namespace {

using test_support::Rec;
using test_support::batch_of;
using namespace kcore_test;

using KCore = BasicIncrementalKCore<DynamicGraph>;
using Cores = std::vector<std::uint32_t>;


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

// The kept order's levels: the list order and the positions agree, whatever the insertion pattern.
// `expected` mirrors the list of one level.
void ExpectLevel(const KCoreLevelOrder& order, std::uint32_t k, const std::vector<std::uint32_t>& expected) {
    std::vector<std::uint32_t> listed;
    std::uint32_t previous = KCoreLevelOrder::kNone;
    for (std::uint32_t x = order.head(k); x != KCoreLevelOrder::kNone; x = order.next(x)) {
        ASSERT_EQ(order.prev(x), previous);
        if (previous != KCoreLevelOrder::kNone) {
            ASSERT_LT(order.position(previous), order.position(x));
        }
        ASSERT_GT(order.position(x), 0u);
        ASSERT_LT(order.position(x), KCoreLevelOrder::kTop);
        listed.push_back(x);
        previous = x;
    }
    EXPECT_EQ(order.tail(k), previous);
    EXPECT_EQ(listed, expected);
}

// Insertion patterns that exhaust the room between neighbours: always right after the first
// entry, always at the front, always before the last, and alternating around a middle entry.
// Each needs many respacings; the list and the positions must stay in step.
TEST(KCoreLevelOrder, RespacingKeepsListAndPositionsInStep) {
    enum Where { AfterFirst, Front, BeforeLast, Alternating };
    for (const Where where : {AfterFirst, Front, BeforeLast, Alternating}) {
        constexpr std::uint32_t kCount = 3000;
        KCoreLevelOrder order;
        order.reset(kCount);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t x = 0; x < kCount; ++x) {
            std::size_t at = 0;  // index in `expected` to insert before
            switch (where) {
                case AfterFirst: at = expected.empty() ? 0 : 1; break;
                case Front: at = 0; break;
                case BeforeLast: at = expected.empty() ? 0 : expected.size() - 1; break;
                case Alternating: at = expected.size() / 2 + (x % 2); break;
            }
            at = std::min(at, expected.size());
            const std::uint32_t a = at == 0 ? KCoreLevelOrder::kNone : expected[at - 1];
            order.link_after(x, a, 2);
            expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), x);
        }
        ExpectLevel(order, 2, expected);
        // Unlinking every third entry leaves the rest in order.
        std::vector<std::uint32_t> rest;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i % 3 == 0) order.unlink(expected[i], 2);
            else rest.push_back(expected[i]);
        }
        ExpectLevel(order, 2, rest);
        EXPECT_EQ(order.levels(), 3u);
        EXPECT_EQ(order.head(0), KCoreLevelOrder::kNone);
    }
}

// Laying out a peel order: each level in peel order, spaced for appending, and the consistency
// check notices a vertex filed under the wrong level.
TEST(KCoreLevelOrder, LayOutFollowsThePeelOrder) {
    const std::vector<std::uint32_t> core{1, 0, 2, 1, 2, 0};
    const std::vector<std::uint32_t> peel{5, 1, 3, 0, 4, 2};
    KCoreLevelOrder order;
    order.reset(core.size());
    order.lay_out(peel, core, core.size());
    ExpectLevel(order, 0, {5, 1});
    ExpectLevel(order, 1, {3, 0});
    ExpectLevel(order, 2, {4, 2});
    EXPECT_EQ(order.position(3), KCoreLevelOrder::kStep);
    std::vector<std::uint8_t> seen;
    EXPECT_TRUE(order.consistent(core, core.size(), seen));
    std::vector<std::uint32_t> wrong = core;
    wrong[0] = 2;
    EXPECT_FALSE(order.consistent(wrong, core.size(), seen));
    // Appending after the tail steps by kStep; growing adds room without linking.
    order.grow(7);
    order.link_after(6, order.tail(0), 0);
    ExpectLevel(order, 0, {5, 1, 6});
    EXPECT_EQ(order.position(6), order.position(1) + KCoreLevelOrder::kStep);
}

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


// Batches that move many vertices by several levels at once, or that both lower and raise the same
// vertices, repaired in bulk: the result must be what the re-peel gives, the kept order and labels
// must describe the graph, and the repair must not have fallen back to a peel. A second batch then
// runs on what the first left.
struct BulkCase {
    std::string name;
    std::vector<Rec> initial;
    std::vector<Rec> batch;
    std::vector<Rec> then;
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class KCoreBulkCases : public ::testing::TestWithParam<BulkCase> {};

TEST_P(KCoreBulkCases, MatchTheRepeelWithoutFallingBack) {
    const BulkCase& c = GetParam();
    DynamicGraph g;
    g.apply(batch_of(c.initial));
    DynamicGraph twin_graph = g;
    KCore k(g);
    ReferenceKCore<DynamicGraph> twin(twin_graph);
    for (const auto& records : {std::vector<Rec>{{'+', 0, 0}, {'-', 0, 0}}, c.batch, c.then}) {
        const UpdateBatch b = batch_of(records);
        k.apply(b);
        twin.apply(b);
        EXPECT_EQ(k.core(), twin.core());
        EXPECT_EQ(k.core(), reference_core_numbers(g));
        EXPECT_EQ(k.last_repaired_vertices(), twin.last_repaired_vertices());
        EXPECT_FALSE(k.last_apply_peeled_whole());
        EXPECT_TRUE(k.maintained_state_consistent());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KCoreBulkCases,
    ::testing::Values(
        // Core numbers 1 to 7 in one batch: the risers of each level seed the next.
        BulkCase{"CliqueFormsInOneBatch", path(0, 12), clique(8), {{'-', 0, 1}, {'+', 0, 11}}},
        // From 7 down to 1 in one batch: the dropped vertices drop again at the lower levels.
        BulkCase{"CliqueDissolvesInOneBatch", clique(8) + path(7, 12), flipped(clique(8)) + path(0, 7),
                 {{'+', 0, 2}, {'+', 1, 3}}},
        // The densest core loses edges and gains others: it drops while the removals are repaired
        // and rises again with the insertions.
        BulkCase{"DensestCoreDownAndUp", clique(7) + path(6, 10),
                 {{'-', 0, 1}, {'-', 2, 3}, {'-', 4, 5}, {'+', 0, 7}, {'+', 1, 7}, {'+', 2, 7}, {'+', 3, 7},
                  {'+', 4, 7}, {'+', 5, 7}, {'+', 6, 7}},
                 {{'-', 0, 7}, {'+', 0, 1}}},
        // Edges removed and inserted again, and inserted and removed again, in one batch: only
        // the net changes count.
        BulkCase{"InAndOutAgain", clique(5) + path(4, 8),
                 {{'-', 0, 1}, {'+', 0, 1}, {'+', 5, 8}, {'-', 5, 8}, {'+', 0, 1}, {'-', 2, 3}, {'+', 6, 6}},
                 {{'+', 2, 3}}},
        // Two removals cut one path into three parts, and an insertion joins two of them: each
        // cut is judged with the later removals still in place.
        BulkCase{"CutsInARow", path(0, 9), {{'-', 2, 3}, {'-', 3, 4}, {'-', 6, 7}, {'+', 0, 8}},
                 {{'+', 3, 10}, {'-', 0, 1}}},
        // Insertions that reconnect what the removals of the same batch cut.
        BulkCase{"CutAndMendedInOneBatch", clique(4) + path(3, 8), {{'-', 4, 5}, {'-', 5, 6}, {'+', 4, 6}, {'+', 0, 8}},
                 {{'-', 4, 6}}}),
    [](const ::testing::TestParamInfo<BulkCase>& info) { return info.param.name; });


// Streams of batches applied to two copies of a graph: one through the incremental analytic, one
// through the plain re-peel; now and then both graphs are changed behind the analytics' backs, and
// now and then both recompute.
TEST(IncrementalKCore, StreamsMatchTheRepeel) {
    for (const bool directed : {false, true}) {
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            Stream s{std::mt19937(seed), 10 + 4 * seed, 1 + seed % 3};
            DynamicGraph g(seed % 4, directed);
            // Start from a dense graph for some seeds, so that removals cascade through high cores.
            if (seed % 2 == 0) {
                UpdateBatch dense;
                for (std::uint32_t i = 0; i < 6 * s.span; ++i) dense.add(s.vertex(), s.vertex());
                g.apply(dense);
            }
            DynamicGraph twin_graph = g;
            KCore k(g);
            ReferenceKCore<DynamicGraph> twin(twin_graph);
            for (int step = 0; step < 150; ++step) {
                const std::string where = "directed " + std::to_string(directed) + " seed " + std::to_string(seed) +
                                          " step " + std::to_string(step);
                if (s.chance(3)) {
                    const UpdateBatch behind = s.batch(g, 4);
                    g.apply(behind);
                    twin_graph.apply(behind);
                }
                if (s.chance(10)) {
                    k.recompute();
                    twin.recompute();
                }
                const UpdateBatch b = s.batch(g, s.chance(10) ? 40 : 6);
                k.apply(b);
                twin.apply(b);
                ASSERT_EQ(g.version(), twin_graph.version()) << where;
                ASSERT_EQ(k.core(), twin.core()) << where;
                ASSERT_EQ(k.last_repaired_vertices(), twin.last_repaired_vertices()) << where;
                ASSERT_TRUE(k.maintained_state_consistent()) << where;
            }
            k.recompute();
            EXPECT_EQ(k.core(), reference_core_numbers(g));
        }
    }
}

// Long streams over a larger graph with heavy hubs, where insertions climb through big levels,
// removals cascade through high cores and the kept order is reshuffled many times: after every
// batch the core numbers match the re-peel and the kept order, counts and labels describe the
// graph.
TEST(IncrementalKCore, LongHubStreamsKeepTheOrder) {
    for (std::uint32_t seed = 21; seed <= 24; ++seed) {
        Stream s{std::mt19937(seed), 300, 12};
        DynamicGraph g;
        UpdateBatch dense;
        for (std::uint32_t i = 0; i < 3000; ++i) dense.add(s.vertex(), s.vertex());
        g.apply(dense);
        DynamicGraph twin_graph = g;
        KCore k(g);
        ReferenceKCore<DynamicGraph> twin(twin_graph);
        for (int step = 0; step < 250; ++step) {
            const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            UpdateBatch b = s.batch(g, step % 25 == 0 ? 400 : 40);
            // Hub-to-hub edges in and out again, to move the top levels up and down.
            for (int i = 0; i < 6; ++i) {
                const std::uint32_t u = s.below(s.hubs), v = s.below(s.hubs);
                if (s.chance(50)) b.add(u, v);
                else b.remove(u, v);
            }
            k.apply(b);
            twin.apply(b);
            ASSERT_EQ(k.core(), twin.core()) << where;
            ASSERT_EQ(k.last_repaired_vertices(), twin.last_repaired_vertices()) << where;
            ASSERT_TRUE(k.maintained_state_consistent()) << where;
        }
    }
}

// Interrupting an apply or a recompute part-way leaves the analytic usable: recompute() gives the
// core numbers again, and later batches are reported as the re-peel reports them.
TEST(IncrementalKCore, InterruptionLeavesItRecoverable) {
    struct Stop {};
    static int countdown = 0;
    Stream s{std::mt19937(7), 2000, 3};
    DynamicGraph g;
    UpdateBatch dense;
    for (int i = 0; i < 40000; ++i) dense.add(s.vertex(), s.vertex());
    g.apply(dense);
    KCore k(g);
    int stopped = 0;
    for (int round = 0; round < 24; ++round) {
        countdown = 1 + round % 3;
        Interruption::install([] {
            if (--countdown == 0) throw Stop{};
        });
        try {
            if (round % 3 == 0) {
                k.recompute();
            } else {
                UpdateBatch b;
                for (int i = 0; i < 20000; ++i) {
                    std::uint32_t u = s.vertex(), v = s.vertex();
                    if (i % 2 && s.present_edge(g, u, v)) b.remove(u, v);
                    else b.add(u, v);
                }
                k.apply(b);
            }
        } catch (const Stop&) {
            ++stopped;
        }
        Interruption::install(nullptr);
        k.recompute();
        ASSERT_EQ(k.core(), reference_core_numbers(g)) << "round " << round;
        DynamicGraph twin_graph = g;
        ReferenceKCore<DynamicGraph> twin(twin_graph);
        const UpdateBatch b = s.batch(g, 30);
        k.apply(b);
        twin.apply(b);
        ASSERT_EQ(k.core(), twin.core()) << "round " << round;
        ASSERT_EQ(k.last_repaired_vertices(), twin.last_repaired_vertices()) << "round " << round;
        ASSERT_TRUE(k.maintained_state_consistent()) << "round " << round;
    }
    EXPECT_GT(stopped, 12);
}

// The peel that the kept order is set up from, written level by level as a scan: each level takes
// the vertices of `inside` whose counter is the level, in a scan of those not yet removed in
// ascending id order, then the ones that come down to the level, in the order they do. Counters
// start as the number of neighbours inside (a self-loop once); neighbours outside count as removed
// before the peel. Records the removal order, each vertex's core number, its neighbours removed
// after it (a self-loop included) and those of at least its core number.
struct ScanPeel {
    std::vector<std::uint32_t> order;
    Cores core, later, support;
};

ScanPeel scan_peel(const DynamicGraph& g, const std::vector<std::uint8_t>& inside) {
    const std::uint64_t n = g.vertex_count();
    ScanPeel p;
    p.core.assign(n, 0);
    p.later.assign(n, 0);
    p.support.assign(n, 0);
    std::vector<std::uint8_t> removed(n, 0);
    std::vector<std::uint32_t> remaining;
    std::uint32_t level = ~0u;
    for (std::uint32_t x = 0; x < n; ++x) {
        if (!inside[x]) continue;
        remaining.push_back(x);
        for (const std::uint32_t w : g.neighbors(x)) p.core[x] += inside[w];
        level = std::min(level, p.core[x]);
    }
    while (!remaining.empty()) {
        const std::size_t first = p.order.size();
        std::uint32_t next = ~0u;
        std::vector<std::uint32_t> kept;
        for (const std::uint32_t x : remaining) {
            if (removed[x]) continue;
            if (p.core[x] == level) {
                p.order.push_back(x);
            } else {
                kept.push_back(x);
                next = std::min(next, p.core[x]);
            }
        }
        remaining.swap(kept);
        for (std::size_t i = first; i < p.order.size(); ++i) {
            const std::uint32_t x = p.order[i];
            for (const std::uint32_t w : g.neighbors(x)) {
                if (!inside[w]) continue;
                p.later[x] += !removed[w];
                p.support[x] += !removed[w] || p.core[w] == level;
                if (!removed[w] && p.core[w] > level && --p.core[w] == level) p.order.push_back(w);
            }
            removed[x] = 1;
        }
        level = p.order.size() == first ? next : level + 1;
    }
    return p;
}

// The peel's by-products, which the kept order and its counts are set up from, are those of the
// plain scan above: the removal order (each level in ascending id order at its start, then in the order
// vertices come down to it), the core numbers and both counts. Graphs with a hub among leaves,
// isolated vertices before, between and after the rest, self-loops, a clique with tails, and
// random graphs around hubs, some with edges still in the delta lists; peeled whole, from each
// level up (the peel that takes over from stopped insertions) and up to each level (the one that
// takes over from stopped removals).
TEST(KCorePeel, ByProductsMatchTheLevelScan) {
    std::vector<std::pair<std::string, DynamicGraph>> graphs;
    {
        DynamicGraph g;
        std::vector<Rec> recs;
        for (std::uint32_t leaf = 3; leaf < 300; leaf += 2) recs.push_back({'+', 150, leaf});
        for (std::uint32_t leaf = 3; leaf < 60; leaf += 6) recs.push_back({'+', leaf, leaf + 2});
        recs.push_back({'+', 7, 7});
        recs.push_back({'+', 150, 150});
        recs.push_back({'+', 305, 305});
        g.apply(batch_of(recs));
        g.apply(batch_of({{'+', 320, 320}, {'-', 320, 320}}));
        graphs.emplace_back("HubAmongLeavesAndIsolated", std::move(g));
    }
    {
        DynamicGraph g;
        std::vector<Rec> recs = clique(12) + path(11, 40) + path(50, 60);
        for (std::uint32_t x = 0; x < 60; x += 3) recs.push_back({'+', 70, x});
        recs.push_back({'+', 40, 5});
        g.apply(batch_of(recs));
        graphs.emplace_back("CliqueWithTailsAndHub", std::move(g));
    }
    for (const std::uint32_t seed : {3u, 4u, 5u}) {
        Stream s{std::mt19937(seed), 500, 6};
        DynamicGraph g;
        UpdateBatch dense;
        for (std::uint32_t i = 0; i < 3000; ++i) dense.add(s.vertex(), s.vertex());
        g.apply(dense);
        // Small batches leave their edges in the delta lists.
        for (int round = 0; round < 4; ++round) g.apply(s.batch(g, 12));
        graphs.emplace_back("HubStream" + std::to_string(seed), std::move(g));
    }
    for (auto& [name, g] : graphs) {
        const std::uint64_t n = g.vertex_count();
        const ScanPeel expected = scan_peel(g, std::vector<std::uint8_t>(n, 1));
        Cores core(n, 0), later, support;
        std::vector<std::uint32_t> remaining(n), order;
        for (std::uint32_t x = 0; x < n; ++x) remaining[x] = x;
        std::uint64_t entries = 0;
        ASSERT_TRUE(kcore_peel(g, core, remaining, &order, KCorePeelCounts{later, support}, entries)) << name;
        EXPECT_EQ(order, expected.order) << name;
        EXPECT_EQ(core, expected.core) << name;
        EXPECT_EQ(later, expected.later) << name;
        EXPECT_EQ(support, expected.support) << name;
        EXPECT_EQ(core, reference_core_numbers(g)) << name;
        std::uint64_t degrees = 0;
        for (std::uint32_t x = 0; x < n; ++x) degrees += g.neighbors(x).size();
        EXPECT_EQ(entries, degrees) << name;
        // Without an order it only finds the core numbers, here of the vertices listed in
        // descending id order.
        Cores bare(n, 7);
        std::vector<std::uint32_t> listed(n);
        for (std::uint32_t x = 0; x < n; ++x) listed[x] = static_cast<std::uint32_t>(n - 1 - x);
        kcore_peel(g, bare, listed, nullptr, KCorePeelCounts{later, support}, entries);
        EXPECT_EQ(bare, expected.core) << name;
        const std::uint32_t top = *std::max_element(expected.core.begin(), expected.core.end());
        // One working storage for every level, as the analytic keeps it from batch to batch.
        KCoreBandScratch band;
        for (std::uint32_t k = 1; k <= top; ++k) {
            const std::string where = name + " from " + std::to_string(k);
            std::vector<std::uint8_t> upper(n);
            Cores from = expected.core, from_later = expected.later, from_support = expected.support;
            // Entries of the k-core are only known to be at least k.
            for (std::uint32_t x = 0; x < n; ++x) {
                upper[x] = expected.core[x] >= k;
                if (upper[x]) from[x] = k + x % 3;
            }
            const ScanPeel sub = scan_peel(g, upper);
            std::vector<std::uint32_t> upper_order;
            kcore_peel_from(g, from, k, band, upper_order, KCorePeelCounts{from_later, from_support});
            EXPECT_EQ(from, expected.core) << where;
            EXPECT_EQ(upper_order, sub.order) << where;
            for (std::uint32_t x = 0; x < n; ++x) {
                EXPECT_EQ(from_later[x], upper[x] ? sub.later[x] : expected.later[x]) << where << " vertex " << x;
                EXPECT_EQ(from_support[x], upper[x] ? sub.support[x] : expected.support[x]) << where << " vertex " << x;
            }
        }
        // Peeled up to each level (the peel that takes over from stopped removals): the whole
        // peel's first levels, with its counts; the vertices above keep theirs.
        for (std::uint32_t k = 0; k < top; ++k) {
            const std::string where = name + " up to " + std::to_string(k);
            Cores up_to = expected.core, up_later = expected.later, up_support = expected.support;
            std::vector<std::uint32_t> lower_order;
            for (const std::uint32_t x : expected.order) {
                if (expected.core[x] <= k) lower_order.push_back(x);
            }
            // Entries up to k are only known to be at most k; the counts there are stale.
            for (std::uint32_t x = 0; x < n; ++x) {
                if (expected.core[x] <= k) {
                    up_to[x] = x % (k + 1);
                    up_later[x] = up_support[x] = 99;
                }
            }
            std::vector<std::uint32_t> scratch, peeled;
            kcore_peel_up_to(g, up_to, k, scratch, peeled, KCorePeelCounts{up_later, up_support});
            EXPECT_EQ(up_to, expected.core) << where;
            EXPECT_EQ(peeled, lower_order) << where;
            EXPECT_EQ(up_later, expected.later) << where;
            EXPECT_EQ(up_support, expected.support) << where;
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
