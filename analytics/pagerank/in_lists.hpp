#pragma once
// The graph's in-lists kept flat for PageRank's local repairs, in label space (label_by_out_degree),
// with the out-degrees. The copy follows the graph while it changes only through the analytic
// that keeps it (its change count tells): after each batch the lists and degrees of the vertices
// the batch touched are copied again; a change made by other means, or superseded storage beyond
// half of the whole, makes the next repair build it anew.
//
// Sums over these lists are formed eight at a time by the lanes kernel (lanes.hpp), as in the
// cold-start solve: each lane adds its own list's terms left to right.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analytics/pagerank/labels.hpp"
#include "analytics/pagerank/lanes.hpp"
#include "graph/interrupt.hpp"
#include "graph/prefetch.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class PageRankInLists {
public:
    // Whether the lists describe g as it is now.
    bool current(const Graph& g) const noexcept { return current_ && seen_ == g.change_count(); }
    void forget() noexcept { current_ = false; }

    std::uint32_t label(std::uint32_t u) const noexcept { return label_[u]; }
    double degree(std::uint32_t u) const noexcept { return degree_[u]; }  // 0.0 when dangling

    // Every list and degree from the graph, with new labels.
    void build(const Graph& g) {
        const std::uint64_t n = g.vertex_count();
        current_ = false;
        degree_.resize(n);
        list_begin_.resize(n);
        list_size_.resize(n);
        for (std::uint64_t u = 0; u < n; ++u) degree_[u] = static_cast<double>(g.out_degree(static_cast<std::uint32_t>(u)));
        interruption_point(n);
        label_by_out_degree(degree_, label_);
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

    // out[j] = the sum of share[label(u)] over the in-neighbours u of vertices[j], ascending, left
    // to right from 0.0. Lanes walk the lists longest first (by bit width), so that lanes of
    // similar lengths run side by side for long stretches; a lane that runs out takes the next.
    void sum(const std::vector<std::uint32_t>& vertices, const double* share, double* out) {
        const std::size_t count = vertices.size();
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

private:
    bool current_ = false;
    std::uint64_t seen_ = 0;                  // the graph's change count the lists describe
    std::vector<std::uint32_t> label_;        // per vertex: a permutation of the vertex ids
    std::vector<double> degree_;              // per vertex: out-degree (0.0 when dangling)
    std::vector<std::uint64_t> list_begin_;   // per vertex: its in-list in list_source_
    std::vector<std::uint32_t> list_size_;
    std::vector<std::uint32_t> list_source_;  // labels of in-neighbours, ascending by vertex id
    std::uint64_t list_garbage_ = 0;          // entries of superseded lists
    std::vector<std::uint32_t> touched_;      // vertices whose lists a batch changed
    std::vector<std::uint8_t> touched_mark_;  // clear between calls
    std::vector<std::size_t> order_;          // positions of the summed vertices, longest list first

    // The lanes of sum over vertices[order[0]], ..., vertices[order[count - 1]].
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
        // The vertices a lane takes next are far apart in memory: their list headers are fetched
        // kHeadersAhead vertices ahead, and the start of their lists kListsAhead ahead.
        constexpr std::size_t kHeadersAhead = 16;
        constexpr std::size_t kListsAhead = 4;
        auto take = [&](std::size_t l) {
            while (next < count) {
                if (next + kHeadersAhead < count) {
                    const std::uint32_t w = vertices[order[next + kHeadersAhead]];
                    prefetch_line(list_begin_.data() + w);
                    prefetch_line(list_size_.data() + w);
                }
                if (next + kListsAhead < count) prefetch_line(source + list_begin_[vertices[order[next + kListsAhead]]]);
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
            add_in_lanes<1>(cur, steps, share, acc);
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

}  // namespace kestrune
