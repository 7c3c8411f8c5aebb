#pragma once
// The repairs of the core numbers after one changed edge, on the kept peeling order: the
// order-based core maintenance of Zhang, Yu, Zhang and Qin ("A Fast Order-Based Approach for Core
// Maintenance", ICDE 2017), OrderInsert and OrderRemoval.
//
// The order (KCoreLevelOrder) lists the vertices level by level, and within a level in an order in
// which they can be peeled: every vertex has at most its core number of neighbours later in the
// order (`later`, a self-loop counting as later). `support` counts, for every vertex, its
// neighbours of at least its own core number.
//
// An inserted edge adds one later neighbour to its earlier endpoint. If that stays within the
// endpoint's core number K nothing changes; otherwise the level K is walked forward from the
// endpoint, visiting only vertices that gained a neighbour among the candidates for K + 1, in
// order of position (a heap). A visited vertex whose later neighbours plus candidate neighbours
// exceed K becomes a candidate; otherwise it stays, and candidates that counted it lose one; a
// candidate left with K or fewer goes back into the level right behind the visited part, in a
// cascade. The candidates left at the end rise to K + 1 and open that level.
//
// A removed edge takes one later neighbour from its earlier endpoint and one neighbour of at least
// its own core number from each endpoint whose core number is at most the other's. Vertices of
// core number K left with fewer than K such neighbours drop to K - 1 in a cascade and are
// appended to that level in the order they drop.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "analytics/kcore/level_order.hpp"
#include "analytics/kcore/neighbor_walk.hpp"
#include "graph/interrupt.hpp"

namespace kestrune {

// The core numbers with what their repairs keep: the order and the two counts per vertex.
struct KCoreKept {
    std::vector<std::uint32_t> core;
    std::vector<std::uint32_t> later;    // neighbours later in the order (self-loop included)
    std::vector<std::uint32_t> support;  // neighbours of at least the vertex's core number
    KCoreLevelOrder order;

    // Whether x comes before y in the order (x != y).
    bool before(std::uint32_t x, std::uint32_t y) const noexcept {
        return core[x] != core[y] ? core[x] < core[y] : order.position(x) < order.position(y);
    }
};

template <class Graph>
class KCoreRepairs {
public:
    static constexpr std::uint32_t kNone = KCoreLevelOrder::kNone;

    // Room for n vertices, all clear.
    void reset(std::uint64_t n) {
        state_.assign(n, kClear);
        pending_.assign(n, 0);
    }
    void grow(std::uint64_t n) {
        state_.resize(n, kClear);
        pending_.resize(n, 0);
    }
    // Scratch used by the set-up scan of the kept state, all zero again when handed back.
    std::vector<std::uint32_t>& zeroed_scratch() noexcept { return pending_; }

    // Adjacency entries scanned by the repairs since the last reset_work().
    std::uint64_t work() const noexcept { return work_; }
    void reset_work() noexcept { work_ = 0; }

    // For tests: whether the scratch is clear.
    bool clear(std::uint64_t x) const noexcept { return state_[x] == kClear && pending_[x] == 0; }

    // After inserting {u, v} (present now, absent before).
    void raise_after_insert(const Graph& graph, KCoreKept& kept, std::uint32_t u, std::uint32_t v) {
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        std::vector<std::uint32_t>& support = kept.support;
        KCoreLevelOrder& order = kept.order;
        if (core[v] >= core[u]) ++support[u];
        if (u != v && core[u] >= core[v]) ++support[v];
        const std::uint32_t a = u == v || kept.before(u, v) ? u : v;
        const std::uint32_t k = core[a];
        if (++later[a] <= k) return;
        order.ensure_level(k + 1);
        // Earliest position first.
        auto later_in_heap = [&](std::uint32_t x, std::uint32_t y) { return order.position(x) > order.position(y); };
        heap_.assign(1, a);
        touched_.assign(1, a);
        candidates_.clear();
        cascade_.clear();
        state_[a] = kQueued;
        std::uint32_t cursor = kNone;  // the visited part of level k ends here (kNone: at its front)
        // Puts the returning vertices of cascade_ back into the level after the cursor, one after
        // another; each lowers the counts of the candidates and of the queued vertices that
        // counted it as a candidate, and may send further candidates back.
        auto send_back = [&]() {
            while (!cascade_.empty()) {
                const std::uint32_t c = cascade_.back();
                cascade_.pop_back();
                state_[c] = kSettled;
                later[c] = pending_[c];
                pending_[c] = 0;
                order.link_after(c, cursor, k);
                cursor = c;
                const std::uint64_t scanned = kcore_visit_until(graph, core, c, [&](std::uint32_t w) {
                    if (w == c) return false;
                    const std::uint8_t s = state_[w];
                    if (s == kCandidate) {
                        if (--pending_[w] <= k) {
                            state_[w] = kReturning;
                            cascade_.push_back(w);
                        }
                    } else if (s == kReturning || s == kQueued) {
                        --pending_[w];
                    }
                    return false;
                });
                spend(scanned + 1);
            }
        };
        try {
            while (!heap_.empty()) {
                std::pop_heap(heap_.begin(), heap_.end(), later_in_heap);
                const std::uint32_t x = heap_.back();
                heap_.pop_back();
                const std::uint32_t gained = pending_[x];
                if (later[x] + gained > k) {
                    // x becomes a candidate; its later neighbours in the level count it.
                    state_[x] = kCandidate;
                    pending_[x] = later[x] + gained;
                    const std::uint64_t p = order.position(x);
                    const std::uint64_t scanned = kcore_visit_until(graph, core, x, [&](std::uint32_t w) {
                        if (core[w] != k || w == x) return false;
                        const std::uint8_t s = state_[w];
                        if ((s == kClear || s == kQueued) && order.position(w) > p) {
                            ++pending_[w];
                            if (s == kClear) {
                                state_[w] = kQueued;
                                touched_.push_back(w);
                                heap_.push_back(w);
                                std::push_heap(heap_.begin(), heap_.end(), later_in_heap);
                            }
                        }
                        return false;
                    });
                    spend(scanned + 1);
                    cursor = order.prev(x);
                    order.unlink(x, k);
                    candidates_.push_back(x);
                } else {
                    // x stays; the candidates it neighbours no longer count it.
                    state_[x] = kSettled;
                    later[x] += gained;
                    pending_[x] = 0;
                    cursor = x;
                    if (gained > 0) {
                        const std::uint64_t scanned = kcore_visit_until(graph, core, x, [&](std::uint32_t w) {
                            if (w != x && state_[w] == kCandidate && --pending_[w] <= k) {
                                state_[w] = kReturning;
                                cascade_.push_back(w);
                            }
                            return false;
                        });
                        spend(scanned + 1);
                        send_back();
                    }
                }
            }
            // The candidates left rise to k + 1 and open that level, in the order they became
            // candidates. pending_ of a riser becomes its rank among them.
            std::uint32_t rank = 0;
            for (const std::uint32_t c : candidates_) {
                if (state_[c] == kCandidate) pending_[c] = rank++;
            }
            std::uint32_t previous = kNone;
            for (const std::uint32_t c : candidates_) {
                if (state_[c] != kCandidate) continue;
                std::uint32_t l = 0, s = 0;
                const std::uint64_t scanned = kcore_visit_until(graph, core, c, [&](std::uint32_t w) {
                    if (w == c) {
                        ++l;
                        ++s;
                    } else if (state_[w] == kCandidate && core[w] == k) {
                        ++s;
                        l += pending_[w] > pending_[c];
                    } else if (core[w] > k) {
                        ++s;
                        ++l;
                        if (core[w] == k + 1) ++support[w];
                    }
                    return false;
                });
                spend(scanned + 1);
                later[c] = l;
                support[c] = s;
                order.link_after(c, previous, k + 1);
                previous = c;
            }
            for (const std::uint32_t c : candidates_) {
                if (state_[c] == kCandidate) core[c] = k + 1;
            }
        } catch (...) {
            for (std::uint32_t x : touched_) {
                state_[x] = kClear;
                pending_[x] = 0;
            }
            throw;
        }
        for (std::uint32_t x : touched_) {
            state_[x] = kClear;
            pending_[x] = 0;
        }
    }

    // After removing {u, v} (absent now, present before): vertices of core number K = min(core u,
    // core v), starting from the endpoints, that keep fewer than K neighbours of core number at
    // least K drop to K - 1, in a cascade, and join the end of level K - 1 in the order they drop.
    void lower_after_remove(const Graph& graph, KCoreKept& kept, std::uint32_t u, std::uint32_t v) {
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        std::vector<std::uint32_t>& support = kept.support;
        KCoreLevelOrder& order = kept.order;
        if (core[v] >= core[u]) --support[u];
        if (u != v && core[u] >= core[v]) --support[v];
        const std::uint32_t a = u == v || kept.before(u, v) ? u : v;
        --later[a];
        const std::uint32_t k = std::min(core[u], core[v]);
        if (k == 0) return;
        stack_.clear();
        touched_.clear();
        auto check = [&](std::uint32_t x) {
            if (core[x] == k && state_[x] == kClear && support[x] < k) {
                state_[x] = kQueued;
                touched_.push_back(x);
                stack_.push_back(x);
            }
        };
        try {
            check(u);
            check(v);
            while (!stack_.empty()) {
                const std::uint32_t x = stack_.back();
                stack_.pop_back();
                std::uint32_t l = 0, s = 0;
                const std::uint64_t p = order.position(x);
                const std::uint64_t scanned = kcore_visit_until(graph, core, x, [&](std::uint32_t w) {
                    const std::uint32_t c = core[w];
                    if (w == x) {
                        ++l;
                        ++s;
                    } else if (c >= k) {
                        ++l;
                        ++s;
                        if (c == k && state_[w] == kClear) {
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
            }
        } catch (...) {
            for (std::uint32_t x : touched_) state_[x] = kClear;
            throw;
        }
        for (std::uint32_t x : touched_) state_[x] = kClear;
    }

private:
    static constexpr std::uint8_t kClear = 0;
    static constexpr std::uint8_t kQueued = 1;     // insertion: waits in the heap; removal: drops
    static constexpr std::uint8_t kCandidate = 2;  // insertion: may rise
    static constexpr std::uint8_t kReturning = 3;  // insertion: goes back into the level
    static constexpr std::uint8_t kSettled = 4;    // insertion: stays in the level

    void spend(std::uint64_t work) {
        work_ += work;
        interruption_point(work);
    }

    // Per-vertex state and counts (`pending_`: an insertion's candidate neighbours of a vertex
    // still to be visited, or a candidate's count), clear between operations, and work lists.
    std::vector<std::uint8_t> state_;
    std::vector<std::uint32_t> pending_;
    std::vector<std::uint32_t> stack_, cascade_, touched_, heap_, candidates_;
    std::uint64_t work_ = 0;
};

}  // namespace kestrune
