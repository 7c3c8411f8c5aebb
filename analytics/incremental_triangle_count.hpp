#pragma once
// The number of triangles of a dynamic graph, kept current record by record.
//
// The count is that of the simple undirected graph underlying the graph: self-loops are ignored,
// edge directions are ignored, and a reciprocal pair u->v, v->u is one edge. A record changes the
// count only when it changes whether the pair {u, v}, u != v, is joined in either direction; it
// then adds or takes away the common neighbours of u and v, measured just before the record.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalTriangleCount {
public:
    explicit BasicIncrementalTriangleCount(Graph& graph) : graph_(graph) { triangles_ = count_all(); }

    std::uint64_t value() const noexcept { return triangles_; }

    // Measures each record on the graph as the records before it left it, then applies it. A
    // non-empty batch counts as one version of the graph; maintenance is left to later callers.
    void apply(const UpdateBatch& batch) {
        if (batch.empty()) return;
        Scratch scratch;
        for (const EdgeUpdate& r : batch) {
            // Between records the count is exact for the records applied so far.
            interruption_point(1 + std::exchange(scratch.work, 0));
            if (r.u != r.v) {
                const bool joined = adjacent(r.u, r.v);
                const bool joined_after = r.insert || (graph_.directed() && graph_.has_edge(r.v, r.u));
                if (joined != joined_after) {
                    const std::uint64_t c = common_neighbors(r.u, r.v, scratch);
                    if (r.insert) {
                        triangles_ += c;
                    } else {
                        triangles_ = c > triangles_ ? 0 : triangles_ - c;
                    }
                }
            }
            graph_.apply_update(r);
            // No maintenance runs between these records: a hub's delta list, which every record at
            // the hub moves and every count at it walks, is folded as it grows instead.
            graph_.fold_long_deltas(r.u, r.v);
        }
        graph_.increment_version();
    }

private:
    Graph& graph_;
    std::uint64_t triangles_ = 0;

    // Whether a and b are joined in either direction.
    bool adjacent(std::uint32_t a, std::uint32_t b) const noexcept {
        return graph_.has_edge(a, b) || (graph_.directed() && graph_.has_edge(b, a));
    }

    // Working storage of one batch, reused from record to record.
    struct Scratch {
        std::vector<std::uint32_t> out, in;
        std::uint64_t work = 0;  // entries visited since the last interruption point
    };

    // Number of vertices other than a and b adjacent to both. The endpoint with fewer stored
    // entries is walked in ascending order, and each neighbour is looked up at the other endpoint
    // by galloping forward through its lists: about the smaller degree times the logarithm of the
    // ratio of the two, however large the other endpoint is.
    std::uint64_t common_neighbors(std::uint32_t a, std::uint32_t b, Scratch& s) const {
        std::uint64_t sa = graph_.stored_out(a), sb = graph_.stored_out(b);
        if (graph_.directed()) {
            sa += graph_.stored_in(a);
            sb += graph_.stored_in(b);
        }
        if (sa == 0 || sb == 0) return 0;
        const std::uint32_t walked = sb < sa ? b : a;
        const std::uint32_t tested = sb < sa ? a : b;
        ViewCursor tested_out(graph_.out_direction(), tested);
        ViewCursor tested_in(graph_.in_direction(), tested);
        std::uint64_t c = 0;
        std::uint64_t looked_up = 0;
        s.work += for_each_simple_neighbor(walked, s.out, s.in, [&](std::uint32_t w) {
            if (w == tested) return;
            ++looked_up;
            if (tested_out.contains(w) || (graph_.directed() && tested_in.contains(w))) ++c;
        });
        s.work += looked_up * static_cast<std::uint64_t>(std::bit_width(std::max(sa, sb)));
        return c;
    }

    // Calls f(w) for every neighbour w != x of x in the underlying simple graph, ascending.
    // `out` and `in` are working storage for directed graphs. Returns the number of stored
    // entries walked.
    template <class F>
    std::uint64_t for_each_simple_neighbor(std::uint32_t x, std::vector<std::uint32_t>& out,
                                           std::vector<std::uint32_t>& in, F&& f) const {
        if (!graph_.directed()) {
            return graph_.for_each_out_neighbor(x, [&](std::uint32_t w) {
                if (w != x) f(w);
            });
        }
        out.clear();
        in.clear();
        const std::uint64_t walked = graph_.for_each_out_neighbor(x, [&](std::uint32_t w) { out.push_back(w); }) +
                                     graph_.for_each_in_neighbor(x, [&](std::uint32_t w) { in.push_back(w); });
        std::size_t i = 0, j = 0;
        while (i < out.size() || j < in.size()) {
            std::uint32_t w;
            if (j == in.size() || (i < out.size() && out[i] < in[j])) {
                w = out[i++];
            } else if (i == out.size() || in[j] < out[i]) {
                w = in[j++];
            } else {
                w = out[i++];
                ++j;
            }
            if (w != x) f(w);
        }
        return walked;
    }

    // Counts every triangle once. Vertices are ranked by (degree, id), each edge is kept only at
    // its lower-ranked endpoint, and a triangle is found from its lowest-ranked vertex by marking
    // that vertex's kept neighbours and walking theirs. Lists are held by rank, so the few
    // high-degree vertices, which most walks reach, share a small part of the mark array.
    std::uint64_t count_all() const {
        const std::uint64_t n = graph_.vertex_count();
        if (n < 3) return 0;
        std::vector<std::uint32_t> out_scratch, in_scratch;
        std::vector<std::uint32_t> rank(n, 0);
        std::uint32_t max_degree = 0;
        WorkMeter meter;
        for (std::uint64_t x = 0; x < n; ++x) {
            std::uint32_t d = 0;
            meter.add(1 + for_each_simple_neighbor(static_cast<std::uint32_t>(x), out_scratch, in_scratch,
                                                   [&](std::uint32_t) { ++d; }));
            rank[x] = d;
            max_degree = std::max(max_degree, d);
        }
        {
            std::vector<std::uint64_t> next(static_cast<std::uint64_t>(max_degree) + 1, 0);
            for (std::uint32_t d : rank) ++next[d];
            std::uint64_t sum = 0;
            for (std::uint64_t& c : next) sum += std::exchange(c, sum);
            for (std::uint32_t& r : rank) r = static_cast<std::uint32_t>(next[r]++);  // ids ascending break ties
        }

        std::vector<std::uint64_t> start(n + 1, 0);
        for (std::uint64_t x = 0; x < n; ++x) {
            const std::uint32_t rx = rank[x];
            std::uint64_t kept = 0;
            meter.add(1 + for_each_simple_neighbor(static_cast<std::uint32_t>(x), out_scratch, in_scratch,
                                                   [&](std::uint32_t w) { kept += rank[w] > rx; }));
            start[rx + 1] = kept;
        }
        std::uint64_t longest = 0;  // the longest kept list
        for (std::uint64_t r = 0; r < n; ++r) {
            longest = std::max(longest, start[r + 1]);
            start[r + 1] += start[r];
        }
        std::vector<std::uint32_t> higher(start[n]);
        for (std::uint64_t x = 0; x < n; ++x) {
            const std::uint32_t rx = rank[x];
            std::uint64_t at = start[rx];
            meter.add(1 + for_each_simple_neighbor(static_cast<std::uint32_t>(x), out_scratch, in_scratch,
                                                   [&](std::uint32_t w) {
                                                       if (rank[w] > rx) higher[at++] = rank[w];
                                                   }));
        }
        rank = {};

        std::vector<std::uint8_t> mark(n, 0);
        std::uint64_t triangles = 0;
        for (std::uint64_t r = 0; r < n; ++r) {
            const std::uint32_t* first = higher.data() + start[r];
            const std::uint32_t* last = higher.data() + start[r + 1];
            if (last - first < 2) continue;
            for (const std::uint32_t* p = first; p != last; ++p) mark[*p] = 1;
            for (const std::uint32_t* p = first; p != last; ++p) {
                const std::uint32_t* q = higher.data() + start[*p];
                const std::uint32_t* const q_end = higher.data() + start[*p + 1];
                for (; q != q_end; ++q) triangles += mark[*q];
            }
            // The row's walks read at most `longest` entries from each of its lists. Metering that
            // bound keeps the count out of the loop above, and can only bring the next check forward.
            meter.add(static_cast<std::uint64_t>(last - first) * (1 + longest));
            for (const std::uint32_t* p = first; p != last; ++p) mark[*p] = 0;
        }
        return triangles;
    }
};

// The analytic that the module exposes; it is the template over DynamicGraph and adds nothing.
class IncrementalTriangleCount : public BasicIncrementalTriangleCount<DynamicGraph> {
public:
    using BasicIncrementalTriangleCount<DynamicGraph>::BasicIncrementalTriangleCount;
};

}  // namespace kestrune
