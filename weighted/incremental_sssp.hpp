#pragma once
// Shortest-path distances from one source over a weighted dynamic graph, kept current through
// batches: a batch that only inserts edges or keeps or lowers weights is repaired from its edges
// outward; a batch holding a removal or a weight increase recomputes all distances.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "weighted/weighted_update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalWeightedSSSP {
public:
    // Distance of a vertex without a path. Reachable distances stay at or below unreachable - 1,
    // so no sum of a distance and a weight that passes the relaxation test can overflow.
    static constexpr std::uint64_t unreachable = (std::uint64_t{1} << 62) - 1;

    BasicIncrementalWeightedSSSP(Graph& graph, std::uint32_t source) : graph_(&graph), source_(source) {
        recompute();
    }

    std::uint32_t source() const noexcept { return source_; }
    const std::vector<std::uint64_t>& distances() const noexcept { return distances_; }

    void recompute() {
        const std::uint64_t n = graph_->vertex_count();
        distances_.assign(n, unreachable);
        heap_.clear();
        if (source_ < n) {
            distances_[source_] = 0;
            push(0, source_);
        }
        propagate();
    }

    void apply(const WeightedUpdateBatch& batch) {
        if (needs_full_computation(batch)) {
            graph_->apply(batch);
            recompute();
            return;
        }
        const std::uint64_t known = distances_.size();
        graph_->apply(batch);
        heap_.clear();
        const std::uint64_t n = graph_->vertex_count();
        if (known < n) {
            distances_.resize(n, unreachable);
            if (source_ >= known && source_ < n) {
                distances_[source_] = 0;
                push(0, source_);
            }
        }
        // Every changed edge ends the batch with an inserted or lowered weight; each seed relaxes
        // with the weight the graph now stores, so a later record for the same edge in the batch
        // counts, not the record's own.
        const bool undirected = !graph_->directed();
        for (const WeightedEdgeUpdate& r : batch) {
            relax_edge(r.u, r.v);
            if (undirected) relax_edge(r.v, r.u);
        }
        propagate();
    }

private:
    struct Frontier {
        std::uint64_t distance;
        std::uint32_t vertex;
    };

    Graph* graph_;
    std::uint32_t source_;
    std::vector<std::uint64_t> distances_;
    std::vector<Frontier> heap_;  // scratch of one computation, kept for its capacity

    // Max-heap order of the standard heap algorithms, inverted: the top is the smallest distance,
    // and among equal distances the smallest vertex id.
    static bool after(const Frontier& a, const Frontier& b) noexcept {
        return a.distance > b.distance || (a.distance == b.distance && a.vertex > b.vertex);
    }

    void push(std::uint64_t d, std::uint32_t v) {
        heap_.push_back(Frontier{d, v});
        std::push_heap(heap_.begin(), heap_.end(), after);
    }

    // Against the graph before the batch: true at the first removal or weight increase.
    bool needs_full_computation(const WeightedUpdateBatch& batch) const {
        for (const WeightedEdgeUpdate& r : batch) {
            if (!r.insert) return true;
            const std::uint64_t* stored = graph_->find_weight(r.u, r.v);
            if (stored != nullptr && r.weight > *stored) return true;
        }
        return false;
    }

    void relax_edge(std::uint32_t u, std::uint32_t v) {
        const std::uint64_t du = distances_[u];
        if (du == unreachable) return;
        const std::uint64_t* w = graph_->find_weight(u, v);
        if (w == nullptr || *w > unreachable - du) return;
        const std::uint64_t d = du + *w;
        if (d < distances_[v]) {
            distances_[v] = d;
            push(d, v);
        }
    }

    void propagate() {
        std::uint64_t* dist = distances_.data();
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), after);
            const Frontier top = heap_.back();
            heap_.pop_back();
            const std::uint64_t d = top.distance;
            if (d != dist[top.vertex]) continue;
            graph_->for_each_neighbor(top.vertex, [&](std::uint32_t y, std::uint64_t w) {
                if (w <= unreachable - d && d + w < dist[y]) {
                    dist[y] = d + w;
                    push(d + w, y);
                }
            });
        }
    }
};

}  // namespace kestrune
