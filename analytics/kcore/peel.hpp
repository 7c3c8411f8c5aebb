#pragma once
// The full peel of the core decomposition (Batagelj and Zaversnik, "An O(m) Algorithm for Cores
// Decomposition of Networks", 2003), level by level with the core vector itself as the counters:
// a level takes the vertices whose counter has come down to it, and removing a vertex lowers the
// counters above the level of its neighbours, queueing those that reach it. A counter never drops
// below the level at which its vertex is removed, so it ends as the core number.
//
// A level takes its vertices from a scan of those not yet removed, in the order listed (ascending
// ids for the kept order), so a vertex is scanned at most at the levels up to its core number and
// one more: the scans cost at most the adjacency entries plus twice the vertices, in sequential
// reads. Bucket arrays with position swaps, or lazily kept lists, find the same vertices with one
// to three more random accesses per lowered counter; on R-MAT graphs of 2^18 vertices they made
// the peel 1.4 and 1.7 times slower.
//
// A directed graph is peeled by total degree (out-neighbours plus in-neighbours, a reciprocal pair
// counted twice and a self-loop once).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/adjacency.hpp"
#include "graph/interrupt.hpp"

namespace kestrune {

// What a peel of an undirected graph can record for the kept order: per vertex the number of its
// neighbours removed after it (a self-loop included) and of those of at least its core number.
struct KCorePeelCounts {
    std::vector<std::uint32_t>& later;
    std::vector<std::uint32_t>& support;
};

namespace kcore_detail {

// Marks a removed vertex's counter during a peel that records the counts.
inline constexpr std::uint32_t kRemoved = std::uint32_t{1} << 31;
// Marks the counter of a vertex that a recording peel never removes (a neighbour above the levels
// peeled): it counts as removed after every vertex peeled.
inline constexpr std::uint32_t kKept = std::uint32_t{1} << 30;

// Calls f(w) for every vertex incident to x: its neighbours on an undirected graph; its out- and
// then its in-neighbours on a directed one. Returns the number of stored entries walked.
template <class Graph, class F>
std::uint64_t for_each_incident(const Graph& graph, std::uint32_t x, bool directed, F&& f) {
    const std::uint64_t scanned = graph.for_each_out_neighbor(x, f);
    return directed ? scanned + graph.for_each_in_neighbor(x, f) : scanned;
}

// The levels of the peel. Recording, a removed vertex carries kRemoved in its counter.
template <bool Record, class Graph>
void peel_levels(const Graph& graph, std::vector<std::uint32_t>& core, std::vector<std::uint32_t>& remaining,
                 std::vector<std::uint32_t>& queue, std::uint32_t level, bool directed, KCorePeelCounts* counts) {
    WorkMeter meter;
    while (!remaining.empty()) {
        // Take the vertices whose counter is the level; drop those removed at earlier levels.
        const std::size_t first = queue.size();
        std::size_t kept = 0;
        std::uint32_t next = std::numeric_limits<std::uint32_t>::max();
        for (std::uint32_t x : remaining) {
            const std::uint32_t c = core[x];
            if (Record ? (c & kRemoved) != 0 : c < level) continue;
            if (c == level) {
                queue.push_back(x);
            } else {
                remaining[kept++] = x;
                next = std::min(next, c);
            }
        }
        interruption_point(remaining.size());
        remaining.resize(kept);
        for (std::size_t i = first; i < queue.size(); ++i) {
            const std::uint32_t x = queue[i];
            if constexpr (Record) {
                // Branch-free: a counter below kRemoved belongs to a vertex not yet removed; one
                // removed at this level is (level | kRemoved); one at or above kKept is never
                // lowered.
                std::uint32_t later = 0, support = 0;
                auto step = [&](std::uint32_t w) {
                    std::uint32_t c = core[w];
                    const std::uint32_t alive = c < kRemoved;
                    later += alive;
                    support += alive | static_cast<std::uint32_t>(c == (level | kRemoved));
                    if (c - (level + 1) < kKept - (level + 1)) {
                        core[w] = --c;
                        if (c == level) queue.push_back(w);
                    }
                };
                const AdjacencyDirection& out = graph.out_direction();
                const auto base = out.base_list(x);
                std::uint64_t scanned = base.size();
                if (out.delta(x).empty()) {
                    // Fetch the neighbours' counters ahead.
                    constexpr std::size_t kAhead = 16;
                    const std::size_t nb = base.size();
                    for (std::size_t j = 0; j < nb; ++j) {
                        if (j + kAhead < nb) __builtin_prefetch(core.data() + base[j + kAhead]);
                        step(base[j]);
                    }
                } else {
                    scanned = out.visit(x, step);
                }
                core[x] |= kRemoved;
                counts->later[x] = later;
                counts->support[x] = support;
                meter.add(scanned + 1);
            } else {
                const std::uint64_t scanned = for_each_incident(graph, x, directed, [&](std::uint32_t w) {
                    std::uint32_t c = core[w];
                    if (c > level) {
                        core[w] = --c;
                        if (c == level) queue.push_back(w);
                    }
                });
                meter.add(scanned + 1);
            }
        }
        level = queue.size() == first ? next : level + 1;
    }
}

}  // namespace kcore_detail

// Peels the vertices listed in `remaining` (consumed as working storage), which must be closed
// under adjacency. Sets their counters in `core` to their degrees, then lowers them to the core
// numbers; `adjacency_entries` ends as the sum of their degrees. With `order`, leaves there the
// vertices in the order they were removed; on an undirected graph it then also records `counts`
// (resized to the vertex count) and returns true.
template <class Graph>
bool kcore_peel(const Graph& graph, std::vector<std::uint32_t>& core, std::vector<std::uint32_t>& remaining,
                std::vector<std::uint32_t>* order, KCorePeelCounts counts, std::uint64_t& adjacency_entries) {
    using kcore_detail::kRemoved;
    const bool directed = graph.directed();
    std::uint32_t level = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t counted = 0, largest = 0;
    adjacency_entries = 0;
    for (std::uint32_t x : remaining) {
        std::uint64_t d = graph.out_degree(x);
        if (directed) d += graph.in_degree(x) - (graph.has_edge(x, x) ? 1 : 0);
        adjacency_entries += d;
        largest = std::max(largest, d);
        core[x] = static_cast<std::uint32_t>(d);
        level = std::min(level, core[x]);
        if (++counted == 4096) {
            interruption_point(counted);
            counted = 0;
        }
    }
    // Every vertex enters the queue once, when its counter is the level: the queue ends as the
    // removal order.
    std::vector<std::uint32_t> queue;
    if (order != nullptr) queue.swap(*order);
    queue.clear();
    queue.reserve(remaining.size());
    const bool record = order != nullptr && !directed && largest < kcore_detail::kKept;
    if (record) {
        const std::uint64_t n = graph.vertex_count();
        counts.later.resize(n);
        counts.support.resize(n);
        // The removed flags come off again, also when the peel stops part-way.
        try {
            kcore_detail::peel_levels<true>(graph, core, remaining, queue, level, false, &counts);
        } catch (...) {
            for (const std::uint32_t x : queue) core[x] &= ~kRemoved;
            throw;
        }
        for (const std::uint32_t x : queue) core[x] &= ~kRemoved;
        interruption_point(queue.size());
    } else {
        kcore_detail::peel_levels<false>(graph, core, remaining, queue, level, directed, nullptr);
    }
    if (order != nullptr) order->swap(queue);
    return record;
}

// The peel of the vertices of an undirected graph whose entry in `core` is at least k, when every
// other entry is a final core number below k (the repairs below k are done) and the vertices at
// least k are exactly the graph's k-core. Their core numbers in the graph are those in the
// subgraph they induce, so only that subgraph is peeled, recording the counts of each of its
// vertices; the other vertices' counts stay right, since every vertex of the k-core comes after
// them in the order and has a larger core number. Leaves in `order` the peeled vertices in the
// order they were removed (by increasing core number).
//
// Where the repairs below k took the vertices at least k to stay there, they are the k-core
// exactly when the subgraph they induce has no vertex of fewer than k neighbours. Returns false,
// peeling nothing, when it has one: the entries of the vertices at least k then hold their
// neighbours among them, and the graph must be peeled whole.
template <class Graph>
bool kcore_peel_from(const Graph& graph, std::vector<std::uint32_t>& core, std::uint32_t k,
                     std::vector<std::uint32_t>& remaining, std::vector<std::uint32_t>& order, KCorePeelCounts counts) {
    using kcore_detail::kRemoved;
    const std::uint64_t n = graph.vertex_count();
    remaining.clear();
    order.clear();
    std::uint32_t level = std::numeric_limits<std::uint32_t>::max();
    try {
        // The vertices below k count as removed before the peel starts.
        for_each_index(n, true, [&](std::size_t x) {
            if (core[x] >= k) remaining.push_back(static_cast<std::uint32_t>(x));
            else core[x] |= kRemoved;
        });
        std::uint64_t counted = 0;
        for (const std::uint32_t x : remaining) {
            std::uint32_t inside = 0;
            counted += 1 + graph.for_each_out_neighbor(x, [&](std::uint32_t w) { inside += w == x || core[w] < kRemoved; });
            core[x] = inside;
            level = std::min(level, inside);
            if (counted >= 4096) {
                interruption_point(counted);
                counted = 0;
            }
        }
        if (level >= k || remaining.empty()) {
            order.reserve(remaining.size());
            if (!remaining.empty()) kcore_detail::peel_levels<true>(graph, core, remaining, order, level, false, &counts);
        }
    } catch (...) {
        for (std::uint64_t x = 0; x < n; ++x) core[x] &= ~kRemoved;
        throw;
    }
    for_each_index(n, true, [&](std::size_t x) { core[x] &= ~kRemoved; });
    return level >= k || remaining.empty();
}

// The peel of the vertices of an undirected graph whose entry in `core` is at most k, when those
// above k are exactly the graph's (k + 1)-core and hold their final core numbers (the repairs
// above k are done). A vertex at most k leaves at the same level, in the same order and with the
// same counts as in a peel of the whole graph: the vertices above k are never removed up to
// level k, so they count as neighbours never removed. Their counts stay right, since every vertex
// peeled comes before them in the order and has a smaller core number. Leaves in `order` the
// peeled vertices in the order they were removed (by increasing core number).
template <class Graph>
void kcore_peel_up_to(const Graph& graph, std::vector<std::uint32_t>& core, std::uint32_t k,
                      std::vector<std::uint32_t>& remaining, std::vector<std::uint32_t>& order, KCorePeelCounts counts) {
    using kcore_detail::kKept;
    using kcore_detail::kRemoved;
    const std::uint64_t n = graph.vertex_count();
    remaining.clear();
    order.clear();
    try {
        for_each_index(n, true, [&](std::size_t x) {
            if (core[x] <= k) {
                remaining.push_back(static_cast<std::uint32_t>(x));
                const std::uint64_t d = graph.out_degree(static_cast<std::uint32_t>(x));
                core[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>(d, kKept - 1));
            } else {
                core[x] |= kKept;
            }
        });
        std::uint32_t level = std::numeric_limits<std::uint32_t>::max();
        for (const std::uint32_t x : remaining) level = std::min(level, core[x]);
        order.reserve(remaining.size());
        if (!remaining.empty()) kcore_detail::peel_levels<true>(graph, core, remaining, order, level, false, &counts);
    } catch (...) {
        for (std::uint64_t x = 0; x < n; ++x) core[x] &= ~(kRemoved | kKept);
        throw;
    }
    for_each_index(n, true, [&](std::size_t x) { core[x] &= ~(kRemoved | kKept); });
}

}  // namespace kestrune
