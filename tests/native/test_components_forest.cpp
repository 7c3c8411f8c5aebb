// Batches that cut the spanning forest the rebuilds united along: small fixed cases, random
// streams concentrated on one tree, and insertions inside trees beyond what is kept aside, every
// batch checked against the twin that runs the full repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analytics/incremental_components.hpp"
#include "analytics/traversal_check.hpp"
#include "graph/dynamic_graph.hpp"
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

}  // namespace
}  // namespace kestrune
