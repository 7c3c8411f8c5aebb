#pragma once
// Breadth-first distances from one source, kept current across batches. A batch is reduced to the
// last update of every edge; on the graph before the batch, the vertices whose every shortest-path
// parent goes away with the removals are invalidated (a removed level edge, or an invalidated
// parent, takes one parent away). After the batch is applied, the invalidated vertices are
// re-settled from their intact in-neighbours, and every lowered distance, including those the
// inserted edges create, is spread forward breadth first. When the removals invalidate more than
// 35 % of the vertices, a full search is the cheaper repair.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "analytics/edge_key_set.hpp"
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

    // Full breadth-first search on the current graph.
    void recompute() {
        const std::uint64_t n = graph_.vertex_count();
        distances_.assign(n, unreachable);
        grow_flags(n);
        if (source_ >= n) return;
        // Every vertex enters the queue at most once, so n slots hold the whole search; the slots
        // past its tail are left over from earlier searches.
        if (queue_.size() < n) queue_.resize(n);
        std::uint32_t* const queue = queue_.data();
        std::uint32_t* const distance = distances_.data();
        std::size_t tail = 0;
        distance[source_] = 0;
        queue[tail++] = source_;
        WorkMeter meter;
        for (std::size_t head = 0; head < tail; ++head) {
            const std::uint32_t x = queue[head];
            const std::uint32_t next = distance[x] + 1;
            meter.add(1 + graph_.for_each_out_neighbor(x, [&](std::uint32_t w) {
                if (distance[w] == unreachable) {
                    distance[w] = next;
                    queue[tail++] = w;
                }
            }));
        }
    }

    void apply(const UpdateBatch& batch) {
        last_seed_vertices_ = 0;
        last_invalidated_vertices_ = 0;
        last_full_recompute_ = false;
        if (batch.empty()) return;
        try {
            repair(batch);
        } catch (...) {
            // Leave the per-vertex flags zero so that a later recompute() or apply starts clean.
            clean_up();
            throw;
        }
    }

private:
    using Edge = std::pair<std::uint32_t, std::uint32_t>;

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
    std::vector<std::uint32_t> seed_vertices_;
    std::vector<std::uint32_t> invalidated_list_;
    std::vector<std::uint32_t> old_distances_;
    std::vector<std::uint32_t> worklist_;
    std::vector<std::uint32_t> queue_;  // read from an index that runs from the front, never popped
    std::vector<Edge> heap_;            // (distance, vertex), min-heap
    std::uint64_t last_seed_vertices_ = 0;
    std::uint64_t last_invalidated_vertices_ = 0;
    bool last_full_recompute_ = false;

    void repair(const UpdateBatch& batch) {
        const std::uint64_t n_before = graph_.vertex_count();
        grow_flags(n_before);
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
        if (old_size < n_after) distances_.resize(n_after, unreachable);
        grow_flags(n_after);

        if (fallback) {
            clean_up();
            recompute();
            last_full_recompute_ = true;
            return;
        }
        resettle();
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
        propagate_decreases();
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
        if (invalidated_.size() < n) invalidated_.resize(n, 0);
        if (lost_parents_.size() < n) lost_parents_.resize(n, 0);
        if (parent_count_.size() < n) parent_count_.resize(n, 0);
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

    // On the graph before the batch: the removals that take an existing edge away, and the heads
    // of the removed level edges.
    void find_seeds() {
        const bool undirected = !graph_.directed();
        for (const auto& [u, v] : net_removals_) {
            if (!graph_.has_edge(u, v)) continue;
            effective_removals_.emplace_back(u, v);
            if (level_edge(u, v)) seed_vertices_.push_back(v);
            if (undirected && level_edge(v, u)) seed_vertices_.push_back(u);
        }
        std::sort(seed_vertices_.begin(), seed_vertices_.end());
        seed_vertices_.erase(std::unique(seed_vertices_.begin(), seed_vertices_.end()), seed_vertices_.end());
        last_seed_vertices_ = seed_vertices_.size();
    }

    // On the graph before the batch. True when the batch must fall back to a full search.
    bool invalidate(std::uint64_t n_before) {
        std::uint64_t limit = static_cast<std::uint64_t>(fallback_fraction_ * static_cast<double>(n_before));
        if (limit == 0) limit = 1;
        const bool undirected = !graph_.directed();
        for (const auto& [u, v] : effective_removals_) {
            if (level_edge(u, v)) lose_parent(v);
            if (undirected && level_edge(v, u)) lose_parent(u);
        }
        WorkMeter meter;
        for (std::size_t i = 0; i < worklist_.size(); ++i) {
            if (last_invalidated_vertices_ > limit) return true;
            const std::uint32_t w = worklist_[i];
            if (w >= distances_.size() || distances_[w] == unreachable) continue;
            const std::uint32_t child = distances_[w] + 1;
            meter.add(1 + graph_.for_each_out_neighbor(w, [&](std::uint32_t x) {
                if (x < distances_.size() && distances_[x] == child && !removed_edges_.contains(edge_key(w, x))) {
                    lose_parent(x);
                }
            }));
        }
        return last_invalidated_vertices_ > limit;
    }

    void lose_parent(std::uint32_t x) {
        if (x >= distances_.size() || x == source_ || distances_[x] == unreachable || invalidated_[x]) return;
        if (lost_parents_[x] == 0) touched_vertices_.push_back(x);
        ++lost_parents_[x];
        if (parent_count_[x] == 0) {
            const std::uint32_t dx = distances_[x];
            std::uint32_t count = 0;
            graph_.for_each_in_neighbor(x, [&](std::uint32_t p) {
                if (p < distances_.size() && distances_[p] != unreachable && distances_[p] + 1 == dx) ++count;
            });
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
    // closer than before start the forward spread.
    void resettle() {
        queue_.clear();
        if (invalidated_list_.empty()) return;
        for (std::uint32_t a : invalidated_list_) old_distances_.push_back(distances_[a]);
        for (std::uint32_t a : invalidated_list_) distances_[a] = unreachable;
        heap_.clear();
        const auto later = std::greater<Edge>{};
        WorkMeter meter;
        for (std::uint32_t a : invalidated_list_) {
            std::uint32_t best = unreachable;
            meter.add(1 + graph_.for_each_in_neighbor(a, [&](std::uint32_t p) {
                if (!invalidated_[p] && distances_[p] != unreachable && distances_[p] + 1 < best) {
                    best = distances_[p] + 1;
                }
            }));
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
            meter.add(1 + graph_.for_each_out_neighbor(x, [&](std::uint32_t y) {
                if (invalidated_[y] && next < distances_[y]) {
                    distances_[y] = next;
                    heap_.emplace_back(next, y);
                    std::push_heap(heap_.begin(), heap_.end(), later);
                }
            }));
        }
        for (std::size_t i = 0; i < invalidated_list_.size(); ++i) {
            const std::uint32_t a = invalidated_list_[i];
            if (distances_[a] != unreachable && distances_[a] < old_distances_[i]) queue_.push_back(a);
        }
        propagate_decreases();
    }

    void relax_edge(std::uint32_t u, std::uint32_t v) {
        if (u < distances_.size() && v < distances_.size() && distances_[u] != unreachable &&
            distances_[u] + 1 < distances_[v]) {
            distances_[v] = distances_[u] + 1;
            queue_.push_back(v);
        }
    }

    void propagate_decreases() {
        WorkMeter meter;
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            const std::uint32_t x = queue_[i];
            if (distances_[x] == unreachable) continue;
            const std::uint32_t next = distances_[x] + 1;
            meter.add(1 + graph_.for_each_out_neighbor(x, [&](std::uint32_t y) {
                if (next < distances_[y]) {
                    distances_[y] = next;
                    queue_.push_back(y);
                }
            }));
        }
    }

    void clean_up() noexcept {
        for (std::uint32_t a : invalidated_list_) invalidated_[a] = 0;
        for (std::uint32_t t : touched_vertices_) {
            lost_parents_[t] = 0;
            parent_count_[t] = 0;
        }
        touched_vertices_.clear();
    }
};

}  // namespace kestrune
