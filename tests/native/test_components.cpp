/*
 * Checks an incremental connected-components analytic by feeding it update batches and comparing
 * its labels with expected ones. Fixed cases list exact labels and repair counts, random streams
 * compare the partition with one computed afresh from the graph, and twin tests demand the same
 * label for each vertex as a reference analytic. An analytic applies a batch to its own graph as
 * well, so a twin needs a second graph that receives the same changes. The order is fixed: fill
 * the graph, construct the analytic, then send batches through the analytic unless a test changes
 * the graph directly on purpose.
 */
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
using test_support::labels_of;
using test_support::path;

using Components = BasicIncrementalComponents<DynamicGraph>;
using Labels = std::vector<std::uint32_t>;

struct ComponentsCase {
    // Also becomes the suffix of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    std::string name;
    bool directed;
    // Starting count only: records that name higher ids enlarge the graph. With 0 here and path(3)
    // as the initial records, three labels are expected.
    std::uint64_t vertices;
    std::vector<Rec> initial;  // applied to the graph before the analytic exists
    std::vector<Rec> batch;    // then applied through the analytic
    // One label per vertex after the batch, including vertices the batch itself adds. These are
    // exact roots, so a correct partition under different roots still fails.
    Labels labels;
    // Insert-only batches expect 0. A removal counts the whole components at both ends even if the
    // edge is absent: removing 1-3 with components {0,1} and {2,3} gives 4. A removal that names a
    // vertex the graph did not have yet adds nothing, as with 7-0 in the last case.
    std::uint64_t repaired;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ComponentsCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const ComponentsCase& c, std::ostream* os) { *os << c.name; }

class ComponentsCases : public ::testing::TestWithParam<ComponentsCase> {};

TEST_P(ComponentsCases, LabelsAndRepairedVertices) {
    const ComponentsCase& c = GetParam();
    DynamicGraph g(c.vertices, c.directed);
    g.apply(batch_of(c.initial));
    Components cc(g);
    // Construction counts as a repair of the whole graph, so the count starts at the number of
    // vertices and not at 0.
    EXPECT_EQ(cc.last_repaired_vertices(), g.vertex_count());
    const std::uint64_t version = g.version();
    cc.apply(batch_of(c.batch));
    // A batch with records raises the version by exactly one, however many records it has and even
    // if it removes an absent edge. An empty batch leaves it unchanged.
    EXPECT_EQ(g.version(), version + (c.batch.empty() ? 0 : 1));
    const Labels labels = labels_of(cc, g.vertex_count());
    EXPECT_EQ(labels, c.labels);
    // Independent of the handwritten labels: the partition is derived from the graph itself, so a
    // wrong expectation in the table shows up here.
    EXPECT_EQ(canonical_partition(labels), reference_partition(g));
    EXPECT_EQ(cc.last_repaired_vertices(), c.repaired);
}

// Labels follow union by rank. Inserting 2-1 between two single vertices is a tie, so the root of
// the first endpoint stays and both get label 2. Inserting 3-1 after path(2) meets root 0 of rank
// 1, so 3 takes label 0 although it comes first. Directed graphs join along an arc in either
// direction, but removing 1->0 does not undo 0->1.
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
    // The rebuild leaves roots 0 and 2 with rank 1 each. The next batch depends on those ranks as
    // well as on the labels.
    EXPECT_EQ(labels_of(cc, 4), (Labels{0, 0, 2, 2}));
    cc.apply(batch_of({{'+', 3, 0}}));  // both roots have rank 1: the root of 3 stays
    EXPECT_EQ(labels_of(cc, 4), (Labels{2, 2, 2, 2}));
    // The count belongs to the latest batch alone: the 4 vertices repaired by the removal do not
    // carry over into this insert-only batch.
    EXPECT_EQ(cc.last_repaired_vertices(), 0u);
}

// Two stars joined by an edge between ranks that tie: the tree's labels are no longer those of a
// rebuild. Edges between leaves of one star come after both of their forest edges and join
// nothing: they do not wait for a replay. An edge earlier than the joining edge on its forest path
// waits, and takes the joining edge's place when a removal cuts the path there.
TEST(IncrementalComponents, EdgesThatJoinNothingAlongTheForestDoNotWait) {
    for (const bool directed : {false, true}) {
        const std::vector<Rec> stars = {{'+', 0, 1}, {'+', 0, 2}, {'+', 0, 3}, {'+', 0, 4},
                                        {'+', 5, 6}, {'+', 5, 7}, {'+', 5, 8}, {'+', 5, 9}};
        DynamicGraph g(0, directed), tg(0, directed);
        g.apply(batch_of(stars));
        tg.apply(batch_of(stars));
        Components cc(g);
        // The twin needs a graph of its own, since applying a batch through either analytic also
        // changes the graph under it. On a shared graph each batch would be applied twice.
        ReferenceComponents<DynamicGraph> twin(tg);
        const std::vector<UpdateBatch> batches = {
            batch_of({{'+', 4, 9}}),
            batch_of({{'+', 1, 2}, {'+', 1, 3}, {'+', 2, 3}, {'+', 6, 7}, {'+', 7, 8}}),
            batch_of({{'+', 1, 9}}),
            batch_of({{'-', 4, 9}}),
        };
        // Edge 4-9 joins the stars, so nothing waits. Edge 1-2 comes after 0-1 and 0-2, and 6-7
        // after 5-6 and 5-7, so the second batch adds none. Edge 1-9 closes the path 1-0-4-9 and
        // sorts before 4-9, so one edge waits. Removing 4-9 lets 1-9 take its place, and the count
        // returns to 0.
        const std::vector<std::size_t> waiting = {0, 0, 1, 0};
        for (std::size_t i = 0; i < batches.size(); ++i) {
            cc.apply(batches[i]);
            twin.apply(batches[i]);
            EXPECT_EQ(cc.pending_edges(), waiting[i]) << "directed " << directed << " batch " << i;
            EXPECT_EQ(labels_of(cc, 10), labels_of(twin, 10)) << "directed " << directed << " batch " << i;
            EXPECT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices()) << "directed " << directed << " batch " << i;
        }
    }
}

TEST(IncrementalComponents, IdsWithoutAnEntryAreTheirOwnComponent) {
    DynamicGraph g(3, false);
    Components cc(g);
    // The graph has vertices 0 to 2, so 3 is the first id without an entry. The next line tries
    // the largest 32-bit id.
    EXPECT_EQ(cc.component(3), 3u);
    EXPECT_EQ(cc.component(0xFFFFFFFFu), 0xFFFFFFFFu);
    g.apply(batch_of({{'+', 5, 6}}));  // not through the analytic: unnoticed
    EXPECT_EQ(cc.component(6), 6u);
    // An empty batch does not pick up the edge 5-6 inserted directly, so 5 and 6 keep separate
    // labels even though the graph connects them.
    cc.apply(UpdateBatch{});
    EXPECT_EQ(labels_of(cc, 7), (Labels{0, 1, 2, 3, 4, 5, 6}));
    // An insert-only batch unites only its own endpoints. Vertices 6 and 0 tie and 6 stays the
    // root, while 5 keeps label 5 despite its edge to 6.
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
        // Throws on the check that brings the counter to 0: a value of 4 lets three checks pass
        // and stops at the fourth. A negative start moves away from 0, which turns the
        // interruption off.
        if (--checks_before_interrupt == 0) throw std::runtime_error("interrupted");
    });
    for (const bool directed : {false, true}) {
        for (const int stop_at : {1, 2, 4, 7}) {
            std::mt19937_64 rng(static_cast<std::uint64_t>(stop_at));
            // The size matters: the apply below must reach at least seven checks for the last
            // stop_at, or nothing is thrown and EXPECT_THROW fails.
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
            // Done on both graphs so that their versions stay in step, which the version
            // comparison after the interruption relies on.
            g.remove_edge(0, 0);
            tg.remove_edge(0, 0);
            UpdateBatch removals;
            for (int i = 0; i < 20; ++i) {
                const auto u = static_cast<std::uint32_t>(rng() % n);
                const auto view = g.neighbors(u);
                // Picks a present neighbour so that the removal can really cut something. A vertex
                // without neighbours gets a removal of its own self-loop instead.
                removals.remove(u, view.empty() ? u : view[rng() % view.size()]);
            }
            // Runs while the counter is still negative, so the hook does not throw here. The
            // countdown starts only on the next line.
            Interruption::check_now();
            checks_before_interrupt = stop_at;
            EXPECT_THROW(cc.apply(removals), std::runtime_error) << "stop at " << stop_at;
            checks_before_interrupt = -1;
            twin.apply(removals);
            // The twin has applied the removals, so a version one behind means the interrupted
            // call never changed g. Applying them directly then gives both graphs the same edges;
            // applying them in the other case would raise the version of g once too often.
            if (g.version() == tg.version() - 1) g.apply(removals);  // interrupted before the graph step
            UpdateBatch every_component;
            // Removing v-v names every vertex, and so touches every component, without changing
            // which vertices are connected.
            for (std::uint32_t v = 0; v < n; ++v) every_component.remove(v, v);
            cc.apply(every_component);
            twin.apply(every_component);
            EXPECT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices());
            EXPECT_EQ(labels_of(cc, n), labels_of(twin, n)) << "stop at " << stop_at;
        }
    }
    // The hook outlives this test, so it is cleared to keep later tests from running the
    // countdown.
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
                // One draw in eight may reach three ids past the current vertices, so batches also
                // enlarge the graph. With n = 10 the ids then run from 0 to 12.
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
                // A second record on the same endpoints can undo the one just added. The two ends
                // are drawn separately, so the result is u-v, v-u, or a self-loop on u or v. In a
                // directed graph v-u is a different arc and undoes nothing.
                if (rng() % 5 == 0) b.remove(rng() % 2 ? u : v, rng() % 2 ? v : u);
            }
            cc.apply(b);
            twin.apply(b);
            // The batch may have added vertices. The checks below and the next batch must use the
            // new count.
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
    // Upper bound for the initial insertions, not a fixed density: with 1 and 40 vertices, 0 to 40
    // are drawn, self-loops and repeats included.
    int edges_per_vertex;
    int rounds, steps;
    // Limits the random draws, not the records: a draw can add an extra removal, so a batch may be
    // longer than this.
    std::size_t max_batch;
    bool changes_behind_its_back;
};

// The stream suite is instantiated without a name generator, so its tests are numbered, and this
// output tells which stream a failure belongs to.
void PrintTo(const TwinStream& c, std::ostream* os) { *os << c.name; }

class ComponentsTwin : public ::testing::TestWithParam<TwinStream> {};

TEST_P(ComponentsTwin, SameLabelsAndRepairCountsAsTheStepByStepTwin) {
    const TwinStream& c = GetParam();
    std::mt19937_64 rng(c.directed ? 11 : 7);
    for (int round = 0; round < c.rounds; ++round) {
        std::uint32_t n = c.min_vertices + static_cast<std::uint32_t>(rng() % (c.max_vertices - c.min_vertices + 1));
        DynamicGraph g(n, c.directed);
        DynamicGraph tg(n, c.directed);
        // Changes made outside the analytics must reach both graphs, or the versions and labels
        // would differ for reasons unrelated to the analytic.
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
                    // Three of four removals aim at a present edge when u has one. The others keep
                    // the random v and often name an absent edge, which still triggers a repair.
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
            // Drawn before the switch may change the graph, so b can name edges that are already
            // gone or present by the time it is applied.
            const UpdateBatch b = random_batch(size);
            // With outside changes the draw runs from 0 to 7. Without them it runs from 2 to 7, so
            // the first two cases cannot occur and one step in six compacts.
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
            // Reading labels may compress paths, so about half the steps skip it and the next
            // batch meets an uncompressed forest. The last step always reads, so no round ends
            // unchecked.
            if (rng() % 2 == 0 || step + 1 == c.steps) {
                // Goes two ids past the last vertex to compare the answers for ids without an
                // entry too.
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

INSTANTIATE_TEST_SUITE_P(Directedness, ComponentsRandomStreams, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace kestrune
