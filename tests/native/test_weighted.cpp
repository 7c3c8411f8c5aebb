#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <queue>
#include <stdexcept>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "graph/interrupt.hpp"
#include "tests/native/support.hpp"
#include "weighted/incremental_sssp.hpp"
#include "weighted/sssp_check.hpp"
#include "weighted/weighted_graph.hpp"
#include "weighted/weighted_update_batch.hpp"

namespace kestrune {
namespace {

using SSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;
using test_support::switching_point;
using Neighbors = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
constexpr std::uint64_t kUnreachable = SSSP::unreachable;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The graph as a plain map of directed edges, changed record by record.
struct ModelGraph {
    bool directed;
    std::uint64_t n = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> edges;

    void apply(const WeightedUpdateBatch& batch) {
        for (const WeightedEdgeUpdate& r : batch) {
            n = std::max<std::uint64_t>(n, std::uint64_t{std::max(r.u, r.v)} + 1);
            set(r.u, r.v, r);
            if (!directed) set(r.v, r.u, r);
        }
    }
    void set(std::uint32_t u, std::uint32_t v, const WeightedEdgeUpdate& r) {
        if (r.insert) {
            edges[{u, v}] = r.weight;
        } else {
            edges.erase({u, v});
        }
    }
    Neighbors neighbors(std::uint32_t u) const {
        Neighbors out;
        for (auto it = edges.lower_bound({u, 0}); it != edges.end() && it->first.first == u; ++it) {
            out.emplace_back(it->first.second, it->second);
        }
        return out;
    }
};

void expect_same_graph(const WeightedDynamicGraph& g, const ModelGraph& model) {
    ASSERT_EQ(g.vertex_count(), model.n);
    std::vector<Neighbors> want_in(model.n);
    for (const auto& [edge, w] : model.edges) want_in[edge.second].emplace_back(edge.first, w);
    for (std::uint32_t u = 0; u < model.n; ++u) {
        const Neighbors want = model.neighbors(u);
        ASSERT_EQ(g.neighbors(u), want) << "vertex " << u;
        ASSERT_EQ(g.degree(u), want.size());
        for (const auto& [v, w] : want) ASSERT_EQ(g.weight(u, v), w);
        // The in-neighbours are the transpose, in ascending order.
        Neighbors in;
        g.for_each_in_neighbor(u, [&](std::uint32_t x, std::uint64_t w) { in.emplace_back(x, w); });
        ASSERT_EQ(in, want_in[u]) << "into vertex " << u;
    }
}

// Records over [0, id_range), a share of them at vertex 0 so that its map grows past the flat
// limit and, once removals dominate, shrinks back.
WeightedEdgeUpdate random_record(std::mt19937_64& rng, std::uint32_t id_range, double insert_share,
                                 std::uint64_t max_weight) {
    std::uniform_int_distribution<std::uint32_t> id(0, id_range - 1);
    std::uniform_int_distribution<std::uint64_t> weight(0, max_weight);
    std::bernoulli_distribution insert(insert_share);
    std::bernoulli_distribution at_hub(0.3);
    const std::uint32_t u = at_hub(rng) ? 0 : id(rng);
    const std::uint32_t v = id(rng);
    if (insert(rng)) return WeightedEdgeUpdate{u, v, weight(rng), true, 0};
    return WeightedEdgeUpdate{u, v, 0, false, 0};
}

WeightedUpdateBatch make_batch(const std::vector<WeightedEdgeUpdate>& records) {
    WeightedUpdateBatch batch;
    for (const WeightedEdgeUpdate& r : records) {
        if (r.insert) {
            batch.add(r.u, r.v, r.weight, r.timestamp);
        } else {
            batch.remove(r.u, r.v, r.timestamp);
        }
    }
    return batch;
}

TEST(WeightedUpdateBatch, RecordsInOrder) {
    WeightedUpdateBatch batch;
    batch.add(1, 2, 7, 3);
    batch.update(2, 3, kMax);
    batch.remove(4, 5, 9);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_TRUE(batch[0].insert && batch[0].weight == 7 && batch[0].timestamp == 3);
    EXPECT_TRUE(batch[1].insert && batch[1].u == 2 && batch[1].v == 3 && batch[1].weight == kMax);
    EXPECT_TRUE(!batch[2].insert && batch[2].u == 4 && batch[2].v == 5 && batch[2].weight == 0 &&
                batch[2].timestamp == 9);
}

// One map through growth far past a leaf and back to nothing, twice, against std::map: leaves
// split, shrink, join and turn flat again. Ids at both ends of the range are included. Every change
// and lookup passes the same bound on the ids: none, the true one, one far above every id (all ids
// crowd the start of the range, so lookups gallop far from their first guess), and one far below
// most ids (a wrong hint); lookups stay exact whatever the hint.
TEST(WeightedNeighborMap, GrowAndShrinkMatchStdMap) {
    for (const std::uint64_t id_bound : {std::uint64_t{0}, std::uint64_t{1} << 32, std::uint64_t{1} << 44, std::uint64_t{64}}) {
        SCOPED_TRACE(id_bound);
        std::mt19937_64 rng(3);
        std::uniform_int_distribution<std::uint32_t> pick(0, 6000);
        auto id = [&] {
            const std::uint32_t x = pick(rng);
            return x == 0 ? 0xFFFFFFFFu : x == 1 ? 0u : x * 7919u;
        };
        WeightedNeighborMap map;
        std::map<std::uint32_t, std::uint64_t> model;
        bool saw_split = false;
        for (int phase = 0; phase < 4; ++phase) {
            const bool growing = phase % 2 == 0;
            for (int step = 0; step < 12000; ++step) {
                const std::uint32_t v = id();
                if (growing ? step % 4 != 0 : step % 4 == 0) {
                    const std::uint64_t w = rng();
                    map.set(v, w, id_bound);
                    model[v] = w;
                } else {
                    ASSERT_EQ(map.erase(v, id_bound), model.erase(v) == 1);
                }
                const std::uint32_t probe = step % 3 == 0 ? v : id();
                const std::uint64_t* found = map.find(probe, id_bound);
                const auto it = model.find(probe);
                ASSERT_EQ(found != nullptr, it != model.end());
                if (found != nullptr) {
                    ASSERT_EQ(*found, it->second);
                }
                ASSERT_EQ(map.find(probe), found);
                ASSERT_EQ(map.size(), model.size());
                saw_split = saw_split || map.is_split();
                if (step % 211 == 0 || step == 11999) {
                    std::vector<std::pair<std::uint32_t, std::uint64_t>> walked;
                    map.for_each([&](std::uint32_t x, std::uint64_t w) { walked.emplace_back(x, w); });
                    ASSERT_EQ(walked, (std::vector<std::pair<std::uint32_t, std::uint64_t>>(model.begin(), model.end())));
                }
            }
            if (!growing) {
                // Empty it completely.
                for (auto it = model.begin(); it != model.end(); it = model.erase(it)) ASSERT_TRUE(map.erase(it->first, id_bound));
                ASSERT_EQ(map.size(), 0u);
                ASSERT_FALSE(map.is_split());
            }
        }
        EXPECT_TRUE(saw_split);
    }
}

// Random streams against the plain model, with a hub vertex whose map splits into leaves and turns flat again.
TEST(WeightedGraph, RandomStreamsMatchModel) {
    for (const bool directed : {false, true}) {
        std::mt19937_64 rng(directed ? 11 : 12);
        WeightedDynamicGraph g(0, directed);
        ModelGraph model{directed, 0, {}};
        bool saw_split = false;
        bool saw_return = false;
        for (int round = 0; round < 180; ++round) {
            // Growth first, then only removals so that the hub shrinks again.
            const double insert_share = round < 80 ? 0.85 : 0.0;
            std::vector<WeightedEdgeUpdate> records;
            for (int i = 0; i < 40; ++i) records.push_back(random_record(rng, 400, insert_share, 50));
            const WeightedUpdateBatch batch = make_batch(records);
            g.apply(batch);
            model.apply(batch);
            ASSERT_EQ(g.version(), std::uint64_t(round + 1));
            expect_same_graph(g, model);
            const bool split = g.neighbor_map(0).is_split();
            saw_return = saw_return || (saw_split && !split);
            saw_split = saw_split || split;
        }
        EXPECT_TRUE(saw_split && saw_return) << "the hub map should have changed form both ways";
    }
}

// Large batches are laid in by grouping and merging. State for state, the result equals the same
// records applied one by one: maps and in-maps, vertex count, one version step per batch. Batches
// repeat edges (set, raise, remove, add again), remove absent edges, hold self-loops and name new
// ids; a hub's map is merged whole or changed in place, and small batches afterwards change the
// merged maps record by record.
TEST(WeightedGraph, BulkBatchesMatchRecordByRecord) {
    for (const bool directed : {false, true}) {
        std::mt19937_64 rng(directed ? 21 : 22);
        WeightedDynamicGraph bulk(0, directed);
        WeightedDynamicGraph single(0, directed);
        ModelGraph model{directed, 0, {}};
        std::uint64_t batches = 0;
        for (int round = 0; round < 16; ++round) {
            const bool large = round % 4 != 3;
            const std::size_t size = large ? WeightedDynamicGraph::kBulkRecords + rng() % 8000 : 50;
            const std::uint32_t ids = 300 + 200 * static_cast<std::uint32_t>(round);
            const double insert_share = round < 10 ? 0.8 : 0.3;
            std::vector<WeightedEdgeUpdate> records;
            for (std::size_t i = 0; i < size; ++i) {
                WeightedEdgeUpdate r = random_record(rng, ids, insert_share, 9);
                if (rng() % 8 == 0 && !records.empty()) {
                    // The same edge again, possibly the other way round.
                    const WeightedEdgeUpdate& before = records[rng() % records.size()];
                    r.u = rng() % 2 == 0 ? before.u : before.v;
                    r.v = r.u == before.u ? before.v : before.u;
                }
                records.push_back(r);
            }
            const WeightedUpdateBatch batch = make_batch(records);
            ASSERT_EQ(bulk.applies_in_bulk(batch), large);
            bulk.apply(batch);
            for (const WeightedEdgeUpdate& r : batch) single.apply_record(r);
            model.apply(batch);
            ++batches;
            ASSERT_EQ(bulk.version(), batches);
            ASSERT_EQ(bulk.vertex_count(), single.vertex_count());
            for (std::uint32_t u = 0; u < bulk.vertex_count(); ++u) {
                ASSERT_EQ(bulk.neighbors(u), single.neighbors(u)) << "round " << round << " vertex " << u;
                Neighbors in_bulk, in_single;
                bulk.for_each_in_neighbor(u, [&](std::uint32_t x, std::uint64_t w) { in_bulk.emplace_back(x, w); });
                single.for_each_in_neighbor(u, [&](std::uint32_t x, std::uint64_t w) { in_single.emplace_back(x, w); });
                ASSERT_EQ(in_bulk, in_single) << "round " << round << " into vertex " << u;
            }
        }
        expect_same_graph(bulk, model);
        EXPECT_TRUE(bulk.neighbor_map(0).is_split());
    }
}

// A batch of many changes at large maps merges them into new maps, which hold the old entries a
// second time until the batch is written; once those copies pass a million entries, the rest of
// the large maps take their changes in place. Both kinds must end as record-by-record application.
TEST(WeightedGraph, BatchesAtEveryLargeMapMatchRecordByRecord) {
    for (const bool directed : {false, true}) {
        constexpr std::uint32_t kHubs = 24, kTargets = 100000, kPerHub = 48000;
        std::mt19937_64 rng(directed ? 31 : 32);
        WeightedDynamicGraph bulk(0, directed);
        WeightedDynamicGraph single(0, directed);
        std::vector<WeightedEdgeUpdate> records;
        for (std::uint32_t h = 0; h < kHubs; ++h) {
            for (std::uint32_t i = 0; i < kPerHub; ++i) {
                records.push_back(WeightedEdgeUpdate{h, kHubs + static_cast<std::uint32_t>(rng() % kTargets), rng() % 50, true, 0});
            }
        }
        for (int round = 0; round < 2; ++round) {
            const WeightedUpdateBatch batch = make_batch(records);
            bulk.apply(batch);
            for (const WeightedEdgeUpdate& r : batch) single.apply_record(r);
            // Then per hub a tenth of its map changes: removals, new edges and new weights.
            records.clear();
            for (std::uint32_t h = 0; h < kHubs; ++h) {
                for (std::uint32_t i = 0; i < kPerHub / 10; ++i) {
                    const std::uint32_t v = kHubs + static_cast<std::uint32_t>(rng() % kTargets);
                    records.push_back(WeightedEdgeUpdate{h, v, rng() % 50, rng() % 3 != 0, 0});
                }
            }
        }
        ASSERT_TRUE(bulk.neighbor_map(0).is_split());
        for (std::uint32_t u = 0; u < bulk.vertex_count(); ++u) {
            ASSERT_EQ(bulk.neighbors(u), single.neighbors(u)) << "vertex " << u;
            if (!directed) continue;
            Neighbors in_bulk, in_single;
            bulk.for_each_in_neighbor(u, [&](std::uint32_t x, std::uint64_t w) { in_bulk.emplace_back(x, w); });
            single.for_each_in_neighbor(u, [&](std::uint32_t x, std::uint64_t w) { in_single.emplace_back(x, w); });
            ASSERT_EQ(in_bulk, in_single) << "into vertex " << u;
        }
    }
}

TEST(WeightedGraph, EmptyBatchAndAbsentRemoval) {
    WeightedDynamicGraph g(3, true);
    g.apply(WeightedUpdateBatch{});
    EXPECT_EQ(g.version(), 0u);
    EXPECT_EQ(g.vertex_count(), 3u);
    WeightedUpdateBatch batch;
    batch.remove(10, 20);
    g.apply(batch);
    EXPECT_EQ(g.version(), 1u);
    EXPECT_EQ(g.vertex_count(), 21u);
    EXPECT_TRUE(g.neighbors(10).empty());
    EXPECT_EQ(g.weight(10, 20), std::nullopt);
    EXPECT_EQ(g.weight(1000, 0), std::nullopt);
    EXPECT_TRUE(g.neighbors(1000).empty());
}

TEST(WeightedGraph, VertexRangesBeyondMemoryThrowBadAlloc) {
    EXPECT_THROW(WeightedDynamicGraph(std::uint64_t{1} << 40), std::bad_alloc);
    WeightedDynamicGraph g;
    WeightedUpdateBatch batch;
    batch.add(0, 1, 4);
    batch.add(0, 0xFFFFFFFFu, 2);
    EXPECT_THROW(g.apply(batch), std::bad_alloc);
    // The record before the failing one stays applied; the version is not increased.
    EXPECT_EQ(g.version(), 0u);
    EXPECT_EQ(g.vertex_count(), 2u);
    EXPECT_EQ(g.neighbors(0), (Neighbors{{1, 4}}));
    EXPECT_EQ(g.neighbors(1), (Neighbors{{0, 4}}));

    SSSP sssp(g, 0);
    EXPECT_THROW(sssp.apply(batch), std::bad_alloc);
    EXPECT_EQ(sssp.distances(), (std::vector<std::uint64_t>{0, 4}));
}

// Distances after every batch of a random stream equal the reference, whether the batch was
// repaired or recomputed. Small weight ranges give many equal-length paths and zero weights;
// the huge range puts most sums near the cap.
struct StreamCase {
    bool directed;
    std::uint64_t max_weight;
    double insert_share;
    std::uint32_t id_range;
    std::size_t batch_size;
};

class SSSPStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SSSPStream, MatchesReference) {
    const StreamCase c = GetParam();
    std::mt19937_64 rng(c.max_weight ^ (c.directed ? 5 : 6) ^ c.batch_size);
    WeightedDynamicGraph g(0, c.directed);
    // Source 3 is beyond the range at first and appears when the graph grows.
    SSSP sssp(g, 3);
    EXPECT_TRUE(sssp.distances().empty());
    std::bernoulli_distribution lowering(0.5);
    for (int round = 0; round < 150; ++round) {
        std::vector<WeightedEdgeUpdate> records;
        for (std::size_t i = 0; i < c.batch_size; ++i) {
            WeightedEdgeUpdate r = random_record(rng, c.id_range, c.insert_share, c.max_weight);
            // Lower an existing weight now and then, which the repair path absorbs.
            if (r.insert && lowering(rng)) {
                if (const std::uint64_t* w = g.find_weight(r.u, r.v)) r.weight = *w / 2;
            }
            records.push_back(r);
        }
        sssp.apply(make_batch(records));
        ASSERT_EQ(sssp.distances(), reference_distances(g, 3, kUnreachable)) << "round " << round;
    }
    const std::vector<std::uint64_t> before = sssp.distances();
    sssp.recompute();
    EXPECT_EQ(sssp.distances(), before);
}

INSTANTIATE_TEST_SUITE_P(Streams, SSSPStream,
                         ::testing::Values(StreamCase{false, 20, 0.97, 300, 6}, StreamCase{true, 20, 0.97, 300, 6},
                                           StreamCase{false, 3, 0.9, 60, 1}, StreamCase{true, 3, 0.9, 60, 1},
                                           StreamCase{false, kMax / 3, 0.95, 200, 4},
                                           StreamCase{true, kUnreachable / 2, 0.95, 200, 4},
                                           StreamCase{false, 1000, 1.0, 2000, 50},
                                           StreamCase{true, 1000, 1.0, 2000, 50}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             const StreamCase& c = info.param;
                             const auto percent = static_cast<unsigned>(c.insert_share * 100 + 0.5);
                             return std::string(c.directed ? "directed" : "undirected") + "_ids_" +
                                    std::to_string(c.id_range) + "_batches_of_" + std::to_string(c.batch_size) +
                                    "_weights_to_" + std::to_string(c.max_weight) + "_inserting_" +
                                    std::to_string(percent) + "_percent";
                         });

// A batch that inserts a new edge and raises its weight again passes the pre-scan (the edge did
// not exist before the batch); the seed has to use the weight the graph ends up with.
TEST(WeightedSSSP, RepairSeedsUseTheStoredWeight) {
    for (const bool directed : {false, true}) {
        WeightedDynamicGraph g(0, directed);
        WeightedUpdateBatch initial;
        initial.add(0, 1, 5);
        initial.add(1, 2, 5);
        g.apply(initial);
        SSSP sssp(g, 0);
        WeightedUpdateBatch batch;
        batch.add(0, 2, 1);
        batch.add(0, 2, 100);
        if (!directed) batch.update(2, 0, 50);
        sssp.apply(batch);
        EXPECT_EQ(sssp.distances(), (std::vector<std::uint64_t>{0, 5, 10}));
        EXPECT_EQ(sssp.distances(), reference_distances(g, 0, kUnreachable));
    }
}

// A cut shortest-path edge resets only what loses its distance. Below the cut the graph hangs a
// long chain from vertex 2, which a second edge of the same length also reaches: cutting one of the
// two leaves every distance as it was, with work of a few entries, not of the chain. Zero weights
// must not vouch for each other: vertices 3 and 4, joined both ways by weight 0 and reached only
// through 1 -> 3, become unreachable when that edge goes, although each has a tight edge from a
// vertex of the same distance.
TEST(WeightedSSSP, CutsResetOnlyWhatLosesItsDistance) {
    constexpr std::uint32_t kChainEnd = 2000;
    for (const bool directed : {false, true}) {
        WeightedDynamicGraph g(0, directed);
        WeightedUpdateBatch initial;
        initial.add(0, 1, 1);
        initial.add(0, 2, 2);
        initial.add(1, 2, 1);
        initial.add(1, 3, 4);
        initial.add(3, 4, 0);
        initial.add(4, 3, 0);
        for (std::uint32_t x = 5; x < kChainEnd; ++x) initial.add(x == 5 ? 2 : x - 1, x, 1);
        g.apply(initial);
        SSSP sssp(g, 0);
        const std::vector<std::uint64_t> before = sssp.distances();

        WeightedUpdateBatch cut;
        cut.remove(0, 2);
        sssp.apply(cut);
        EXPECT_EQ(sssp.distances(), before);
        EXPECT_FALSE(sssp.last_full_computation());
        EXPECT_LT(sssp.last_repair_work(), 64u) << "the chain below vertex 2 keeps its distances";

        WeightedUpdateBatch lose;
        lose.remove(1, 3);
        lose.add(3, kChainEnd, 7);  // in the same batch, an edge to a new vertex that nothing reaches
        sssp.apply(lose);
        EXPECT_FALSE(sssp.last_full_computation());
        EXPECT_EQ(sssp.distances(), reference_distances(g, 0, kUnreachable));
        EXPECT_EQ(sssp.distances()[3], kUnreachable);
        EXPECT_EQ(sssp.distances()[4], kUnreachable);
        EXPECT_EQ(sssp.distances()[kChainEnd], kUnreachable);
    }
}

TEST(WeightedSSSP, SumsAtTheCapCountAsNoPath) {
    WeightedDynamicGraph g(0, true);
    WeightedUpdateBatch batch;
    batch.add(0, 1, kUnreachable - 1);
    batch.add(0, 2, kUnreachable);
    batch.add(0, 3, kMax);
    batch.add(1, 4, 0);
    batch.add(1, 5, 1);
    batch.add(0, 6, kUnreachable - 2);
    batch.add(6, 7, 1);
    SSSP repaired(g, 0);
    repaired.apply(batch);
    const std::vector<std::uint64_t> want{0,           kUnreachable - 1, kUnreachable, kUnreachable,
                                          kUnreachable - 1, kUnreachable, kUnreachable - 2, kUnreachable - 1};
    EXPECT_EQ(repaired.distances(), want);
    SSSP full(g, 0);
    EXPECT_EQ(full.distances(), want);
    EXPECT_EQ(reference_distances(g, 0, kUnreachable), want);
}

// The plain way to keep the distances: the first record that removes an edge or raises a weight
// stored before the batch sends the batch to a full computation; any other batch is repaired by
// relaxing its edges with the weights the graph then stores and propagating.
class PlainSSSP {
public:
    PlainSSSP(WeightedDynamicGraph& g, std::uint32_t source) : g_(&g), source_(source) { full(); }

    const std::vector<std::uint64_t>& distances() const { return dist_; }

    // True when the batch took the full computation.
    bool apply(const WeightedUpdateBatch& batch) {
        bool full_path = false;
        for (const WeightedEdgeUpdate& r : batch) {
            const std::uint64_t* w = g_->find_weight(r.u, r.v);
            if (!r.insert || (w != nullptr && r.weight > *w)) {
                full_path = true;
                break;
            }
        }
        g_->apply(batch);
        if (full_path) {
            full();
            return true;
        }
        const std::uint64_t known = dist_.size();
        dist_.resize(g_->vertex_count(), kUnreachable);
        if (source_ >= known && source_ < dist_.size()) lower(source_, 0);
        for (const WeightedEdgeUpdate& r : batch) {
            relax(r.u, r.v);
            if (!g_->directed()) relax(r.v, r.u);
        }
        settle();
        return false;
    }

    void full() {
        dist_.assign(g_->vertex_count(), kUnreachable);
        if (source_ < dist_.size()) lower(source_, 0);
        settle();
    }

private:
    using Item = std::pair<std::uint64_t, std::uint32_t>;
    WeightedDynamicGraph* g_;
    std::uint32_t source_;
    std::vector<std::uint64_t> dist_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;

    void lower(std::uint32_t v, std::uint64_t d) {
        dist_[v] = d;
        queue_.emplace(d, v);
    }
    void relax(std::uint32_t u, std::uint32_t v) {
        const std::uint64_t* w = g_->find_weight(u, v);
        if (w != nullptr && dist_[u] != kUnreachable && *w <= kUnreachable - dist_[u] && dist_[u] + *w < dist_[v]) {
            lower(v, dist_[u] + *w);
        }
    }
    void settle() {
        while (!queue_.empty()) {
            const auto [d, x] = queue_.top();
            queue_.pop();
            if (d != dist_[x]) continue;
            for (const auto& [y, w] : g_->neighbors(x)) {
                if (w <= kUnreachable - d && d + w < dist_[y]) lower(y, d + w);
            }
        }
    }
};

struct DifferentialCase {
    bool directed;
    std::uint32_t vertices;  // of the initial tree; batches name a few more
    int weights;             // 0: 0..3 (ties, zero-weight cycles), 1: 1..1000, 2: near the sentinel
    std::size_t batch_size;
    double full_fraction;    // of the analytic under test
};

class SSSPDifferential : public ::testing::TestWithParam<DifferentialCase> {};

std::string differential_name(const DifferentialCase& c) {
    static constexpr const char* kWeights[] = {"0_to_3", "1_to_1000", "near_the_cap"};
    return std::string(c.directed ? "directed" : "undirected") + "_" + std::to_string(c.vertices) +
           "_vertices_weights_" + kWeights[c.weights] + "_batches_of_" + std::to_string(c.batch_size) +
           "_full_fraction_" + std::to_string(static_cast<int>(c.full_fraction * 100 + 0.5)) + "_percent";
}

// Two analytics with different sources share one graph; a twin graph carries two plain twins.
// Each step applies a batch through one analytic or directly to the graph (behind both analytics'
// backs), or recomputes. After every step both analytics equal their twins, and an analytic that
// saw every change since its last full computation equals a plain Dijkstra. Batches remove tree
// edges (the one into a large subtree, the ones next to the source), raise, lower and insert edges,
// set one edge several times, create and remove edges in one batch, add self-loops, reciprocal
// pairs and edges into the source, and name new vertices.
TEST_P(SSSPDifferential, MatchesPlainTwinAndDijkstra) {
    const DifferentialCase c = GetParam();
    std::mt19937_64 rng(c.vertices * 31 + c.batch_size * 7 + static_cast<unsigned>(c.weights) * 3 + (c.directed ? 1 : 0));
    auto weight = [&]() -> std::uint64_t {
        if (c.weights == 0) return rng() % 4;
        if (c.weights == 1) return 1 + rng() % 1000;
        static constexpr std::uint64_t near[] = {0, 1, 2, kUnreachable / 2, kUnreachable / 2 + 1, kUnreachable / 3,
                                                 kUnreachable - 2, kUnreachable - 1, kUnreachable, kMax};
        return near[rng() % std::size(near)];
    };
    WeightedDynamicGraph g(0, c.directed);
    WeightedDynamicGraph twin_graph(0, c.directed);
    {
        // A random tree hanging from vertex 0, with a few extra edges.
        WeightedUpdateBatch initial;
        for (std::uint32_t v = 1; v < c.vertices; ++v) initial.add(static_cast<std::uint32_t>(rng() % v), v, weight());
        for (std::uint32_t i = 0; i < c.vertices / 3; ++i) {
            initial.add(static_cast<std::uint32_t>(rng() % c.vertices), static_cast<std::uint32_t>(rng() % c.vertices), weight());
        }
        g.apply(initial);
        twin_graph.apply(initial);
    }
    const std::uint32_t sources[2] = {0, c.vertices / 2};
    SSSP a(g, sources[0]);
    SSSP b(g, sources[1]);
    a.set_full_fraction(c.full_fraction);
    b.set_full_fraction(c.full_fraction);
    PlainSSSP twins[2] = {PlainSSSP(twin_graph, sources[0]), PlainSSSP(twin_graph, sources[1])};
    SSSP* analytics[2] = {&a, &b};
    bool fresh[2] = {true, true};

    auto any_vertex = [&] { return static_cast<std::uint32_t>(rng() % (g.vertex_count() + 2)); };
    // An edge into v that lies on a shortest path from the analytic's source, if there is one.
    auto tight_edge_into = [&](const SSSP& s, std::uint32_t v, std::uint32_t& from) {
        const auto& d = s.distances();
        bool found = false;
        if (v >= d.size() || d[v] == kUnreachable) return false;
        g.for_each_in_neighbor(v, [&](std::uint32_t x, std::uint64_t w) {
            // The other analytic may have grown the graph past this one's distances.
            if (!found && x < d.size() && d[x] != kUnreachable && d[x] <= d[v] && w == d[v] - d[x]) {
                from = x;
                found = true;
            }
        });
        return found;
    };
    auto make_batch_for = [&](const SSSP& s) {
        WeightedUpdateBatch batch;
        for (std::size_t i = 0; i < c.batch_size; ++i) {
            const unsigned kind = static_cast<unsigned>(rng() % 12);
            std::uint32_t u = any_vertex();
            std::uint32_t v = any_vertex();
            std::uint32_t from = 0;
            switch (kind) {
                case 0:  // remove a shortest-path edge, often one next to the source or high in the tree
                case 1: {
                    std::uint32_t target = kind == 0 ? v : static_cast<std::uint32_t>(rng() % 4);
                    if (!g.neighbors(s.source()).empty() && rng() % 3 == 0) {
                        target = g.neighbors(s.source())[rng() % g.degree(s.source())].first;
                    }
                    if (tight_edge_into(s, target, from)) {
                        batch.remove(from, target);
                    } else {
                        batch.remove(u, v);
                    }
                    break;
                }
                case 2:  // raise a shortest-path edge
                    if (tight_edge_into(s, v, from)) {
                        batch.update(from, v, *g.find_weight(from, v) + 1 + rng() % 5);
                    } else {
                        batch.update(u, v, weight());
                    }
                    break;
                case 3:  // lower or keep an existing weight
                    if (const auto n = g.neighbors(u); !n.empty()) {
                        const auto [y, w] = n[rng() % n.size()];
                        batch.update(u, y, rng() % 2 == 0 ? w / 2 : w);
                    }
                    break;
                case 4:  // one edge set several times: add, raise, remove, add again
                    batch.add(u, v, weight());
                    batch.update(u, v, weight());
                    if (rng() % 2 == 0) batch.remove(u, v);
                    if (rng() % 2 == 0) batch.add(u, v, weight());
                    break;
                case 5:  // created and removed in one batch, possibly in the other direction
                    batch.add(u, v, weight());
                    batch.remove(rng() % 2 == 0 ? u : v, rng() % 2 == 0 ? v : u);
                    break;
                case 6:  // towards the source, or a self-loop
                    batch.add(rng() % 2 == 0 ? u : v, rng() % 2 == 0 ? s.source() : v, weight());
                    break;
                case 7:  // a reciprocal pair
                    batch.add(u, v, weight());
                    batch.add(v, u, weight());
                    break;
                case 8:  // remove any existing edge
                    if (const auto n = g.neighbors(u); !n.empty()) {
                        batch.remove(u, n[rng() % n.size()].first);
                    } else {
                        batch.remove(u, v);
                    }
                    break;
                default:
                    batch.add(u, v, weight());
            }
        }
        return batch;
    };

    for (int step = 0; step < 300; ++step) {
        const unsigned action = static_cast<unsigned>(rng() % 20);
        if (action < 14) {
            const int k = action < 11 ? 0 : 1;
            const WeightedUpdateBatch batch = make_batch_for(*analytics[k]);
            analytics[k]->apply(batch);
            const bool full = twins[k].apply(batch);
            fresh[k] = fresh[k] || full;
            fresh[1 - k] = fresh[1 - k] && batch.empty();
        } else if (action < 16) {
            const WeightedUpdateBatch batch = make_batch_for(*analytics[action % 2]);
            g.apply(batch);
            twin_graph.apply(batch);
            fresh[0] = fresh[0] && batch.empty();
            fresh[1] = fresh[1] && batch.empty();
        } else if (action < 17) {
            // A batch that fails part-way: its records before the id that cannot be held stay,
            // and the version does not move.
            WeightedUpdateBatch batch = make_batch_for(*analytics[0]);
            batch.add(0, 0xFFFFFFFEu, 1);
            const std::uint64_t version = g.version();
            EXPECT_THROW(g.apply(batch), std::bad_alloc);
            EXPECT_THROW(twin_graph.apply(batch), std::bad_alloc);
            ASSERT_EQ(g.version(), version);
            fresh[0] = fresh[1] = false;
        } else {
            const int k = static_cast<int>(action % 2);
            analytics[k]->recompute();
            twins[k].full();
            fresh[k] = true;
        }
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(analytics[k]->distances(), twins[k].distances()) << "step " << step << " analytic " << k;
            if (fresh[k]) {
                ASSERT_EQ(analytics[k]->distances(), reference_distances(g, sources[k], kUnreachable))
                    << "step " << step << " analytic " << k;
            }
            // Only an analytic that saw every change may take its own way.
            if (analytics[k]->in_line()) {
                ASSERT_TRUE(fresh[k]) << "step " << step << " analytic " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SSSPDifferential,
    ::testing::Values(DifferentialCase{false, 40, 0, 3, 1.0}, DifferentialCase{true, 40, 0, 3, 1.0},
                      DifferentialCase{false, 300, 1, 1, 1.0}, DifferentialCase{true, 300, 1, 1, 1.0},
                      DifferentialCase{false, 300, 1, 20, 0.1}, DifferentialCase{true, 300, 1, 20, 0.1},
                      DifferentialCase{false, 60, 2, 4, 1.0}, DifferentialCase{true, 60, 2, 4, 1.0},
                      DifferentialCase{false, 120, 0, 8, 0.3}, DifferentialCase{true, 120, 0, 8, 0.3},
                      // Batches the graph lays in by merging rather than record by record.
                      DifferentialCase{false, 300, 0, WeightedDynamicGraph::kBulkRecords + 4, 1.0},
                      DifferentialCase{true, 300, 0, WeightedDynamicGraph::kBulkRecords + 4, 1.0}),
    [](const ::testing::TestParamInfo<DifferentialCase>& info) { return differential_name(info.param); });

// Where repairing stops paying. The graph: a chain 0-1-...-L of weight-1 edges from the source and
// a star of weight-1 leaves around the source that makes up the rest of the graph. Cutting the
// chain at k (or raising that edge's weight) leaves the L - k vertices behind the cut to settle
// again; a shortcut from the source to k lowers the L - k + 1 vertices from k on. The larger that
// region, the more a repair costs, while a full computation costs the same: past some k the
// analytic must recompute. On both sides of that point the distances equal Dijkstra's, and the
// work spent before switching stays within one full computation's.
constexpr std::uint32_t kChain = 6000;
constexpr std::uint32_t kLeaves = 2000;

struct Outcome {
    bool full;
    std::uint64_t repair_work;
    std::uint64_t full_work;
};

Outcome run_chain_batch(bool directed, const WeightedUpdateBatch& batch) {
    WeightedDynamicGraph g(0, directed);
    WeightedUpdateBatch initial;
    for (std::uint32_t v = 0; v < kChain; ++v) initial.add(v, v + 1, 1);
    for (std::uint32_t i = 0; i < kLeaves; ++i) initial.add(0, kChain + 1 + i, 1);
    g.apply(initial);
    SSSP sssp(g, 0);
    EXPECT_TRUE(sssp.in_line());
    sssp.apply(batch);
    EXPECT_EQ(sssp.distances(), reference_distances(g, 0, kUnreachable));
    EXPECT_TRUE(sssp.in_line());
    return {sssp.last_full_computation(), sssp.last_repair_work(), sssp.full_work()};
}

TEST(WeightedSSSPDecisions, JustUnderAndJustOverTheSwitch) {
    using MakeBatch = std::function<WeightedUpdateBatch(std::uint32_t)>;
    const std::pair<const char*, MakeBatch> kinds[] = {
        {"cut", [](std::uint32_t k) {
             WeightedUpdateBatch b;
             b.remove(k, k + 1);
             return b;
         }},
        {"raise", [](std::uint32_t k) {
             WeightedUpdateBatch b;
             b.update(k, k + 1, 5);
             b.add(3, kChain + 1, 7);  // a new edge that lowers nothing
             return b;
         }},
        {"shortcut", [](std::uint32_t k) {
             WeightedUpdateBatch b;
             b.add(0, k, 1);
             b.remove(0, kChain + 1);  // a leaf's edge: nothing behind it
             return b;
         }},
    };
    for (const bool directed : {false, true}) {
        for (const auto& [name, make] : kinds) {
            const std::uint32_t lo = std::string(name) == "shortcut" ? 2 : 0;
            const std::uint32_t k = switching_point(lo, kChain - 1, [&](std::uint32_t at) {
                return run_chain_batch(directed, make(at)).full;
            });
            const Outcome repaired = run_chain_batch(directed, make(k));
            const Outcome recomputed = run_chain_batch(directed, make(k - 1));
            EXPECT_FALSE(repaired.full) << name;
            EXPECT_LE(repaired.repair_work, repaired.full_work) << name;
            EXPECT_TRUE(recomputed.full) << name;
            EXPECT_LE(recomputed.repair_work, recomputed.full_work) << name;
            if (lo == 0) {
                // Well before the share of the vertices that sends a repair to the full computation.
                EXPECT_LT(kChain - k, (kChain + kLeaves) / 4) << name;
            }
            EXPECT_GT(kChain - k, kChain / 20) << name << ": a repair of a few vertices should never lose";
        }
    }
}

// After a change behind its back the analytic takes the written paths, however costly: a batch
// that only inserts is repaired from its own records on the stale distances.
TEST(WeightedSSSPDecisions, StaleDistancesTakeTheWrittenRepairWhateverItCosts) {
    for (const bool directed : {false, true}) {
        WeightedDynamicGraph g(0, directed);
        WeightedUpdateBatch initial;
        for (std::uint32_t v = 0; v < kChain; ++v) initial.add(v, v + 1, 1);
        g.apply(initial);
        SSSP sssp(g, 0);
        WeightedUpdateBatch failing;
        failing.remove(0, 1);
        failing.add(0, 0xFFFFFFFEu, 1);
        EXPECT_THROW(g.apply(failing), std::bad_alloc);
        EXPECT_FALSE(sssp.in_line());
        // Lowers all but 10 of the chain's (stale) distances: far more work than the shortcut
        // tests above allow a repair in line.
        WeightedUpdateBatch shortcut;
        shortcut.add(1, 10, 1);
        sssp.apply(shortcut);
        EXPECT_FALSE(sssp.last_full_computation());
        EXPECT_EQ(sssp.distances()[kChain], kChain - 8);
        EXPECT_EQ(reference_distances(g, 0, kUnreachable)[kChain], kUnreachable);
        EXPECT_FALSE(sssp.in_line());
        sssp.recompute();
        EXPECT_EQ(sssp.distances(), reference_distances(g, 0, kUnreachable));
    }
}

// An interruption thrown out of a graph batch, a local repair or a full computation leaves both
// usable: recompute() gives the distances of the graph as it then is, and later batches, repaired
// locally again, stay exact (no scratch marks are left behind).
int interruption_calls_left = 0;
void interrupt_when_due() {
    if (--interruption_calls_left == 0) throw std::runtime_error("interrupted");
}

TEST(WeightedSSSP, InterruptedWorkLeavesAUsableAnalytic) {
    for (const bool directed : {false, true}) {
        for (int due = 1; due <= 2; ++due) {
            std::mt19937_64 rng(static_cast<unsigned>(due) + (directed ? 100 : 0));
            WeightedDynamicGraph g(0, directed);
            WeightedUpdateBatch initial;
            for (std::uint32_t v = 1; v < 30000; ++v) initial.add(static_cast<std::uint32_t>(rng() % v), v, rng() % 50);
            for (int i = 0; i < 60000; ++i) initial.add(rng() % 30000, rng() % 30000, 50 + rng() % 50);
            g.apply(initial);
            SSSP sssp(g, 0);
            sssp.set_full_fraction(1.0);
            WeightedUpdateBatch cut;  // the edges out of the source, so most distances rise
            for (const auto& [y, w] : g.neighbors(0)) cut.update(0, y, w + 1000);
            WeightedUpdateBatch bulk;
            for (int i = 0; i < 40000; ++i) bulk.add(rng() % 30000, rng() % 30000, rng() % 100);
            for (int stage = 0; stage < 3; ++stage) {
                Interruption::check_now();  // restarts the budget
                interruption_calls_left = due;
                Interruption::install(&interrupt_when_due);
                bool thrown = false;
                try {
                    if (stage == 0) sssp.apply(cut);
                    if (stage == 1) sssp.recompute();
                    if (stage == 2) sssp.apply(bulk);
                } catch (const std::runtime_error&) {
                    thrown = true;
                }
                Interruption::install(nullptr);
                EXPECT_TRUE(thrown || due > 1) << "stage " << stage;
                sssp.recompute();
                ASSERT_EQ(sssp.distances(), reference_distances(g, 0, kUnreachable));
                WeightedUpdateBatch more;
                for (int i = 0; i < 20; ++i) {
                    const std::uint32_t y = static_cast<std::uint32_t>(rng() % 30000);
                    if (const auto n = g.neighbors(y); !n.empty()) more.remove(y, n[rng() % n.size()].first);
                }
                sssp.apply(more);
                ASSERT_EQ(sssp.distances(), reference_distances(g, 0, kUnreachable));
            }
        }
    }
}

}  // namespace
}  // namespace kestrune
