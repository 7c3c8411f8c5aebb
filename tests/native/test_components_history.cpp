// Large touched trees repaired in place from their kept union history: cuts near the leaves and
// at the hubs, satellites whose rank ties with or outranks the root where they rejoin, insertions
// after the cuts and reciprocal arcs, every batch checked against the twin that runs the full
// repair.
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

namespace kestrune {
namespace {

using Components = BasicIncrementalComponents<DynamicGraph>;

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

namespace kestrune {
namespace {

// A satellite tree hung deep inside a large tree by one edge, with chords from the satellite back
// into the large tree: removing the edges that currently join the two leaves a smaller side (the
// satellite) whose rank may tie with or outrank the root it meets where the earliest remaining
// chord rejoins it, or that splits off. Batches cut one or more joining edges alone, with
// insertions after the cuts (inside the satellite, back across, new chords), or, on a directed
// graph, one arc of a reciprocal pair; ids are shuffled so that union times fall anywhere. Labels
// and repair counts are compared with the twin after every batch.
struct SatelliteCase {
    std::string name;
    bool directed;
    std::uint32_t main_size, satellite_size;
    int chords;      // joining edges besides the hanging one
    int steps;
};

void PrintTo(const SatelliteCase& c, std::ostream* os) { *os << c.name; }

class ComponentsSatellite : public ::testing::TestWithParam<SatelliteCase> {};

TEST_P(ComponentsSatellite, CutsOfTheSatelliteMatchTheTwin) {
    const SatelliteCase& c = GetParam();
    std::mt19937_64 rng(c.main_size + c.satellite_size + (c.directed ? 1 : 0));
    const std::uint32_t n = c.main_size + c.satellite_size;
    std::vector<std::uint32_t> id(n);
    for (std::uint32_t i = 0; i < n; ++i) id[i] = i;
    std::shuffle(id.begin(), id.end(), rng);
    auto main_vertex = [&] { return id[rng() % c.main_size]; };
    auto satellite_vertex = [&] { return id[c.main_size + rng() % c.satellite_size]; };
    UpdateBatch initial;
    auto add_arc = [&](UpdateBatch& b, std::uint32_t u, std::uint32_t v) {
        if (c.directed && rng() % 2) std::swap(u, v);
        b.add(u, v);
        if (c.directed && rng() % 3 == 0) b.add(v, u);  // a reciprocal pair
    };
    for (std::uint32_t i = 1; i < c.main_size; ++i) add_arc(initial, id[i], id[rng() % i / (1 + rng() % 4)]);
    // The satellite as a balanced tree: its unions meet trees of equal rank often.
    for (std::uint32_t i = 1; i < c.satellite_size; ++i) add_arc(initial, id[c.main_size + i], id[c.main_size + (i - 1) / 2]);
    // Hung deep: at one of the large tree's last vertices.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> joins;
    joins.emplace_back(id[c.main_size + rng() % c.satellite_size], id[c.main_size - 1 - rng() % 16]);
    for (int k = 0; k < c.chords; ++k) joins.emplace_back(satellite_vertex(), main_vertex());
    for (const auto& e : joins) add_arc(initial, e.first, e.second);
    DynamicGraph g(n, c.directed);
    DynamicGraph tg(n, c.directed);
    g.apply(initial);
    tg.apply(initial);
    Components cc(g);
    ReferenceComponents<DynamicGraph> twin(tg);
    for (int step = 0; step < c.steps; ++step) {
        UpdateBatch b;
        // The joining edges still present, either way.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> present;
        for (const auto& e : joins) {
            if (g.has_edge(e.first, e.second)) present.push_back(e);
            if (c.directed && g.has_edge(e.second, e.first)) present.emplace_back(e.second, e.first);
        }
        const std::size_t cuts = present.empty() ? 0 : 1 + rng() % std::min<std::size_t>(present.size(), 3);
        for (std::size_t k = 0; k < cuts; ++k) {
            const auto e = present[rng() % present.size()];
            b.remove(e.first, e.second);
        }
        switch (step % 5) {
            case 1:  // insertions after the cuts: inside the satellite and a new chord
                add_arc(b, satellite_vertex(), satellite_vertex());
                joins.emplace_back(satellite_vertex(), main_vertex());
                add_arc(b, joins.back().first, joins.back().second);
                break;
            case 2:  // a cut edge back again in the same batch
                if (!present.empty()) b.add(present.front().first, present.front().second);
                break;
            case 3:  // inside the large tree, near where the satellite hangs
                add_arc(b, main_vertex(), id[c.main_size - 1 - rng() % 16]);
                break;
            default:
                break;
        }
        cc.apply(b);
        twin.apply(b);
        ASSERT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices()) << "step " << step;
        for (std::uint32_t v = 0; v < n; ++v) ASSERT_EQ(cc.component(v), twin.component(v)) << "step " << step << " vertex " << v;
        if (step % 3 == 2) {
            // The satellite joined again, by an insertion-only batch, when it split off.
            UpdateBatch back;
            joins.emplace_back(satellite_vertex(), main_vertex());
            add_arc(back, joins.back().first, joins.back().second);
            cc.apply(back);
            twin.apply(back);
            ASSERT_EQ(cc.last_repaired_vertices(), twin.last_repaired_vertices()) << "step " << step;
            for (std::uint32_t v = 0; v < n; ++v) ASSERT_EQ(cc.component(v), twin.component(v)) << "step " << step << " vertex " << v;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ComponentsSatellite,
    ::testing::Values(SatelliteCase{"undirected_small_satellite", false, 20000, 64, 2, 60},
                      SatelliteCase{"undirected_large_satellite", false, 20000, 4096, 3, 60},
                      SatelliteCase{"undirected_near_half", false, 12000, 8191, 4, 60},
                      SatelliteCase{"directed_small_satellite_reciprocal_arcs", true, 20000, 64, 2, 60},
                      SatelliteCase{"directed_large_satellite_reciprocal_arcs", true, 20000, 4096, 3, 60},
                      SatelliteCase{"directed_near_half_reciprocal_arcs", true, 12000, 8191, 4, 60}),
    [](const ::testing::TestParamInfo<SatelliteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune
