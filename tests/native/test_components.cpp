#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analytics/incremental_components.hpp"
#include "analytics/traversal_check.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"
#include "tests/native/support.hpp"

namespace kestrune {
namespace {

using test_support::Rec;
using test_support::batch_of;
using test_support::path;

using Components = BasicIncrementalComponents<DynamicGraph>;
using Labels = std::vector<std::uint32_t>;

template <class C>
Labels labels_of(C& c, std::uint64_t n) {
    Labels out(n);
    for (std::uint64_t v = 0; v < n; ++v) out[v] = c.component(static_cast<std::uint32_t>(v));
    return out;
}

struct ComponentsCase {
    std::string name;
    bool directed;
    std::uint64_t vertices;
    std::vector<Rec> initial;  // applied to the graph before the analytic exists
    std::vector<Rec> batch;    // then applied through the analytic
    Labels labels;
    std::uint64_t repaired;
};

void PrintTo(const ComponentsCase& c, std::ostream* os) { *os << c.name; }

class ComponentsCases : public ::testing::TestWithParam<ComponentsCase> {};

TEST_P(ComponentsCases, LabelsAndRepairedVertices) {
    const ComponentsCase& c = GetParam();
    DynamicGraph g(c.vertices, c.directed);
    g.apply(batch_of(c.initial));
    Components cc(g);
    EXPECT_EQ(cc.last_repaired_vertices(), g.vertex_count());
    const std::uint64_t version = g.version();
    cc.apply(batch_of(c.batch));
    EXPECT_EQ(g.version(), version + (c.batch.empty() ? 0 : 1));
    const Labels labels = labels_of(cc, g.vertex_count());
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(canonical_partition(labels), reference_partition(g));
    EXPECT_EQ(cc.last_repaired_vertices(), c.repaired);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentsCases,
    ::testing::Values(
        ComponentsCase{"no_edges", false, 4, {}, {}, {0, 1, 2, 3}, 0},
        ComponentsCase{"path_built_at_construction", false, 0, path(3), {}, {0, 0, 0}, 0},
        ComponentsCase{"equal_ranks_keep_root_of_u", false, 4, {}, {{'+', 2, 1}}, {0, 2, 2, 3}, 0},
        ComponentsCase{"higher_rank_stays_root", false, 4, path(2), {{'+', 3, 1}}, {0, 0, 2, 0}, 0},
        ComponentsCase{"bridge_removal_splits", false, 0, path(4), {{'-', 1, 2}}, {0, 0, 2, 2}, 4},
        // Rebuilt in ascending order: 0-3, then 1-2, then 2-3 joins the two roots of rank 1.
        ComponentsCase{"non_bridge_removal_keeps_one_label", false, 5,
                       {{'+', 0, 1}, {'+', 1, 2}, {'+', 2, 3}, {'+', 3, 0}}, {{'-', 0, 1}}, {1, 1, 1, 1, 4}, 4},
        ComponentsCase{"absent_edge_removal_rebuilds_both_components", false, 5, {{'+', 0, 1}, {'+', 2, 3}},
                       {{'-', 1, 3}}, {0, 0, 2, 2, 4}, 4},
        ComponentsCase{"remove_then_insert_stays_together", false, 0, path(3), {{'-', 1, 2}, {'+', 2, 1}},
                       {0, 0, 0}, 3},
        // An insertion that a later record undoes joins nothing.
        ComponentsCase{"insert_then_remove_joins_nothing", false, 3, {}, {{'+', 0, 1}, {'-', 0, 1}}, {0, 1, 2}, 2},
        ComponentsCase{"insert_then_remove_other_orientation", false, 3, {}, {{'+', 1, 0}, {'-', 0, 1}},
                       {0, 1, 2}, 2},
        ComponentsCase{"insert_then_remove_of_new_vertex", false, 2, {}, {{'+', 1, 5}, {'-', 5, 1}},
                       {0, 1, 2, 3, 4, 5}, 0},
        ComponentsCase{"directed_insert_then_remove_reverse_still_joins", true, 3, {}, {{'+', 0, 1}, {'-', 1, 0}},
                       {0, 0, 2}, 2},
        ComponentsCase{"directed_edge_joins_weakly", true, 3, {}, {{'+', 2, 0}}, {2, 1, 2}, 0},
        ComponentsCase{"directed_absent_reverse_removal", true, 0, path(3), {{'-', 2, 1}}, {0, 0, 0}, 3},
        ComponentsCase{"new_vertices_and_self_loop", false, 0, path(2), {{'+', 3, 3}, {'+', 4, 1}, {'-', 7, 0}},
                       {0, 0, 2, 3, 0, 5, 6, 7}, 0}),
    [](const ::testing::TestParamInfo<ComponentsCase>& info) { return info.param.name; });

TEST(IncrementalComponents, RebuiltRootsThenMergeByTheTieRule) {
    DynamicGraph g(0, false);
    g.apply(batch_of(path(4)));
    Components cc(g);
    cc.apply(batch_of({{'-', 1, 2}}));
    EXPECT_EQ(labels_of(cc, 4), (Labels{0, 0, 2, 2}));
    cc.apply(batch_of({{'+', 3, 0}}));  // both roots have rank 1: the root of 3 stays
    EXPECT_EQ(labels_of(cc, 4), (Labels{2, 2, 2, 2}));
    EXPECT_EQ(cc.last_repaired_vertices(), 0u);
}

TEST(IncrementalComponents, IdsWithoutAnEntryAreTheirOwnComponent) {
    DynamicGraph g(3, false);
    Components cc(g);
    EXPECT_EQ(cc.component(3), 3u);
    EXPECT_EQ(cc.component(0xFFFFFFFFu), 0xFFFFFFFFu);
    g.apply(batch_of({{'+', 5, 6}}));  // not through the analytic: unnoticed
    EXPECT_EQ(cc.component(6), 6u);
    cc.apply(UpdateBatch{});
    EXPECT_EQ(labels_of(cc, 7), (Labels{0, 1, 2, 3, 4, 5, 6}));
    cc.apply(batch_of({{'+', 6, 0}}));
    EXPECT_EQ(labels_of(cc, 7), (Labels{6, 1, 2, 3, 4, 5, 6}));
}

// An interruption (the check throws) inside the marking or the rebuild leaves a forest that later
// batches use safely: once a batch touches every component, the labels are again those of an
// analytic that was never interrupted. A change behind the analytic's back first sends the
// removals to the marking and full rebuild (repaired in place, they take too little work to reach
// an interruption point).
int checks_before_interrupt = 0;

TEST(IncrementalComponents, InterruptedApplyLeavesAUsableForest) {
    Interruption::install([] {
        if (--checks_before_interrupt == 0) throw std::runtime_error("interrupted");
    });
    for (const bool directed : {false, true}) {
        for (const int stop_at : {1, 2, 4, 7}) {
            std::mt19937_64 rng(static_cast<std::uint64_t>(stop_at));
            const std::uint32_t n = 150000;
            UpdateBatch initial;
            for (std::uint32_t i = 0; i < 3 * n; ++i) initial.add(rng() % n, rng() % n);
            DynamicGraph g(n, directed);
            DynamicGraph tg(n, directed);
            g.apply(initial);
            tg.apply(initial);
            checks_before_interrupt = -1;  // never during construction
            Components cc(g);
            ReferenceComponents<DynamicGraph> twin(tg);
            g.remove_edge(0, 0);
            tg.remove_edge(0, 0);
            UpdateBatch removals;
            for (int i = 0; i < 20; ++i) {
                const auto u = static_cast<std::uint32_t>(rng() % n);
                const auto view = g.neighbors(u);
                removals.remove(u, view.empty() ? u : view[rng() % view.size()]);
            }
            Interruption::check_now();
            checks_before_interrupt = stop_at;
            EXPECT_THROW(cc.apply(removals), std::runtime_error) << "stop at " << stop_at;
            checks_before_interrupt = -1;
            twin.apply(removals);
            if (g.version() == tg.version() - 1) g.apply(removals);  // interrupted before the graph step
            UpdateBatch every_component;
            for (std::uint32_t v = 0; v < n; ++v) every_component.remove(v, v);
            cc.apply(every_component);
            twin.apply(every_component);
            EXPECT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices());
            EXPECT_EQ(labels_of(cc, n), labels_of(twin, n)) << "stop at " << stop_at;
        }
    }
    Interruption::install(nullptr);
}

// The analytic changes its graph exactly as Graph.apply does, and its partition equals that of a
// fresh union-find after every batch.
class ComponentsRandomStreams : public ::testing::TestWithParam<bool> {};

TEST_P(ComponentsRandomStreams, MatchFreshPartitionAfterEveryBatch) {
    const bool directed = GetParam();
    std::mt19937_64 rng(directed ? 5 : 3);
    for (int round = 0; round < 100; ++round) {
        std::uint32_t n = 4 + static_cast<std::uint32_t>(rng() % 40);
        DynamicGraph g(n, directed);
        DynamicGraph twin(n, directed);
        UpdateBatch initial;
        for (std::uint32_t i = 0; i < n; ++i) initial.add(rng() % n, rng() % n);
        g.apply(initial);
        twin.apply(initial);
        Components cc(g);
        ASSERT_EQ(canonical_partition(labels_of(cc, n)), reference_partition(g));
        for (int step = 0; step < 25; ++step) {
            UpdateBatch b;
            const std::size_t m = rng() % 10;
            for (std::size_t i = 0; i < m; ++i) {
                const std::uint32_t span = n + (rng() % 8 == 0 ? 3 : 0);
                const auto u = static_cast<std::uint32_t>(rng() % span);
                auto v = static_cast<std::uint32_t>(rng() % span);
                if (rng() % 10 == 0) v = u;
                if (rng() % 2 == 0) {
                    const auto view = g.neighbors(u);
                    if (!view.empty()) v = view[rng() % view.size()];
                    b.remove(u, v);
                } else {
                    b.add(u, v);
                }
                if (rng() % 5 == 0) b.remove(rng() % 2 ? u : v, rng() % 2 ? v : u);
            }
            cc.apply(b);
            twin.apply(b);
            n = static_cast<std::uint32_t>(g.vertex_count());
            ASSERT_EQ(g.version(), twin.version());
            for (std::uint32_t x = 0; x < n; ++x) ASSERT_EQ(g.neighbors(x), twin.neighbors(x));
            ASSERT_EQ(canonical_partition(labels_of(cc, n)), reference_partition(g))
                << "round " << round << " step " << step;
        }
    }
}

// Labels and repair counts equal, bit for bit, those of a twin that runs every step in full, also
// when the graph changes behind the analytic's back (edges, new vertices, the same batch applied
// twice, compaction), on small and large touched components, with and without label reads that
// compress paths in between.
struct TwinStream {
    std::string name;
    bool directed;
    std::uint32_t min_vertices, max_vertices;
    int edges_per_vertex;
    int rounds, steps;
    std::size_t max_batch;
    bool changes_behind_its_back;
};

void PrintTo(const TwinStream& c, std::ostream* os) { *os << c.name; }

class ComponentsTwin : public ::testing::TestWithParam<TwinStream> {};

TEST_P(ComponentsTwin, SameLabelsAndRepairCountsAsTheStepByStepTwin) {
    const TwinStream& c = GetParam();
    std::mt19937_64 rng(c.directed ? 11 : 7);
    for (int round = 0; round < c.rounds; ++round) {
        std::uint32_t n = c.min_vertices + static_cast<std::uint32_t>(rng() % (c.max_vertices - c.min_vertices + 1));
        DynamicGraph g(n, c.directed);
        DynamicGraph tg(n, c.directed);
        auto on_both = [&](auto&& step) {
            step(g);
            step(tg);
        };
        UpdateBatch initial;
        const std::uint64_t m = rng() % (static_cast<std::uint64_t>(c.edges_per_vertex) * n + 1);
        for (std::uint64_t i = 0; i < m; ++i) initial.add(rng() % n, rng() % n);
        on_both([&](DynamicGraph& x) { x.apply(initial); });
        if (rng() % 2) on_both([](DynamicGraph& x) { x.compact(); });
        Components cc(g);
        ReferenceComponents<DynamicGraph> twin(tg);
        ASSERT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices());
        auto random_batch = [&](std::size_t size) {
            UpdateBatch b;
            for (std::size_t i = 0; i < size; ++i) {
                const std::uint32_t span = n + (rng() % 8 == 0 ? 3 : 0);
                const auto u = static_cast<std::uint32_t>(rng() % span);
                auto v = static_cast<std::uint32_t>(rng() % span);
                if (rng() % 16 == 0) v = u;
                if (rng() % 2 == 0) {
                    const auto view = g.neighbors(u);
                    if (!view.empty() && rng() % 4 != 0) v = view[rng() % view.size()];
                    b.remove(u, v);
                } else {
                    b.add(u, v);
                }
                if (rng() % 6 == 0) b.remove(rng() % 2 ? u : v, rng() % 2 ? v : u);
            }
            return b;
        };
        for (int step = 0; step < c.steps; ++step) {
            const std::size_t size = rng() % 3 == 0 ? 0 : 1 + rng() % c.max_batch;
            const UpdateBatch b = random_batch(size);
            switch (c.changes_behind_its_back ? rng() % 8 : 2 + rng() % 6) {
                case 0: {  // changed behind the analytic's back
                    const UpdateBatch other = random_batch(1 + rng() % c.max_batch);
                    on_both([&](DynamicGraph& x) { x.apply(other); });
                    break;
                }
                case 1:  // the same batch already applied by another party
                    on_both([&](DynamicGraph& x) { x.apply(b); });
                    break;
                case 2:
                    on_both([](DynamicGraph& x) { x.compact(); });
                    break;
                default:
                    break;
            }
            cc.apply(b);
            twin.apply(b);
            ASSERT_EQ(g.version(), tg.version());
            n = static_cast<std::uint32_t>(g.vertex_count());
            ASSERT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices())
                << "round " << round << " step " << step;
            if (rng() % 2 == 0 || step + 1 == c.steps) {
                for (std::uint32_t x = 0; x < n + 2; ++x) {
                    ASSERT_EQ(cc.component(x), twin.component(x)) << "round " << round << " step " << step << " vertex " << x;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ComponentsTwin,
    ::testing::Values(TwinStream{"undirected_small", false, 2, 40, 1, 150, 30, 8, true},
                      TwinStream{"directed_small", true, 2, 40, 1, 150, 30, 8, true},
                      TwinStream{"undirected_dense", false, 50, 300, 4, 20, 30, 40, true},
                      TwinStream{"directed_dense", true, 50, 300, 3, 20, 30, 40, true},
                      TwinStream{"undirected_sparse_large", false, 2000, 5000, 1, 3, 40, 100, true},
                      TwinStream{"directed_sparse_large", true, 2000, 5000, 1, 3, 40, 100, true},
                      // Only this analytic changes the graph: rebuilds are skipped where allowed.
                      TwinStream{"undirected_small_own", false, 2, 40, 2, 150, 30, 4, false},
                      TwinStream{"directed_small_own", true, 2, 40, 2, 150, 30, 4, false},
                      TwinStream{"undirected_dense_own", false, 50, 300, 6, 20, 40, 6, false},
                      TwinStream{"directed_dense_own", true, 50, 300, 5, 20, 40, 6, false},
                      TwinStream{"undirected_sparse_large_own", false, 2000, 5000, 2, 3, 40, 30, false},
                      TwinStream{"directed_sparse_large_own", true, 2000, 5000, 2, 3, 40, 30, false}));

// Batches that remove edges of the spanning forest the rebuilds united along, followed by
// insertions whose roots depend on the rebuilt ranks; every batch is compared with the twin.
struct ForestCase {
    std::string name;
    bool directed;
    std::vector<Rec> initial;                // applied before the analytic exists
    std::vector<std::vector<Rec>> batches;  // then applied through the analytic, one by one
};

void PrintTo(const ForestCase& c, std::ostream* os) { *os << c.name; }

class ComponentsForestCases : public ::testing::TestWithParam<ForestCase> {};

TEST_P(ComponentsForestCases, SameLabelsAndRepairCountsAsTheTwin) {
    const ForestCase& c = GetParam();
    DynamicGraph g(0, c.directed);
    DynamicGraph tg(0, c.directed);
    g.apply(batch_of(c.initial));
    tg.apply(batch_of(c.initial));
    Components cc(g);
    ReferenceComponents<DynamicGraph> twin(tg);
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
        cc.apply(batch_of(c.batches[i]));
        twin.apply(batch_of(c.batches[i]));
        const std::uint64_t n = g.vertex_count();
        EXPECT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices()) << "batch " << i;
        EXPECT_EQ(labels_of(cc, n), labels_of(twin, n)) << "batch " << i;
        EXPECT_EQ(canonical_partition(labels_of(cc, n)), reference_partition(g)) << "batch " << i;
    }
}

std::vector<Rec> cycle(std::uint32_t n) {
    std::vector<Rec> recs = path(n);
    recs.push_back({'+', n - 1, 0});
    return recs;
}

// A 6 x 6 grid: many cycles, so most removed forest edges have several replacements.
std::vector<Rec> grid6() {
    std::vector<Rec> recs;
    for (std::uint32_t r = 0; r < 6; ++r) {
        for (std::uint32_t c = 0; c < 6; ++c) {
            if (c + 1 < 6) recs.push_back({'+', 6 * r + c, 6 * r + c + 1});
            if (r + 1 < 6) recs.push_back({'+', 6 * r + c, 6 * r + c + 6});
        }
    }
    return recs;
}

std::vector<Rec> with(std::vector<Rec> a, const std::vector<Rec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentsForestCases,
    ::testing::Values(
        // The forest of the 8-cycle holds every edge but 6-7: removing 2-3 leaves 6-7 as the only
        // edge across.
        ForestCase{"only_crossing_edge_replaces", false, with(cycle(8), {{'+', 9, 10}}),
                   {{{'-', 2, 3}}, {{'+', 10, 4}}, {{'-', 5, 6}}, {{'+', 0, 9}}}},
        ForestCase{"bridge_without_replacement", false, with(path(6), path(3)),
                   {{{'-', 2, 3}}, {{'+', 5, 1}}, {{'-', 0, 1}, {'-', 4, 5}}, {{'+', 0, 4}}}},
        ForestCase{"several_forest_edges_of_one_tree", false, grid6(),
                   {{{'-', 0, 1}, {'-', 7, 13}, {'-', 14, 15}, {'-', 20, 26}, {'-', 28, 29}},
                    {{'-', 1, 7}, {'-', 2, 8}, {'-', 6, 7}, {'+', 0, 35}},
                    {{'+', 40, 41}, {'+', 41, 3}},
                    {{'-', 3, 9}, {'-', 3, 4}, {'-', 2, 3}, {'+', 9, 41}}}},
        ForestCase{"insert_and_remove_inside_the_touched_tree", false, with(grid6(), path(4)),
                   {{{'-', 0, 1}, {'+', 1, 35}, {'-', 0, 6}, {'+', 0, 6}, {'+', 2, 33}, {'-', 2, 33}},
                    {{'+', 5, 30}, {'+', 1, 36}},
                    {{'-', 1, 35}, {'-', 4, 5}, {'+', 4, 5}, {'-', 11, 5}}}},
        // Insertions inside a tree (kept aside until its next repair) and between trees (joining
        // their forests), then removals of the new and the old edges.
        ForestCase{"insertions_then_removals", false, with(cycle(10), with(path(3), {{'+', 20, 21}})),
                   {{{'+', 0, 5}, {'+', 2, 7}},
                    {{'+', 9, 20}, {'+', 21, 1}},
                    {{'-', 1, 2}, {'-', 6, 7}},
                    {{'+', 3, 8}},
                    {{'-', 0, 5}, {'-', 9, 20}},
                    {{'-', 3, 8}, {'-', 0, 1}, {'+', 22, 2}}}},
        // A cut near the middle of a long path: both pieces are large.
        ForestCase{"large_piece_split_off", false, with(path(400), {{'+', 0, 399}}),
                   {{{'-', 200, 201}}, {{'-', 100, 101}, {'-', 300, 301}}, {{'+', 402, 403}, {'+', 403, 7}}}},
        ForestCase{"directed_reciprocal_pairs_and_self_loops", true,
                   {{'+', 0, 1}, {'+', 1, 0}, {'+', 1, 2}, {'+', 2, 2}, {'+', 3, 2}, {'+', 2, 3},
                    {'+', 3, 0}, {'+', 4, 3}, {'+', 4, 4}, {'+', 5, 6}},
                   {{{'-', 0, 1}},
                    {{'-', 1, 0}, {'-', 2, 3}},
                    {{'+', 6, 4}, {'+', 1, 0}},
                    {{'-', 3, 2}, {'-', 2, 2}, {'+', 0, 4}},
                    {{'-', 4, 3}, {'-', 3, 0}}}},
        // The forest holds the pair 0-1 through the arc 1->0; the arc 0->1 comes later.
        ForestCase{"directed_earlier_arc_inserted_later", true,
                   {{'+', 1, 0}, {'+', 2, 1}, {'+', 0, 2}, {'+', 3, 4}},
                   {{{'+', 0, 1}}, {{'-', 1, 0}}, {{'-', 2, 1}, {'+', 4, 0}}, {{'-', 0, 2}, {'+', 2, 3}}}}),
    [](const ::testing::TestParamInfo<ForestCase>& info) { return info.param.name; });

// Random streams shaped to cut the kept spanning forest: sparse graphs that are mostly random
// trees, removal batches concentrated on one component along a random walk (several forest
// edges of one tree at once, often with insertions and re-insertions inside it), and
// insertion-only batches inside and between trees in between. Only this analytic changes the
// graph; every batch is compared with the twin.
struct ForestStream {
    std::string name;
    bool directed;
    std::uint32_t min_vertices, max_vertices;
    double extra_edges_per_vertex;  // beyond the random trees
    int rounds, steps;
};

void PrintTo(const ForestStream& c, std::ostream* os) { *os << c.name; }

class ComponentsForestStreams : public ::testing::TestWithParam<ForestStream> {};

TEST_P(ComponentsForestStreams, SameLabelsAndRepairCountsAsTheTwin) {
    const ForestStream& c = GetParam();
    std::mt19937_64 rng(c.directed ? 23 : 19);
    for (int round = 0; round < c.rounds; ++round) {
        const std::uint32_t n = c.min_vertices + static_cast<std::uint32_t>(rng() % (c.max_vertices - c.min_vertices + 1));
        DynamicGraph g(n, c.directed);
        DynamicGraph tg(n, c.directed);
        UpdateBatch initial;
        auto add_arc = [&](UpdateBatch& b, std::uint32_t u, std::uint32_t v) {
            if (c.directed && rng() % 2) std::swap(u, v);
            b.add(u, v);
            if (c.directed && rng() % 4 == 0) b.add(v, u);  // a reciprocal pair
        };
        for (std::uint32_t v = 1; v < n; ++v) {
            if (rng() % 20 != 0) add_arc(initial, v, static_cast<std::uint32_t>(rng() % v));
        }
        const auto extra = static_cast<std::uint64_t>(c.extra_edges_per_vertex * n);
        for (std::uint64_t i = 0; i < extra; ++i) add_arc(initial, rng() % n, rng() % n);
        for (std::uint32_t i = 0; i < n / 50; ++i) {
            const auto v = static_cast<std::uint32_t>(rng() % n);
            initial.add(v, v);
        }
        g.apply(initial);
        tg.apply(initial);
        Components cc(g);
        ReferenceComponents<DynamicGraph> twin(tg);
        // A neighbour of x either way, or x itself if it has none.
        auto neighbour = [&](std::uint32_t x) {
            std::vector<std::uint32_t> view = g.neighbors(x);
            if (c.directed) g.for_each_in_neighbor(x, [&](std::uint32_t y) { view.push_back(y); });
            return view.empty() ? x : view[rng() % view.size()];
        };
        for (int step = 0; step < c.steps; ++step) {
            UpdateBatch b;
            if (rng() % 3 == 0) {
                // Insertions only: inside the component of a walk, and between random vertices.
                std::uint32_t x = static_cast<std::uint32_t>(rng() % n);
                for (int i = 0; i < 1 + static_cast<int>(rng() % 4); ++i) {
                    std::uint32_t y = x;
                    for (int k = 0; k < 6; ++k) y = neighbour(y);
                    add_arc(b, x, y);
                    add_arc(b, static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % n));
                    x = y;
                }
            } else {
                // Removals along a walk in one component, with insertions inside it mixed in.
                std::uint32_t x = static_cast<std::uint32_t>(rng() % n);
                const int removals = 1 + static_cast<int>(rng() % 8);
                for (int i = 0; i < removals; ++i) {
                    const std::uint32_t y = neighbour(x);
                    if (c.directed && !g.has_edge(x, y)) {
                        b.remove(y, x);
                    } else {
                        b.remove(x, y);
                    }
                    switch (rng() % 6) {
                        case 0: b.add(x, y); break;                      // removed and back again
                        case 1: b.add(x, neighbour(neighbour(y))); break;  // a new edge inside
                        case 2: {                                        // inserted, then removed
                            const std::uint32_t z = neighbour(neighbour(x));
                            b.add(z, y);
                            b.remove(z, y);
                            break;
                        }
                        default: break;
                    }
                    x = rng() % 5 == 0 ? neighbour(y) : y;
                }
            }
            cc.apply(b);
            twin.apply(b);
            ASSERT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices()) << "round " << round << " step " << step;
            for (std::uint32_t v = 0; v < g.vertex_count(); ++v) {
                ASSERT_EQ(cc.component(v), twin.component(v)) << "round " << round << " step " << step << " vertex " << v;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ComponentsForestStreams,
    ::testing::Values(ForestStream{"undirected_trees", false, 20, 200, 0.05, 40, 40},
                      ForestStream{"directed_trees", true, 20, 200, 0.05, 40, 40},
                      ForestStream{"undirected_few_cycles", false, 200, 3000, 0.3, 6, 60},
                      ForestStream{"directed_few_cycles", true, 200, 3000, 0.3, 6, 60},
                      ForestStream{"undirected_dense", false, 100, 600, 3.0, 6, 60},
                      ForestStream{"directed_dense", true, 100, 600, 2.0, 6, 60}),
    [](const ::testing::TestParamInfo<ForestStream>& info) { return info.param.name; });

// More insertions inside trees than are worth keeping aside: their trees lose their forests until
// a rebuild, also when an insertion joins them to other trees; removals then follow.
TEST(IncrementalComponents, ManyInsertionsInsideTreesThenJoinsAndRemovals) {
    for (const bool directed : {false, true}) {
        std::mt19937_64 rng(directed ? 31 : 29);
        const std::uint32_t trees = 40, size = 100, n = trees * size;
        DynamicGraph g(n, directed);
        DynamicGraph tg(n, directed);
        UpdateBatch initial;
        for (std::uint32_t t = 0; t < trees; ++t) {
            for (std::uint32_t i = 1; i < size; ++i) initial.add(t * size + i, t * size + static_cast<std::uint32_t>(rng() % i));
        }
        g.apply(initial);
        tg.apply(initial);
        Components cc(g);
        ReferenceComponents<DynamicGraph> twin(tg);
        auto in_tree = [&](std::uint32_t t) { return t * size + static_cast<std::uint32_t>(rng() % size); };
        std::vector<std::uint32_t> joined;
        for (int step = 0; step < 12; ++step) {
            UpdateBatch b;
            switch (step % 4) {
                case 0:  // inside the trees, far more than a few
                    for (int i = 0; i < 1500; ++i) {
                        const auto t = static_cast<std::uint32_t>(rng() % trees);
                        b.add(in_tree(t), in_tree(t));
                    }
                    break;
                case 1:  // joining trees
                    joined.clear();
                    for (int i = 0; i < 3; ++i) {
                        joined.push_back(in_tree(rng() % trees));
                        b.add(joined.back(), in_tree(rng() % trees));
                    }
                    break;
                default:  // removals of present edges at the joined trees
                    for (int i = 0; i < 4; ++i) {
                        const std::uint32_t u = joined[rng() % joined.size()];
                        const auto view = g.neighbors(u);
                        if (!view.empty()) b.remove(u, view[rng() % view.size()]);
                    }
                    b.add(in_tree(rng() % trees), in_tree(rng() % trees));
                    break;
            }
            cc.apply(b);
            twin.apply(b);
            ASSERT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices()) << "step " << step;
            ASSERT_EQ(labels_of(cc, n), labels_of(twin, n)) << "directed " << directed << " step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Directedness, ComponentsRandomStreams, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Large trees whose kept union history is repaired in place: random trees (ids shuffled, so that
// the rebuild's union order has no shape of its own) with a few chords, and a long path whose
// forest is as deep as it gets. Every batch cuts forest edges, near the leaves (a small side
// below the cut) or near the hubs (the small side above it), alone, several in one tree, followed
// in the same batch by insertions inside and between trees, or, on directed graphs, removing one
// arc of a reciprocal pair. Labels and repair counts are compared with the twin after every batch.
struct HistoryStream {
    std::string name;
    bool directed;
    std::uint32_t vertices;
    bool path;                   // a shuffled path instead of a random tree
    double chords_per_vertex;    // extra random edges
    double reciprocal_share;     // directed: share of tree arcs present both ways
    int steps;
};

void PrintTo(const HistoryStream& c, std::ostream* os) { *os << c.name; }

class ComponentsHistory : public ::testing::TestWithParam<HistoryStream> {};

TEST_P(ComponentsHistory, CutsInLargeTreesMatchTheTwin) {
    const HistoryStream& c = GetParam();
    std::mt19937_64 rng(c.vertices + (c.directed ? 1 : 0));
    const std::uint32_t n = c.vertices;
    std::vector<std::uint32_t> id(n);
    for (std::uint32_t i = 0; i < n; ++i) id[i] = i;
    std::shuffle(id.begin(), id.end(), rng);
    UpdateBatch initial;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tree;
    for (std::uint32_t i = 1; i < n; ++i) {
        // Random trees attach to an early vertex more often: hubs with many leaves, as in R-MAT.
        const std::uint32_t parent = c.path ? i - 1 : static_cast<std::uint32_t>(rng() % i / (1 + rng() % 4));
        std::uint32_t a = id[i], b = id[parent];
        if (c.directed && rng() % 2) std::swap(a, b);
        initial.add(a, b);
        if (c.directed && std::uniform_real_distribution<>(0, 1)(rng) < c.reciprocal_share) initial.add(b, a);
        tree.emplace_back(a, b);
    }
    const auto chords = static_cast<std::uint64_t>(c.chords_per_vertex * n);
    for (std::uint64_t i = 0; i < chords; ++i) initial.add(rng() % n, rng() % n);
    DynamicGraph g(n, c.directed);
    DynamicGraph tg(n, c.directed);
    g.apply(initial);
    tg.apply(initial);
    Components cc(g);
    ReferenceComponents<DynamicGraph> twin(tg);
    // A present edge at x, either way, or none.
    auto edge_at = [&](std::uint32_t x, std::pair<std::uint32_t, std::uint32_t>& e) {
        std::vector<std::uint32_t> out = g.neighbors(x);
        std::vector<std::uint32_t> in;
        if (c.directed) g.for_each_in_neighbor(x, [&](std::uint32_t y) { in.push_back(y); });
        const std::size_t k = out.size() + in.size();
        if (k == 0) return false;
        const std::size_t pick = rng() % k;
        e = pick < out.size() ? std::pair{x, out[pick]} : std::pair{in[pick - out.size()], x};
        return true;
    };
    for (int step = 0; step < c.steps; ++step) {
        UpdateBatch b;
        std::pair<std::uint32_t, std::uint32_t> e;
        const int cuts = 1 + static_cast<int>(rng() % (step % 3 == 0 ? 1 : 12));
        for (int k = 0; k < cuts; ++k) {
            // Alternately an edge of the original tree near its leaves (late tree positions) and
            // one at a hub (early positions, where most leaves hang).
            const std::size_t at = k % 2 == 0 ? tree.size() - 1 - rng() % (tree.size() / 4)
                                              : rng() % std::max<std::size_t>(1, tree.size() / 64);
            std::uint32_t x = rng() % 2 ? tree[at].first : tree[at].second;
            if (!edge_at(x, e)) continue;
            b.remove(e.first, e.second);
            if (c.directed && rng() % 3 == 0) b.remove(e.second, e.first);  // both arcs of a pair
        }
        switch (step % 4) {
            case 1:  // insertions inside the touched trees and between trees, after the cuts
                for (int k = 0; k < 4; ++k) {
                    std::uint32_t x = rng() % n;
                    for (int hop = 0; hop < 5 && edge_at(x, e); ++hop) x = e.first == x ? e.second : e.first;
                    b.add(static_cast<std::uint32_t>(rng() % n), x);
                    b.add(x, static_cast<std::uint32_t>(rng() % n));
                }
                break;
            case 2:  // a removed edge back again, and a new vertex hung on
                if (edge_at(static_cast<std::uint32_t>(rng() % n), e)) {
                    b.remove(e.first, e.second);
                    b.add(e.first, e.second);
                }
                b.add(static_cast<std::uint32_t>(g.vertex_count() + rng() % 3), static_cast<std::uint32_t>(rng() % n));
                break;
            default:
                break;
        }
        cc.apply(b);
        twin.apply(b);
        ASSERT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices()) << "step " << step;
        for (std::uint32_t v = 0; v < g.vertex_count(); ++v) {
            ASSERT_EQ(cc.component(v), twin.component(v)) << "step " << step << " vertex " << v;
        }
        // Insertions only, between batches of cuts: joins and chords checked against the history.
        UpdateBatch joins;
        for (int k = 0; k < 6; ++k) joins.add(static_cast<std::uint32_t>(rng() % g.vertex_count()), static_cast<std::uint32_t>(rng() % g.vertex_count()));
        cc.apply(joins);
        twin.apply(joins);
        ASSERT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices()) << "step " << step;
    }
    for (std::uint32_t v = 0; v < g.vertex_count(); ++v) ASSERT_EQ(cc.component(v), twin.component(v)) << "vertex " << v;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ComponentsHistory,
    ::testing::Values(HistoryStream{"undirected_random_tree", false, 100000, false, 0.05, 0, 40},
                      HistoryStream{"undirected_random_tree_more_chords", false, 60000, false, 0.5, 0, 40},
                      HistoryStream{"undirected_deep_path", false, 60000, true, 0.02, 0, 30},
                      HistoryStream{"directed_random_tree_reciprocal_arcs", true, 100000, false, 0.05, 0.3, 40},
                      HistoryStream{"directed_deep_path_reciprocal_arcs", true, 60000, true, 0.02, 0.5, 30}),
    [](const ::testing::TestParamInfo<HistoryStream>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune
