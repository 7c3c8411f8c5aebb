#pragma once
// The cold-start PageRank solve. Model: p'[v] = d * sum(p[u] / deg(u) over in-neighbours u with
// deg(u) > 0) + (1 - d) / n + D * d / n, where D is the mass of the dangling vertices (out-degree
// 0), added in ascending order. Every sum runs over ascending source ids and accumulates left to
// right from 0.0, and the last step is one std::fma, so the same graph and arguments always give
// the same bits. Only the order in which different sums are formed is free.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "analytics/pagerank/labels.hpp"
#include "analytics/pagerank/lanes.hpp"
#include "analytics/pagerank/validation.hpp"
#include "graph/interrupt.hpp"

namespace kestrune {

// The in-lists of a graph laid out for the power iteration, built once per solve.
//
// Rows (the vertices whose sums are formed) are ordered by in-degree, longest first, and grouped
// in chunks of kPageRankLanes; a chunk stores its rows' in-lists interleaved (entry k of lane l at
// offset + k * kPageRankLanes + l), each list in its own ascending order and padded to the chunk's
// longest list with a slot whose share is 0.0. The iteration then forms eight sums at once, whose
// additions overlap instead of waiting on one another, while every sum still adds its terms in
// ascending source order. Adding the padding's +0.0 changes no bit: a sum that starts from +0.0
// is never -0.0, and x + 0.0 is x for every other x.
//
// Sources carry the labels of label_by_out_degree; the padding names slot n, past every label,
// whose share stays 0.0.

struct PageRankLayout {
    std::vector<std::uint32_t> label;     // per vertex
    std::vector<double> divisor;          // per vertex: out-degree, 1.0 when dangling
    std::vector<std::uint32_t> dangling;  // ascending
    std::vector<std::uint32_t> rows;      // kPageRankLanes per chunk; padding rows are n
    std::vector<std::uint64_t> chunk_offset;
    std::vector<std::uint64_t> chunk_length;
    std::vector<std::uint32_t> index;  // labels of the in-neighbours, interleaved per chunk

    template <class Graph>
    static PageRankLayout build(const Graph& g);
};

template <class Graph>
PageRankLayout PageRankLayout::build(const Graph& g) {
    constexpr std::size_t kL = kPageRankLanes;
    PageRankLayout L;
    const std::uint64_t n = g.vertex_count();
    L.divisor.resize(n);

    // Out-degrees, taken once per solve in ascending order.
    {
        std::vector<double> degree(n);
        for (std::uint64_t u = 0; u < n; ++u) {
            const std::uint64_t deg = g.out_degree(static_cast<std::uint32_t>(u));
            degree[u] = static_cast<double>(deg);
            L.divisor[u] = deg == 0 ? 1.0 : degree[u];
            if (deg == 0) L.dangling.push_back(static_cast<std::uint32_t>(u));
        }
        interruption_point(n);
        label_by_out_degree(degree, L.label);
        interruption_point(n);
    }

    // Rows by in-degree, longest first, ascending ids among equals (a counting sort).
    std::vector<std::uint64_t> in_degree(n);
    std::uint64_t longest = 0;
    for (std::uint64_t v = 0; v < n; ++v) {
        in_degree[v] = g.in_degree(static_cast<std::uint32_t>(v));
        longest = std::max(longest, in_degree[v]);
    }
    interruption_point(n);
    const std::uint64_t chunks = (n + kL - 1) / kL;
    L.rows.assign(chunks * kL, static_cast<std::uint32_t>(n));
    std::vector<std::uint32_t> position(n);  // slot of each vertex in rows
    {
        std::vector<std::uint64_t> start(longest + 2, 0);
        for (std::uint64_t v = 0; v < n; ++v) ++start[longest - in_degree[v] + 1];
        for (std::uint64_t k = 0; k <= longest; ++k) start[k + 1] += start[k];
        for (std::uint64_t v = 0; v < n; ++v) {
            const std::uint64_t slot = start[longest - in_degree[v]]++;
            L.rows[slot] = static_cast<std::uint32_t>(v);
            position[v] = static_cast<std::uint32_t>(slot);
        }
        interruption_point(n);
    }
    L.chunk_offset.resize(chunks);
    L.chunk_length.resize(chunks);
    std::uint64_t total = 0;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        L.chunk_offset[c] = total;
        L.chunk_length[c] = in_degree[L.rows[c * kL]];
        total += L.chunk_length[c] * kL;
    }
    in_degree = {};

    // In-lists in ascending vertex order (the graph's order of storage); padding keeps the zero slot.
    L.index.assign(total, static_cast<std::uint32_t>(n));
    const std::uint32_t* label = L.label.data();
    WorkMeter meter;
    for (std::uint64_t v = 0; v < n; ++v) {
        const std::uint64_t slot = position[v];
        std::uint32_t* out = L.index.data() + L.chunk_offset[slot / kL] + slot % kL;
        std::uint64_t k = 0;
        g.for_each_in_neighbor(static_cast<std::uint32_t>(v), [&](std::uint32_t u) { out[kL * k++] = label[u]; });
        meter.add(k + 1);
    }
    return L;
}

// The L1 and L-infinity distances between next and p over the n vertices, in ascending order, and
// the shares of next. Out of line, so that its registers are its own.
[[gnu::noinline]] inline std::pair<double, double> residuals_and_shares(std::uint64_t n, const double* next,
                                                                        const double* p,
                                                                        const PageRankLayout& layout, double* share) {
    double l1 = 0.0;
    double linf = 0.0;
    for (std::uint64_t v = 0; v < n; ++v) {
        const double value = next[v];
        const double diff = std::fabs(value - p[v]);
        l1 += diff;
        if (diff > linf) linf = diff;
        share[layout.label[v]] = value / layout.divisor[v];
    }
    return {l1, linf};
}

// Cold-start power iteration: every vertex starts at 1/n; the out-degrees are taken once; each
// iteration forms every sum and stops once the largest change is at most tol (never on a NaN), or
// after max_iterations. The result holds the last vector formed.
template <class Graph>
FullPageRankResult solve_pagerank(const Graph& g, double damping, std::uint64_t max_iterations, double tol) {
    FullPageRankResult result;
    const std::uint64_t n = g.vertex_count();
    if (n == 0) {
        result.converged = true;
        return result;
    }
    const double nd = static_cast<double>(n);
    const double d = damping;
    if (max_iterations == 0) {
        result.values.assign(n, 1.0 / nd);
        return result;
    }
    // Both vectors carry one entry past the vertices for the padding rows of the last chunk.
    std::vector<double> p(n + 1, 1.0 / nd);

    const PageRankLayout layout = PageRankLayout::build(g);
    // share[label[u]] = p[u] / deg(u). Slot n stays 0.0 and pads the lanes; the slots of the
    // dangling vertices are written and never read.
    std::vector<double> share(n + 1, 0.0);
    for (std::uint64_t u = 0; u < n; ++u) share[layout.label[u]] = p[u] / layout.divisor[u];
    std::vector<double> next(n + 1);
    const double teleport = (1.0 - d) / nd;
    const std::size_t chunks = layout.chunk_length.size();
    // Interruption points come between blocks of chunks holding about WorkMeter::kBatch entries;
    // the entries of chunks [a, b) are chunk_offset[b] - chunk_offset[a].
    auto offset = [&](std::size_t c) -> std::uint64_t { return c < chunks ? layout.chunk_offset[c] : layout.index.size(); };
    std::vector<std::size_t> block_end;
    for (std::size_t c = 0; c < chunks;) {
        const std::size_t first = c;
        do {
            ++c;
        } while (c < chunks && offset(c) - offset(first) < WorkMeter::kBatch);
        block_end.push_back(c);
    }
    for (std::uint64_t j = 1;; ++j) {
        double mass = 0.0;
        for (std::uint32_t k : layout.dangling) mass += p[k];
        const double base = teleport + (mass * d) / nd;
        const double* sh = share.data();
        const std::uint32_t* rows = layout.rows.data();
        double* const out = next.data();
        // The rows of every chunk, with an interruption point after each block.
        for (std::size_t block = 0; block < block_end.size(); ++block) {
            const std::size_t begin = block == 0 ? 0 : block_end[block - 1];
            for (std::size_t c = begin; c < block_end[block]; ++c) {
                const std::uint64_t length = layout.chunk_length[c];
                const std::uint32_t* q = layout.index.data() + layout.chunk_offset[c];
                // Eight rows at once, each summed left to right over its own in-list.
                const std::uint32_t* const lane[kPageRankLanes] = {q, q + 1, q + 2, q + 3, q + 4, q + 5, q + 6, q + 7};
                double a[kPageRankLanes] = {};
                add_in_lanes<kPageRankLanes>(lane, static_cast<std::ptrdiff_t>(length), sh, a);
                const std::uint32_t* r = rows + c * kPageRankLanes;
                out[r[0]] = std::fma(d, a[0], base);
                out[r[1]] = std::fma(d, a[1], base);
                out[r[2]] = std::fma(d, a[2], base);
                out[r[3]] = std::fma(d, a[3], base);
                out[r[4]] = std::fma(d, a[4], base);
                out[r[5]] = std::fma(d, a[5], base);
                out[r[6]] = std::fma(d, a[6], base);
                out[r[7]] = std::fma(d, a[7], base);
            }
            interruption_point(offset(block_end[block]) - offset(begin) + (block_end[block] - begin));
        }
        const auto [l1, linf] = residuals_and_shares(n, next.data(), p.data(), layout, share.data());
        interruption_point(n);
        result.iterations = j;
        result.residual_l1 = l1;
        result.residual_linf = linf;
        // A NaN residual never counts as converged (NaN differences are skipped by the maximum).
        if (!std::isnan(l1) && linf <= tol) {
            result.converged = true;
            break;
        }
        if (j == max_iterations) break;
        std::swap(p, next);
    }
    next.resize(n);
    result.values = std::move(next);
    return result;
}

}  // namespace kestrune
