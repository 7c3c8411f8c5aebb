#pragma once
// The cold-start PageRank solve, by power iteration (Page, Brin, Motwani and Winograd, "The
// PageRank citation ranking", 1998). Model: p'[v] = d * sum(p[u] / deg(u) over in-neighbours u
// with deg(u) > 0) + (1 - d) / n + D * d / n, where D is the mass of the dangling vertices
// (out-degree 0), added in ascending order. Every sum runs over ascending source ids and
// accumulates left to right from 0.0, and the last step is one std::fma, so the same graph and
// arguments always give the same bits. Only the order in which different sums are formed is free.
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "analytics/pagerank/in_lists.hpp"
#include "analytics/pagerank/validation.hpp"
#include "graph/interrupt.hpp"

namespace kestrune {

// Turns the sums in next into the new values (one fma each), and returns the L1 and L-infinity
// distances between them and p over the n vertices, in ascending order; the shares of the new
// values are written by label. Out of line, so that its registers are its own.
[[gnu::noinline]] inline std::pair<double, double> finish_iteration(std::uint64_t n, double d, double base, double* next,
                                                                    const double* p, const std::uint32_t* label,
                                                                    const double* degree, double* share) {
    double l1 = 0.0;
    double linf = 0.0;
    for (std::uint64_t v = 0; v < n; ++v) {
        const double value = std::fma(d, next[v], base);
        next[v] = value;
        const double diff = std::fabs(value - p[v]);
        l1 += diff;
        if (diff > linf) linf = diff;
        share[label[v]] = pagerank_share(value, degree[v]);
    }
    return {l1, linf};
}

// Cold-start power iteration over g, reading the in-lists and out-degrees of `lists` (built anew
// first unless they describe g as it is): every vertex starts at 1/n; each iteration forms every
// sum and stops once the largest change is at most tol (never on a NaN), or after max_iterations.
// The result holds the last vector formed.
template <class Graph>
FullPageRankResult solve_pagerank(const Graph& g, PageRankInLists<Graph>& lists, double damping,
                                  std::uint64_t max_iterations, double tol) {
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
    if (!lists.current(g)) lists.build(g);
    std::vector<PageRankRow> rows;
    lists.rows_of_all(rows);
    std::vector<std::uint32_t> dangling;
    lists.dangling(dangling);
    const std::uint32_t* label = lists.labels().data();
    const double* degree = lists.degrees().data();

    std::vector<double> p(n, 1.0 / nd);
    std::vector<double> share(n);  // share[label(u)] = p[u] / deg(u), 0.0 when dangling
    for (std::uint64_t u = 0; u < n; ++u) share[label[u]] = pagerank_share(p[u], degree[u]);
    std::vector<double> next(n);
    const double teleport = (1.0 - d) / nd;
    for (std::uint64_t j = 1;; ++j) {
        double mass = 0.0;
        for (std::uint32_t k : dangling) mass += p[k];
        const double base = teleport + (mass * d) / nd;
        lists.sum_rows(rows, share.data(), next.data());
        const auto [l1, linf] = finish_iteration(n, d, base, next.data(), p.data(), label, degree, share.data());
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
    result.values = std::move(next);
    return result;
}

}  // namespace kestrune
