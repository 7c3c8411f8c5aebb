/*
 * Solves PageRank from out-lists and predicts the state that one update batch leaves behind. The
 * full solve and the local repair take their arithmetic from base_term and updated_value.
 * apply_batch computes the full solve first and hands it back whenever the local repair has to be
 * abandoned; otherwise it repairs the caller's old values pass by pass, over a region that can
 * only grow. Nothing is kept between calls, but `before` and `after` must describe the two sides
 * of the same batch.
 */
#pragma once
// Plain reference computations of the PageRank model, for tests: explicit adjacency lists,
// one byte per vertex rebuilt every iteration, every sum formed anew. Slow and obvious on purpose;
// it follows the same summation orders, so it agrees with the analytic to the bit.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/update_batch.hpp"

namespace kestrune::check {

using AdjacencyLists = std::vector<std::vector<std::uint32_t>>;

// The out-lists of every vertex of a graph, ascending.
template <class Graph>
AdjacencyLists out_lists(const Graph& g) {
    AdjacencyLists out(g.vertex_count());
    for (std::uint64_t u = 0; u < out.size(); ++u) out[u] = g.neighbors(static_cast<std::uint32_t>(u));
    return out;
}

// In-lists by transposition; visiting sources in ascending order keeps every list ascending.
inline AdjacencyLists in_lists(const AdjacencyLists& out) {
    AdjacencyLists in(out.size());
    for (std::uint32_t u = 0; u < out.size(); ++u) {
        // Targets index `in` directly, so they must lie below out.size().
        for (std::uint32_t v : out[u]) in[v].push_back(u);
    }
    return in;
}

struct PowerIteration {
    std::vector<double> values;
    std::uint64_t iterations = 0;
    double residual_l1 = 0.0;
    double residual_linf = 0.0;
    bool converged = false;
};

// The teleport and dangling share of one iteration over `values`.
inline double base_term(const AdjacencyLists& out, const std::vector<double>& values, double d) {
    const double n = static_cast<double>(out.size());
    double mass = 0.0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (out[k].empty()) mass += values[k];
    }
    // With n = 4, d = 0.85 and mass = 0.2 this is 0.0375 + 0.0425 = 0.08; regrouping the divisions
    // could change the last bits.
    return (1.0 - d) / n + (mass * d) / n;
}

// The new value of v: d * (sum of p[u] / deg(u) over in-neighbours with out-edges) + base, fused.
inline double updated_value(const AdjacencyLists& out, const AdjacencyLists& in, const std::vector<double>& p,
                            std::uint32_t v, double d, double base) {
    double total = 0.0;
    for (std::uint32_t u : in[v]) {
        if (!out[u].empty()) total += p[u] / static_cast<double>(out[u].size());
    }
    // A separate multiplication and addition would round twice and could end in a different last
    // bit.
    return std::fma(d, total, base);
}

inline PowerIteration power_iteration(const AdjacencyLists& out, double d, std::uint64_t max_iterations, double tol) {
    PowerIteration r;
    const std::size_t n = out.size();
    if (n == 0) {
        r.converged = true;
        return r;
    }
    const AdjacencyLists in = in_lists(out);
    std::vector<double> p(n, 1.0 / static_cast<double>(n));
    // Stored before the loop, so max_iterations = 0 returns the uniform start, unconverged.
    r.values = p;
    for (std::uint64_t j = 1; j <= max_iterations; ++j) {
        const double base = base_term(out, p, d);
        std::vector<double> next(n);
        double l1 = 0.0;
        double linf = 0.0;
        for (std::uint32_t v = 0; v < n; ++v) {
            // Reads only p, so the order in which vertices are visited cannot affect the new
            // values.
            next[v] = updated_value(out, in, p, v, d, base);
            const double diff = std::fabs(next[v] - p[v]);
            l1 += diff;
            if (diff > linf) linf = diff;
        }
        r.values = next;
        r.iterations = j;
        r.residual_l1 = l1;
        r.residual_linf = linf;
        // A NaN difference fails `diff > linf` and could leave linf at 0, but it does stay in l1;
        // hence the test on l1.
        if (!std::isnan(l1) && linf <= tol) {
            r.converged = true;
            break;
        }
        p = next;
    }
    return r;
}

// The state an analytic is left in by one non-empty apply.
struct ApplyOutcome {
    bool full_solve = false;
    std::vector<double> values;
    std::uint64_t repaired_vertices = 0;
    std::uint64_t repair_iterations = 0;
    double residual_l1 = 0.0;
    double residual_linf = 0.0;
    bool converged = false;
};

inline std::uint64_t region_limit(std::size_t n, double fraction) {
    const double product = static_cast<double>(n) * fraction;
    // At least one vertex, and NaN is caught before the cast: n = 10 with fraction 0.35 gives 3, n
    // = 2 gives 1.
    if (std::isnan(product) || product < 1.0) return 1;
    // Casting a double of 2^64 or more to uint64_t is undefined, so the limit saturates.
    if (product >= std::ldexp(1.0, 64)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

inline std::uint64_t count_set(const std::vector<char>& flags) {
    std::uint64_t c = 0;
    for (char f : flags) c += f != 0;
    return c;
}

// One non-empty batch: `before` and `after` are the out-lists around the batch, `values` the
// analytic's values before it.
inline ApplyOutcome apply_batch(const AdjacencyLists& before, const AdjacencyLists& after, bool directed,
                                const std::vector<EdgeUpdate>& batch, std::vector<double> values, double d,
                                std::uint64_t local_iterations, double tol, double fraction) {
    ApplyOutcome full;
    full.full_solve = true;
    {
        // This solve has its own iteration cap and tolerance; local_iterations and tol govern only
        // the repair.
        const PowerIteration solve = power_iteration(after, d, 200, 1e-12);
        full.values = solve.values;
        full.repaired_vertices = after.size();
        full.repair_iterations = solve.iterations;
        full.residual_l1 = solve.residual_l1;
        full.residual_linf = solve.residual_linf;
        full.converged = solve.converged;
    }
    const std::size_t n = after.size();
    // A vertex the batch creates counts as dangling before it, so gaining an out-edge forces the
    // full solve.
    auto dangling_before = [&](std::uint32_t x) { return x >= before.size() || before[x].empty(); };
    for (const EdgeUpdate& r : batch) {
        if (dangling_before(r.u) != after[r.u].empty()) return full;
        if (!directed && dangling_before(r.v) != after[r.v].empty()) return full;
    }
    // New vertices start at 1/n for the new n; older values are not rescaled.
    if (values.size() < n) values.resize(n, 1.0 / static_cast<double>(n));

    std::vector<char> region(n, 0);
    for (const EdgeUpdate& r : batch) {
        region[r.u] = region[r.v] = 1;
        // A changed out-degree alters the share sent to all remaining out-neighbours, not just to
        // the batch's targets.
        for (std::uint32_t w : after[r.u]) region[w] = 1;
        if (!directed) {
            for (std::uint32_t w : after[r.v]) region[w] = 1;
        }
    }
    const std::uint64_t limit = region_limit(n, fraction);
    // Reaching the limit is enough: with limit 3, a region of 3 vertices already goes to the full
    // solve.
    if (count_set(region) >= limit) return full;

    ApplyOutcome local;
    const AdjacencyLists in = in_lists(after);
    std::vector<char> frontier = region;
    for (std::uint64_t it = 0; it < local_iterations;) {
        ++it;
        local.repair_iterations = it;
        const double base = base_term(after, values, d);
        // Vertices outside the frontier carry their values over unchanged.
        std::vector<double> next = values;
        std::vector<char> next_frontier(n, 0);
        double l1 = 0.0;
        double linf = 0.0;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!frontier[i]) continue;
            next[i] = updated_value(after, in, values, i, d, base);
            const double diff = std::fabs(next[i] - values[i]);
            l1 += diff;
            if (diff > linf) linf = diff;
            if (diff > tol) {
                // A dangling vertex feeds base_term and so moves every vertex, which no region can
                // contain.
                if (after[i].empty()) return full;
                for (std::uint32_t w : after[i]) next_frontier[w] = region[w] = 1;
            }
        }
        values = next;
        frontier = next_frontier;
        // Residuals cover only the vertices recomputed in the latest pass.
        local.residual_l1 = l1;
        local.residual_linf = linf;
        if (count_set(region) >= limit) return full;
        if (count_set(frontier) == 0) break;
    }
    local.values = values;
    local.repaired_vertices = count_set(region);
    return local;
}

}  // namespace kestrune::check
