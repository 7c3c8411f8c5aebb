#pragma once
// Core numbers of a dynamic graph. On an undirected graph a batch re-peels only the connected
// components that hold an endpoint of one of its records, before or after the batch; a directed
// graph is re-peeled whole, by total degree (out-neighbours plus in-neighbours, a reciprocal pair
// counted twice and a self-loop once).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalKCore {
public:
    // The vertices chosen for re-peeling: `slot[x]` is the position of x in `order`, or kUnmarked.
    // `order` lists the marked vertices in the order they were marked.
    struct Marks {
        static constexpr std::uint32_t kUnmarked = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> slot;
        std::vector<std::uint32_t> order;

        bool marked(std::uint32_t x) const noexcept { return x < slot.size() && slot[x] != kUnmarked; }
    };

    explicit BasicIncrementalKCore(Graph& graph) : graph_(graph) { recompute(); }

    const std::vector<std::uint32_t>& core() const noexcept { return core_; }
    std::uint64_t last_repaired_vertices() const noexcept { return last_repaired_vertices_; }

    void recompute() {
        const std::uint64_t n = graph_.vertex_count();
        core_.assign(n, 0);
        Marks marks;
        marks.slot.resize(n);
        marks.order.resize(n);
        for (std::uint64_t x = 0; x < n; ++x) {
            marks.slot[x] = static_cast<std::uint32_t>(x);
            marks.order[x] = static_cast<std::uint32_t>(x);
        }
        peel_marked(marks);
    }

    void apply(const UpdateBatch& batch) {
        if (batch.empty()) {
            last_repaired_vertices_ = 0;
            return;
        }
        if (graph_.directed()) {
            graph_.apply(batch);
            recompute();
            return;
        }
        Marks marks;
        marks.slot.assign(graph_.vertex_count(), Marks::kUnmarked);
        for (const EdgeUpdate& r : batch) {
            mark_component(r.u, marks);
            mark_component(r.v, marks);
        }
        graph_.apply(batch);
        const std::uint64_t n = graph_.vertex_count();
        if (core_.size() < n) core_.resize(n, 0);
        marks.slot.resize(n, Marks::kUnmarked);
        for (const EdgeUpdate& r : batch) {
            mark_component(r.u, marks);
            mark_component(r.v, marks);
        }
        peel_marked(marks);
    }

    // Marks every vertex reachable from x through unmarked vertices, breadth first. `order` is the
    // queue: the search runs over the entries it appends.
    void mark_component(std::uint32_t x, Marks& marks) const {
        if (x >= marks.slot.size() || marks.slot[x] != Marks::kUnmarked) return;
        std::size_t head = marks.order.size();
        marks.slot[x] = static_cast<std::uint32_t>(head);
        marks.order.push_back(x);
        while (head < marks.order.size()) {
            graph_.for_each_out_neighbor(marks.order[head++], [&](std::uint32_t w) {
                if (w < marks.slot.size() && marks.slot[w] == Marks::kUnmarked) {
                    marks.slot[w] = static_cast<std::uint32_t>(marks.order.size());
                    marks.order.push_back(w);
                }
            });
        }
    }

    // Core decomposition of the subgraph induced by the marked vertices, which must be a union of
    // whole connected components (so a marked vertex's neighbours are all marked). Vertices are
    // kept in one array sorted by counter, with the start of every counter's bucket; taking them
    // in array order removes each at the first level its counter reaches, as the level-by-level
    // peel does, and a vertex whose counter drops is moved to the front of its bucket.
    void peel_marked(Marks& marks) {
        const std::uint64_t n = graph_.vertex_count();
        if (core_.size() < n) core_.resize(n, 0);
        const std::size_t k = marks.order.size();
        last_repaired_vertices_ = n == 0 ? 0 : k;
        if (n == 0 || k == 0) return;
        const bool directed = graph_.directed();

        // Counters: all neighbours are marked, so a counter is the degree.
        std::vector<std::uint32_t> counter(k);
        std::uint32_t max_counter = 0;
        for (std::size_t i = 0; i < k; ++i) {
            const std::uint32_t x = marks.order[i];
            std::uint64_t d = graph_.out_degree(x);
            if (directed) d += graph_.in_degree(x) - (graph_.has_edge(x, x) ? 1 : 0);
            counter[i] = static_cast<std::uint32_t>(d);
            max_counter = std::max(max_counter, counter[i]);
            core_[x] = 0;
        }

        std::vector<std::uint64_t> bucket(static_cast<std::uint64_t>(max_counter) + 2, 0);
        for (std::uint32_t c : counter) ++bucket[c + 1];
        for (std::uint64_t c = 0; c + 1 < bucket.size(); ++c) bucket[c + 1] += bucket[c];
        std::vector<std::uint32_t> sorted(k);  // marked positions by counter
        std::vector<std::uint32_t> place(k);   // where each marked position is in `sorted`
        for (std::size_t i = 0; i < k; ++i) {
            place[i] = static_cast<std::uint32_t>(bucket[counter[i]]++);
            sorted[place[i]] = static_cast<std::uint32_t>(i);
        }
        // Restore the bucket starts.
        for (std::uint64_t c = bucket.size() - 1; c > 0; --c) bucket[c] = bucket[c - 1];
        bucket[0] = 0;

        for (std::size_t p = 0; p < k; ++p) {
            const std::uint32_t i = sorted[p];
            const std::uint32_t level = counter[i];
            const std::uint32_t x = marks.order[i];
            core_[x] = level;
            auto lower = [&](std::uint32_t w) {
                const std::uint32_t j = marks.slot[w];
                const std::uint32_t c = counter[j];
                if (c <= level) return;  // removed already, or removed at this level anyway
                const std::uint32_t front = static_cast<std::uint32_t>(bucket[c]);
                const std::uint32_t other = sorted[front];
                if (other != j) {
                    sorted[place[j]] = other;
                    place[other] = place[j];
                    sorted[front] = j;
                    place[j] = front;
                }
                ++bucket[c];
                counter[j] = c - 1;
            };
            graph_.for_each_out_neighbor(x, lower);
            if (directed) graph_.for_each_in_neighbor(x, lower);
        }
    }

private:
    Graph& graph_;
    std::vector<std::uint32_t> core_;
    std::uint64_t last_repaired_vertices_ = 0;
};

}  // namespace kestrune
