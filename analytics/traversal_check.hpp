#pragma once
// Slow, plain reference computations for checking the traversal analytics: breadth-first
// distances by a textbook queue search over the graph's out views, the component partition by a
// plain union-find over every edge, and a step-by-step twin of the incremental components.
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/update_batch.hpp"

namespace kestrune {

inline constexpr std::uint32_t kReferenceUnreachable = std::numeric_limits<std::uint32_t>::max();

template <class Graph>
std::vector<std::uint32_t> reference_distances(const Graph& graph, std::uint32_t source) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::uint32_t> dist(n, kReferenceUnreachable);
    if (source >= n) return dist;
    std::deque<std::uint32_t> queue{source};
    dist[source] = 0;
    while (!queue.empty()) {
        const std::uint32_t x = queue.front();
        queue.pop_front();
        for (std::uint32_t w : graph.neighbors(x)) {
            if (dist[w] == kReferenceUnreachable) {
                dist[w] = dist[x] + 1;
                queue.push_back(w);
            }
        }
    }
    return dist;
}

// Canonical partition: every vertex is labelled with the smallest id of its component, edge
// directions ignored.
template <class Graph>
std::vector<std::uint32_t> reference_partition(const Graph& graph) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::uint32_t> up(n);
    std::iota(up.begin(), up.end(), 0u);
    auto find = [&](std::uint32_t x) {
        while (up[x] != x) x = up[x] = up[up[x]];
        return x;
    };
    for (std::uint64_t u = 0; u < n; ++u) {
        for (std::uint32_t v : graph.neighbors(static_cast<std::uint32_t>(u))) {
            const std::uint32_t a = find(static_cast<std::uint32_t>(u));
            const std::uint32_t b = find(v);
            if (a < b) up[b] = a;
            else up[a] = b;
        }
    }
    std::vector<std::uint32_t> label(n);
    for (std::uint64_t x = 0; x < n; ++x) label[x] = find(static_cast<std::uint32_t>(x));
    return label;
}

// Turns any labelling into the canonical form of reference_partition.
inline std::vector<std::uint32_t> canonical_partition(const std::vector<std::uint32_t>& labels) {
    std::map<std::uint32_t, std::uint32_t> smallest;
    std::vector<std::uint32_t> out(labels.size());
    for (std::uint32_t x = 0; x < labels.size(); ++x) out[x] = smallest.try_emplace(labels[x], x).first->second;
    return out;
}

// The incremental components run step by step with no shortcut: a whole-graph root search to mark
// the touched components, a rebuild that visits every out-edge of every marked vertex, one unite
// per edge. Its labels and repair counts are the ones BasicIncrementalComponents must reproduce.
template <class Graph>
class ReferenceComponents {
public:
    explicit ReferenceComponents(Graph& graph) : graph_(graph) {
        const std::uint64_t n = graph_.vertex_count();
        parent_.resize(n);
        std::iota(parent_.begin(), parent_.end(), 0u);
        tree_rank_.assign(n, 0);
        for (std::uint64_t i = 0; i < graph_.vertex_count(); ++i) {
            const auto a = static_cast<std::uint32_t>(i);
            graph_.for_each_out_neighbor(a, [&](std::uint32_t d) { unite(a, d); });
        }
        last_repaired_vertices_ = graph_.vertex_count();
    }

    std::uint32_t component(std::uint32_t v) { return v < parent_.size() ? find_root(v) : v; }
    std::uint64_t last_repaired_vertices() const noexcept { return last_repaired_vertices_; }

    void apply(const UpdateBatch& batch) {
        std::unordered_set<std::uint32_t> touched_roots;
        touched_roots.reserve(2 * batch.size());
        const std::size_t L = parent_.size();
        for (const EdgeUpdate& r : batch) {
            if (r.insert || r.u >= L || r.v >= L) continue;
            touched_roots.insert(find_root(r.u));
            touched_roots.insert(find_root(r.v));
        }
        std::vector<std::uint8_t> repair_mark(L, 0);
        last_repaired_vertices_ = 0;
        if (!touched_roots.empty()) {
            for (std::size_t i = 0; i < L; ++i) {
                if (touched_roots.count(find_root(static_cast<std::uint32_t>(i))) != 0) {
                    repair_mark[i] = 1;
                    ++last_repaired_vertices_;
                }
            }
        }
        graph_.apply(batch);
        grow_labels();
        if (!touched_roots.empty()) {
            for (std::size_t i = 0; i < L; ++i) {
                if (repair_mark[i]) {
                    parent_[i] = static_cast<std::uint32_t>(i);
                    tree_rank_[i] = 0;
                }
            }
            for (std::size_t j = 0; j < L; ++j) {
                if (!repair_mark[j]) continue;
                const auto a = static_cast<std::uint32_t>(j);
                graph_.for_each_out_neighbor(a, [&](std::uint32_t p) {
                    if (p < L && repair_mark[p]) unite(a, p);
                });
            }
        }
        // An insertion that a later record of the batch undid joins nothing.
        for (const EdgeUpdate& r : batch) {
            if (r.insert && graph_.has_edge(r.u, r.v)) unite(r.u, r.v);
        }
    }

private:
    Graph& graph_;
    std::vector<std::uint32_t> parent_;
    std::vector<std::uint8_t> tree_rank_;
    std::uint64_t last_repaired_vertices_ = 0;

    std::uint32_t find_root(std::uint32_t v) {
        if (parent_[v] == v) return v;
        return parent_[v] = find_root(parent_[v]);
    }

    void grow_labels() {
        const std::uint64_t n = graph_.vertex_count();
        for (std::uint64_t i = parent_.size(); i < n; ++i) parent_.push_back(static_cast<std::uint32_t>(i));
        tree_rank_.resize(parent_.size(), 0);
    }

    void unite(std::uint32_t a, std::uint32_t b) {
        grow_labels();
        const std::uint32_t ra = find_root(a);
        const std::uint32_t rb = find_root(b);
        if (ra == rb) return;
        std::uint32_t root = ra, attached = rb;
        if (tree_rank_[ra] < tree_rank_[rb]) std::swap(root, attached);
        parent_[attached] = root;
        if (tree_rank_[root] == tree_rank_[attached]) ++tree_rank_[root];
    }
};

}  // namespace kestrune
