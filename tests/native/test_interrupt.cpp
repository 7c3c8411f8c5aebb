// Interruption: a check that throws at its k-th run stops every long operation at an interruption
// point, and what the operation leaves behind is valid: the graph consistent, the analytic brought
// back by recompute() to exactly what a fresh one computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analytics/incremental_bfs.hpp"
#include "analytics/incremental_components.hpp"
#include "analytics/incremental_kcore.hpp"
#include "analytics/incremental_pagerank.hpp"
#include "analytics/incremental_triangle_count.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"
#include "importers/edge_array.hpp"
#include "weighted/incremental_sssp.hpp"
#include "weighted/weighted_graph.hpp"

namespace kestrune {
namespace {

// Has no base class, so EXPECT_THROW cannot mistake a standard exception from the operation for
// the planned stop.
struct Interrupted {};

// Counts the runs of the check and throws at run number `throw_at` (0: never).
struct Countdown {
    // Static because the check is installed as a plain function pointer and has no object to
    // reach. The value outlives the installer, so a test can read afterwards at which run the
    // operation stopped.
    inline static std::uint64_t runs = 0;
    inline static std::uint64_t throw_at = 0;
    static void check() {
        // The count goes up before the comparison, so the first run is 1 and a `throw_at` of 0 is
        // not met. After a throw at run k, `runs` is k.
        if (++runs == throw_at) throw Interrupted{};
    }
};

// Installs the countdown with a check at every interruption point for one scope.
class CheckEveryPoint {
public:
    explicit CheckEveryPoint(std::uint64_t throw_at) {
        Countdown::runs = 0;
        Countdown::throw_at = throw_at;
        Interruption::install(&Countdown::check, 1);
    }
    // Runs during unwinding too, so the check is gone before anything else touches the graph. The
    // counters are left as they are until the next installation.
    ~CheckEveryPoint() { Interruption::install(nullptr); }
    CheckEveryPoint(const CheckEveryPoint&) = delete;
    CheckEveryPoint& operator=(const CheckEveryPoint&) = delete;
};

// The runs of the check that `op` makes when nothing throws.
std::uint64_t points_of(const std::function<void()>& op) {
    CheckEveryPoint counting(0);
    op();
    return Countdown::runs;
}

// A spread of stopping places: the first and last points and some between.
std::vector<std::uint64_t> stops(std::uint64_t points) {
    // For 100 points this gives 1, 2, 25, 50, 75, 99 and 100. For few points the quotients can be
    // 0 or repeat, hence the filter and the removal of duplicates, which needs the sorted order.
    std::vector<std::uint64_t> at = {1, 2, points / 4, points / 2, 3 * points / 4, points - 1, points};
    std::erase_if(at, [&](std::uint64_t k) { return k == 0 || k > points; });
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
}

// Needs n of at least 1, since n - 1 would wrap at 0. Callers may pass more than the graph's
// vertex count, so that records also name ids it does not have yet; removals are random pairs and
// can name absent edges.
UpdateBatch random_batch(std::mt19937& rng, std::uint32_t n, std::size_t size, double removal_share) {
    std::uniform_int_distribution<std::uint32_t> id(0, n - 1);
    std::bernoulli_distribution removal(removal_share);
    UpdateBatch b;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t u = id(rng), v = id(rng);
        if (removal(rng)) {
            b.remove(u, v);
        } else {
            b.add(u, v);
        }
    }
    return b;
}

// A graph of n vertices with a few hubs, so that repairs and solves run through many points.
DynamicGraph random_graph(std::uint32_t n, std::size_t edges, bool directed, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> id(0, n - 1);
    std::uniform_int_distribution<std::uint32_t> hub(0, 3);
    DynamicGraph g(n, directed);
    UpdateBatch b;
    // Every third edge starts at one of the vertices 0 to 3: of 4000 edges 1334 do, about 333 for
    // each hub.
    for (std::size_t i = 0; i < edges; ++i) b.add(i % 3 == 0 ? hub(rng) : id(rng), id(rng));
    g.apply(b);
    return g;
}

std::vector<std::vector<std::uint32_t>> views(const DynamicGraph& g, bool in) {
    std::vector<std::vector<std::uint32_t>> all(g.vertex_count());
    for (std::uint32_t x = 0; x < g.vertex_count(); ++x) {
        auto into = [&](std::uint32_t y) { all[x].push_back(y); };
        if (in) {
            g.for_each_in_neighbor(x, into);
        } else {
            g.for_each_out_neighbor(x, into);
        }
    }
    return all;
}

// Every view ascending and duplicate-free, the in view the transpose of the out view, and the out
// view symmetric on an undirected graph.
void expect_consistent(const DynamicGraph& g) {
    const auto out = views(g, false);
    const auto in = views(g, true);
    std::vector<std::vector<std::uint32_t>> transpose(g.vertex_count());
    for (std::uint32_t x = 0; x < out.size(); ++x) {
        // Looks for a neighbour that is greater than or equal to its successor, so a repeated id
        // is rejected as well as a descending one: 1, 2, 2 fails.
        const bool ascending = std::adjacent_find(out[x].begin(), out[x].end(), std::greater_equal<>()) == out[x].end();
        ASSERT_TRUE(ascending);
        ASSERT_EQ(g.out_degree(x), out[x].size());
        // x only rises, so each transposed list is built in ascending order without repeats.
        // Comparing it with the in view therefore checks the order of that view too.
        for (std::uint32_t y : out[x]) transpose[y].push_back(x);
    }
    EXPECT_EQ(in, transpose);
    if (!g.directed()) {
        EXPECT_EQ(out, transpose);
    }
}

// Counts the points in one undisturbed run, then repeats the operation from a new setup for each
// chosen stop. The counts carry over only if `setup` restores the same state and `op` is
// deterministic; otherwise a late stop might not be reached and the expected throw would not come.
template <class Op, class Check>
void for_each_stop(const std::function<void()>& setup, Op&& op, Check&& check) {
    setup();
    const std::uint64_t points = points_of(op);
    ASSERT_GT(points, 3u) << "the operation reaches too few interruption points to test";
    for (std::uint64_t k : stops(points)) {
        SCOPED_TRACE("stopped at point " + std::to_string(k) + " of " + std::to_string(points));
        setup();
        {
            // The inner scope removes the countdown before `check` runs, so the recomputations and
            // fresh analytics built there are not interrupted and do not change `Countdown::runs`.
            CheckEveryPoint stopper(k);
            EXPECT_THROW(op(), Interrupted);
        }
        check();
    }
}

class InterruptedAnalytics : public ::testing::TestWithParam<bool> {};

TEST_P(InterruptedAnalytics, GraphApplyStopsBetweenRecordsOrBeforeLayingIn) {
    const bool directed = GetParam();
    for (std::size_t size : {std::size_t{300}, std::size_t{5000}}) {
        SCOPED_TRACE("batch of " + std::to_string(size));
        std::unique_ptr<DynamicGraph> g;
        std::mt19937 rng(7);
        // Drawn once, outside the setup, so the counting run and each stopped run apply the same
        // records. Ids go up to 899 on a graph of 800 vertices, so the batch can also grow it.
        const UpdateBatch batch = random_batch(rng, 900, size, 0.4);
        std::vector<std::vector<std::uint32_t>> before;
        for_each_stop(
            [&] {
                g = std::make_unique<DynamicGraph>(random_graph(800, 4000, directed, 3));
                before = views(*g, false);
            },
            [&] { g->apply(batch); },
            [&] {
                expect_consistent(*g);
                // The single apply in `random_graph` gave version 1; an interrupted apply must not
                // advance it, even when some records went in.
                EXPECT_EQ(g->version(), 1u);
                // The records before the stopping place, and none after it.
                DynamicGraph twin = random_graph(800, 4000, directed, 3);
                // Below the threshold a check comes before each record, so a stop at run k leaves
                // k - 1 applied: run 1 leaves none, run 2 leaves one. From the threshold up, the
                // batch goes in whole or not at all. The views hold one list per vertex, so
                // comparing them also shows that the vertex range did not grow early.
                const std::size_t applied = size < DynamicGraph::kBulkThreshold ? Countdown::runs - 1 : 0;
                twin.apply_updates(std::span<const EdgeUpdate>(batch.records().data(), applied));
                EXPECT_EQ(views(*g, false), views(twin, false));
            });
    }
}

TEST_P(InterruptedAnalytics, RecomputeRestoresBfsKCoreAndPageRank) {
    const bool directed = GetParam();
    std::unique_ptr<DynamicGraph> g;
    std::unique_ptr<BasicIncrementalBFS<DynamicGraph>> bfs;
    std::unique_ptr<BasicIncrementalKCore<DynamicGraph>> kcore;
    std::unique_ptr<BasicIncrementalPageRank<DynamicGraph>> pagerank;
    std::mt19937 rng(11);
    const UpdateBatch batch = random_batch(rng, 1200, 400, 0.5);
    auto setup = [&] {
        // The graph is replaced first because each analytic is tied to the graph it is constructed
        // on, and its `apply` takes only a batch. Everything here runs without the countdown, so
        // construction adds no points to the count.
        g = std::make_unique<DynamicGraph>(random_graph(1000, 6000, directed, 5));
        bfs = std::make_unique<BasicIncrementalBFS<DynamicGraph>>(*g, 0);
        kcore = std::make_unique<BasicIncrementalKCore<DynamicGraph>>(*g);
        pagerank = std::make_unique<BasicIncrementalPageRank<DynamicGraph>>(*g, 0.85);
    };
    auto bfs_restored = [&] {
        expect_consistent(*g);
        bfs->recompute();
        // The reference is computed on the graph as the interruption left it, perhaps with part of
        // the batch applied, not on the graph the full batch would give.
        EXPECT_EQ(bfs->distances(), BasicIncrementalBFS<DynamicGraph>(*g, 0).distances());
    };
    auto kcore_restored = [&] {
        expect_consistent(*g);
        kcore->recompute();
        EXPECT_EQ(kcore->core(), BasicIncrementalKCore<DynamicGraph>(*g).core());
    };
    auto pagerank_restored = [&] {
        expect_consistent(*g);
        // The values are compared without a tolerance, so these arguments must lead to the same
        // arithmetic as the constructor's own solve. Changing them could break equality even if
        // both results had converged.
        pagerank->recompute(200, 1e-12);
        EXPECT_EQ(pagerank->values(), BasicIncrementalPageRank<DynamicGraph>(*g, 0.85).values());
    };
    {
        SCOPED_TRACE("bfs");
        for_each_stop(setup, [&] { bfs->recompute(); }, bfs_restored);
        for_each_stop(setup, [&] { bfs->apply(batch); }, bfs_restored);
    }
    {
        SCOPED_TRACE("core numbers");
        for_each_stop(setup, [&] { kcore->recompute(); }, kcore_restored);
        for_each_stop(setup, [&] { kcore->apply(batch); }, kcore_restored);
    }
    {
        SCOPED_TRACE("pagerank");
        for_each_stop(setup, [&] { pagerank->recompute(200, 1e-12); }, pagerank_restored);
        for_each_stop(setup, [&] { pagerank->apply(batch, 24, 1e-9, 0.6); }, pagerank_restored);
    }
}

TEST_P(InterruptedAnalytics, TriangleCountStaysExactAndComponentsStayUsable) {
    const bool directed = GetParam();
    std::unique_ptr<DynamicGraph> g;
    std::unique_ptr<BasicIncrementalTriangleCount<DynamicGraph>> triangles;
    std::unique_ptr<BasicIncrementalComponents<DynamicGraph>> components;
    std::mt19937 rng(13);
    const UpdateBatch batch = random_batch(rng, 600, 3000, 0.5);
    const UpdateBatch later = random_batch(rng, 700, 200, 0.5);
    auto setup = [&] {
        g = std::make_unique<DynamicGraph>(random_graph(500, 5000, directed, 9));
        triangles = std::make_unique<BasicIncrementalTriangleCount<DynamicGraph>>(*g);
        components = std::make_unique<BasicIncrementalComponents<DynamicGraph>>(*g);
    };
    for_each_stop(setup, [&] { triangles->apply(batch); }, [&] {
        // Each record is measured and applied together, so the count is that of the graph.
        expect_consistent(*g);
        // Unlike the other analytics, the count is compared without a recompute() first.
        EXPECT_EQ(triangles->value(), BasicIncrementalTriangleCount<DynamicGraph>(*g).value());
    });
    for_each_stop(setup, [&] { components->apply(batch); }, [&] {
        expect_consistent(*g);
        components->apply(later);  // stale labels, but no fault
        // The batches name ids up to 599 and 699, so the loop also asks about ids that no record
        // can have created. Labels may be out of date here, so only their range is checked.
        for (std::uint32_t v = 0; v < 800; ++v) EXPECT_LT(components->component(v), 800u);
    });
}

// A construction stopped anywhere leaves the graph as it was, so that building the analytic again
// gives what an uninterrupted construction gives.
TEST_P(InterruptedAnalytics, ConstructionsStopAnywhereAndLeaveTheGraphAlone) {
    DynamicGraph g = random_graph(300, 2400, GetParam(), 11);
    const auto out_before = views(g, false);
    struct Case {
        const char* name;
        // Each result is widened to 64-bit values so that distances, labels, core numbers and a
        // single count fit one signature and compare the same way.
        std::function<std::vector<std::uint64_t>()> build;  // the analytic's observable result
    };
    const std::vector<Case> cases = {
        {"bfs", [&] {
             const BasicIncrementalBFS<DynamicGraph> bfs(g, 1);
             return std::vector<std::uint64_t>(bfs.distances().begin(), bfs.distances().end());
         }},
        {"components", [&] {
             BasicIncrementalComponents<DynamicGraph> c(g);
             std::vector<std::uint64_t> labels;
             for (std::uint32_t v = 0; v < g.vertex_count(); ++v) labels.push_back(c.component(v));
             return labels;
         }},
        {"core numbers", [&] {
             const BasicIncrementalKCore<DynamicGraph> k(g);
             return std::vector<std::uint64_t>(k.core().begin(), k.core().end());
         }},
        {"triangle count", [&] { return std::vector<std::uint64_t>{BasicIncrementalTriangleCount<DynamicGraph>(g).value()}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint64_t> expected = c.build();
        // The setup is empty because one graph serves all cases and stops: a construction that
        // altered it would show in the view comparison and would carry over into the later runs.
        for_each_stop([] {}, [&] { c.build(); }, [&] {
            EXPECT_EQ(views(g, false), out_before);
            EXPECT_EQ(c.build(), expected);
        });
    }
}

TEST_P(InterruptedAnalytics, ShortestPathsRecomputeAfterAnInterruption) {
    const bool directed = GetParam();
    std::unique_ptr<WeightedDynamicGraph> g;
    std::unique_ptr<BasicIncrementalWeightedSSSP<WeightedDynamicGraph>> sssp;
    std::mt19937 rng(17);
    std::uniform_int_distribution<std::uint32_t> id(0, 799);
    std::uniform_int_distribution<std::uint64_t> weight(0, 50);
    WeightedUpdateBatch initial, batch;
    for (int i = 0; i < 5000; ++i) initial.add(id(rng), id(rng), weight(rng));
    // Alternates 150 removals with 150 weight updates. The pairs are random, so many name edges
    // that are not present, but ids stay below 800 and the vertex range does not grow.
    for (int i = 0; i < 300; ++i) {
        if (i % 2 == 0) {
            batch.remove(id(rng), id(rng));
        } else {
            batch.update(id(rng), id(rng), weight(rng));
        }
    }
    auto setup = [&] {
        g = std::make_unique<WeightedDynamicGraph>(800, directed);
        // The edges go in before the analytic is built, so its distances already describe the full
        // graph when the batch or the recompute is interrupted.
        g->apply(initial);
        sssp = std::make_unique<BasicIncrementalWeightedSSSP<WeightedDynamicGraph>>(*g, 0);
    };
    auto restored = [&] {
        // `expect_consistent` takes a DynamicGraph, so the weighted graph is judged only through
        // the distances found on it.
        sssp->recompute();
        EXPECT_EQ(sssp->distances(), BasicIncrementalWeightedSSSP<WeightedDynamicGraph>(*g, 0).distances());
    };
    for_each_stop(setup, [&] { sssp->recompute(); }, restored);
    for_each_stop(setup, [&] { sssp->apply(batch); }, restored);
}

INSTANTIATE_TEST_SUITE_P(Graphs, InterruptedAnalytics, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The returned text becomes part of the test name, where only
                             // letters, digits and underscores are allowed.
                             return std::string(info.param ? "directed" : "undirected");
                         });

// The wide id range also stops the import while its vertex range grows.
TEST(InterruptedImport, StopsAnywhereAndLeavesNothingBehind) {
    for (std::uint32_t top : {3000u, 300000u}) {
        std::mt19937 rng(19);
        std::uniform_int_distribution<std::uint32_t> id(0, top);
        // The importer receives a bare pointer, so this length must match the 20000 by 2 shape
        // below; a larger row count there would read past the end.
        std::vector<std::uint32_t> ids(2 * 20000);
        for (auto& x : ids) x = id(rng);
        const std::vector<std::int64_t> shape = {20000, 2};
        for (bool directed : {false, true}) {
            // Nothing is left to inspect, since the graph is never returned when the import
            // throws. The test is that Interrupted comes out at each stop.
            for_each_stop([] {}, [&] { (void)from_numpy_edges(shape, ids.data(), directed); }, [] {});
        }
    }
}

}  // namespace
}  // namespace kestrune
