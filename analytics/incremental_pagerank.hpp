#pragma once
// PageRank kept current under edge updates: a cold-start power iteration at construction and on
// recompute, a local frontier repair after each batch, and a check of the kept values against a
// fresh solve.
//
// The repair recomputes the vertices whose incoming contributions changed and spreads outward
// only where a value moved by more than the tolerance; it gives way to a full solve when the
// region it reaches grows past a share of the graph, or when a dangling vertex's value would
// have to spread (its mass reaches every vertex). Every sum adds its terms in ascending source
// order from 0.0 and ends in one std::fma, as the full solve does, so results are the same bits
// whichever way they were reached.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "analytics/pagerank/full_solve.hpp"
#include "analytics/pagerank/in_lists.hpp"
#include "analytics/pagerank/validation.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

// Largest region a local repair may reach: max(n * fraction, 1) truncated toward zero. A NaN or
// negative product gives 1; a product beyond the unsigned 64-bit range saturates.
inline std::uint64_t pagerank_fallback_limit(std::uint64_t n, double fraction) noexcept {
    const double product = static_cast<double>(n) * fraction;
    if (!(product >= 1.0)) return 1;
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

template <class Graph>
class BasicIncrementalPageRank {
public:
    BasicIncrementalPageRank(Graph& graph, double damping) : graph_(&graph), damping_(damping) {
        recompute(200, 1e-12);
    }

    const std::vector<double>& values() const noexcept { return values_; }
    double damping() const noexcept { return damping_; }
    std::uint64_t last_repaired_vertices() const noexcept { return last_repaired_vertices_; }
    std::uint64_t last_repair_iterations() const noexcept { return last_repair_iterations_; }
    double last_residual_l1() const noexcept { return last_residual_l1_; }
    double last_residual_linf() const noexcept { return last_residual_linf_; }
    bool last_full_recompute_converged() const noexcept { return last_full_recompute_converged_; }

    // Cold-start power iteration over the current graph; the analytic is left unchanged.
    FullPageRankResult solve_full(std::uint64_t max_iterations, double tol) const {
        return solve_pagerank(*graph_, damping_, max_iterations, tol);
    }

    void recompute(std::uint64_t max_iterations, double tol) { install(solve_full(max_iterations, tol)); }

    void apply(const UpdateBatch& batch, std::uint64_t local_iterations, double tol, double full_fallback_fraction);

    PageRankValidation validate_against_full(std::uint64_t reference_max_iterations, double reference_tol,
                                             double l1_tolerance, double linf_tolerance) const {
        return compare(solve_full(reference_max_iterations, reference_tol), l1_tolerance, linf_tolerance);
    }

    PageRankValidation apply_validated(const UpdateBatch& batch, std::uint64_t local_iterations, double local_tol,
                                       double full_fallback_fraction, std::uint64_t reference_max_iterations,
                                       double reference_tol, double l1_tolerance, double linf_tolerance) {
        apply(batch, local_iterations, local_tol, full_fallback_fraction);
        FullPageRankResult reference = solve_full(reference_max_iterations, reference_tol);
        PageRankValidation record = compare(reference, l1_tolerance, linf_tolerance);
        if (!record.within_tolerance) {
            // The reference is exactly what recompute with the same arguments would install.
            install(std::move(reference));
            record.fallback_applied = true;
        }
        return record;
    }

private:
    static constexpr std::uint8_t kRegion = 1;  // seed or ever put into a frontier
    static constexpr std::uint8_t kNext = 2;    // in the frontier of the next iteration

    Graph* graph_;
    double damping_;
    std::vector<double> values_;
    std::uint64_t last_repaired_vertices_ = 0;
    std::uint64_t last_repair_iterations_ = 0;
    double last_residual_l1_ = 0.0;
    double last_residual_linf_ = 0.0;
    bool last_full_recompute_converged_ = false;

    // Scratch of apply, reused from batch to batch. Every flag is clear between calls; flags are
    // cleared through the lists that name the flagged vertices.
    std::vector<std::uint8_t> flags_;
    std::vector<std::pair<std::uint32_t, bool>> dangling_record_;
    std::vector<std::uint32_t> region_;
    std::vector<std::uint32_t> frontier_;
    std::vector<std::uint32_t> next_frontier_;
    std::vector<double> next_values_;
    // Kept from repair to repair while `shares_current_` (and the lists are current): they then
    // describe values_ and the kept out-degrees exactly as a set-up from scratch would, so a
    // repair does not pay a pass over every vertex. A full solve, a rebuild of the lists, or a
    // change of the dangling set makes the next repair set them up anew.
    bool shares_current_ = false;
    std::vector<std::uint32_t> dangling_;  // dangling vertices of the repaired graph, ascending
    std::vector<double> dangling_prefix_;  // dangling_prefix_[j]: sum of the first j dangling values
    std::vector<double> share_;            // by label: values_[u] / out_degree(u); 0.0 if dangling

    PageRankInLists<Graph> lists_;

    void follow_batch(const UpdateBatch& batch, std::uint64_t old_count);
    void set_share(std::uint32_t u) {
        const double deg = lists_.degree(u);
        share_[lists_.label(u)] = deg == 0.0 ? 0.0 : values_[u] / deg;
    }
    void set_up_shares();

    void install(FullPageRankResult&& r) {
        shares_current_ = false;
        values_ = std::move(r.values);
        last_repaired_vertices_ = graph_->vertex_count();
        last_repair_iterations_ = r.iterations;
        last_residual_l1_ = r.residual_l1;
        last_residual_linf_ = r.residual_linf;
        last_full_recompute_converged_ = r.converged;
    }

    PageRankValidation compare(const FullPageRankResult& ref, double l1_tolerance, double linf_tolerance) const {
        return compare_with_reference(values_, last_residual_l1_, last_residual_linf_, ref, l1_tolerance, linf_tolerance);
    }

    void clear_flags(const std::vector<std::uint32_t>& ids, std::uint8_t bits) noexcept {
        for (std::uint32_t x : ids) flags_[x] &= static_cast<std::uint8_t>(~bits);
    }

    // Puts the ids carrying `bit` (those of `ids`, each once) in ascending order and clears the bit.
    void sort_and_clear(std::vector<std::uint32_t>& ids, std::uint8_t bit, std::uint64_t n) {
        if (ids.size() > n / 32) {
            // Dense: one pass over the flags is cheaper than a comparison sort.
            ids.clear();
            for (std::uint64_t x = 0; x < n; ++x) {
                if (flags_[x] & bit) {
                    ids.push_back(static_cast<std::uint32_t>(x));
                    flags_[x] &= static_cast<std::uint8_t>(~bit);
                }
            }
            return;
        }
        clear_flags(ids, bit);
        std::sort(ids.begin(), ids.end());
    }

    // Every vertex of a frontier is also in the region, so clearing through the region clears all.
    void fall_back() {
        clear_flags(region_, kRegion | kNext);
        recompute(200, 1e-12);
    }

    bool local_repair(std::uint64_t local_iterations, double tol, std::uint64_t limit);
};

template <class Graph>
void BasicIncrementalPageRank<Graph>::apply(const UpdateBatch& batch, std::uint64_t local_iterations, double tol,
                                            double full_fallback_fraction) {
    if (batch.empty()) {
        last_repaired_vertices_ = 0;
        last_repair_iterations_ = 0;
        last_residual_l1_ = 0.0;
        last_residual_linf_ = 0.0;
        return;
    }
    Graph& g = *graph_;
    const bool directed = g.directed();

    // Whether each endpoint had out-edges, before the graph changes. A vertex that does not exist
    // yet counts as dangling.
    dangling_record_.clear();
    const std::uint64_t n0 = g.vertex_count();
    {
        auto was_dangling = [&](std::uint32_t x) { return x >= n0 || g.out_degree(x) == 0; };
        for (const EdgeUpdate& r : batch) {
            dangling_record_.emplace_back(r.u, was_dangling(r.u));
            if (!directed && r.v != r.u) dangling_record_.emplace_back(r.v, was_dangling(r.v));
        }
    }

    // The flat lists can follow this batch only if they matched the graph before it. Until they
    // have followed it they are not current (a failure inside the graph's apply leaves the graph
    // partly changed under the old version).
    const bool follow = lists_.current(g);
    lists_.forget();
    g.apply(batch);

    const std::uint64_t n = g.vertex_count();
    if (values_.size() < n) values_.resize(n, 1.0 / static_cast<double>(n));
    if (flags_.size() < n) flags_.resize(n, 0);
    if (follow) follow_batch(batch, n0);

    for (const auto& [x, was] : dangling_record_) {
        if ((g.out_degree(x) == 0) != was) {
            recompute(200, 1e-12);
            return;
        }
    }

    // Seeds: both endpoints of every record and the out-neighbours of the source (of both
    // endpoints on an undirected graph). Flagging stops once the seeds reach the limit, since the
    // outcome is then a full solve whatever else would be flagged.
    const std::uint64_t limit = pagerank_fallback_limit(n, full_fallback_fraction);
    region_.clear();
    auto seed = [&](std::uint32_t x) {
        if (!(flags_[x] & kRegion)) {
            flags_[x] |= kRegion;
            region_.push_back(x);
        }
    };
    try {
        for (const EdgeUpdate& r : batch) {
            seed(r.u);
            seed(r.v);
            g.for_each_out_neighbor(r.u, seed);
            if (!directed) g.for_each_out_neighbor(r.v, seed);
            if (region_.size() >= limit) break;
            interruption_point(1);
        }
        if (region_.size() >= limit) {
            fall_back();
            return;
        }
        if (!local_repair(local_iterations, tol, limit)) return;
    } catch (...) {
        // Interrupted: the values may be stale (recompute restores them); the flags must be clear.
        clear_flags(region_, kRegion | kNext);
        throw;
    }
    clear_flags(region_, kRegion);
    last_repaired_vertices_ = region_.size();
}

// Brings the kept lists, and the shares while they are kept, up to the graph after this analytic
// applied `batch` to it, starting from lists that matched the graph before it (which had
// old_count vertices).
template <class Graph>
void BasicIncrementalPageRank<Graph>::follow_batch(const UpdateBatch& batch, std::uint64_t old_count) {
    const Graph& g = *graph_;
    if (!lists_.follow(g, batch, old_count)) shares_current_ = false;
    if (!lists_.current(g) || !shares_current_) return;
    // New vertices join the dangling set (a new vertex with out-edges has changed the dangling set
    // already), and the endpoints take their new out-degrees.
    const std::uint64_t n = g.vertex_count();
    share_.resize(n);
    for (std::uint64_t v = old_count; v < n; ++v) {
        const auto x = static_cast<std::uint32_t>(v);
        share_[lists_.label(x)] = 0.0;
        dangling_.push_back(x);
        dangling_prefix_.push_back(dangling_prefix_.back() + values_[x]);
    }
    for (const EdgeUpdate& r : batch) {
        set_share(r.u);
        set_share(r.v);
    }
}

// The shares and the dangling prefix sums from values_ and the kept out-degrees, for every vertex.
template <class Graph>
void BasicIncrementalPageRank<Graph>::set_up_shares() {
    const std::uint64_t n = graph_->vertex_count();
    share_.resize(n);
    dangling_.clear();
    for (std::uint64_t u = 0; u < n; ++u) {
        if (lists_.degree(static_cast<std::uint32_t>(u)) == 0.0) dangling_.push_back(static_cast<std::uint32_t>(u));
        set_share(static_cast<std::uint32_t>(u));
    }
    interruption_point(n);
    dangling_prefix_.resize(dangling_.size() + 1);
    dangling_prefix_[0] = 0.0;
    for (std::size_t j = 0; j < dangling_.size(); ++j) {
        dangling_prefix_[j + 1] = dangling_prefix_[j] + values_[dangling_[j]];
    }
    shares_current_ = true;
}

// Frontier iterations from the seeds in region_. Returns false when the repair ended in a full
// solve (flags already cleared).
template <class Graph>
bool BasicIncrementalPageRank<Graph>::local_repair(std::uint64_t local_iterations, double tol, std::uint64_t limit) {
    last_repair_iterations_ = 0;
    last_full_recompute_converged_ = false;
    last_residual_l1_ = 0.0;
    last_residual_linf_ = 0.0;
    if (local_iterations == 0) return true;

    const Graph& g = *graph_;
    const std::uint64_t n = g.vertex_count();
    const double nd = static_cast<double>(n);
    const double d = damping_;
    const double teleport = (1.0 - d) / nd;

    frontier_.assign(region_.begin(), region_.end());
    std::sort(frontier_.begin(), frontier_.end());

    // The graph does not change during the repair, so neither do the out-degrees. Each vertex's
    // share p[u] / deg(u) is kept ready (0.0 for a dangling vertex: adding it to a sum that starts
    // from +0.0 changes no bit, exactly like leaving it out) and renewed when p[u] changes. The
    // dangling mass is kept as prefix sums in ascending order; when a dangling value changes, the
    // sums are redone from its position on.
    if (!lists_.current(g)) {
        lists_.build(g);
        shares_current_ = false;
    }
    if (!shares_current_) set_up_shares();
    // Until the repair completes, the shares may be ahead of or behind values_.
    shares_current_ = false;
    std::size_t stale_from = dangling_.size();  // first prefix position whose value must be redone
    auto redo_prefix = [&] {
        for (std::size_t j = stale_from; j < dangling_.size(); ++j) {
            dangling_prefix_[j + 1] = dangling_prefix_[j] + values_[dangling_[j]];
        }
        stale_from = dangling_.size();
    };

    for (;;) {
        ++last_repair_iterations_;
        redo_prefix();
        const double base = teleport + (dangling_prefix_[dangling_.size()] * d) / nd;

        next_frontier_.clear();
        next_values_.resize(frontier_.size());
        const double* share = share_.data();
        double l1 = 0.0;
        double linf = 0.0;
        lists_.sum(frontier_, share, next_values_.data());
        for (std::size_t j = 0; j < frontier_.size(); ++j) {
            const std::uint32_t i = frontier_[j];
            const double value = std::fma(d, next_values_[j], base);
            next_values_[j] = value;
            const double diff = std::fabs(value - values_[i]);
            l1 += diff;
            if (diff > linf) linf = diff;
            if (diff > tol) {
                if (lists_.degree(i) == 0.0) {
                    fall_back();
                    return false;
                }
                g.for_each_out_neighbor(i, [&](std::uint32_t w) {
                    std::uint8_t& f = flags_[w];
                    if (f & kNext) return;
                    f |= kNext;
                    next_frontier_.push_back(w);
                    if (!(f & kRegion)) {
                        f |= kRegion;
                        region_.push_back(w);
                    }
                });
            }
        }

        for (std::size_t j = 0; j < frontier_.size(); ++j) {
            const std::uint32_t i = frontier_[j];
            const double value = next_values_[j];
            if (std::bit_cast<std::uint64_t>(value) != std::bit_cast<std::uint64_t>(values_[i])) {
                const double deg = lists_.degree(i);
                if (deg != 0.0) {
                    share_[lists_.label(i)] = value / deg;
                } else {
                    const auto pos = static_cast<std::size_t>(
                        std::lower_bound(dangling_.begin(), dangling_.end(), i) - dangling_.begin());
                    stale_from = std::min(stale_from, pos);
                }
            }
            values_[i] = value;
        }
        sort_and_clear(next_frontier_, kNext, n);
        std::swap(frontier_, next_frontier_);
        last_residual_l1_ = l1;
        last_residual_linf_ = linf;

        if (region_.size() >= limit) {
            fall_back();
            return false;
        }
        if (last_repair_iterations_ >= local_iterations || frontier_.empty()) {
            redo_prefix();
            shares_current_ = true;
            return true;
        }
    }
}

}  // namespace kestrune
