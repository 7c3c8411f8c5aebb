#pragma once
// Breadth-first distances from one source, kept current across batches. A batch is reduced to the
// last update of every edge; on the graph before the batch, the vertices whose every shortest-path
// parent goes away with the removals are invalidated (a removed level edge, or an invalidated
// parent, takes one parent away). After the batch is applied, the invalidated vertices are
// re-settled from their intact in-neighbours, and every lowered distance, including those the
// inserted edges create, is spread forward breadth first. When the removals invalidate more than
// 35 % of the vertices, a full search is the cheaper repair.
//
// While the distances are known to match the graph (every change since the last full search came
// through this object, which the graph's change count tells), the repair also counts its work
// against that of the last full search, and gives way to a full search as soon as it has spent, or
// is bound to spend, more: the distances come out the same either way. After a change behind the
// analytic's back the repair runs exactly as described above, whatever it costs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "analytics/edge_key_set.hpp"
#include "graph/edge_queries.hpp"
#include "graph/growth.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalBFS {
public:
    static constexpr std::uint32_t unreachable = std::numeric_limits<std::uint32_t>::max();

    BasicIncrementalBFS(Graph& graph, std::uint32_t source) : graph_(graph), source_(source) { recompute(); }

    const std::vector<std::uint32_t>& distances() const noexcept { return distances_; }
    std::uint32_t source() const noexcept { return source_; }

    // Statistics of the last apply (not visible to Python).
    std::uint64_t last_seed_vertices() const noexcept { return last_seed_vertices_; }
    std::uint64_t last_invalidated_vertices() const noexcept { return last_invalidated_vertices_; }
    bool last_full_recompute() const noexcept { return last_full_recompute_; }

    // Work, in vertices taken plus neighbour entries walked: of the last full search, and of the
    // last apply's repair up to its end or to the switch to a full search.
    std::uint64_t full_work() const noexcept { return full_work_; }
    std::uint64_t last_repair_work() const noexcept { return spent_; }
    // Whether the distances are known to match the graph, so that the next apply may choose its
    // repair by cost.
    bool in_line() const noexcept { return in_line_ && graph_.change_count() == seen_changes_; }

    // Full breadth-first search on the current graph.
    void recompute() {
        in_line_ = false;
        const std::uint64_t n = graph_.vertex_count();
        reserve_growing(distances_, n);
        distances_.assign(n, unreachable);
        grow_flags(n);
        full_work_ = 1;
        if (source_ >= n) {
            mark_in_line();
            return;
        }
        // Every vertex enters the queue at most once, so n slots hold the whole search; the slots
        // past its tail are left over from earlier searches.
        if (queue_.size() < n) {
            reserve_growing(queue_, n);
            queue_.resize(n);
        }
        std::uint32_t* const queue = queue_.data();
        std::uint32_t* const distance = distances_.data();
        std::size_t tail = 0;
        distance[source_] = 0;
        queue[tail++] = source_;
        WorkMeter meter;
        std::uint64_t work = 0;
        for (std::size_t head = 0; head < tail; ++head) {
            const std::uint32_t x = queue[head];
            const std::uint32_t next = distance[x] + 1;
            const std::uint64_t walked = 1 + graph_.for_each_out_neighbor(x, [&](std::uint32_t w) {
                if (distance[w] == unreachable) {
                    distance[w] = next;
                    queue[tail++] = w;
                }
            });
            work += walked;
            meter.add(walked);
        }
        full_work_ = work;
        mark_in_line();
    }

    void apply(const UpdateBatch& batch) {
        last_seed_vertices_ = 0;
        last_invalidated_vertices_ = 0;
        last_full_recompute_ = false;
        spent_ = 0;
        if (batch.empty()) return;
        const bool in_line = this->in_line();
        // Out of line from here until the repair has finished: a failure part-way leaves the
        // distances unknown.
        in_line_ = false;
        try {
            repair(batch, in_line);
        } catch (...) {
            // Leave the per-vertex flags zero so that a later recompute() or apply starts clean.
            clean_up();
            throw;
        }
        if (in_line && !last_full_recompute_) mark_in_line();
    }

private:
    using Edge = std::pair<std::uint32_t, std::uint32_t>;
    static constexpr std::uint32_t kNoWitness = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();
    // A unit of repair work (a neighbour entry examined inside the repair, with its flags, key
    // look-ups and heap) costs about this many units of a full search's work (an entry examined
    // by a plain queue search). The repair may spend the full search's work divided by it.
    static constexpr std::uint64_t kRepairUnitCost = 2;
    // On small graphs a repair is never turned into a full search for its cost: both take
    // microseconds.
    static constexpr std::uint64_t kMinBudget = 1024;

    Graph& graph_;
    std::uint32_t source_;
    double fallback_fraction_ = 0.35;
    std::vector<std::uint32_t> distances_;
    std::vector<std::uint8_t> invalidated_;
    std::vector<std::uint32_t> lost_parents_;
    std::vector<std::uint32_t> parent_count_;  // 0: not counted yet in this batch
    std::vector<std::uint32_t> touched_vertices_;
    EdgeKeySet seen_edges_;
    EdgeKeySet removed_edges_;
    std::vector<Edge> net_insertions_;
    std::vector<Edge> net_removals_;
    std::vector<Edge> effective_removals_;
    EdgeQueries level_removals_;  // the removals of level edges, looked up in the graph together
    std::vector<std::uint32_t> seed_vertices_;
    std::vector<std::uint32_t> invalidated_list_;
    std::vector<std::uint32_t> old_distances_;
    std::vector<std::uint32_t> worklist_;
    std::vector<std::uint32_t> queue_;  // read from an index that runs from the front, never popped
    std::vector<Edge> heap_;            // (distance, vertex), min-heap
    std::uint64_t last_seed_vertices_ = 0;
    std::uint64_t last_invalidated_vertices_ = 0;
    bool last_full_recompute_ = false;
    // A parent of vertex i whose link has not been reported lost in this apply, found while its
    // parents were not counted yet; kNoWitness between operations.
    std::vector<std::uint32_t> witness_;
    // Whether distances_ are the breadth-first distances of the graph as it was at change count
    // seen_changes_.
    bool in_line_ = false;
    std::uint64_t seen_changes_ = 0;
    std::uint64_t full_work_ = 0;
    // Work of the current repair, and what it may spend before a full search is cheaper.
    std::uint64_t spent_ = 0;
    std::uint64_t budget_ = kNoBudget;

    void mark_in_line() noexcept {
        in_line_ = true;
        seen_changes_ = graph_.change_count();
    }

    bool over_budget() const noexcept { return spent_ > budget_; }

    // A full search after the batch is in the graph; the scratch flags are cleared first.
    void switch_to_full_search() {
        clean_up();
        recompute();
        last_full_recompute_ = true;
    }

    void repair(const UpdateBatch& batch, bool in_line) {
        const std::uint64_t n_before = graph_.vertex_count();
        grow_flags(n_before);
        spent_ = 0;
        budget_ = in_line ? std::max(full_work_ / kRepairUnitCost, kMinBudget) : kNoBudget;
        seen_edges_.prepare(batch.size());
        removed_edges_.prepare(batch.size());
        net_insertions_.clear();
        net_removals_.clear();
        effective_removals_.clear();
        seed_vertices_.clear();
        invalidated_list_.clear();
        old_distances_.clear();
        worklist_.clear();

        reduce(batch);
        find_seeds();
        const bool fallback = !seed_vertices_.empty() && invalidate(n_before);

        graph_.apply(batch);

        const std::size_t old_size = distances_.size();
        const std::uint64_t n_after = graph_.vertex_count();
        if (old_size < n_after) {
            reserve_growing(distances_, n_after);
            distances_.resize(n_after, unreachable);
        }
        grow_flags(n_after);

        if (fallback || !resettle()) {
            switch_to_full_search();
            return;
        }
        queue_.clear();
        if (source_ >= old_size && source_ < n_after) {
            distances_[source_] = 0;
            queue_.push_back(source_);
        }
        const bool undirected = !graph_.directed();
        for (const auto& [u, v] : net_insertions_) {
            relax_edge(u, v);
            if (undirected) relax_edge(v, u);
        }
        spent_ += net_insertions_.size();
        if (!propagate_decreases()) {
            switch_to_full_search();
            return;
        }
        clean_up();
    }

    std::uint64_t edge_key(std::uint32_t u, std::uint32_t v) const noexcept {
        if (!graph_.directed() && v < u) std::swap(u, v);
        return (std::uint64_t{u} << 32) | v;
    }

    bool level_edge(std::uint32_t a, std::uint32_t b) const noexcept {
        return a < distances_.size() && b < distances_.size() && distances_[a] != unreachable &&
               distances_[b] != unreachable && distances_[a] + 1 == distances_[b];
    }

    void grow_flags(std::uint64_t n) {
        reserve_growing(invalidated_, n);
        reserve_growing(lost_parents_, n);
        reserve_growing(parent_count_, n);
        reserve_growing(witness_, n);
        if (invalidated_.size() < n) invalidated_.resize(n, 0);
        if (lost_parents_.size() < n) lost_parents_.resize(n, 0);
        if (parent_count_.size() < n) parent_count_.resize(n, 0);
        if (witness_.size() < n) witness_.resize(n, kNoWitness);
    }

    // Only the last update of each edge counts; both lists come out in reverse batch order.
    void reduce(const UpdateBatch& batch) {
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            const std::uint64_t key = edge_key(it->u, it->v);
            if (!seen_edges_.insert(key)) continue;
            if (it->insert) {
                net_insertions_.emplace_back(it->u, it->v);
            } else {
                net_removals_.emplace_back(it->u, it->v);
                removed_edges_.insert(key);
            }
        }
    }

    // On the graph before the batch: the removals that take an existing level edge away, and
    // their heads. (A removed edge that is no level edge either way takes no parent away, so only
    // level edges are looked up in the graph.)
    void find_seeds() {
        const bool undirected = !graph_.directed();
        // The removals of level edges, looked up in the graph together.
        EdgeQueries& queries = level_removals_;
        queries.clear();
        for (const auto& [u, v] : net_removals_) {
            if (level_edge(u, v) || (undirected && level_edge(v, u))) queries.add(u, v);
        }
        queries.look_up(graph_);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (!queries.present[i]) continue;
            const std::uint32_t u = queries.u[i], v = queries.v[i];
            effective_removals_.emplace_back(u, v);
            if (level_edge(u, v)) seed_vertices_.push_back(v);
            if (undirected && level_edge(v, u)) seed_vertices_.push_back(u);
        }

        std::sort(seed_vertices_.begin(), seed_vertices_.end());
        seed_vertices_.erase(std::unique(seed_vertices_.begin(), seed_vertices_.end()), seed_vertices_.end());
        last_seed_vertices_ = seed_vertices_.size();
    }

    // On the graph before the batch. True when the batch must fall back to a full search: the
    // invalidated vertices pass the share of the vertices, or (while in line) the repair cannot
    // beat a full search any more. The invalidated vertices' out-degrees stand for the work still
    // to come after the batch: their in-neighbours are read to re-settle them, their out-neighbours
    // when the settled distances spread.
    bool invalidate(std::uint64_t n_before) {
        std::uint64_t limit = static_cast<std::uint64_t>(fallback_fraction_ * static_cast<double>(n_before));
        if (limit == 0) limit = 1;
        const bool undirected = !graph_.directed();
        for (const auto& [u, v] : effective_removals_) {
            if (level_edge(u, v)) lose_parent(v, u);
            if (undirected && level_edge(v, u)) lose_parent(u, v);
            if (over_budget()) return true;
        }
        WorkMeter meter;
        std::uint64_t ahead = 0;
        for (std::size_t i = 0; i < worklist_.size(); ++i) {
            if (last_invalidated_vertices_ > limit) return true;
            const std::uint32_t w = worklist_[i];
            if (w >= distances_.size() || distances_[w] == unreachable) continue;
            const std::uint32_t child = distances_[w] + 1;
            const std::uint64_t walked = 1 + graph_.for_each_out_neighbor(w, [&](std::uint32_t x) {
                if (x < distances_.size() && distances_[x] == child && !removed_edges_.contains(edge_key(w, x))) {
                    lose_parent(x, w);
                }
            });
            meter.add(walked);
            spent_ += walked;
            ahead += 2 * walked;
            if (spent_ > budget_ || ahead > budget_ - spent_) return true;
        }
        return last_invalidated_vertices_ > limit;
    }

    // The first in-neighbour of x, in ascending order, for which `wanted` holds, stored in `found`.
    // Returns the entries walked.
    template <class Wanted>
    std::uint64_t first_in_neighbor(std::uint32_t x, std::uint32_t& found, Wanted&& wanted) const {
        if (x >= graph_.vertex_count()) return 0;
        return graph_.in_direction().visit_until(x, [&](std::uint32_t id) {
            if (!wanted(id)) return false;
            found = id;
            return true;
        });
    }

    static bool is_parent(const std::vector<std::uint32_t>& dist, std::uint32_t p, std::uint32_t dx) noexcept {
        return p < dist.size() && dist[p] != unreachable && dist[p] + 1 == dx;
    }

    // x loses the link from its parent `from`. x is invalidated once every one of its parents
    // has been reported lost: the parents are counted the first time x loses one, and each report
    // is counted. The count is put off while a parent whose link is still intact (a witness) is
    // known: reports of other parents cannot reach the count before the witness's own report.
    // The first search for a witness stops at the first one; the count is then taken if the
    // witness is reported, so every in-list is read at most twice per batch.
    void lose_parent(std::uint32_t x, std::uint32_t from) {
        if (x >= distances_.size() || x == source_ || distances_[x] == unreachable || invalidated_[x]) return;
        if (lost_parents_[x] == 0) touched_vertices_.push_back(x);
        ++lost_parents_[x];
        if (parent_count_[x] == 0) {
            const std::uint32_t dx = distances_[x];
            std::uint32_t count = 0;
            if (witness_[x] == kNoWitness) {
                std::uint32_t witness = kNoWitness;
                spent_ += 1 + first_in_neighbor(x, witness, [&](std::uint32_t p) {
                    if (!is_parent(distances_, p, dx)) return false;
                    ++count;
                    return p != from && !invalidated_[p] && !removed_edges_.contains(edge_key(p, x));
                });
                if (witness != kNoWitness) {
                    witness_[x] = witness;
                    return;
                }
            } else if (witness_[x] != from) {
                return;
            } else {
                spent_ += 1 + graph_.for_each_in_neighbor(x, [&](std::uint32_t p) {
                    if (is_parent(distances_, p, dx)) ++count;
                });
            }
            parent_count_[x] = count;
            if (count == 0) return;
        }
        if (lost_parents_[x] >= parent_count_[x]) {
            invalidated_[x] = 1;
            invalidated_list_.push_back(x);
            worklist_.push_back(x);
            ++last_invalidated_vertices_;
        }
    }

    // On the graph after the batch: the invalidated vertices take the best distance their intact
    // in-neighbours offer, then settle among themselves in order of distance. Those that end up
    // closer than before start the forward spread. False when the work passes the budget.
    bool resettle() {
        queue_.clear();
        if (invalidated_list_.empty()) return true;
        for (std::uint32_t a : invalidated_list_) old_distances_.push_back(distances_[a]);
        for (std::uint32_t a : invalidated_list_) distances_[a] = unreachable;
        heap_.clear();
        const auto later = std::greater<Edge>{};
        WorkMeter meter;
        for (std::uint32_t a : invalidated_list_) {
            std::uint32_t best = unreachable;
            const std::uint64_t walked = 1 + graph_.for_each_in_neighbor(a, [&](std::uint32_t p) {
                if (!invalidated_[p] && distances_[p] != unreachable && distances_[p] + 1 < best) {
                    best = distances_[p] + 1;
                }
            });
            meter.add(walked);
            spent_ += walked;
            if (best != unreachable) {
                distances_[a] = best;
                heap_.emplace_back(best, a);
                std::push_heap(heap_.begin(), heap_.end(), later);
            }
        }
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            const auto [d, x] = heap_.back();
            heap_.pop_back();
            if (distances_[x] != d) continue;
            const std::uint32_t next = d + 1;
            const std::uint64_t walked = 1 + graph_.for_each_out_neighbor(x, [&](std::uint32_t y) {
                if (invalidated_[y] && next < distances_[y]) {
                    distances_[y] = next;
                    heap_.emplace_back(next, y);
                    std::push_heap(heap_.begin(), heap_.end(), later);
                }
            });
            meter.add(walked);
            spent_ += walked;
            if (over_budget()) return false;
        }
        if (over_budget()) return false;
        for (std::size_t i = 0; i < invalidated_list_.size(); ++i) {
            const std::uint32_t a = invalidated_list_[i];
            if (distances_[a] != unreachable && distances_[a] < old_distances_[i]) queue_.push_back(a);
        }
        return propagate_decreases();
    }

    void relax_edge(std::uint32_t u, std::uint32_t v) {
        if (u < distances_.size() && v < distances_.size() && distances_[u] != unreachable &&
            distances_[u] + 1 < distances_[v]) {
            distances_[v] = distances_[u] + 1;
            queue_.push_back(v);
        }
    }

    // False when the work passes the budget.
    bool propagate_decreases() {
        WorkMeter meter;
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            const std::uint32_t x = queue_[i];
            if (distances_[x] == unreachable) continue;
            const std::uint32_t next = distances_[x] + 1;
            const std::uint64_t walked = 1 + graph_.for_each_out_neighbor(x, [&](std::uint32_t y) {
                if (next < distances_[y]) {
                    distances_[y] = next;
                    queue_.push_back(y);
                }
            });
            meter.add(walked);
            spent_ += walked;
            if (over_budget()) return false;
        }
        return true;
    }

    void clean_up() noexcept {
        for (std::uint32_t a : invalidated_list_) invalidated_[a] = 0;
        for (std::uint32_t t : touched_vertices_) {
            lost_parents_[t] = 0;
            parent_count_[t] = 0;
            witness_[t] = kNoWitness;
        }
        touched_vertices_.clear();
    }
};

}  // namespace kestrune
