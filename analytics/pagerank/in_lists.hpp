#pragma once
// The graph's in-lists kept flat for PageRank, in label space (label_by_out_degree), with the
// out-degrees: the one layout that both the full solve and the local repairs read. The copy
// follows the graph while it changes only through the analytic that keeps it (its change count
// tells): after each batch the lists and degrees of the vertices the batch touched are copied
// again; a change made by other means, or superseded storage beyond half of the whole, makes the
// next solve or repair build it anew.
//
// Sums over these lists are formed eight at a time by one kernel, sum_in_lanes: each lane adds its
// own list's terms left to right from 0.0, in ascending source order, so that the additions of
// different sums, and their loads, overlap while every sum keeps its own order and bits. The full
// solve hands it every vertex, longest list first; a repair hands it the frontier.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "analytics/pagerank/labels.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

inline constexpr std::size_t kPageRankLanes = 8;
// How many entries ahead of its sum a lane prefetches the share it will read.
inline constexpr std::size_t kPageRankAhead = 24;

// What a vertex passes along each of its out-edges: its value over its out-degree, and 0.0 for a
// dangling vertex (out-degree 0), whose mass is spread through the base term instead. No in-list
// names a dangling vertex; were one named, adding +0.0 to a sum that starts from +0.0 changes no bit.
inline double pagerank_share(double value, double out_degree) noexcept {
    return out_degree == 0.0 ? 0.0 : value / out_degree;
}

// One sum for the lanes: the in-list at `begin` in the list storage, `size` entries long, whose
// sum goes to out[slot].
struct PageRankRow {
    std::uint64_t begin;
    std::uint32_t size;
    std::uint32_t slot;
};

// What a lane without a list reads: entry 0, a run at a time.
inline constexpr std::ptrdiff_t kPageRankIdleRun = 1024;
inline constexpr std::uint32_t kPageRankIdle[kPageRankIdleRun] = {};

// f(l) for every lane l, with l a compile-time constant.
template <class F>
[[gnu::always_inline]] inline void for_each_lane(F&& f) {
    [&]<std::size_t... L>(std::index_sequence<L...>) __attribute__((always_inline)) {
        (f(std::integral_constant<std::size_t, L>{}), ...);
    }(std::make_index_sequence<kPageRankLanes>{});
}

// The one sum of the lanes: acc[l] += share[cur[l][k]] for k from 0 to steps - 1, each lane left
// to right, the eight lanes side by side (their additions and loads overlap). The sums and list
// pointers are held in locals, so that the loop keeps them in registers.
[[gnu::always_inline]] inline void add_in_lanes(const std::uint32_t* const (&cur)[kPageRankLanes], std::ptrdiff_t steps,
                                                const double* share, double (&acc)[kPageRankLanes]) {
    static_assert(kPageRankLanes == 8);
    const std::uint32_t *c0 = cur[0], *c1 = cur[1], *c2 = cur[2], *c3 = cur[3];
    const std::uint32_t *c4 = cur[4], *c5 = cur[5], *c6 = cur[6], *c7 = cur[7];
    double a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3], a4 = acc[4], a5 = acc[5], a6 = acc[6], a7 = acc[7];
    constexpr std::ptrdiff_t kAhead = kPageRankAhead;
    std::ptrdiff_t k = 0;
    for (; k + kAhead < steps; ++k) {
        __builtin_prefetch(share + c0[k + kAhead]);
        __builtin_prefetch(share + c1[k + kAhead]);
        __builtin_prefetch(share + c2[k + kAhead]);
        __builtin_prefetch(share + c3[k + kAhead]);
        __builtin_prefetch(share + c4[k + kAhead]);
        __builtin_prefetch(share + c5[k + kAhead]);
        __builtin_prefetch(share + c6[k + kAhead]);
        __builtin_prefetch(share + c7[k + kAhead]);
        a0 += share[c0[k]];
        a1 += share[c1[k]];
        a2 += share[c2[k]];
        a3 += share[c3[k]];
        a4 += share[c4[k]];
        a5 += share[c5[k]];
        a6 += share[c6[k]];
        a7 += share[c7[k]];
    }
    for (; k < steps; ++k) {
        a0 += share[c0[k]];
        a1 += share[c1[k]];
        a2 += share[c2[k]];
        a3 += share[c3[k]];
        a4 += share[c4[k]];
        a5 += share[c5[k]];
        a6 += share[c6[k]];
        a7 += share[c7[k]];
    }
    acc[0] = a0, acc[1] = a1, acc[2] = a2, acc[3] = a3, acc[4] = a4, acc[5] = a5, acc[6] = a6, acc[7] = a7;
}

// How the lanes of sum_in_lanes walk the rows: each lane takes the next row as soon as its own
// list ends (the repairs, whose lists differ in length), or all eight lanes take the next eight
// rows together once the longest of them ends (the full solve, whose rows come in runs of equal
// length: lanes that start together then finish together).
enum class LaneWalk { each, in_eights };

// out[row.slot] = the sum of share[e] over the entries e of each row's list, left to right from
// 0.0, for rows[0], ..., rows[count - 1]; share must have an entry 0. Lanes take the rows in the
// order given (longest first keeps lanes of similar lengths side by side for long stretches). In
// every round all lanes advance by the shortest remainder of a list; a lane without a list (its
// row done, waiting for the other lanes or for the end) reads a run of share[0], whose sum is never
// stored, and caps a round at kIdleRun entries. The rows are read ahead: the start of the list a
// lane will take kListsAhead rows later is fetched when it takes a row, and the shares a lane will
// read kPageRankAhead entries later while it sums.
template <LaneWalk kWalk>
void sum_in_lanes(const PageRankRow* rows, std::size_t count, const std::uint32_t* source, const double* share,
                  double* out) {
    constexpr std::size_t kL = kPageRankLanes;
    constexpr std::size_t kListsAhead = 4;
    constexpr std::ptrdiff_t kIdleRun = kPageRankIdleRun;
    const std::uint32_t* const kIdle = kPageRankIdle;
    // Every lane is named by a constant (for_each_lane), so that the compiler keeps the lanes'
    // state in registers rather than in arrays.
    const std::uint32_t* cur[kL];
    std::ptrdiff_t left[kL];
    double acc[kL];
    std::uint32_t slot[kL];
    bool holds[kL];  // the lane holds a list
    std::size_t next = 0;
    std::size_t busy = 0;  // lanes holding a list
    WorkMeter meter;
    auto wait = [&](auto l) {
        cur[l] = kIdle;
        left[l] = kIdleRun;
        holds[l] = false;
    };
    auto take = [&](auto l) {
        acc[l] = 0.0;
        if (next == count) {
            wait(l);
            return;
        }
        if (next + kListsAhead < count) __builtin_prefetch(source + rows[next + kListsAhead].begin);
        const PageRankRow row = rows[next++];
        cur[l] = source + row.begin;
        left[l] = row.size;
        slot[l] = row.slot;
        holds[l] = true;
        ++busy;
    };
    for_each_lane(take);
    while (busy != 0) {
        std::ptrdiff_t steps = left[0];
        for_each_lane([&](auto l) { steps = std::min(steps, left[l]); });
        add_in_lanes(cur, steps, share, acc);
        meter.add(kL * static_cast<std::uint64_t>(steps + 1));
        for_each_lane([&](auto l) {
            if (!holds[l]) {
                cur[l] = kIdle;
                left[l] = kIdleRun;
                return;
            }
            cur[l] += steps;
            left[l] -= steps;
            if (left[l] != 0) return;
            out[slot[l]] = acc[l];
            --busy;
            if constexpr (kWalk == LaneWalk::each) {
                take(l);
            } else {
                wait(l);
            }
        });
        if constexpr (kWalk == LaneWalk::in_eights) {
            if (busy == 0) for_each_lane(take);
        }
    }
}

template <class Graph>
class PageRankInLists {
public:
    // Whether the lists describe g as it is now.
    bool current(const Graph& g) const noexcept { return current_ && seen_ == g.change_count(); }
    void forget() noexcept { current_ = false; }
    // How many times the labels were dealt anew (state kept in label space is stale once it moves).
    std::uint64_t builds() const noexcept { return builds_; }

    std::uint32_t label(std::uint32_t u) const noexcept { return label_[u]; }
    double degree(std::uint32_t u) const noexcept { return degree_[u]; }  // 0.0 when dangling
    const std::vector<std::uint32_t>& labels() const noexcept { return label_; }
    const std::vector<double>& degrees() const noexcept { return degree_; }

    // The dangling vertices, ascending.
    void dangling(std::vector<std::uint32_t>& out) const {
        out.clear();
        for (std::uint64_t u = 0; u < degree_.size(); ++u) {
            if (degree_[u] == 0.0) out.push_back(static_cast<std::uint32_t>(u));
        }
        interruption_point(degree_.size());
    }

    // Every list and degree from the graph, with new labels. The lists are stored longest first
    // (the order in which the full solve sums them), so that lanes taking neighbouring rows read
    // neighbouring storage.
    void build(const Graph& g) {
        const std::uint64_t n = g.vertex_count();
        current_ = false;
        ++builds_;
        degree_.resize(n);
        list_begin_.resize(n);
        list_size_.resize(n);
        for (std::uint64_t u = 0; u < n; ++u) degree_[u] = static_cast<double>(g.out_degree(static_cast<std::uint32_t>(u)));
        interruption_point(n);
        label_by_out_degree(degree_, label_);
        interruption_point(n);
        std::uint64_t total = 0;
        for (std::uint64_t v = 0; v < n; ++v) {
            list_size_[v] = static_cast<std::uint32_t>(g.in_degree(static_cast<std::uint32_t>(v)));
            total += list_size_[v];
        }
        interruption_point(n);
        {
            std::vector<PageRankRow> rows;
            rows_longest_first(rows);
            for (const PageRankRow& row : rows) list_begin_[row.slot] = row.begin;
        }
        list_source_.resize(total);
        list_garbage_ = 0;
        WorkMeter meter;
        for (std::uint64_t v = 0; v < n; ++v) {
            std::uint32_t* out = list_source_.data() + list_begin_[v];
            g.for_each_in_neighbor(static_cast<std::uint32_t>(v), [&](std::uint32_t u) { *out++ = label_[u]; });
            meter.add(list_size_[v] + 1);
        }
        current_ = true;
        seen_ = g.change_count();
    }

    // Brings lists that matched the graph before `batch` (with old_count vertices) up to the graph
    // after it. New vertices take their own ids as labels, past every older label. Returns false
    // when a vertex that existed gained its first out-edge or lost its last (the dangling set
    // changed); the lists follow either way.
    bool follow(const Graph& g, const UpdateBatch& batch, std::uint64_t old_count) {
        const std::uint64_t n = g.vertex_count();
        current_ = false;
        label_.resize(n);
        for (std::uint64_t v = old_count; v < n; ++v) label_[v] = static_cast<std::uint32_t>(v);
        degree_.resize(n, 0.0);
        list_begin_.resize(n, 0);
        list_size_.resize(n, 0);
        if (touched_mark_.size() < n) touched_mark_.resize(n, 0);
        bool dangling_kept = true;
        auto set_degree = [&](std::uint32_t x) {
            const double deg = static_cast<double>(g.out_degree(x));
            if ((degree_[x] == 0.0) != (deg == 0.0)) dangling_kept = false;
            degree_[x] = deg;
        };
        // In-lists change at the targets (at both endpoints when undirected), out-degrees at the sources.
        touched_.clear();
        auto touch = [&](std::uint32_t x) {
            if (!touched_mark_[x]) {
                touched_mark_[x] = 1;
                touched_.push_back(x);
            }
        };
        for (const EdgeUpdate& r : batch) {
            touch(r.v);
            if (g.directed()) {
                set_degree(r.u);
            } else {
                touch(r.u);
            }
        }
        for (std::uint32_t x : touched_) touched_mark_[x] = 0;
        for (std::uint32_t x : touched_) {
            list_garbage_ += list_size_[x];
            list_begin_[x] = list_source_.size();
            g.for_each_in_neighbor(x, [&](std::uint32_t u) { list_source_.push_back(label_[u]); });
            list_size_[x] = static_cast<std::uint32_t>(list_source_.size() - list_begin_[x]);
            set_degree(x);
            interruption_point(list_size_[x] + 1);
        }
        if (list_garbage_ <= list_source_.size() / 2) {
            current_ = true;
            seen_ = g.change_count();
        }
        return dangling_kept;
    }

    // Every vertex as a row for the lists as they are stored, longest first: the full solve's walk
    // of the vertex set.
    void rows_of_all(std::vector<PageRankRow>& rows) const {
        rows_longest_first(rows);
        for (PageRankRow& row : rows) row.begin = list_begin_[row.slot];
    }

    // out[j] = the sum of share[label(u)] over the in-neighbours u of vertices[j], ascending, left
    // to right from 0.0. Lists are taken longest first by bit width of their length (a counting
    // sort over 33 widths, stable in j).
    void sum(const std::vector<std::uint32_t>& vertices, const double* share, double* out) {
        const std::size_t count = vertices.size();
        // The list headers of the vertices are far apart in memory: they are fetched ahead.
        constexpr std::size_t kHeadersAhead = 16;
        std::uint64_t bucket[34] = {};
        for (std::size_t j = 0; j < count; ++j) {
            if (j + kHeadersAhead < count) {
                __builtin_prefetch(list_size_.data() + vertices[j + kHeadersAhead]);
                __builtin_prefetch(list_begin_.data() + vertices[j + kHeadersAhead]);
            }
            ++bucket[33 - std::bit_width(list_size_[vertices[j]])];
        }
        for (std::uint64_t b = 0, at = 0; b < 34; ++b) {
            const std::uint64_t c = bucket[b];
            bucket[b] = at;
            at += c;
        }
        rows_.resize(count);
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t v = vertices[j];
            const std::uint32_t size = list_size_[v];
            rows_[bucket[33 - std::bit_width(size)]++] = {list_begin_[v], size, static_cast<std::uint32_t>(j)};
        }
        sum_in_lanes<LaneWalk::each>(rows_.data(), count, list_source_.data(), share, out);
    }

    // The sums of every vertex over `rows` (from rows_of_all): out[v] for each v.
    void sum_rows(const std::vector<PageRankRow>& rows, const double* share, double* out) const {
        sum_in_lanes<LaneWalk::in_eights>(rows.data(), rows.size(), list_source_.data(), share, out);
    }

private:
    bool current_ = false;
    std::uint64_t seen_ = 0;                  // the graph's change count the lists describe
    std::uint64_t builds_ = 0;
    std::vector<std::uint32_t> label_;        // per vertex: a permutation of the vertex ids
    std::vector<double> degree_;              // per vertex: out-degree (0.0 when dangling)
    std::vector<std::uint64_t> list_begin_;   // per vertex: its in-list in list_source_
    std::vector<std::uint32_t> list_size_;
    std::vector<std::uint32_t> list_source_;  // labels of in-neighbours, ascending by vertex id
    std::uint64_t list_garbage_ = 0;          // entries of superseded lists
    std::vector<std::uint32_t> touched_;      // vertices whose lists a batch changed
    std::vector<std::uint8_t> touched_mark_;  // clear between calls
    std::vector<PageRankRow> rows_;           // the rows of the last sum, longest list first

    // Every vertex as a row, longest list first and ascending ids among equals (a counting sort by
    // list length), each row's begin being where its list lies if the lists are stored in this order.
    void rows_longest_first(std::vector<PageRankRow>& rows) const {
        const std::uint64_t n = list_size_.size();
        std::uint32_t longest = 0;
        for (std::uint64_t v = 0; v < n; ++v) longest = std::max(longest, list_size_[v]);
        std::vector<std::uint64_t> start(static_cast<std::uint64_t>(longest) + 2, 0);
        for (std::uint64_t v = 0; v < n; ++v) ++start[std::uint64_t{longest} - list_size_[v] + 1];
        for (std::uint64_t k = 0; k <= longest; ++k) start[k + 1] += start[k];
        rows.resize(n);
        std::uint64_t begin = 0;
        for (std::uint64_t v = 0; v < n; ++v) rows[start[longest - list_size_[v]]++].slot = static_cast<std::uint32_t>(v);
        for (PageRankRow& row : rows) {
            row.size = list_size_[row.slot];
            row.begin = begin;
            begin += row.size;
        }
        interruption_point(3 * n);
    }
};

}  // namespace kestrune
