#pragma once
// The repair of the core numbers after a batch of removed edges, on the kept peeling order: the
// order-based core maintenance of Zhang, Yu, Zhang and Qin ("A Fast Order-Based Approach for Core
// Maintenance", ICDE 2017), OrderRemoval, run level by level for all the edges of a batch at once.
//
// Each removed edge takes one later neighbour from its earlier endpoint and one neighbour of at
// least its own core number (`support`) from each endpoint whose core number is at most the
// other's. The levels are then visited in decreasing order: vertices of core number K left with
// fewer than K such neighbours drop to K - 1 in a cascade and are appended to that level in the
// order they drop; one left with fewer than K - 1 there drops again when that level is visited. A
// drop from K never takes a supporting neighbour from a vertex of level K - 1, so each level is
// visited once.
//
// The graph may already hold the batch's insertions: they are hidden (KCoreBatchEdges) until the
// removals are repaired. Every neighbour scan is counted against the batch's budget (KCoreBudget).
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "analytics/kcore/kept_cores.hpp"
#include "analytics/kcore/level_order.hpp"
#include "analytics/kcore/neighbor_walk.hpp"

namespace kestrune {

template <class Graph>
class KCoreRemovals {
public:
    // Room for n vertices, all clear.
    void reset(std::uint64_t n) { queued_.assign(n, 0); }
    void grow(std::uint64_t n) { queued_.resize(n, 0); }

    // For tests: whether the scratch of vertex x is clear.
    bool clear(std::uint64_t x) const noexcept { return queued_[x] == 0; }

    static constexpr std::uint32_t kNone = KCoreLevelOrder::kNone;
    // The highest level the last lower_after_removes had not finished when it stopped (kNone when
    // it finished): the vertices above it hold their final core numbers and are those of the new
    // core of the next order up.
    std::uint32_t unfinished_level() const noexcept { return unfinished_; }

    // After removing `edges` (absent now, present before); the graph's hidden edges are not seen.
    void lower_after_removes(const Graph& graph, KCoreKept& kept, KCoreBudget& budget, const KCoreBatchEdges& hidden,
                             std::span<const KCoreEdge> edges) {
        budget_ = &budget;
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        std::vector<std::uint32_t>& support = kept.support;
        seeds_.clear();
        // Only the levels of the endpoints and below can lose vertices.
        unfinished_ = 0;
        for (const KCoreEdge& e : edges) unfinished_ = std::max({unfinished_, core[e.u], core[e.v]});
        for (const KCoreEdge& e : edges) {
            const std::uint32_t u = e.u, v = e.v;
            if (core[v] >= core[u]) {
                --support[u];
                seeds_.push_back(u);
            }
            if (u != v && core[u] >= core[v]) {
                --support[v];
                seeds_.push_back(v);
            }
            --later[u == v || kept.before(u, v) ? u : v];
        }
        spend(edges.size());
        // Every endpoint left with too few supporting neighbours drops and is scanned: if those
        // scans alone pass the budget, the repair cannot win.
        std::uint64_t least = 0;
        for (const std::uint32_t x : seeds_) {
            if (core[x] > 0 && support[x] < core[x] && !queued_[x]) {
                queued_[x] = 1;
                least += graph.out_degree(x);
            }
        }
        for (const std::uint32_t x : seeds_) queued_[x] = 0;
        budget_->expect(least);
        // Highest level first.
        std::sort(seeds_.begin(), seeds_.end(), [&](std::uint32_t x, std::uint32_t y) { return core[x] > core[y]; });
        carry_.clear();
        std::size_t i = 0;
        while (i < seeds_.size() || !carry_.empty()) {
            std::uint32_t k = carry_.empty() ? core[seeds_[i]] : carry_level_;
            if (i < seeds_.size()) k = std::max(k, core[seeds_[i]]);
            level_seeds_.clear();
            if (!carry_.empty() && carry_level_ == k) level_seeds_.swap(carry_);
            carry_.clear();
            while (i < seeds_.size() && core[seeds_[i]] == k) level_seeds_.push_back(seeds_[i++]);
            unfinished_ = k;
            if (k > 0) lower_level(graph, kept, hidden, k);
        }
        unfinished_ = kNone;
    }

private:
    void spend(std::uint64_t work) { budget_->spend(work); }

    // The cascade of level k from the seeds in level_seeds_: vertices of core number k with fewer
    // than k neighbours of core number at least k drop to k - 1 and join the end of that level in
    // the order they drop; those left with fewer than k - 1 there end in carry_.
    void lower_level(const Graph& graph, KCoreKept& kept, const KCoreBatchEdges& hidden, std::uint32_t k) {
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        std::vector<std::uint32_t>& support = kept.support;
        KCoreLevelOrder& order = kept.order;
        stack_.clear();
        touched_.clear();
        auto check = [&](std::uint32_t x) {
            if (core[x] == k && !queued_[x] && support[x] < k) {
                queued_[x] = 1;
                touched_.push_back(x);
                stack_.push_back(x);
            }
        };
        try {
            for (const std::uint32_t x : level_seeds_) check(x);
            while (!stack_.empty()) {
                const std::uint32_t x = stack_.back();
                stack_.pop_back();
                std::uint32_t l = 0, s = 0;
                const std::uint64_t p = order.position(x);
                const std::uint64_t scanned = kcore_visit_visible(graph, core, hidden, x, [&](std::uint32_t w) {
                    const std::uint32_t c = core[w];
                    if (w == x) {
                        ++l;
                        ++s;
                    } else if (c >= k) {
                        ++l;
                        ++s;
                        if (c == k && !queued_[w]) {
                            if (order.position(w) < p) --later[w];
                            if (--support[w] < k) check(w);
                        }
                    } else if (c == k - 1) {
                        ++s;
                    }
                    return false;
                });
                spend(scanned + 1);
                order.unlink(x, k);
                core[x] = k - 1;
                later[x] = l;
                support[x] = s;
                order.link_after(x, order.tail(k - 1), k - 1);
                if (s < k - 1) carry_.push_back(x);
            }
        } catch (...) {
            clear_touched();
            throw;
        }
        clear_touched();
        carry_level_ = k - 1;
    }

    void clear_touched() noexcept {
        for (const std::uint32_t x : touched_) queued_[x] = 0;
    }

    std::vector<std::uint8_t> queued_;  // a vertex that drops, clear between operations
    std::vector<std::uint32_t> seeds_, level_seeds_, carry_, stack_, touched_;
    std::uint32_t carry_level_ = 0;
    std::uint32_t unfinished_ = kNone;
    KCoreBudget* budget_ = nullptr;  // the running batch's
};

}  // namespace kestrune
