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
#include "graph/prefetch.hpp"

namespace kestrune {

// What a peel of an undirected graph can record for the kept order: per vertex the number of its
// neighbours removed after it (a self-loop included) and of those of at least its core number.
struct KCorePeelCounts {
    std::vector<std::uint32_t>& later;
    std::vector<std::uint32_t>& support;
};

namespace kcore_detail {

// The queue's vertices lie at random in the adjacency: the slots of those this far ahead of the
// walk are fetched, and the first lines of their lists half as far ahead.
inline constexpr std::size_t kQueueAhead = 32;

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

// The levels of the peel over the adjacency that walk(x, f) gives: it calls f(w) for every
// neighbour w of x and returns the number of entries it walked. Recording, a removed vertex carries
// kRemoved in its counter. ahead(x, stage) may ask for what the walk of queued vertex x will read:
// stage 0 kQueueAhead vertices before its walk, stage 1 half as far.
template <bool Record, class Walk, class Ahead = void (*)(std::uint32_t, unsigned)>
void peel_levels(Walk&& walk, std::vector<std::uint32_t>& core, std::vector<std::uint32_t>& remaining,
                 std::vector<std::uint32_t>& queue, std::uint32_t level, KCorePeelCounts* counts,
                 Ahead ahead = [](std::uint32_t, unsigned) {}) {
    // Every vertex listed enters the queue once, so the queue has room for all of them and one
    // more: a walk writes each neighbour into the next free place and keeps it there only when its
    // counter has come down to the level, without a branch on a test that random neighbours
    // mispredict. On the way out, also when the peel stops part-way, the queue ends at what it
    // kept.
    std::size_t size = queue.size();
    queue.resize(size + remaining.size() + 1);
    struct Trim {
        std::vector<std::uint32_t>& queue;
        const std::size_t& size;
        ~Trim() { queue.resize(size); }
    } trim{queue, size};
    std::uint32_t* const slots = queue.data();
    WorkMeter meter;
    while (!remaining.empty()) {
        // Take the vertices whose counter is the level; drop those removed at earlier levels.
        const std::size_t first = size;
        std::size_t kept = 0;
        std::uint32_t next = std::numeric_limits<std::uint32_t>::max();
        for (std::uint32_t x : remaining) {
            const std::uint32_t c = core[x];
            if (Record ? (c & kRemoved) != 0 : c < level) continue;
            if (c == level) {
                slots[size++] = x;
            } else {
                remaining[kept++] = x;
                next = std::min(next, c);
            }
        }
        interruption_point(remaining.size());
        remaining.resize(kept);
        // A neighbour joins the queue when its counter comes down from level + 1.
        const std::uint32_t joins = level + 1;
        for (std::size_t i = first; i < size; ++i) {
            if (i + kQueueAhead < size) ahead(slots[i + kQueueAhead], 0);
            if (i + kQueueAhead / 2 < size) ahead(slots[i + kQueueAhead / 2], 1);
            const std::uint32_t x = slots[i];
            if constexpr (Record) {
                // A counter below kRemoved belongs to a vertex not yet removed; one removed at
                // this level is (level | kRemoved); one at or above kKept is never lowered.
                std::uint32_t later = 0, support = 0;
                const std::uint64_t scanned = walk(x, [&](std::uint32_t w) {
                    const std::uint32_t c = core[w];
                    const std::uint32_t alive = c < kRemoved;
                    later += alive;
                    support += alive | static_cast<std::uint32_t>(c == (level | kRemoved));
                    core[w] = c - static_cast<std::uint32_t>(c - joins < kKept - joins);
                    slots[size] = w;
                    size += c == joins;
                });
                core[x] |= kRemoved;
                counts->later[x] = later;
                counts->support[x] = support;
                meter.add(scanned + 1);
            } else {
                const std::uint64_t scanned = walk(x, [&](std::uint32_t w) {
                    const std::uint32_t c = core[w];
                    core[w] = c - static_cast<std::uint32_t>(c > level);
                    slots[size] = w;
                    size += c == joins;
                });
                meter.add(scanned + 1);
            }
        }
        level = size == first ? next : level + 1;
    }
}

// The walk of an undirected graph's neighbours for a peel, the neighbours' counters fetched ahead.
template <class Graph>
auto prefetching_walk(const Graph& graph, const std::vector<std::uint32_t>& core) {
    return [&graph, &core](std::uint32_t x, auto&& f) {
        return graph.out_direction().visit_ahead(x, f, [&](std::uint32_t w) { prefetch_line(core.data() + w); });
    };
}

// The fetching ahead of queued vertices' lists for a peel of an undirected graph.
template <class Graph>
auto queue_ahead(const Graph& graph) {
    return [&graph](std::uint32_t x, unsigned stage) {
        if (stage == 0) graph.out_direction().prefetch_slot(x);
        else graph.out_direction().prefetch_front(x);
    };
}

}  // namespace kcore_detail

// Peels the vertices listed in `remaining` (consumed as working storage), which must be closed
// under adjacency. Sets their counters in `core` to their degrees, then lowers them to the core
// numbers; `adjacency_entries` ends as the sum of their degrees. With `order`, leaves there the
// vertices in the order they were removed; on an undirected graph it then also records `counts`
// (resized to the vertex count) and returns true, unless `record_counts` is false.
template <class Graph>
bool kcore_peel(const Graph& graph, std::vector<std::uint32_t>& core, std::vector<std::uint32_t>& remaining,
                std::vector<std::uint32_t>* order, KCorePeelCounts counts, std::uint64_t& adjacency_entries,
                bool record_counts = true) {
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
    const bool record = record_counts && order != nullptr && !directed && largest < kcore_detail::kKept;
    if (record) {
        const std::uint64_t n = graph.vertex_count();
        counts.later.resize(n);
        counts.support.resize(n);
        // The removed flags come off again, also when the peel stops part-way.
        try {
            kcore_detail::peel_levels<true>(kcore_detail::prefetching_walk(graph, core), core, remaining, queue, level, &counts,
                                            kcore_detail::queue_ahead(graph));
        } catch (...) {
            for (const std::uint32_t x : queue) core[x] &= ~kRemoved;
            throw;
        }
        for (const std::uint32_t x : queue) core[x] &= ~kRemoved;
        interruption_point(queue.size());
    } else if (!directed) {
        kcore_detail::peel_levels<false>(kcore_detail::prefetching_walk(graph, core), core, remaining, queue, level, nullptr,
                                         kcore_detail::queue_ahead(graph));
    } else {
        kcore_detail::peel_levels<false>(
            [&](std::uint32_t x, auto&& f) { return kcore_detail::for_each_incident(graph, x, directed, f); }, core,
            remaining, queue, level, nullptr);
    }
    if (order != nullptr) order->swap(queue);
    return record;
}

// Working storage of kcore_peel_from, which its caller keeps from one call to the next: the
// subgraph that the vertices at least k induce, by their positions in the list of those vertices,
// and the peel's state over the positions.
struct KCoreBandScratch {
    std::vector<std::uint32_t> vertex;  // the vertices at least k, ascending
    std::vector<std::uint64_t> start;   // where each one's neighbours among them begin in `inside`
    std::vector<std::uint32_t> inside;  // those neighbours' positions (and room beyond them)
    std::vector<std::uint32_t> core, remaining, order, later, support;
};

// The peel of the vertices of an undirected graph whose entry in `core` is at least k, when every
// other entry is a final core number below k (the repairs below k are done) and the vertices at
// least k are exactly the graph's k-core. Their core numbers in the graph are those in the
// subgraph they induce, so only that subgraph is peeled, recording the counts of each of its
// vertices; the other vertices' counts stay right, since every vertex of the k-core comes after
// them in the order and has a larger core number. Leaves in `order` the peeled vertices in the
// order they were removed (by increasing core number).
//
// The subgraph is copied out once, by positions, so that the peel walks only its edges (often
// half or less of its vertices' adjacency: the k-core's vertices are the high-degree ones, with
// many neighbours below k) and keeps its counters in a short array. A neighbour outside the
// subgraph neither counts as removed later nor lowers a counter, so the peel's order and counts
// are those of the peel of the whole adjacency with the outside counted as removed.
//
// Where the repairs below k took the vertices at least k to stay there, they are the k-core
// exactly when the subgraph they induce has no vertex of fewer than k neighbours. Returns false,
// peeling nothing, when it has one: the entries of the vertices at least k then hold their
// neighbours among them, and the graph must be peeled whole. A graph of 2^31 vertices or more
// (whose positions would not fit below the removed flag) is left to that whole peel at once, with
// nothing changed.
template <class Graph>
bool kcore_peel_from(const Graph& graph, std::vector<std::uint32_t>& core, std::uint32_t k, KCoreBandScratch& band,
                     std::vector<std::uint32_t>& order, KCorePeelCounts counts) {
    using kcore_detail::kRemoved;
    const std::uint64_t n = graph.vertex_count();
    if (n >= kRemoved) return false;
    order.clear();
    band.vertex.clear();
    band.start.clear();
    band.core.clear();
    std::uint32_t level = std::numeric_limits<std::uint32_t>::max();
    try {
        // The vertices below k count as removed; those at least k carry their position.
        for_each_index(n, true, [&](std::size_t x) {
            if (core[x] >= k) {
                core[x] = static_cast<std::uint32_t>(band.vertex.size());
                band.vertex.push_back(static_cast<std::uint32_t>(x));
            } else {
                core[x] |= kRemoved;
            }
        });
        std::uint64_t counted = 0;
        band.start.push_back(0);
        const AdjacencyDirection& out = graph.out_direction();
        std::uint64_t end = 0;
        for (const std::uint32_t x : band.vertex) {
            // Every neighbour is written and only those inside are kept (no branch on a test that
            // random neighbours mispredict), so the list has room for all of them.
            const std::uint64_t room = end + out.base_list(x).size() + out.delta(x).size();
            if (band.inside.size() < room) band.inside.resize(std::max<std::uint64_t>(room, 2 * band.inside.size()));
            std::uint32_t* const list = band.inside.data();
            counted += 1 + out.visit_ahead(
                               x,
                               [&](std::uint32_t w) {
                                   const std::uint32_t c = core[w];
                                   list[end] = c;
                                   end += c < kRemoved;
                               },
                               [&](std::uint32_t w) { prefetch_line(core.data() + w); });
            const std::uint32_t inside = static_cast<std::uint32_t>(end - band.start.back());
            band.start.push_back(end);
            band.core.push_back(inside);
            level = std::min(level, inside);
            if (counted >= 4096) {
                interruption_point(counted);
                counted = 0;
            }
        }
        const std::size_t m = band.vertex.size();
        if (level >= k && m != 0) {
            band.remaining.resize(m);
            for (std::size_t i = 0; i < m; ++i) band.remaining[i] = static_cast<std::uint32_t>(i);
            band.order.clear();
            band.later.resize(m);
            band.support.resize(m);
            KCorePeelCounts local{band.later, band.support};
            const auto walk = [&band](std::uint32_t i, auto&& f) {
                const std::uint64_t first = band.start[i], last = band.start[i + 1];
                for (std::uint64_t p = first; p < last; ++p) f(band.inside[p]);
                return last - first;
            };
            kcore_detail::peel_levels<true>(walk, band.core, band.remaining, band.order, level, &local);
            for (std::size_t i = 0; i < m; ++i) {
                const std::uint32_t x = band.vertex[i];
                band.core[i] &= ~kRemoved;
                counts.later[x] = band.later[i];
                counts.support[x] = band.support[i];
            }
            order.reserve(m);
            for (const std::uint32_t i : band.order) order.push_back(band.vertex[i]);
        }
    } catch (...) {
        for (std::size_t i = 0; i < band.vertex.size(); ++i) {
            core[band.vertex[i]] = i < band.core.size() ? band.core[i] & ~kRemoved : k;
        }
        for (std::uint64_t x = 0; x < n; ++x) core[x] &= ~kRemoved;
        throw;
    }
    // The vertices at least k take their core numbers (or, where the check failed, their
    // neighbours among them).
    for (std::size_t i = 0; i < band.vertex.size(); ++i) core[band.vertex[i]] = band.core[i];
    for_each_index(n, true, [&](std::size_t x) { core[x] &= ~kRemoved; });
    return level >= k || band.vertex.empty();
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
        if (!remaining.empty()) {
            kcore_detail::peel_levels<true>(kcore_detail::prefetching_walk(graph, core), core, remaining, order, level, &counts,
                                            kcore_detail::queue_ahead(graph));
        }
    } catch (...) {
        for (std::uint64_t x = 0; x < n; ++x) core[x] &= ~(kRemoved | kKept);
        throw;
    }
    for_each_index(n, true, [&](std::size_t x) { core[x] &= ~(kRemoved | kKept); });
}

}  // namespace kestrune
