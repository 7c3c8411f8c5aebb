#pragma once
// PageRank kept current under edge updates: a cold-start power iteration at construction and on
// recompute, a local frontier repair after each batch, and a check of the maintained values
// against a fresh solve.
//
// Model: p'[v] = d * sum(p[u] / deg(u) over in-neighbours u with deg(u) > 0) + (1 - d) / n + D * d / n,
// where D is the mass of the dangling vertices (out-degree 0). Every sum runs over ascending ids and
// accumulates left to right from 0.0, and the last step is one std::fma, so the same graph and
// arguments always give the same bits. Only the order in which different sums are formed is free:
// both the solve and the repair form eight of them side by side over flat, degree-ordered copies
// of the in-lists, so that memory latency and the additions of different sums overlap.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

struct FullPageRankResult {
    std::vector<double> values;
    std::uint64_t iterations = 0;
    double residual_l1 = 0.0;
    double residual_linf = 0.0;
    bool converged = false;
};

struct PageRankValidation {
    double l1_error = 0.0;
    double linf_error = 0.0;
    double local_residual_l1 = 0.0;
    double local_residual_linf = 0.0;
    double reference_residual_l1 = 0.0;
    double reference_residual_linf = 0.0;
    std::uint64_t reference_iterations = 0;
    bool reference_converged = false;
    bool within_tolerance = false;
    bool fallback_applied = false;
};

// Largest region a local repair may reach: max(n * fraction, 1) truncated toward zero. A NaN or
// negative product gives 1; a product beyond the unsigned 64-bit range saturates.
inline std::uint64_t pagerank_fallback_limit(std::uint64_t n, double fraction) noexcept {
    const double product = static_cast<double>(n) * fraction;
    if (!(product >= 1.0)) return 1;
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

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
// Sources are relabelled by out-degree, highest first, so that the shares of the hubs, which most
// in-lists name, sit together in a few cache lines.
inline constexpr std::size_t kPageRankLanes = 8;
// How many entries ahead of its sum a lane prefetches the share it will read.
inline constexpr std::size_t kPageRankAhead = 24;

struct PageRankLayout {
    std::uint64_t sources = 0;            // vertices with out-edges; their labels are 0..sources-1
    std::vector<std::uint32_t> label;     // per vertex; dangling vertices get sources + 1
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
    L.label.resize(n);

    // Out-degrees, taken once per solve in ascending order. Labels go by the bit width of the
    // degree, widest first, ascending ids inside a width; dangling vertices (width 0) get the
    // slot past the sources.
    {
        std::vector<std::uint8_t> width(n);
        std::uint64_t count[65] = {};
        for (std::uint64_t u = 0; u < n; ++u) {
            const std::uint64_t deg = g.out_degree(static_cast<std::uint32_t>(u));
            L.divisor[u] = deg == 0 ? 1.0 : static_cast<double>(deg);
            if (deg == 0) L.dangling.push_back(static_cast<std::uint32_t>(u));
            width[u] = static_cast<std::uint8_t>(std::bit_width(deg));
            ++count[width[u]];
        }
        interruption_point(n);
        L.sources = n - L.dangling.size();
        std::uint64_t next_label[65] = {};
        std::uint64_t at = 0;
        for (int w = 64; w >= 1; --w) {
            next_label[w] = at;
            at += count[w];
        }
        next_label[0] = L.sources + 1;
        for (std::uint64_t u = 0; u < n; ++u) {
            const std::uint8_t w = width[u];
            L.label[u] = static_cast<std::uint32_t>(w == 0 ? next_label[0] : next_label[w]++);
        }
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
    L.index.assign(total, static_cast<std::uint32_t>(L.sources));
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
    FullPageRankResult solve_full(std::uint64_t max_iterations, double tol) const;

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
    static constexpr std::uint8_t kTouched = 4;  // in touched_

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
    // describe values_ and degree_ exactly as a set-up from scratch would, so a repair does not
    // pay a pass over every vertex. A full solve, a rebuild of the lists, or a dangling vertex
    // gaining out-edges makes the next repair set them up anew.
    bool shares_current_ = false;
    std::vector<std::uint32_t> dangling_;  // dangling vertices of the repaired graph, ascending
    std::vector<double> dangling_prefix_;  // dangling_prefix_[j]: sum of the first j dangling values
    std::vector<double> share_;            // by label: values_[u] / out_degree(u); 0.0 if dangling

    // The graph's in-lists for the local repair, flat and in label space: vertices are labelled by
    // out-degree, highest first, so the shares that most in-lists name share a few cache lines.
    // The copy follows the graph while the graph changes only through apply (the version tells):
    // apply re-copies the lists and degrees of the vertices its batch touched; a change made by
    // other means, or too much superseded storage, makes the next repair build it anew.
    bool lists_current_ = false;
    std::uint64_t lists_seen_ = 0;
    std::vector<std::uint32_t> label_;        // per vertex: a permutation of the vertex ids
    std::vector<double> degree_;              // per vertex: out-degree (0.0 when dangling)
    std::vector<std::uint64_t> list_begin_;   // per vertex: its in-list in list_source_
    std::vector<std::uint32_t> list_size_;
    std::vector<std::uint32_t> list_source_;  // labels of in-neighbours, ascending by vertex id
    std::uint64_t list_garbage_ = 0;          // entries of superseded lists
    std::vector<std::uint32_t> touched_;      // vertices whose lists a batch changed
    std::vector<std::size_t> order_;          // positions of a frontier, longest in-list first

    void build_lists();
    void follow_batch(const UpdateBatch& batch, std::uint64_t old_count);
    void copy_list(std::uint32_t v) {
        const Graph& g = *graph_;
        list_garbage_ += list_size_[v];
        list_begin_[v] = list_source_.size();
        g.for_each_in_neighbor(v, [&](std::uint32_t u) { list_source_.push_back(label_[u]); });
        list_size_[v] = static_cast<std::uint32_t>(list_source_.size() - list_begin_[v]);
        set_degree(v, g.out_degree(v));
    }
    // A vertex that gains its first out-edge, or loses its last, changes the dangling set: the
    // shares are then set up anew.
    void set_degree(std::uint32_t v, std::uint64_t degree) {
        const double deg = static_cast<double>(degree);
        if ((degree_[v] == 0.0) != (deg == 0.0)) shares_current_ = false;
        degree_[v] = deg;
    }
    void set_share(std::uint32_t u) {
        const double deg = degree_[u];
        share_[label_[u]] = deg == 0.0 ? 0.0 : values_[u] / deg;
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
        PageRankValidation rec;
        rec.local_residual_l1 = last_residual_l1_;
        rec.local_residual_linf = last_residual_linf_;
        rec.reference_residual_l1 = ref.residual_l1;
        rec.reference_residual_linf = ref.residual_linf;
        rec.reference_iterations = ref.iterations;
        rec.reference_converged = ref.converged;
        const std::size_t m = std::min(values_.size(), ref.values.size());
        double l1 = 0.0;
        double linf = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            const double diff = std::fabs(values_[k] - ref.values[k]);
            l1 += diff;
            if (diff > linf) linf = diff;
        }
        if (values_.size() != ref.values.size()) {
            l1 = std::numeric_limits<double>::infinity();
            linf = std::numeric_limits<double>::infinity();
        }
        rec.l1_error = l1;
        rec.linf_error = linf;
        rec.within_tolerance = l1 <= l1_tolerance && linf <= linf_tolerance && ref.converged;
        return rec;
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

    // out[j] = the sum of share[label(u)] over the in-neighbours u of vertices[j], ascending, left
    // to right from 0.0. Eight in-lists are walked at once, each lane adding its own list's terms in
    // order, so that the additions of different sums overlap; a lane that runs out takes the next
    // vertex.
    void sum_in_lists(const std::vector<std::uint32_t>& vertices, const double* share, double* out) {
        const std::size_t count = vertices.size();
        // Lanes walk the lists longest first (by bit width), so that lanes of similar lengths run
        // side by side for long stretches.
        std::uint64_t bucket[34] = {};
        for (std::uint32_t v : vertices) ++bucket[33 - std::bit_width(list_size_[v])];
        for (std::uint64_t b = 0, at = 0; b < 34; ++b) {
            const std::uint64_t c = bucket[b];
            bucket[b] = at;
            at += c;
        }
        order_.resize(count);
        for (std::size_t j = 0; j < count; ++j) order_[bucket[33 - std::bit_width(list_size_[vertices[j]])]++] = j;
        sum_in_lanes(order_.data(), count, vertices.data(), share, out);
    }

    // The lanes of sum_in_lists over vertices[order[0]], ..., vertices[order[count - 1]].
    void sum_in_lanes(const std::size_t* order, std::size_t count, const std::uint32_t* vertices, const double* share,
                      double* out) const {
        constexpr std::size_t kL = kPageRankLanes;
        const std::uint32_t* source = list_source_.data();
        const std::uint32_t* cur[kL] = {};
        const std::uint32_t* end[kL] = {};
        double acc[kL] = {};
        std::size_t slot[kL] = {};
        std::size_t next = 0;
        std::uint64_t work = 0;
        auto take = [&](std::size_t l) {
            while (next < count) {
                const std::size_t j = order[next++];
                const std::uint32_t v = vertices[j];
                ++work;
                const std::uint32_t size = list_size_[v];
                if (size == 0) {
                    out[j] = 0.0;
                    continue;
                }
                cur[l] = source + list_begin_[v];
                end[l] = cur[l] + size;
                acc[l] = 0.0;
                slot[l] = j;
                return true;
            }
            return false;
        };
        bool live[kL] = {};
        std::size_t lanes = 0;
        while (lanes < kL && take(lanes)) live[lanes++] = true;
        // While every lane holds a list: advance all lanes by the shortest remainder, then hand
        // each finished lane the next list.
        bool exhausted = lanes < kL;
        while (!exhausted) {
            std::ptrdiff_t steps = end[0] - cur[0];
            for (std::size_t l = 1; l < kL; ++l) steps = std::min(steps, end[l] - cur[l]);
            std::ptrdiff_t k = 0;
            for (; k + static_cast<std::ptrdiff_t>(kPageRankAhead) < steps; ++k) {
                for (std::size_t l = 0; l < kL; ++l) __builtin_prefetch(share + cur[l][k + kPageRankAhead]);
                acc[0] += share[cur[0][k]];
                acc[1] += share[cur[1][k]];
                acc[2] += share[cur[2][k]];
                acc[3] += share[cur[3][k]];
                acc[4] += share[cur[4][k]];
                acc[5] += share[cur[5][k]];
                acc[6] += share[cur[6][k]];
                acc[7] += share[cur[7][k]];
            }
            for (; k < steps; ++k) {
                acc[0] += share[cur[0][k]];
                acc[1] += share[cur[1][k]];
                acc[2] += share[cur[2][k]];
                acc[3] += share[cur[3][k]];
                acc[4] += share[cur[4][k]];
                acc[5] += share[cur[5][k]];
                acc[6] += share[cur[6][k]];
                acc[7] += share[cur[7][k]];
            }
            work += kL * static_cast<std::uint64_t>(steps);
            for (std::size_t l = 0; l < kL; ++l) {
                cur[l] += steps;
                if (cur[l] != end[l]) continue;
                out[slot[l]] = acc[l];
                live[l] = !exhausted && take(l);
                if (!live[l]) exhausted = true;
            }
            interruption_point(work);
            work = 0;
        }
        // The lists still open finish one after another.
        for (std::size_t l = 0; l < kL; ++l) {
            if (!live[l]) continue;
            double total = acc[l];
            for (const std::uint32_t* e = cur[l]; e != end[l]; ++e) total += share[*e];
            work += static_cast<std::uint64_t>(end[l] - cur[l]);
            out[slot[l]] = total;
        }
        interruption_point(work);
    }
};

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

template <class Graph>
FullPageRankResult BasicIncrementalPageRank<Graph>::solve_full(std::uint64_t max_iterations, double tol) const {
    FullPageRankResult result;
    const Graph& g = *graph_;
    const std::uint64_t n = g.vertex_count();
    if (n == 0) {
        result.converged = true;
        return result;
    }
    const double nd = static_cast<double>(n);
    const double d = damping_;
    if (max_iterations == 0) {
        result.values.assign(n, 1.0 / nd);
        return result;
    }
    // Both vectors carry one entry past the vertices for the padding rows of the last chunk.
    std::vector<double> p(n + 1, 1.0 / nd);

    const PageRankLayout layout = PageRankLayout::build(g);
    const std::uint64_t sources = layout.sources;
    // share[label[u]] = p[u] / deg(u). Slot `sources` stays 0.0 and pads the lanes; the slot after it
    // takes the writes of the dangling vertices and is never read.
    std::vector<double> share(sources + 2, 0.0);
    for (std::uint64_t u = 0; u < n; ++u) share[layout.label[u]] = p[u] / layout.divisor[u];
    share[sources] = 0.0;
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
                double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0, a4 = 0.0, a5 = 0.0, a6 = 0.0, a7 = 0.0;
                std::uint64_t k = 0;
                // The loads of a list run far ahead of its additions, and the prefetches further still.
                for (; k + kPageRankAhead < length; ++k, q += kPageRankLanes) {
                    for (std::size_t l = 0; l < kPageRankLanes; ++l) {
                        __builtin_prefetch(sh + q[kPageRankAhead * kPageRankLanes + l]);
                    }
                    a0 += sh[q[0]];
                    a1 += sh[q[1]];
                    a2 += sh[q[2]];
                    a3 += sh[q[3]];
                    a4 += sh[q[4]];
                    a5 += sh[q[5]];
                    a6 += sh[q[6]];
                    a7 += sh[q[7]];
                }
                for (; k < length; ++k, q += kPageRankLanes) {
                    a0 += sh[q[0]];
                    a1 += sh[q[1]];
                    a2 += sh[q[2]];
                    a3 += sh[q[3]];
                    a4 += sh[q[4]];
                    a5 += sh[q[5]];
                    a6 += sh[q[6]];
                    a7 += sh[q[7]];
                }
                const std::uint32_t* r = rows + c * kPageRankLanes;
                out[r[0]] = std::fma(d, a0, base);
                out[r[1]] = std::fma(d, a1, base);
                out[r[2]] = std::fma(d, a2, base);
                out[r[3]] = std::fma(d, a3, base);
                out[r[4]] = std::fma(d, a4, base);
                out[r[5]] = std::fma(d, a5, base);
                out[r[6]] = std::fma(d, a6, base);
                out[r[7]] = std::fma(d, a7, base);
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
    const std::uint64_t changes0 = g.change_count();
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
    const bool follow = lists_current_ && lists_seen_ == changes0;
    lists_current_ = false;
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

template <class Graph>
void BasicIncrementalPageRank<Graph>::build_lists() {
    const Graph& g = *graph_;
    const std::uint64_t n = g.vertex_count();
    lists_current_ = false;
    shares_current_ = false;
    label_.resize(n);
    degree_.resize(n);
    list_begin_.resize(n);
    list_size_.resize(n);
    // Labels by the bit width of the out-degree, widest first, ascending ids inside a width.
    std::uint64_t count[65] = {};
    for (std::uint64_t u = 0; u < n; ++u) {
        const std::uint64_t deg = g.out_degree(static_cast<std::uint32_t>(u));
        degree_[u] = static_cast<double>(deg);
        ++count[std::bit_width(deg)];
    }
    interruption_point(n);
    std::uint64_t next_label[65] = {};
    for (std::uint64_t w = 65, at = 0; w-- > 0;) {
        next_label[w] = at;
        at += count[w];
    }
    for (std::uint64_t u = 0; u < n; ++u) {
        const auto deg = static_cast<std::uint64_t>(degree_[u]);
        label_[u] = static_cast<std::uint32_t>(next_label[std::bit_width(deg)]++);
    }
    interruption_point(n);
    list_source_.clear();
    list_garbage_ = 0;
    WorkMeter meter;
    for (std::uint64_t v = 0; v < n; ++v) {
        list_begin_[v] = list_source_.size();
        g.for_each_in_neighbor(static_cast<std::uint32_t>(v), [&](std::uint32_t u) { list_source_.push_back(label_[u]); });
        list_size_[v] = static_cast<std::uint32_t>(list_source_.size() - list_begin_[v]);
        meter.add(list_size_[v] + 1);
    }
    lists_current_ = true;
    lists_seen_ = g.change_count();
}

// Brings the flat lists up to the graph after this analytic applied `batch` to it, starting from
// lists that matched the graph before the batch (which had old_count vertices).
template <class Graph>
void BasicIncrementalPageRank<Graph>::follow_batch(const UpdateBatch& batch, std::uint64_t old_count) {
    const Graph& g = *graph_;
    const std::uint64_t n = g.vertex_count();
    lists_current_ = false;
    label_.resize(n);
    for (std::uint64_t v = old_count; v < n; ++v) label_[v] = static_cast<std::uint32_t>(v);
    degree_.resize(n, 0.0);
    list_begin_.resize(n, 0);
    list_size_.resize(n, 0);
    // In-lists change at the targets (at both endpoints when undirected), out-degrees at the sources.
    touched_.clear();
    auto touch = [&](std::uint32_t x) {
        if (!(flags_[x] & kTouched)) {
            flags_[x] |= kTouched;
            touched_.push_back(x);
        }
    };
    for (const EdgeUpdate& r : batch) {
        touch(r.v);
        if (g.directed()) {
            set_degree(r.u, g.out_degree(r.u));
        } else {
            touch(r.u);
        }
    }
    clear_flags(touched_, kTouched);
    for (std::uint32_t x : touched_) {
        copy_list(x);
        interruption_point(list_size_[x] + 1);
    }
    // Rebuilt from scratch once superseded lists take up half the storage.
    if (list_garbage_ > list_source_.size() / 2) return;
    lists_current_ = true;
    lists_seen_ = g.change_count();
    if (!shares_current_) return;
    // The shares follow too: new vertices join the dangling set (a new vertex with out-edges has
    // changed the dangling set already), and the endpoints take their new out-degrees.
    share_.resize(n);
    for (std::uint64_t v = old_count; v < n; ++v) {
        const auto x = static_cast<std::uint32_t>(v);
        share_[label_[x]] = 0.0;
        dangling_.push_back(x);
        dangling_prefix_.push_back(dangling_prefix_.back() + values_[x]);
    }
    for (const EdgeUpdate& r : batch) {
        set_share(r.u);
        set_share(r.v);
    }
}

// The shares and the dangling prefix sums from values_ and degree_, for every vertex.
template <class Graph>
void BasicIncrementalPageRank<Graph>::set_up_shares() {
    const std::uint64_t n = graph_->vertex_count();
    share_.resize(n);
    dangling_.clear();
    for (std::uint64_t u = 0; u < n; ++u) {
        if (degree_[u] == 0.0) dangling_.push_back(static_cast<std::uint32_t>(u));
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
    if (!lists_current_) build_lists();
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
        sum_in_lists(frontier_, share, next_values_.data());
        for (std::size_t j = 0; j < frontier_.size(); ++j) {
            const std::uint32_t i = frontier_[j];
            const double value = std::fma(d, next_values_[j], base);
            next_values_[j] = value;
            const double diff = std::fabs(value - values_[i]);
            l1 += diff;
            if (diff > linf) linf = diff;
            if (diff > tol) {
                if (degree_[i] == 0.0) {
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
                const double deg = degree_[i];
                if (deg != 0.0) {
                    share_[label_[i]] = value / deg;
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
