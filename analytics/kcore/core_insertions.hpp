#pragma once
// The repair of the core numbers after a batch of inserted edges, on the kept peeling order: the
// order-based core maintenance of Zhang, Yu, Zhang and Qin ("A Fast Order-Based Approach for Core
// Maintenance", ICDE 2017), OrderInsert, run level by level for all the edges of a batch at once,
// as in the batch form of Guo and Sekerinski ("Parallel Order-Based Core Maintenance in Dynamic
// Graphs", 2023).
//
// The order (KCoreLevelOrder) lists the vertices level by level, and within a level in an order in
// which they can be peeled: every vertex has at most its core number of neighbours later in the
// order (`later`, a self-loop counting as later). `support` counts, for every vertex, its
// neighbours of at least its own core number.
//
// Each inserted edge adds one later neighbour to its earlier endpoint; endpoints left with more
// later neighbours than their core number are the seeds. The levels holding seeds are walked in
// increasing order. A level K is walked forward from its seeds, visiting only seeds and vertices
// that gained a neighbour among the candidates for K + 1, in order of position (a heap). A
// visited vertex whose later neighbours plus candidate neighbours exceed K becomes a candidate;
// otherwise it stays, and candidates that counted it lose one; a candidate left with K or fewer
// goes back into the level right behind the visited part, in a cascade. The candidates left at
// the end rise to K + 1 and open that level; those with more than K + 1 later neighbours there
// are seeds of level K + 1 (a batch can raise a vertex by several levels). A walk that grows
// costlier than a peel of its level gives way to that peel.
//
// A candidate's scan also counts what it needs at level K + 1: its neighbours above K, and the
// candidates before and after it (each later candidate counts itself into those before it, and a
// vertex sent back takes itself out of the counts of those still in). So the risers need not be
// scanned again to open level K + 1; the vertices of level K + 1 that gain a riser as a neighbour
// are found from whichever side has fewer adjacency entries, the risers or those vertices.
//
// Every neighbour scan is counted against the batch's budget (KCoreBudget).
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "analytics/kcore/kept_cores.hpp"
#include "analytics/kcore/level_order.hpp"
#include "analytics/kcore/neighbor_walk.hpp"
#include "graph/interrupt.hpp"

namespace kestrune {

template <class Graph>
class KCoreInsertions {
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

    // For tests: whether the scratch of vertex x is clear.
    bool clear(std::uint64_t x) const noexcept { return state_[x] == kClear && pending_[x] == 0; }

    // The lowest level the last raise_after_inserts had not finished when it stopped: the core
    // numbers below it are final, and the vertices at or above it are those of the new core of
    // that order.
    std::uint32_t unfinished_level() const noexcept { return unfinished_; }

    // After inserting `edges` (present now, absent before). The levels from `stop` on are left as
    // they are (another repair peels them): the walks end below it, and their risers into it are
    // linked into it.
    void raise_after_inserts(const Graph& graph, KCoreKept& kept, KCoreBudget& budget, std::span<const KCoreEdge> edges,
                             std::uint32_t stop = kNone) {
        budget_ = &budget;
        unfinished_ = 0;
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        std::vector<std::uint32_t>& support = kept.support;
        seeds_.clear();
        for (const KCoreEdge& e : edges) {
            const std::uint32_t u = e.u, v = e.v;
            if (core[v] >= core[u]) ++support[u];
            if (u != v && core[u] >= core[v]) ++support[v];
            const std::uint32_t a = u == v || kept.before(u, v) ? u : v;
            if (++later[a] > core[a]) seeds_.push_back(a);
        }
        spend(edges.size());
        // Every seed becomes a candidate and is scanned: if those scans alone pass the budget,
        // the repair cannot win.
        std::uint64_t least = 0;
        unfinished_ = kNone;
        for (const std::uint32_t x : seeds_) {
            unfinished_ = std::min(unfinished_, core[x]);
            if (state_[x] == kClear) {
                state_[x] = kQueued;
                least += graph.out_degree(x);
            }
        }
        for (const std::uint32_t x : seeds_) state_[x] = kClear;
        budget_->expect(least);
        // Lowest level first.
        std::sort(seeds_.begin(), seeds_.end(), [&](std::uint32_t x, std::uint32_t y) { return core[x] < core[y]; });
        carry_.clear();
        std::size_t i = 0;
        while (i < seeds_.size() || !carry_.empty()) {
            std::uint32_t k = carry_.empty() ? core[seeds_[i]] : carry_level_;
            if (i < seeds_.size()) k = std::min(k, core[seeds_[i]]);
            level_seeds_.clear();
            if (!carry_.empty() && carry_level_ == k) level_seeds_.swap(carry_);
            carry_.clear();
            if (k >= stop) break;
            while (i < seeds_.size() && core[seeds_[i]] == k) level_seeds_.push_back(seeds_[i++]);
            unfinished_ = k;
            raise_level(graph, kept, k);
        }
        unfinished_ = kNone;
    }

private:
    static constexpr std::uint8_t kClear = 0;
    static constexpr std::uint8_t kQueued = 1;     // waits in the heap (a level's peel: in its queue)
    static constexpr std::uint8_t kCandidate = 2;  // may rise
    static constexpr std::uint8_t kReturning = 3;  // goes back into the level
    static constexpr std::uint8_t kSettled = 4;    // stays in the level
    // A level walk looks up the level's cost once its work passes the level's size plus this.
    static constexpr std::uint64_t kLevelLook = 4096;
    // A walk past its level's cost goes on while what is left to visit has at most this part of
    // the level's entries.
    static constexpr std::uint64_t kLeftToVisit = 8;

    void spend(std::uint64_t work) { budget_->spend(work); }

    // The walk of level k from the seeds in level_seeds_; the risers that are seeds of level k + 1
    // end in carry_.
    void raise_level(const Graph& graph, KCoreKept& kept, std::uint32_t k) {
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        KCoreLevelOrder& order = kept.order;
        order.ensure_level(k + 1);
        // Earliest position first.
        auto later_in_heap = [&](std::uint32_t x, std::uint32_t y) { return order.position(x) > order.position(y); };
        heap_.clear();
        touched_.clear();
        candidates_.clear();
        cascade_.clear();
        for (const std::uint32_t x : level_seeds_) {
            if (state_[x] != kClear || later[x] <= k) continue;
            state_[x] = kQueued;
            touched_.push_back(x);
            heap_.push_back(x);
        }
        std::make_heap(heap_.begin(), heap_.end(), later_in_heap);
        std::uint32_t cursor = kNone;  // the visited part of level k ends here (kNone: at its front)
        // The walk gives way to a peel of the level once it has cost as much as that peel would:
        // on R-MAT graphs of 2^18 and 2^20 vertices, walks that went on past half of it cost less
        // in all than giving way there and peeling. The level's cost is looked up once the walk
        // has cost as much as its size. A walk that gets there with little left to visit (one
        // that took in most of its level as candidates, as walks that raise a whole level do)
        // may go on by what is left, and a little more.
        const std::uint64_t start = budget_->work();
        std::uint64_t look_at = order.size(k) + kLevelLook, level_cost = 0;
        bool extended = false;
        auto past_level = [&]() {
            if (budget_->work() - start <= look_at) return false;
            if (level_cost == 0) {
                level_cost = level_entries(graph, order, k);
                look_at = level_cost;
                if (budget_->work() - start <= look_at) return false;
            }
            if (!extended) {
                extended = true;
                std::uint64_t rest = 0;
                for (const std::uint32_t x : heap_) rest += graph.out_degree(x);
                spend(heap_.size() + 1);
                if (rest <= level_cost / kLeftToVisit) {
                    look_at += rest + kLevelLook;
                    return budget_->work() - start > look_at;
                }
            }
            return true;
        };
        // Puts the returning vertices of cascade_ back into the level after the cursor, one after
        // another; each lowers the counts of the candidates and of the queued vertices that
        // counted it as a candidate, and may send further candidates back. False, with vertices
        // still returning, when the walk gives way part-way (a cascade can take back every
        // candidate of a large level).
        auto send_back = [&]() {
            while (!cascade_.empty()) {
                if (past_level()) return false;
                const std::uint32_t c = cascade_.back();
                cascade_.pop_back();
                const std::uint64_t rank = order.spare(c) >> 32;
                state_[c] = kSettled;
                later[c] = pending_[c];
                pending_[c] = 0;
                order.link_after(c, cursor, k);
                cursor = c;
                const std::uint64_t scanned = kcore_visit_until(graph, core, c, [&](std::uint32_t w) {
                    if (w == c) return false;
                    const std::uint8_t s = state_[w];
                    if (s == kCandidate) {
                        // c counted among w's candidates before or after it.
                        if ((order.spare(w) >> 32) < rank) {
                            --later[w];
                        } else {
                            --order.spare(w);
                        }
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
            return true;
        };
        bool give_way = false;
        try {
            while (!heap_.empty()) {
                if (past_level()) {
                    give_way = true;
                    break;
                }
                std::pop_heap(heap_.begin(), heap_.end(), later_in_heap);
                const std::uint32_t x = heap_.back();
                heap_.pop_back();
                const std::uint32_t gained = pending_[x];
                if (later[x] + gained > k) {
                    // x becomes a candidate; its later neighbours in the level count it, and it
                    // counts its neighbours above k (itself for a self-loop) and the candidates
                    // before it, which count it among those after them.
                    state_[x] = kCandidate;
                    pending_[x] = later[x] + gained;
                    const std::uint64_t p = order.position(x);
                    std::uint32_t above = 0, before = 0;
                    const std::uint64_t scanned = kcore_visit_until(graph, core, x, [&](std::uint32_t w) {
                        const std::uint32_t c = core[w];
                        if (c != k || w == x) {
                            above += c > k || w == x;
                            return false;
                        }
                        const std::uint8_t s = state_[w];
                        if (s == kCandidate) {
                            ++before;
                            ++later[w];
                        } else if ((s == kClear || s == kQueued) && order.position(w) > p) {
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
                    // While x is a candidate: later[x] its neighbours above k and the candidates
                    // after it, the spare word its rank (high half) and the candidates before it.
                    later[x] = above;
                    order.spare(x) = (std::uint64_t{static_cast<std::uint32_t>(candidates_.size())} << 32) | before;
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
                        if (!send_back()) {
                            give_way = true;
                            break;
                        }
                    }
                }
            }
            if (!give_way) promote_counted(graph, kept, k);
        } catch (...) {
            clear_touched();
            throw;
        }
        if (give_way) {
            // The candidates not sent back (those still returning included) are unlinked; the rest
            // of the level is in its list.
            extra_.clear();
            for (const std::uint32_t c : candidates_) {
                if (state_[c] == kCandidate || state_[c] == kReturning) extra_.push_back(c);
            }
            clear_touched();
            peel_level(graph, kept, k);
            return;
        }
        clear_touched();
        carry_level_ = k + 1;
    }

    // The adjacency entries of level k, counted as work.
    std::uint64_t level_entries(const Graph& graph, const KCoreLevelOrder& order, std::uint32_t k) {
        std::uint64_t entries = 0;
        for (std::uint32_t x = order.head(k); x != kNone; x = order.next(x)) entries += graph.out_degree(x);
        for (const std::uint32_t c : candidates_) {
            if (state_[c] == kCandidate || state_[c] == kReturning) entries += graph.out_degree(c);
        }
        spend(order.size(k) + 1);
        return entries;
    }

    // The candidates in candidates_ still in state kCandidate, unlinked from level k, rise to
    // k + 1 and open that level, in the order they became candidates; those with more than k + 1
    // later neighbours there end in carry_. pending_ of a riser becomes its rank among them.
    void promote(const Graph& graph, KCoreKept& kept, std::uint32_t k) {
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        std::vector<std::uint32_t>& support = kept.support;
        std::uint32_t rank = 0;
        for (const std::uint32_t c : candidates_) {
            if (state_[c] == kCandidate) pending_[c] = rank++;
        }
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
        }
        open_level(kept, k);
    }

    // The risers (candidates_ still in state kCandidate, with their counts at k + 1 set) linked
    // at the front of level k + 1 in the order they became candidates, and raised; those with
    // more than k + 1 later neighbours there end in carry_.
    void open_level(KCoreKept& kept, std::uint32_t k) {
        std::uint32_t previous = kNone;
        for (const std::uint32_t c : candidates_) {
            if (state_[c] != kCandidate) continue;
            kept.order.link_after(c, previous, k + 1);
            previous = c;
            if (kept.later[c] > k + 1) carry_.push_back(c);
        }
        for (const std::uint32_t c : candidates_) {
            if (state_[c] == kCandidate) kept.core[c] = k + 1;
        }
    }

    // promote for the candidates of a finished walk, from the counts their scans kept: a riser's
    // later neighbours at k + 1 are those above k (itself for a self-loop) and the risers after
    // it, its support those and the risers before it. The vertices of level k + 1 gain one support
    // per riser neighbour, counted from the risers' lists or from theirs, whichever is shorter.
    void promote_counted(const Graph& graph, KCoreKept& kept, std::uint32_t k) {
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        std::vector<std::uint32_t>& support = kept.support;
        KCoreLevelOrder& order = kept.order;
        std::uint64_t riser_entries = 0, next_entries = 0, listed = 0;
        for (const std::uint32_t c : candidates_) {
            if (state_[c] == kCandidate) riser_entries += graph.out_degree(c);
        }
        for (std::uint32_t w = order.head(k + 1); w != kNone && next_entries < riser_entries; w = order.next(w), ++listed) {
            next_entries += graph.out_degree(w);
        }
        spend(candidates_.size() + listed + 1);
        if (next_entries < riser_entries) {
            for (std::uint32_t w = order.head(k + 1); w != kNone; w = order.next(w)) {
                std::uint32_t gained = 0;
                const std::uint64_t scanned = kcore_visit_until(graph, core, w, [&](std::uint32_t y) {
                    gained += core[y] == k && state_[y] == kCandidate;
                    return false;
                });
                spend(scanned + 1);
                support[w] += gained;
            }
        } else {
            for (const std::uint32_t c : candidates_) {
                if (state_[c] != kCandidate) continue;
                const std::uint64_t scanned = kcore_visit_until(graph, core, c, [&](std::uint32_t w) {
                    if (core[w] == k + 1) ++support[w];
                    return false;
                });
                spend(scanned + 1);
            }
        }
        for (const std::uint32_t c : candidates_) {
            if (state_[c] == kCandidate) support[c] = later[c] + static_cast<std::uint32_t>(order.spare(c));
        }
        open_level(kept, k);
    }

    // Level k peeled alone, in place of a walk that grew too costly (Batagelj and Zaversnik's peel
    // with the supports as counters, the vertices above counting as never removed): its vertices
    // are the level's list and those in extra_. The removal order is the level's new order, each
    // vertex's counter at removal its later neighbours; the vertices it never removes form a
    // (k + 1)-core with those above and rise. Where the kept order leaves many vertices of the
    // level with exactly k later neighbours (the highest level after a peel: all of them), a walk
    // from an early seed would take in the rest of the level twice, as candidates and back; the
    // peel scans it once.
    void peel_level(const Graph& graph, KCoreKept& kept, std::uint32_t k) {
        std::vector<std::uint32_t>& core = kept.core;
        std::vector<std::uint32_t>& later = kept.later;
        const std::vector<std::uint32_t>& support = kept.support;
        KCoreLevelOrder& order = kept.order;
        order.ensure_level(k + 1);
        touched_.clear();
        stack_.clear();
        candidates_.clear();
        try {
            auto take = [&](std::uint32_t x) {
                touched_.push_back(x);
                pending_[x] = support[x];
                if (support[x] <= k) {
                    state_[x] = kQueued;
                    stack_.push_back(x);
                }
            };
            for (std::uint32_t x = order.head(k); x != kNone; x = order.next(x)) take(x);
            for (const std::uint32_t x : extra_) take(x);
            spend(touched_.size());
            for (std::size_t head = 0; head < stack_.size(); ++head) {
                const std::uint32_t x = stack_[head];
                state_[x] = kSettled;
                std::uint32_t l = 0;
                const std::uint64_t scanned = kcore_visit_until(graph, core, x, [&](std::uint32_t w) {
                    const std::uint32_t c = core[w];
                    if (w == x || c > k) {
                        ++l;
                    } else if (c == k) {
                        const std::uint8_t s = state_[w];
                        if (s == kClear) {
                            ++l;
                            if (--pending_[w] == k) {
                                state_[w] = kQueued;
                                stack_.push_back(w);
                            }
                        } else if (s == kQueued) {
                            ++l;
                        }
                    }
                    return false;
                });
                spend(scanned + 1);
                later[x] = l;
            }
            for (const std::uint32_t x : touched_) {
                if (state_[x] == kClear) {
                    state_[x] = kCandidate;
                    candidates_.push_back(x);
                }
            }
            order.replace_level(k, stack_);
            promote(graph, kept, k);
        } catch (...) {
            clear_touched();
            throw;
        }
        clear_touched();
        carry_level_ = k + 1;
    }

    void clear_touched() noexcept {
        for (const std::uint32_t x : touched_) {
            state_[x] = kClear;
            pending_[x] = 0;
        }
    }

    // Per-vertex state and counts (`pending_`: a walk's candidate neighbours of a vertex still to
    // be visited, or a candidate's count), clear between operations, and work lists.
    std::vector<std::uint8_t> state_;
    std::vector<std::uint32_t> pending_;
    std::vector<std::uint32_t> seeds_, level_seeds_, carry_, extra_, stack_, cascade_, touched_, heap_, candidates_;
    std::uint32_t carry_level_ = 0;
    std::uint32_t unfinished_ = kNone;
    KCoreBudget* budget_ = nullptr;  // the running batch's
};

}  // namespace kestrune
