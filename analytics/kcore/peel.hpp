#pragma once
// The full peel of the core decomposition (Batagelj and Zaversnik, "An O(m) Algorithm for Cores
// Decomposition of Networks", 2003), with the core vector itself as the counters: the vertices
// sit in an array sorted by counter, one bucket per counter value, and are removed in array order.
// Removing a vertex lowers the counters above the level of its neighbours, each moving to the end
// of the bucket below by a swap with the first entry of its own bucket; one that comes down to the
// level joins the end of the level's bucket, so the level's bucket is a FIFO queue. A counter never
// drops below the level at which its vertex is removed, so it ends as the core number. The cost is
// linear in the vertices and the adjacency entries peeled.
//
// When the removal order is kept, each level starts with the vertices whose counter is the level
// at that moment in ascending id order (the swaps leave a bucket unsorted, so it is sorted then),
// followed by those that come down to it, in the order they do. That is the order of a peel that
// takes each level's vertices from a scan of the remaining ones in ascending id order.
//
// A directed graph is peeled by total degree (out-neighbours plus in-neighbours, a reciprocal pair
// counted twice and a self-loop once).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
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
// Marks the counter of a vertex that the peel never removes (a neighbour above the levels
// peeled): it counts as removed after every vertex peeled.
inline constexpr std::uint32_t kKept = std::uint32_t{1} << 30;

// Calls f(w) for every vertex incident to x: its neighbours on an undirected graph; its out- and
// then its in-neighbours on a directed one. Returns the number of stored entries walked.
template <class Graph, class F>
std::uint64_t for_each_incident(const Graph& graph, std::uint32_t x, bool directed, F&& f) {
    const std::uint64_t scanned = graph.for_each_out_neighbor(x, f);
    return directed ? scanned + graph.for_each_in_neighbor(x, f) : scanned;
}

// Sorts vert[first, last) ascending and puts each entry's index in `pos`; `spare` is scratch.
// Least significant digit first, 11 bits a pass, for a long range.
inline void sort_level(std::vector<std::uint32_t>& vert, std::vector<std::uint32_t>& pos, std::size_t first,
                       std::size_t last, std::uint32_t top, std::vector<std::uint32_t>& spare) {
    const auto b = vert.begin() + static_cast<std::ptrdiff_t>(first);
    const auto e = vert.begin() + static_cast<std::ptrdiff_t>(last);
    if (std::is_sorted(b, e)) return;
    const std::size_t count = last - first;
    if (count < 1024) {
        std::sort(b, e);
    } else {
        constexpr unsigned kBits = 11;
        constexpr std::size_t kDigits = std::size_t{1} << kBits;
        if (spare.size() < count) spare.resize(count);
        std::uint32_t* from = vert.data() + first;
        std::uint32_t* to = spare.data();
        unsigned passes = 0;
        for (unsigned shift = 0; shift < 32 && (top >> shift) != 0; shift += kBits) {
            std::size_t offset[kDigits] = {};
            for (std::size_t j = 0; j < count; ++j) ++offset[(from[j] >> shift) & (kDigits - 1)];
            std::size_t sum = 0;
            for (std::size_t d = 0; d < kDigits; ++d) sum += std::exchange(offset[d], sum);
            for (std::size_t j = 0; j < count; ++j) to[offset[(from[j] >> shift) & (kDigits - 1)]++] = from[j];
            std::swap(from, to);
            ++passes;
        }
        if (passes % 2 == 1) std::copy(spare.data(), spare.data() + count, vert.data() + first);
        interruption_point(count * (passes + 1));
    }
    for (std::size_t j = first; j < last; ++j) pos[vert[j]] = static_cast<std::uint32_t>(j);
}

// The peel of the vertices in `vert` (closed under adjacency, or with every neighbour outside it
// carrying kRemoved or, recording, kKept), whose counters in `core` are at most `largest`; `vert` ends as the removal
// order. Ordered: each level starts in ascending id order (see the top of this file). Recording
// (undirected only), a removed vertex carries kRemoved in its counter.
template <bool Record, bool Ordered, class Graph>
void peel_buckets(const Graph& graph, std::vector<std::uint32_t>& core, std::vector<std::uint32_t>& vert,
                  std::uint32_t largest, bool directed, KCorePeelCounts* counts) {
    const std::size_t s = vert.size();
    if (s == 0) return;
    // start[c]: the first entry of the bucket of counter c; start[largest + 1] = s.
    std::vector<std::uint32_t> start(std::size_t{largest} + 2, 0);
    for (const std::uint32_t x : vert) ++start[std::size_t{core[x]} + 1];
    for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
    std::vector<std::uint32_t> pos(graph.vertex_count());
    std::vector<std::uint32_t> spare(s);
    {
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (const std::uint32_t x : vert) {
            const std::uint32_t p = fill[core[x]]++;
            spare[p] = x;
            pos[x] = p;
        }
    }
    vert.swap(spare);
    interruption_point(s);
    std::uint32_t top = 0;
    if constexpr (Ordered) {
        for (const std::uint32_t x : vert) top = std::max(top, x);
    }
    // w's counter c is above the level: w moves to the end of the bucket of c - 1.
    auto lower = [&](std::uint32_t w, std::uint32_t c) {
        const std::uint32_t first = start[c]++;
        const std::uint32_t u = vert[first];
        const std::uint32_t p = pos[w];
        vert[p] = u;
        pos[u] = p;
        vert[first] = w;
        pos[w] = first;
        core[w] = c - 1;
    };
    WorkMeter meter;
    std::size_t i = 0;
    while (i < s) {
        const std::uint32_t level = core[vert[i]];
        if constexpr (Ordered) sort_level(vert, pos, i, start[std::size_t{level} + 1], top, spare);
        // The level's bucket grows at its end while it is walked.
        for (; i < start[std::size_t{level} + 1]; ++i) {
            const std::uint32_t x = vert[i];
            if constexpr (Record) {
                // A counter below kRemoved belongs to a vertex not yet removed; one removed at
                // this level is (level | kRemoved); one at or above kKept is never lowered.
                std::uint32_t later = 0, support = 0;
                auto step = [&](std::uint32_t w) {
                    const std::uint32_t c = core[w];
                    const std::uint32_t alive = c < kRemoved;
                    later += alive;
                    support += alive | static_cast<std::uint32_t>(c == (level | kRemoved));
                    if (c - (level + 1) < kKept - (level + 1)) lower(w, c);
                };
                const AdjacencyDirection& out = graph.out_direction();
                const auto base = out.base_list(x);
                std::uint64_t scanned = base.size();
                if (out.delta(x).empty()) {
                    // Fetch the neighbours' counters and places ahead.
                    constexpr std::size_t kAhead = 16;
                    const std::size_t nb = base.size();
                    for (std::size_t j = 0; j < nb; ++j) {
                        if (j + kAhead < nb) {
                            __builtin_prefetch(core.data() + base[j + kAhead]);
                            __builtin_prefetch(pos.data() + base[j + kAhead]);
                        }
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
                    const std::uint32_t c = core[w];
                    if (c > level) lower(w, c);
                });
                meter.add(scanned + 1);
            }
        }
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
    std::uint64_t counted = 0, largest = 0;
    adjacency_entries = 0;
    for (std::uint32_t x : remaining) {
        std::uint64_t d = graph.out_degree(x);
        if (directed) d += graph.in_degree(x) - (graph.has_edge(x, x) ? 1 : 0);
        adjacency_entries += d;
        largest = std::max(largest, d);
        core[x] = static_cast<std::uint32_t>(d);
        if (++counted == 4096) {
            interruption_point(counted);
            counted = 0;
        }
    }
    const bool record = order != nullptr && !directed && largest < kcore_detail::kKept;
    const auto top = static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, std::numeric_limits<std::uint32_t>::max() - 1));
    if (record) {
        const std::uint64_t n = graph.vertex_count();
        counts.later.resize(n);
        counts.support.resize(n);
        // The removed flags come off again, also when the peel stops part-way.
        try {
            kcore_detail::peel_buckets<true, true>(graph, core, remaining, top, false, &counts);
        } catch (...) {
            for (const std::uint32_t x : remaining) core[x] &= ~kRemoved;
            throw;
        }
        for (const std::uint32_t x : remaining) core[x] &= ~kRemoved;
        interruption_point(remaining.size());
    } else if (order != nullptr) {
        kcore_detail::peel_buckets<false, true>(graph, core, remaining, top, directed, nullptr);
    } else {
        kcore_detail::peel_buckets<false, false>(graph, core, remaining, top, directed, nullptr);
    }
    if (order != nullptr) order->swap(remaining);
    return record;
}

// The peel of the vertices of an undirected graph whose entry in `core` is at least k, when they
// are exactly the graph's k-core and every other entry is a final core number below k (the
// repairs below k are done). Their core numbers in the graph are those in the subgraph they
// induce, so only that subgraph is peeled, recording the counts of each of its vertices; the
// other vertices' counts stay right, since every vertex of the k-core comes after them in the
// order and has a larger core number. Leaves in `order` the peeled vertices in the order they
// were removed (by increasing core number).
template <class Graph>
void kcore_peel_from(const Graph& graph, std::vector<std::uint32_t>& core, std::uint32_t k,
                     std::vector<std::uint32_t>& remaining, std::vector<std::uint32_t>& order, KCorePeelCounts counts) {
    using kcore_detail::kRemoved;
    const std::uint64_t n = graph.vertex_count();
    remaining.clear();
    order.clear();
    std::uint32_t largest = 0;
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
            largest = std::max(largest, inside);
            if (counted >= 4096) {
                interruption_point(counted);
                counted = 0;
            }
        }
        kcore_detail::peel_buckets<true, true>(graph, core, remaining, largest, false, &counts);
        order.swap(remaining);
    } catch (...) {
        for (std::uint64_t x = 0; x < n; ++x) core[x] &= ~kRemoved;
        throw;
    }
    for_each_index(n, true, [&](std::size_t x) { core[x] &= ~kRemoved; });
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
    std::uint32_t largest = 0;
    try {
        for_each_index(n, true, [&](std::size_t x) {
            if (core[x] <= k) {
                remaining.push_back(static_cast<std::uint32_t>(x));
                const std::uint64_t d = graph.out_degree(static_cast<std::uint32_t>(x));
                core[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>(d, kKept - 1));
                largest = std::max(largest, core[x]);
            } else {
                core[x] |= kKept;
            }
        });
        kcore_detail::peel_buckets<true, true>(graph, core, remaining, largest, false, &counts);
        order.swap(remaining);
    } catch (...) {
        for (std::uint64_t x = 0; x < n; ++x) core[x] &= ~(kRemoved | kKept);
        throw;
    }
    for_each_index(n, true, [&](std::size_t x) { core[x] &= ~(kRemoved | kKept); });
}

}  // namespace kestrune
