#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "weighted/weighted_graph.hpp"

// Every allocation of this test program goes through here, so that a test can make the k-th
// allocation from now on fail.
namespace {
long long allocations_before_failure = -1;  // -1: none fails
}  // namespace

void* operator new(std::size_t size) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) --allocations_before_failure;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The compiler cannot tell that operator new above hands out malloc's memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kestrune {
namespace {

std::vector<std::uint32_t> ids(std::initializer_list<std::uint32_t> list) { return list; }

AdjacencyDirection direction_with_base(std::uint32_t x, const std::vector<std::uint32_t>& base) {
    AdjacencyDirection d;
    d.grow_vertices(x + 1);
    for (std::uint32_t y : base) d.set_presence(x, y, true);
    d.fold_vertex(x);
    d.clear_dirty();
    return d;
}

// The dirty ids that still have delta entries; every vertex with entries must be among them.
std::vector<std::uint32_t> dirty_with_entries(const AdjacencyDirection& d) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t x : d.dirty) {
        if (d.pool.slots[x].count > 0) ids.push_back(x);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::uint32_t x = 0; x < d.pool.slots.size(); ++x) {
        if (d.pool.slots[x].count > 0) {
            EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), x)) << x;
        }
    }
    return ids;
}

// The sum of the slots' capacities, which the pool keeps as `held`.
std::uint64_t capacity_of_blocks(const AdjacencyDirection& d) {
    std::uint64_t sum = 0;
    for (const VertexSlot& s : d.pool.slots) sum += s.capacity;
    return sum;
}

TEST(AdjacencyDirection, RelocationDoublesBlocksAndLeavesGarbage) {
    AdjacencyDirection d;
    d.grow_vertices(1);
    const std::uint64_t expected_capacity[] = {1, 2, 4};
    const std::uint64_t expected_entries[] = {1, 3, 7};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(d.set_presence(0, 10 - i, true));  // descending: every insert goes to the front
        EXPECT_EQ(d.pool.slots[0].capacity, expected_capacity[i]);
        EXPECT_EQ(d.pool.entries.size(), expected_entries[i]);
    }
    EXPECT_EQ(d.pool.used, 3u);
    EXPECT_EQ(d.merged_view(0), ids({8, 9, 10}));
    EXPECT_FALSE(d.set_presence(0, 9, true));
    EXPECT_EQ(d.dirty, ids({0}));  // listed once for its three changes
}

TEST(AdjacencyDirection, MergeWalkAppliesPresentAndAbsentEntries) {
    AdjacencyDirection d = direction_with_base(0, {1, 3});
    d.set_presence(0, 1, false);
    d.set_presence(0, 2, true);
    EXPECT_EQ(d.merged_view(0), ids({2, 3}));
    EXPECT_EQ(d.view_size(0), 2u);
    EXPECT_FALSE(d.contains(0, 1));
    EXPECT_TRUE(d.contains(0, 3));

    // Setting a base id absent then present again erases the entry; the block stays until compaction.
    const std::uint64_t used = d.pool.used;
    d.set_presence(0, 3, false);
    d.set_presence(0, 3, true);
    EXPECT_EQ(d.pool.used, used);
    d.set_presence(0, 1, true);
    d.set_presence(0, 2, false);
    EXPECT_EQ(d.pool.slots[0].count, 0u);
    EXPECT_NE(d.pool.slots[0].capacity, 0u);
    EXPECT_EQ(d.merged_view(0), ids({1, 3}));
    d.compact_pool();
    EXPECT_TRUE(d.pool.entries.empty());
    EXPECT_EQ(d.pool.slots[0].offset, kNoBlock);
    EXPECT_EQ(d.pool.slots[0].capacity, 0u);
}

// Every walk of a view (visiting, visiting ahead from any id on, visiting until, counting) against
// the view taken as a set: base ids, then the changes applied one by one. visit_until, stopped at
// each id in turn, must have seen exactly the ids up to it and report the stored entries up to it:
// the base ids and entries at or below it.
TEST(AdjacencyDirection, EveryWalkAgreesWithTheViewAsASet) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> base;
        std::vector<std::pair<std::uint32_t, bool>> changes;
        bool agreeing_entry;  // turn the first absent entry into one that agrees with the base list
    };
    std::vector<std::uint32_t> long_base;
    for (std::uint32_t y = 10; y < 400; y += 3) long_base.push_back(y);
    std::vector<Case> cases = {
        {"no_base", {}, {{5, true}, {2, true}, {9, true}}, false},
        {"no_delta", long_base, {}, false},
        {"around_the_base", {4, 6}, {{1, true}, {5, true}, {8, true}}, false},
        {"first_and_last_absent", {1, 3, 5, 7}, {{1, false}, {7, false}, {4, true}}, false},
        {"every_base_id_absent", {2, 4}, {{2, false}, {4, false}}, false},
        {"runs_between_entries", long_base, {{9, true}, {13, false}, {14, true}, {199, false}, {200, true}, {397, false}, {500, true}}, false},
        {"agreeing_entry", {1, 3, 5}, {{3, false}, {4, true}}, true},
    };
    std::mt19937 rng(7);
    for (int k = 0; k < 3; ++k) {
        Case c{"random", {}, {}, false};
        std::set<std::uint32_t> base;
        while (base.size() < 60) base.insert(rng() % 200);
        c.base.assign(base.begin(), base.end());
        for (int i = 0; i < 40; ++i) c.changes.emplace_back(rng() % 220, rng() % 2 == 0);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        AdjacencyDirection d = direction_with_base(0, c.base);
        std::set<std::uint32_t> view(c.base.begin(), c.base.end());
        for (const auto& [y, present] : c.changes) {
            d.set_presence(0, y, present);
            if (present) view.insert(y); else view.erase(y);
        }
        if (c.agreeing_entry) {
            const VertexSlot& s = d.pool.slots[0];
            DeltaEntry* e = std::find_if(d.pool.entries.data() + s.offset, d.pool.entries.data() + s.offset + s.count,
                                         [](const DeltaEntry& x) { return !x.present; });
            ASSERT_NE(e, d.pool.entries.data() + s.offset + s.count) << c.name;
            e->present = true;
            view.insert(e->target);
        }
        const std::vector<std::uint32_t> expected(view.begin(), view.end());
        const auto b = d.base_list(0);
        const auto entries = d.delta(0);
        const std::uint64_t stored = b.size() + entries.size();
        std::vector<std::uint32_t> seen, ahead;
        EXPECT_EQ(d.visit(0, [&](std::uint32_t y) { seen.push_back(y); }), stored) << c.name;
        EXPECT_EQ(seen, expected) << c.name;
        seen.clear();
        d.visit_ahead(0, [&](std::uint32_t y) { seen.push_back(y); }, [&](std::uint32_t y) { ahead.push_back(y); });
        EXPECT_EQ(seen, expected) << c.name;
        for (std::uint32_t y : ahead) EXPECT_TRUE(std::binary_search(b.begin(), b.end(), y)) << c.name << " ahead " << y;
        // Counting relies on every entry disagreeing with the base list; the walks do not.
        if (!c.agreeing_entry) {
            EXPECT_EQ(d.view_size(0), expected.size()) << c.name;
        }
        // Entered at every stored id, just past it, and past the end: the ids from there on, and
        // the stored entries from there on as the work.
        std::vector<std::uint32_t> froms = {0, 1000};
        for (std::uint32_t y : b) froms.insert(froms.end(), {y, y + 1});
        for (const DeltaEntry& e : entries) froms.insert(froms.end(), {e.target, e.target + 1});
        for (std::uint32_t from : froms) {
            seen.clear();
            const std::uint64_t walked = d.visit_ahead_from(0, from, [&](std::uint32_t y) { seen.push_back(y); }, [](std::uint32_t) {});
            EXPECT_EQ(seen, std::vector<std::uint32_t>(std::lower_bound(expected.begin(), expected.end(), from), expected.end()))
                << c.name << " from " << from;
            const std::uint64_t from_on =
                static_cast<std::uint64_t>(b.end() - std::lower_bound(b.begin(), b.end(), from)) +
                static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), [&](const DeltaEntry& e) { return e.target >= from; }));
            EXPECT_EQ(walked, from_on) << c.name << " from " << from;
        }
        for (std::size_t stop = 0; stop <= expected.size(); ++stop) {
            seen.clear();
            const std::uint64_t walked = d.visit_until(0, [&](std::uint32_t y) {
                seen.push_back(y);
                return seen.size() == stop + 1;
            });
            if (stop == expected.size()) {
                EXPECT_EQ(seen, expected) << c.name;
                EXPECT_EQ(walked, stored) << c.name;
                continue;
            }
            const std::uint32_t at = expected[stop];
            EXPECT_EQ(seen, std::vector<std::uint32_t>(expected.begin(), expected.begin() + stop + 1)) << c.name << " " << stop;
            const std::uint64_t up_to =
                static_cast<std::uint64_t>(std::upper_bound(b.begin(), b.end(), at) - b.begin()) +
                static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), [&](const DeltaEntry& e) { return e.target <= at; }));
            EXPECT_EQ(walked, up_to) << c.name << " " << stop;
        }
    }
}

TEST(AdjacencyDirection, FoldVertexWritesViewBackAndCountsEdges) {
    AdjacencyDirection d;
    d.grow_vertices(6);
    d.set_presence(4, 5, true);
    d.set_presence(4, 2, true);
    d.fold_vertex(4);
    EXPECT_EQ(std::vector<std::uint32_t>(d.base_list(4).begin(), d.base_list(4).end()), ids({2, 5}));
    EXPECT_EQ(d.pool.slots[4].offset, kNoBlock);
    EXPECT_EQ(d.pool.slots[4].count, 0u);
    EXPECT_EQ(d.folded_edges, 2u);
    EXPECT_EQ(d.pool.used, 0u);
}

struct FoldCase {
    std::uint32_t base_length;
    std::uint32_t delta_entries;
    bool folds;
};

class FoldThreshold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldThreshold, FoldsWhenDeltaIsHalfTheBaseCountingShortBasesAsEight) {
    const FoldCase c = GetParam();
    std::vector<std::uint32_t> base;
    for (std::uint32_t i = 0; i < c.base_length; ++i) base.push_back(2 * i);
    AdjacencyDirection d = direction_with_base(0, base);
    for (std::uint32_t i = 0; i < c.delta_entries; ++i) d.set_presence(0, 2 * i + 1, true);
    EXPECT_EQ(d.fold_dirty(), c.folds);
    EXPECT_EQ(d.pool.slots[0].count, c.folds ? 0u : c.delta_entries);
    EXPECT_EQ(d.dirty, c.folds ? ids({}) : ids({0}));
    EXPECT_EQ(d.view_size(0), c.base_length + c.delta_entries);
}

INSTANTIATE_TEST_SUITE_P(Cases, FoldThreshold,
                         ::testing::Values(FoldCase{20, 10, true}, FoldCase{20, 9, false}, FoldCase{0, 4, true},
                                           FoldCase{0, 3, false}, FoldCase{5, 4, true}),
                         [](const ::testing::TestParamInfo<FoldCase>& info) {
                             const FoldCase& c = info.param;
                             return "base_" + std::to_string(c.base_length) + "_delta_" +
                                    std::to_string(c.delta_entries) + (c.folds ? "_folds" : "_stays");
                         });

// Each id enters the list once however often its delta changes, and leaves it when its delta
// empties; a kept id that changes again is looked at again but listed once.
TEST(AdjacencyDirection, FoldDirtyListsEachIdOnceAndDropsEmptySlots) {
    AdjacencyDirection d;
    d.grow_vertices(8);
    d.set_presence(7, 1, true);
    d.set_presence(3, 1, true);
    d.set_presence(7, 2, true);
    d.set_presence(5, 1, true);
    d.set_presence(5, 1, false);
    EXPECT_EQ(d.dirty, ids({7, 3, 5}));
    EXPECT_FALSE(d.fold_dirty());
    EXPECT_EQ(d.dirty, ids({7, 3}));
    d.set_presence(7, 3, true);
    d.set_presence(7, 4, true);
    EXPECT_EQ(d.dirty, ids({7, 3, 7}));
    EXPECT_TRUE(d.fold_dirty());  // four entries against an empty base list
    EXPECT_EQ(d.base_list(7).size(), 4u);
    d.set_presence(3, 2, true);
    EXPECT_FALSE(d.fold_dirty());
    EXPECT_EQ(d.dirty, ids({7, 3}));  // 7 stays listed with an empty slot until a full fold
    d.fold_all_dirty();
    EXPECT_TRUE(d.dirty.empty());
    d.set_presence(3, 3, true);
    EXPECT_EQ(d.dirty, ids({3}));
}

// fold_dirty looks only at ids that changed since its last call; afterwards no vertex may have
// a delta at least half its (at least 8) base length, exactly as if every dirty id was examined.
TEST(AdjacencyDirection, RepeatedFoldDirtyLeavesNoVertexDueForFolding) {
    std::mt19937_64 rng(5);
    AdjacencyDirection d;
    d.grow_vertices(200);
    for (int round = 0; round < 300; ++round) {
        for (int i = 0; i < 40; ++i) {
            const auto x = static_cast<std::uint32_t>(rng() % (round % 2 ? 10 : 200));
            d.set_presence(x, static_cast<std::uint32_t>(rng() % 200), rng() % 3 != 0);
        }
        d.fold_dirty();
        for (std::uint32_t x = 0; x < 200; ++x) {
            const double length = static_cast<double>(std::max<std::uint64_t>(d.base_list(x).size(), 8));
            ASSERT_LT(d.pool.slots[x].count / length, 0.5) << "round " << round << " vertex " << x;
        }
        dirty_with_entries(d);
    }
}

TEST(AdjacencyDirection, GrowingAppendsChunksOf65536Ids) {
    AdjacencyDirection d;
    d.grow_vertices(65536 + 100);
    ASSERT_EQ(d.base.chunks.size(), 2u);
    EXPECT_EQ(d.base.chunks[0].first, 0u);
    EXPECT_EQ(d.base.chunks[0].size, 65536u);
    EXPECT_EQ(d.base.chunks[1].first, 65536u);
    EXPECT_EQ(d.base.chunks[1].size, 100u);
    EXPECT_EQ(d.vertex_count(), 65636u);
    d.grow_vertices(10);
    EXPECT_EQ(d.vertex_count(), 65636u);
    d.grow_vertices(2 * 65536 + 1);
    EXPECT_EQ(d.base.chunks.size(), 3u);
    EXPECT_EQ(d.base.chunks[1].size, 65536u);
}

// The fifth insertion relocates the block to 8 entries and leaves 15 in the pool, 2/3 of them
// garbage: compaction keeps the block's room for 8, so the sixth insertion does not relocate.
TEST(DynamicGraph, PoolSizesAndCompactionOfSingleDirectedInsertions) {
    DynamicGraph g(0, true);
    const std::uint64_t entries[] = {1, 3, 7, 7, 8, 8};
    const std::uint64_t used[] = {1, 2, 3, 4, 5, 6};
    for (std::uint32_t i = 1; i <= 6; ++i) {
        g.add_edge(0, i);
        EXPECT_EQ(g.out_direction().pool.size(), entries[i - 1]) << "after add_edge(0, " << i << ")";
        EXPECT_EQ(g.out_direction().pool.used, used[i - 1]);
        EXPECT_EQ(g.out_direction().pool.held, g.out_direction().pool.slots[0].capacity);
    }
    EXPECT_EQ(g.out_direction().pool.slots[0].capacity, 8u);
    EXPECT_EQ(g.version(), 6u);
}

// A stream that keeps adding to the same vertices, while a few short-lived ones fold every batch.
// Compaction then runs only once dead space (blocks left by relocation and folding) is over a
// quarter of the pool, and keeps each block's room up to the next power of two: a vertex's block
// moves about once per doubling of its entries, not once per batch.
TEST(DynamicGraph, StreamsAtTheSameVerticesMoveBlocksOncePerDoubling) {
    constexpr std::uint32_t kVertices = 30000, kBase = 128, kPerBatch = 2;
    DynamicGraph g(0, true);
    UpdateBatch base;
    for (std::uint32_t x = 0; x < kVertices; ++x) {
        for (std::uint32_t k = 0; k < kBase; ++k) base.add(x, kVertices + k);
    }
    g.apply(base);
    g.compact();
    std::vector<std::uint32_t> next(kVertices, kVertices + kBase);  // the next new target of each vertex
    std::uint64_t moves = 0, compactions = 0;
    std::vector<std::uint64_t> offsets(kVertices);
    const AdjacencyDirection& out = g.out_direction();
    for (std::uint32_t batch = 0; batch < 30; ++batch) {
        for (std::uint32_t x = 0; x < kVertices; ++x) offsets[x] = out.pool.slots[x].offset;
        UpdateBatch b;
        for (std::uint32_t x = 0; x < kVertices; ++x) {
            for (std::uint32_t k = 0; k < kPerBatch; ++k) b.add(x, next[x]++);
        }
        for (std::uint32_t k = 0; k < 8; ++k) b.add(4 * kVertices + batch, k);  // folds at the next maintenance
        g.apply(b);
        if (out.pool.dead() == 0) ++compactions;  // the spare vertex's fold always leaves dead space
        for (std::uint32_t x = 0; x < kVertices; ++x) {
            if (offsets[x] != kNoBlock && out.pool.slots[x].offset != offsets[x]) ++moves;
        }
        ASSERT_EQ(out.pool.held, capacity_of_blocks(out));
        ASSERT_EQ(g.in_direction().pool.held, capacity_of_blocks(g.in_direction()));
        ASSERT_LE(out.pool.size(), out.pool.used / 2 * 5 + 1);
    }
    EXPECT_EQ(out.folded_edges, std::uint64_t{kVertices} * kBase + 8 * 30);
    EXPECT_EQ(g.out_degree(7), kBase + 30 * kPerBatch);
    // 60 entries per block: about six doublings each, and every compaction moves every block.
    // Moving after every batch would be 29 moves per block.
    EXPECT_GT(compactions, 0u);
    EXPECT_LE(compactions, 10u);
    EXPECT_LE(moves, std::uint64_t{kVertices} * (6 + compactions));
}

TEST(DynamicGraph, LargeBatchFoldsTheHubInTheOutDirectionOnly) {
    for (std::uint32_t count : {65535u, 65536u}) {
        UpdateBatch batch;
        for (std::uint32_t i = 1; i <= count; ++i) batch.add(0, i);
        DynamicGraph g(0, true);
        g.apply(batch);
        const AdjacencyDirection& out = g.out_direction();
        const AdjacencyDirection& in = g.in_direction();
        if (count == 65536) {
            EXPECT_EQ(out.base_list(0).size(), 65536u);
            EXPECT_EQ(out.folded_edges, 65536u);
            EXPECT_EQ(out.pool.used, 0u);
            EXPECT_EQ(out.pool.size(), 0u);
            EXPECT_EQ(in.dirty.size(), 65536u);
            EXPECT_TRUE(std::is_sorted(in.dirty.begin(), in.dirty.end()));
            EXPECT_EQ(in.dirty.front(), 1u);
            EXPECT_EQ(in.pool.size(), 65536u);
        } else {
            // Too few entries for the pools' folding pass, which never looks at the in
            // direction's ids; but a delta that long against an empty base list folds anyway.
            EXPECT_EQ(out.base_list(0).size(), 65535u);
            EXPECT_EQ(out.pool.used, 0u);
            EXPECT_EQ(out.pool.size(), 0u);
            EXPECT_EQ(out.folded_edges, 65535u);
            EXPECT_EQ(in.dirty_checked, 0u);
        }
        EXPECT_EQ(in.folded_edges, 0u);
        EXPECT_EQ(in.pool.used, count);
        EXPECT_EQ(g.out_degree(0), count);
        EXPECT_EQ(g.version(), 1u);
    }
}

// Everything a later operation can depend on, compared between two graphs.
void expect_same_state(const DynamicGraph& a, const DynamicGraph& b) {
    ASSERT_EQ(a.vertex_count(), b.vertex_count());
    EXPECT_EQ(a.version(), b.version());
    const AdjacencyDirection* da[] = {&a.out_direction(), &a.in_direction()};
    const AdjacencyDirection* db[] = {&b.out_direction(), &b.in_direction()};
    for (int k = 0; k < 2; ++k) {
        const AdjacencyDirection& x = *da[k];
        const AdjacencyDirection& y = *db[k];
        EXPECT_EQ(x.pool.used, y.pool.used);
        EXPECT_EQ(x.pool.size(), y.pool.size());
        EXPECT_EQ(x.pool.held, y.pool.held);
        EXPECT_EQ(x.pool.held, capacity_of_blocks(x));
        EXPECT_EQ(x.folded_edges, y.folded_edges);
        EXPECT_EQ(dirty_with_entries(x), dirty_with_entries(y));
        ASSERT_EQ(x.pool.slots.size(), y.pool.slots.size());
        for (std::uint32_t v = 0; v < a.vertex_count(); ++v) {
            ASSERT_EQ(x.pool.slots[v].count, y.pool.slots[v].count) << "vertex " << v;
            ASSERT_EQ(x.pool.slots[v].capacity, y.pool.slots[v].capacity) << "vertex " << v;
            ASSERT_EQ(x.merged_view(v), y.merged_view(v)) << "vertex " << v;
            ASSERT_TRUE(std::equal(x.base_list(v).begin(), x.base_list(v).end(), y.base_list(v).begin(),
                                   y.base_list(v).end()));
        }
    }
}

void expect_consistent_views(const DynamicGraph& g) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> out_edges, in_edges;
    for (std::uint32_t x = 0; x < g.vertex_count(); ++x) {
        const std::vector<std::uint32_t> view = g.neighbors(x);
        ASSERT_TRUE(std::adjacent_find(view.begin(), view.end(), std::greater_equal<>()) == view.end())
            << "out view of " << x << " not strictly ascending";
        ASSERT_EQ(view.size(), g.out_degree(x));
        for (std::uint32_t y : view) out_edges.insert({x, y});
        std::uint32_t previous = 0;
        bool first = true;
        g.for_each_in_neighbor(x, [&](std::uint32_t w) {
            EXPECT_TRUE(first || w > previous);
            first = false;
            previous = w;
            in_edges.insert({w, x});
        });
        if (!g.directed()) {
            EXPECT_EQ(view, g.in_direction().merged_view(x));
        }
    }
    EXPECT_EQ(out_edges, in_edges);
}

// A hub gains changes batch after batch while the pools stay too small for their folding pass:
// its sorted delta list must still not outgrow its base list, or every change at it moves more
// entries than a fold would copy. Both the record path and the bulk path (batches past the bulk
// threshold at a few vertices) fold it once the delta reaches a power of two that is long.
TEST(DynamicGraph, HubDeltaFoldsOnceLongBetweenFoldingPasses) {
    constexpr std::uint32_t kBase = 100000;  // folds at 1024 delta entries: 1024^2 >= 4 * kBase > 512^2
    for (const std::uint32_t per_batch : {20u, 3000u}) {
        DynamicGraph g(0, false);
        UpdateBatch base;
        for (std::uint32_t k = 1; k <= kBase; ++k) base.add(0, 2 * k);
        g.apply(base);
        ASSERT_EQ(g.out_direction().base_list(0).size(), kBase);
        std::uint32_t next = 1;  // odd targets are new
        std::uint32_t longest = 0;
        for (std::uint32_t batch = 0; batch < 6000 / per_batch + 1; ++batch) {
            UpdateBatch b;
            for (std::uint32_t k = 0; k < per_batch; ++k, next += 2) b.add(0, next);
            b.remove(0, 2 * (batch + 1));
            g.apply(b);
            const std::uint32_t count = g.out_direction().pool.slots[0].count;
            longest = std::max(longest, count);
            ASSERT_LT(count, 1024u) << "batch " << batch;
        }
        EXPECT_GT(g.out_direction().folded_edges, std::uint64_t{kBase});  // the hub folded again
        if (per_batch < 512) {
            EXPECT_GT(longest, 512u);
        }
        const std::uint32_t batches = 6000 / per_batch + 1;
        EXPECT_EQ(g.out_degree(0), kBase + batches * per_batch - batches);
        const std::vector<std::uint32_t> view = g.neighbors(0);
        EXPECT_TRUE(std::is_sorted(view.begin(), view.end()));
        EXPECT_FALSE(std::binary_search(view.begin(), view.end(), 2u));
        EXPECT_TRUE(std::binary_search(view.begin(), view.end(), next - 2));
        expect_consistent_views(g);
    }
}

struct RandomCase {
    bool directed;
    std::uint32_t vertices;
    std::size_t batch_size;
    int batches;
    std::uint64_t hub_one_in = 4;  // one record in this many starts at one of three hubs
};

class RandomUpdates : public ::testing::TestWithParam<RandomCase> {};

// Batches over few vertices with hubs give partial folds, garbage and compaction; the bulk path
// must leave exactly the state that record-by-record application leaves.
TEST_P(RandomUpdates, BulkAndSingleRecordPathsAgreeAndViewsStayConsistent) {
    const RandomCase c = GetParam();
    std::mt19937_64 rng(c.vertices * 7919 + c.batch_size);
    DynamicGraph bulk(0, c.directed), single(0, c.directed), windowed(0, c.directed);
    std::set<std::pair<std::uint32_t, std::uint32_t>> model;
    for (int round = 0; round < c.batches; ++round) {
        std::vector<EdgeUpdate> records;
        const double insert_share = round % 3 == 2 ? 0.3 : 0.7;
        for (std::size_t i = 0; i < c.batch_size; ++i) {
            std::uint32_t u = static_cast<std::uint32_t>(rng() % c.vertices);
            if (rng() % c.hub_one_in == 0) u = static_cast<std::uint32_t>(rng() % 3);  // hubs
            const std::uint32_t v = static_cast<std::uint32_t>(rng() % c.vertices);
            const bool insert = std::uniform_real_distribution<double>(0, 1)(rng) < insert_share;
            records.push_back(EdgeUpdate{u, v, insert, 0});
            auto key = c.directed ? std::pair{u, v} : std::pair{std::min(u, v), std::max(u, v)};
            if (insert) {
                model.insert(key);
            } else {
                model.erase(key);
            }
        }
        bulk.apply_updates_bulk(records);
        for (const EdgeUpdate& r : records) single.apply_update(r);
        expect_same_state(bulk, single);
        // The batch path proper: records in windows with their base lookups made together, and a
        // turn to the bulk path part-way when a hub's moves pile up.
        windowed.apply_updates(records);
        expect_same_state(windowed, single);
        windowed.increment_version();
        windowed.maintain_after_batch();
        bulk.increment_version();
        single.increment_version();
        bulk.maintain_after_batch();
        single.maintain_after_batch();
        expect_same_state(bulk, single);
        expect_consistent_views(bulk);
        if (c.batch_size >= 65536 && round == 0) {
            EXPECT_GT(bulk.out_direction().folded_edges, 0u);  // maintenance folded some vertices
            EXPECT_FALSE(bulk.out_direction().dirty.empty());    // and kept others in the delta
        }
        if (round == c.batches - 2) {
            bulk.compact();
            single.compact();
            windowed.compact();
            EXPECT_EQ(bulk.out_direction().pool.used, 0u);
            EXPECT_EQ(bulk.out_direction().pool.size(), 0u);
            EXPECT_TRUE(bulk.in_direction().dirty.empty());
        }
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (std::uint32_t x = 0; x < bulk.vertex_count(); ++x) {
        for (std::uint32_t y : bulk.neighbors(x)) {
            if (c.directed || x <= y) seen.insert({x, y});
        }
    }
    EXPECT_EQ(seen, model);
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomUpdates,
                         ::testing::Values(RandomCase{true, 50, 400, 8}, RandomCase{false, 50, 400, 8},
                                           RandomCase{true, 30000, 120000, 4}, RandomCase{false, 3000, 40000, 4},
                                           RandomCase{true, 300000, 4000, 3}, RandomCase{false, 300000, 4000, 3},
                                           // Too few records to sort over this id range, but hubs
                                           // that turn the batch to the sorting path part-way.
                                           RandomCase{false, 1000000, 30000, 2, 1}),
                         [](const ::testing::TestParamInfo<RandomCase>& info) {
                             const RandomCase& c = info.param;
                             return std::string(c.directed ? "directed" : "undirected") + "_" +
                                    std::to_string(c.vertices) + "_vertices_" + std::to_string(c.batches) +
                                    "_batches_of_" + std::to_string(c.batch_size) + (c.hub_one_in == 1 ? "_at_hubs" : "");
                         });

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

struct ImportCase {
    const char* name;
    bool directed;
    std::uint32_t vertices;    // ids below this; a graph made with this many vertices when `sized`
    std::size_t rows;
    int shape;                 // 0 power-law-ish with hubs, 1 a path, 2 a matching plus one star
    bool sized;
    std::uint32_t sized_to = 0;  // when not 0, the vertex count of the sized graph (ids stay below `vertices`)
};

std::vector<EdgeUpdate> import_rows(const ImportCase& c) {
    std::mt19937_64 rng(c.vertices * 31 + c.rows);
    std::vector<EdgeUpdate> rows;
    for (std::size_t i = 0; i < c.rows; ++i) {
        std::uint32_t u = 0, v = 0;
        if (c.shape == 0) {
            // Ids from a skewed distribution: a few hubs in the tens of thousands of entries, many
            // vertices below the folding length, repeated rows and self-loops.
            auto skewed = [&] {
                const std::uint64_t r = rng();
                return static_cast<std::uint32_t>((r % 8 == 0 ? (r >> 8) % 5 : (r >> 8) % c.vertices));
            };
            u = skewed();
            v = rng() % 8 == 0 ? u : skewed();
        } else if (c.shape == 1) {
            u = static_cast<std::uint32_t>(i % (c.vertices - 1));
            v = u + 1;
        } else {
            u = static_cast<std::uint32_t>(2 * (i % (c.vertices / 2)));
            v = i < 6 ? 7 : u + 1;
        }
        rows.push_back(EdgeUpdate{u, v, true, 0});
    }
    return rows;
}

class Imports : public ::testing::TestWithParam<ImportCase> {};

// An import lays its rows straight into their final layout; record-by-record application and the
// maintenance after the batch must leave exactly the same state, whichever way maintenance goes.
TEST_P(Imports, ImportLeavesTheStateOfRecordByRecordApplicationAndMaintenance) {
    const ImportCase c = GetParam();
    const std::vector<EdgeUpdate> rows = import_rows(c);
    const std::uint32_t n0 = c.sized ? std::max(c.vertices, c.sized_to) : 0;
    DynamicGraph imported(n0, c.directed), single(n0, c.directed);
    ASSERT_TRUE(imported.holds_nothing());
    ASSERT_TRUE(imported.import_records(rows.size(), [&](std::size_t i) { return rows[i]; }));
    for (const EdgeUpdate& r : rows) single.apply_update(r);
    single.increment_version();
    single.maintain_after_batch();
    expect_same_state(imported, single);
    expect_consistent_views(imported);
    EXPECT_FALSE(imported.holds_nothing());

    // Later batches see the same graph.
    std::vector<EdgeUpdate> later;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; ++i) {
        later.push_back(EdgeUpdate{rows[rng() % rows.size()].u, static_cast<std::uint32_t>(rng() % c.vertices),
                                   rng() % 2 == 0, 0});
    }
    imported.apply(later);
    single.apply(later);
    expect_same_state(imported, single);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Imports,
    ::testing::Values(
        // Ids over 2048 ranges of 256, hubs sorted by radix, light ranges by comparison: folds and compacts.
        ImportCase{"undirected_skewed_large_range", false, 1u << 19, 200000, 0, false},
        ImportCase{"directed_skewed_large_range", true, 1u << 19, 200000, 0, false},
        // Every id its own range.
        ImportCase{"undirected_skewed_small_range", false, 1500, 40000, 0, true},
        ImportCase{"directed_skewed_small_range", true, 1500, 40000, 0, false},
        // A wide vertex range over few used ids: radix digits that all pairs share are skipped.
        ImportCase{"undirected_few_ids_in_a_wide_range", false, 600, 20000, 0, true, 1u << 20},
        // Fewer than 65536 entries: no folding, only the compaction check.
        ImportCase{"undirected_few_entries", false, 5000, 3000, 0, false},
        ImportCase{"directed_few_entries", true, 70000, 2500, 0, true},
        // Nothing long enough to fold and too little garbage to compact: blocks and abandoned space stay.
        ImportCase{"undirected_path", false, 90000, 89999, 1, false},
        ImportCase{"directed_path", true, 90000, 89999, 1, false},
        // One vertex folds, but the garbage it leaves is too little to compact.
        ImportCase{"undirected_matching_and_star", false, 140000, 70000, 2, false},
        ImportCase{"directed_matching_and_star", true, 140000, 70000, 2, true}),
    [](const ::testing::TestParamInfo<ImportCase>& info) { return std::string(info.param.name); });

TEST(Imports, RemovalsAndNonEmptyGraphsTakeTheGeneralPath) {
    std::vector<EdgeUpdate> rows(3000, EdgeUpdate{1, 2, true, 0});
    rows[2999].insert = false;
    DynamicGraph g(0, false);
    EXPECT_FALSE(g.import_records(rows.size(), [&](std::size_t i) { return rows[i]; }));
    EXPECT_TRUE(g.holds_nothing());
    EXPECT_EQ(g.vertex_count(), 0u);
    g.apply_records(rows.size(), [&](std::size_t i) { return rows[i]; }, true);
    EXPECT_EQ(g.version(), 1u);
    EXPECT_FALSE(g.has_edge(1, 2));
    g.add_edge(3, 4);
    EXPECT_FALSE(g.holds_nothing());
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Runs op with its k-th allocation failing, for k = 0, 1, ... until op runs through; check() after
// each failed run. Returns the number of failed runs.
template <class Setup, class Op, class Check>
int fail_each_allocation(Setup&& setup, Op&& op, Check&& check) {
    for (int k = 0;; ++k) {
        setup();
        allocations_before_failure = k;
        bool failed = false;
        try {
            op();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        allocations_before_failure = -1;
        if (!failed) return k;
        check();
    }
}

std::vector<std::vector<std::uint32_t>> direction_views(const AdjacencyDirection& d, std::uint64_t n) {
    std::vector<std::vector<std::uint32_t>> views(n);
    for (std::uint32_t x = 0; x < std::min<std::uint64_t>(n, d.vertex_count()); ++x) views[x] = d.merged_view(x);
    return views;
}

// A record whose allocations fail anywhere lands whole or not at all: afterwards the views are
// those before it or those after it, and the out and in views stay transposed (equal, undirected).
TEST(AllocationFailure, RecordLandsWholeOrNotAtAll) {
    for (bool directed : {false, true}) {
        SCOPED_TRACE(directed ? "directed" : "undirected");
        std::mt19937_64 rng(directed ? 17 : 19);
        DynamicGraph g(0, directed);
        int failed_runs = 0;
        for (int i = 0; i < 400; ++i) {
            // Ids grow slowly, so records meet growth, full blocks on either side and erasures.
            const std::uint32_t bound = 4 + static_cast<std::uint32_t>(i / 8);
            const std::uint32_t u = static_cast<std::uint32_t>(rng() % bound), v = static_cast<std::uint32_t>(rng() % bound);
            const EdgeUpdate r{u, v, rng() % 4 != 0, 0};
            DynamicGraph after = g;
            after.apply_update(r);
            const std::uint64_t n = after.vertex_count();
            const auto views_before = direction_views(g.out_direction(), n);
            const auto views_after = direction_views(after.out_direction(), n);
            std::unique_ptr<DynamicGraph> trial;
            failed_runs += fail_each_allocation(
                [&] { trial = std::make_unique<DynamicGraph>(g); },
                [&] { trial->apply_update(r); },
                [&] {
                    expect_consistent_views(*trial);
                    const auto views = direction_views(trial->out_direction(), n);
                    EXPECT_TRUE(views == views_before || views == views_after) << "record " << i;
                    if (directed) {
                        EXPECT_EQ(direction_views(trial->in_direction(), n) == direction_views(g.in_direction(), n),
                                  views == views_before);
                    }
                    // A graph left by a failed record takes the next records as usual.
                    trial->apply_update(r);
                    EXPECT_EQ(direction_views(trial->out_direction(), n), views_after);
                    expect_consistent_views(*trial);
                });
            g = std::move(after);
        }
        EXPECT_GT(failed_runs, 400);  // failures were met, between the two sides too
    }
}

std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> weighted_views(const WeightedDynamicGraph& g, std::uint64_t n,
                                                                                  bool in) {
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> views(n);
    for (std::uint32_t x = 0; x < std::min(n, g.vertex_count()); ++x) {
        auto add = [&](std::uint32_t y, std::uint64_t w) { views[x].emplace_back(y, w); };
        if (in) {
            g.for_each_in_neighbor(x, add);
        } else {
            g.for_each_neighbor(x, add);
        }
    }
    return views;
}

// The weighted store's two map entries of a record, under the same failures; hub maps reach the
// split form, where an insertion may have to split a leaf first.
TEST(AllocationFailure, WeightedRecordLandsWholeOrNotAtAll) {
    for (bool directed : {false, true}) {
        SCOPED_TRACE(directed ? "directed" : "undirected");
        std::mt19937_64 rng(directed ? 23 : 29);
        WeightedDynamicGraph g(0, directed);
        int failed_runs = 0;
        for (int i = 0; i < 2000; ++i) {
            const std::uint32_t hub_share = static_cast<std::uint32_t>(rng() % 3);
            const std::uint32_t u = hub_share == 0 ? 0 : static_cast<std::uint32_t>(rng() % 40);
            const std::uint32_t v = static_cast<std::uint32_t>(rng() % 700);
            WeightedUpdateBatch batch;
            if (rng() % 5 == 0) {
                batch.remove(u, v);
            } else {
                batch.add(u, v, rng() % 100);
            }
            WeightedDynamicGraph after = g;
            after.apply(batch);
            const std::uint64_t n = after.vertex_count();
            const auto out_before = weighted_views(g, n, false), out_after = weighted_views(after, n, false);
            std::unique_ptr<WeightedDynamicGraph> trial;
            failed_runs += fail_each_allocation(
                [&] { trial = std::make_unique<WeightedDynamicGraph>(g); },
                [&] { trial->apply_record(*batch.begin()); },
                [&] {
                    const auto out = weighted_views(*trial, n, false);
                    EXPECT_TRUE(out == out_before || out == out_after) << "record " << i;
                    // The in views are the transpose of the out views (on an undirected graph the
                    // two are the same maps, which must then be symmetric).
                    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> transposed(n);
                    for (std::uint32_t x = 0; x < n; ++x) {
                        for (const auto& [y, w] : out[x]) transposed[y].emplace_back(x, w);
                    }
                    EXPECT_EQ(weighted_views(*trial, n, true), transposed) << "record " << i;
                });
            g = std::move(after);
        }
        EXPECT_GT(failed_runs, 1000);  // failures met: a vertex range, a flat map or a leaf index that grows, a split
        EXPECT_TRUE(g.neighbor_map(0).is_split());
    }
}

// Runs op on a fresh trial with its k-th allocation failing, for k = 0, 1, ... until op runs
// through without meeting the failure; check(threw) after each run that met it. Unlike
// fail_each_allocation, a run that meets the failure and recovers (a batch that falls back to the
// record path when its vertex range cannot be held) counts too. Returns the number of such runs.
template <class Setup, class Op, class Check>
int fail_each_allocation_of_batch(Setup&& setup, Op&& op, Check&& check) {
    for (int k = 0;; ++k) {
        setup();
        allocations_before_failure = k;
        bool threw = false;
        try {
            op();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool met = allocations_before_failure == -1;
        allocations_before_failure = -1;
        if (!met) return k;
        check(threw);
    }
}

// A batch long enough for the sorting path of either store, over a graph with a hub: most records
// among a few hundred low ids (repeats, removals of present edges, self-loops), some at the hub,
// a few beyond the vertex range.
struct BulkFixture {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> base;  // edges present before the batch
    struct Record {
        std::uint32_t u, v;
        bool insert;
        std::uint64_t weight;
    };
    std::vector<Record> batch;
};

BulkFixture bulk_fixture(std::uint64_t seed, std::uint32_t hub_degree, bool grows) {
    std::mt19937_64 rng(seed);
    BulkFixture f;
    // The hub's neighbours are the even ids up to 2 * hub_degree.
    for (std::uint32_t y = 2; y <= 2 * hub_degree; y += 2) {
        f.base.emplace_back(0, y);
        f.base.emplace_back(y, 0);
    }
    for (int i = 0; i < 1500; ++i) {
        f.base.emplace_back(1 + rng() % 300, 1 + rng() % 300);
    }
    for (int i = 0; i < 5000; ++i) {
        BulkFixture::Record r{static_cast<std::uint32_t>(1 + rng() % 300), static_cast<std::uint32_t>(1 + rng() % 300),
                              rng() % 3 != 0, 1 + rng() % 100};
        if (i % 23 == 0) {
            // Few changes at the hub, crowded into its first leaf: new odd neighbours split it.
            r = BulkFixture::Record{0, static_cast<std::uint32_t>(1 + 2 * (rng() % 190)), true, r.weight};
            if (i % 2 == 0) std::swap(r.u, r.v);
        } else if (i % 11 == 0) {
            const auto& e = f.base[2 * hub_degree + rng() % (f.base.size() - 2 * hub_degree)];
            r = BulkFixture::Record{e.first, e.second, false, 0};
        } else if (i % 13 == 0) {
            r.v = r.u;
        } else if (grows && i % 1000 == 999) {
            r.v = 2 * hub_degree + 1 + static_cast<std::uint32_t>(rng() % 50);
        }
        f.batch.push_back(r);
    }
    return f;
}

// A batch on the sorting path lands whole or not at all, whichever allocation fails: a failure
// while the changes are grouped and memory is reserved leaves the graph as it was (version not
// stepped), a vertex range that cannot be held sends the batch record by record, the writing
// allocates nothing, and a failure in the maintenance after the batch finds it landed. The out and
// in views stay transposed (equal, undirected) throughout.
TEST(AllocationFailure, BulkBatchLandsWholeOrNotAtAll) {
    for (bool directed : {false, true}) {
        for (bool grows : {false, true}) {
            SCOPED_TRACE(std::string(directed ? "directed" : "undirected") + (grows ? ", growing" : ""));
            const BulkFixture f = bulk_fixture(directed ? 31 : 37, 4000, grows);
            DynamicGraph g(8001, directed);
            for (const auto& [u, v] : f.base) g.add_edge(u, v);
            // The fixture's records, repeated until the batch is long enough to be laid in by sorting.
            std::vector<EdgeUpdate> records;
            while (records.size() < DynamicGraph::kBulkSorted) {
                for (const auto& r : f.batch) records.push_back(EdgeUpdate{r.u, r.v, r.insert, 0});
            }
            DynamicGraph after = g;
            after.apply(records);
            const std::uint64_t n = after.vertex_count();
            const auto out_before = direction_views(g.out_direction(), n), out_after = direction_views(after.out_direction(), n);
            const auto in_before = direction_views(g.in_direction(), n), in_after = direction_views(after.in_direction(), n);
            ASSERT_NE(out_before, out_after);
            std::unique_ptr<DynamicGraph> trial;
            const int runs = fail_each_allocation_of_batch(
                [&] { trial = std::make_unique<DynamicGraph>(g); },
                [&] { trial->apply(records); },
                [&](bool threw) {
                    expect_consistent_views(*trial);
                    // The maintenance after the batch may fail too: the batch has then landed.
                    const bool landed = trial->version() == g.version() + 1;
                    EXPECT_TRUE(landed || trial->version() == g.version());
                    EXPECT_TRUE(threw || landed);
                    EXPECT_GT(trial->change_count(), g.change_count());
                    EXPECT_TRUE(direction_views(trial->out_direction(), n) == (landed ? out_after : out_before));
                    EXPECT_TRUE(direction_views(trial->in_direction(), n) == (landed ? in_after : in_before));
                    // The graph takes the batch again as usual.
                    if (!landed) trial->apply(records);
                    EXPECT_TRUE(direction_views(trial->out_direction(), n) == out_after);
                });
            EXPECT_GT(runs, 4);
        }
    }
}

TEST(AllocationFailure, WeightedBulkBatchLandsWholeOrNotAtAll) {
    for (bool directed : {false, true}) {
        for (bool grows : {false, true}) {
            SCOPED_TRACE(std::string(directed ? "directed" : "undirected") + (grows ? ", growing" : ""));
            // The hub's maps of 4000 entries take their few changes in place (leaves split to make
            // room); the maps of the low ids are merged anew.
            const BulkFixture f = bulk_fixture(directed ? 41 : 43, 4000, grows);
            WeightedDynamicGraph g(8001, directed);
            {
                WeightedUpdateBatch base;
                for (const auto& [u, v] : f.base) base.add(u, v, u + v);
                g.apply(base);
            }
            // The fixture's records, repeated until the batch is long enough to be laid in by merging.
            WeightedUpdateBatch batch;
            while (!g.applies_in_bulk(batch)) {
                for (const auto& r : f.batch) {
                    if (r.insert) {
                        batch.add(r.u, r.v, r.weight);
                    } else {
                        batch.remove(r.u, r.v);
                    }
                }
            }
            WeightedDynamicGraph after = g;
            after.apply(batch);
            const std::uint64_t n = after.vertex_count();
            const auto out_before = weighted_views(g, n, false), out_after = weighted_views(after, n, false);
            ASSERT_NE(out_before, out_after);
            ASSERT_TRUE(after.neighbor_map(0).is_split());
            std::unique_ptr<WeightedDynamicGraph> trial;
            const int runs = fail_each_allocation_of_batch(
                [&] { trial = std::make_unique<WeightedDynamicGraph>(g); },
                [&] { trial->apply(batch); },
                [&](bool threw) {
                    const auto out = weighted_views(*trial, n, false);
                    EXPECT_TRUE(out == (threw ? out_before : out_after));
                    EXPECT_EQ(trial->version(), g.version() + (threw ? 0 : 1));
                    EXPECT_GT(trial->change_count(), g.change_count());
                    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> transposed(n);
                    for (std::uint32_t x = 0; x < n; ++x) {
                        for (const auto& [y, w] : out[x]) transposed[y].emplace_back(x, w);
                    }
                    EXPECT_TRUE(weighted_views(*trial, n, true) == transposed);
                    if (threw) trial->apply(batch);
                    EXPECT_TRUE(weighted_views(*trial, n, false) == out_after);
                });
            EXPECT_GT(runs, 4);
        }
    }
}

bool on_huge_page_boundary(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kHugePageBytes == 0; }

// The stores' flat arrays change allocation kind at kHugePageBytes: contents must survive growth
// across it, copies, moves and shrinking below it, and a failed growth must leave the array as it
// was. Storage on the large side must start on a huge-page boundary.
TEST(HugePages, FlatVectorKeepsItsContentsAcrossTheThreshold) {
    auto value = [](std::size_t i) { return static_cast<std::uint32_t>(i * 2654435761u); };
    auto holds = [&](const FlatVector<std::uint32_t>& v, std::size_t n) {
        if (v.size() != n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (v[i] != value(i)) return false;
        }
        return true;
    };
    FlatVector<std::uint32_t> v;
    const std::size_t large = kHugePageBytes / sizeof(std::uint32_t) * 3 + 7;
    bool met_large = false;
    for (std::size_t i = 0; i < large; ++i) {
        v.push_back(value(i));
        if (v.capacity() * sizeof(std::uint32_t) >= kHugePageBytes) {
            met_large = true;
            ASSERT_TRUE(on_huge_page_boundary(v.data())) << "capacity " << v.capacity();
        }
    }
    EXPECT_TRUE(met_large);
    ASSERT_TRUE(holds(v, large));

    FlatVector<std::uint32_t> copy = v;
    EXPECT_TRUE(on_huge_page_boundary(copy.data()));
    EXPECT_TRUE(holds(copy, large));
    const std::uint32_t* storage = copy.data();
    FlatVector<std::uint32_t> moved = std::move(copy);
    EXPECT_EQ(moved.data(), storage);
    EXPECT_TRUE(holds(moved, large));

    // An injected failure of the next allocation: growth throws and changes nothing.
    const std::uint32_t* before = v.data();
    allocations_before_failure = 0;
    EXPECT_THROW(v.reserve(2 * v.capacity()), std::bad_alloc);
    allocations_before_failure = -1;
    EXPECT_EQ(v.data(), before);
    EXPECT_TRUE(holds(v, large));

    // Shrinking below the threshold moves the contents to ordinary storage and back up again.
    v.resize(1000);
    v.shrink_to_fit();
    EXPECT_TRUE(holds(v, 1000));
    moved.resize(1000);
    moved = v;
    EXPECT_TRUE(holds(moved, 1000));
    for (std::size_t i = 1000; i < large; ++i) v.push_back(value(i));
    EXPECT_TRUE(holds(v, large));
    v.swap(moved);
    EXPECT_TRUE(holds(moved, large));
    EXPECT_TRUE(holds(v, 1000));
}

// A record on a graph whose slot and pool arrays lie in huge-page storage and must grow with its
// dirty marks (the record's second vertex lies beyond the range, and a copied graph's arrays have no
// spare room): under a failure of any of its allocations it lands whole or not at all.
TEST(HugePages, RecordThatGrowsLargeArraysLandsWholeOrNotAtAll) {
    for (bool directed : {false, true}) {
        SCOPED_TRACE(directed ? "directed" : "undirected");
        const std::uint32_t n = 200000;
        DynamicGraph g(n, directed);
        for (std::uint32_t x = 0; x + 1 < n; ++x) g.apply_update(EdgeUpdate{x, x + 1, true, 0});
        for (std::uint32_t x = 0; x + 3 < n; x += 3) g.apply_update(EdgeUpdate{x + 3, x, true, 0});
        ASSERT_GE(g.out_direction().pool.entries.size() * sizeof(DeltaEntry), kHugePageBytes);
        const EdgeUpdate r{n / 2, n + 5, true, 0};
        DynamicGraph after = g;
        after.apply_update(r);
        const std::uint64_t grown = after.vertex_count();
        const auto views_before = direction_views(g.out_direction(), grown);
        const auto views_after = direction_views(after.out_direction(), grown);
        std::unique_ptr<DynamicGraph> trial;
        const int failed_runs = fail_each_allocation(
            [&] { trial = std::make_unique<DynamicGraph>(g); },
            [&] { trial->apply_update(r); },
            [&] {
                const auto views = direction_views(trial->out_direction(), grown);
                EXPECT_TRUE(views == views_before);
                EXPECT_EQ(direction_views(trial->in_direction(), grown), direction_views(g.in_direction(), grown));
                trial->apply_update(r);
                EXPECT_TRUE(direction_views(trial->out_direction(), grown) == views_after);
            });
        EXPECT_GE(failed_runs, 3);  // the slots, the dirty marks and the pool at least
        expect_consistent_views(*trial);
        EXPECT_TRUE(direction_views(trial->out_direction(), grown) == views_after);
        for (const AdjacencyDirection* d : {&trial->out_direction(), &trial->in_direction()}) {
            EXPECT_TRUE(on_huge_page_boundary(d->pool.entries.data()));
            EXPECT_TRUE(on_huge_page_boundary(d->pool.slots.data()));
        }
    }
}

}  // namespace
}  // namespace kestrune
