/*
 * Computes hop distances and component partitions from a graph, and maintains both across update
 * batches. ReferenceBFS and ReferenceComponents hold the caller's graph by reference, and their
 * apply changes it: each first examines the state from before the batch, then calls graph_.apply,
 * then repairs its own arrays against the new edges. A batch must therefore reach the graph
 * through that call and not beforehand, and two of these objects cannot each apply the same batch
 * to one shared graph without the second seeing it already changed. The free functions keep no
 * state and start afresh on each call.
 */
#pragma once
// Slow, plain reference computations for checking the traversal analytics: breadth-first
// distances by a textbook queue search over the graph's out views, the component partition by a
// plain union-find over every edge, and step-by-step twins of the incremental BFS and components.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <queue>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/update_batch.hpp"

namespace kestrune {

// Adding 1 to this value wraps to 0, so distances are tested against it before they are extended.
inline constexpr std::uint32_t kReferenceUnreachable = std::numeric_limits<std::uint32_t>::max();

template <class Graph>
std::vector<std::uint32_t> reference_distances(const Graph& graph, std::uint32_t source) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::uint32_t> dist(n, kReferenceUnreachable);
    // A source outside the graph reaches nothing, not even itself.
    if (source >= n) return dist;
    std::deque<std::uint32_t> queue{source};
    dist[source] = 0;
    while (!queue.empty()) {
        const std::uint32_t x = queue.front();
        queue.pop_front();
        for (std::uint32_t w : graph.neighbors(x)) {
            // The queue hands out vertices in order of distance, so the first distance written is
            // the shortest and is not revised.
            if (dist[w] == kReferenceUnreachable) {
                dist[w] = dist[x] + 1;
                queue.push_back(w);
            }
        }
    }
    return dist;
}

// The incremental BFS run step by step with no shortcut: the batch reduced to its last update per
// edge, parents counted in full the first time a vertex loses one, invalidation until the share of
// the vertices is passed, the batch applied as Graph.apply does, the invalidated vertices settled
// again with a standard priority queue, lowered distances spread forward. Whether or not its
// distances match the graph, its distances and statistics are the ones BasicIncrementalBFS must
// reproduce.
template <class Graph>
class ReferenceBFS {
public:
    // The graph is not owned and must outlive this object.
    ReferenceBFS(Graph& graph, std::uint32_t source) : graph_(graph), source_(source) { recompute(); }

    const std::vector<std::uint32_t>& distances() const noexcept { return dist_; }
    // The three statistics describe the latest apply; an empty batch resets them, while a direct
    // call to recompute leaves them alone.
    std::uint64_t last_seed_vertices() const noexcept { return seeds_; }
    std::uint64_t last_invalidated_vertices() const noexcept { return invalidated_count_; }
    bool last_full_recompute() const noexcept { return full_; }

    void recompute() {
        const std::uint64_t n = graph_.vertex_count();
        dist_.assign(n, kReferenceUnreachable);
        grow(n);
        // The source may not exist yet; apply gives it distance 0 once a batch creates it.
        if (source_ >= n) return;
        std::deque<std::uint32_t> queue{source_};
        dist_[source_] = 0;
        while (!queue.empty()) {
            const std::uint32_t x = queue.front();
            queue.pop_front();
            graph_.for_each_out_neighbor(x, [&](std::uint32_t w) {
                if (dist_[w] == kReferenceUnreachable) {
                    dist_[w] = dist_[x] + 1;
                    queue.push_back(w);
                }
            });
        }
    }

    void apply(const UpdateBatch& batch) {
        seeds_ = 0;
        invalidated_count_ = 0;
        full_ = false;
        if (batch.empty()) return;
        const std::uint64_t n_before = graph_.vertex_count();
        grow(n_before);
        const bool undirected = !graph_.directed();
        auto key = [&](std::uint32_t u, std::uint32_t v) {
            // Both directions of an undirected edge share one key: (5, 2) and (2, 5) both become 2
            // in the high half and 5 in the low half. Directed edges keep their order.
            if (undirected && v < u) std::swap(u, v);
            return (std::uint64_t{u} << 32) | v;
        };
        std::unordered_set<std::uint64_t> seen, removed;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> insertions, removals, effective;
        // Walking backwards makes the first record met for an edge its last update: insert (1, 2)
        // followed by remove (1, 2) leaves only the removal. Both lists therefore end up in
        // reverse batch order.
        for (std::size_t i = batch.size(); i-- > 0;) {
            const EdgeUpdate& r = batch[i];
            if (!seen.insert(key(r.u, r.v)).second) continue;
            if (r.insert) {
                insertions.emplace_back(r.u, r.v);
            } else {
                removals.emplace_back(r.u, r.v);
                removed.insert(key(r.u, r.v));
            }
        }
        std::vector<std::uint32_t> seeds;
        for (const auto& [u, v] : removals) {
            // Asked of the graph before the batch: removing an edge that was not there costs no
            // vertex a parent.
            if (!graph_.has_edge(u, v)) continue;
            effective.emplace_back(u, v);
            // Only an edge from one level to the next can carry a shortest path; removing any
            // other leaves the distances as they are.
            if (level(u, v)) seeds.push_back(v);
            if (undirected && level(v, u)) seeds.push_back(u);
        }
        std::sort(seeds.begin(), seeds.end());
        // A vertex that loses several parents is one seed.
        seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
        seeds_ = seeds.size();

        std::vector<std::uint32_t> invalidated_list, touched;
        bool fallback = false;
        if (!seeds.empty()) {
            // With 10 vertices the limit is 3, and the fourth invalidated vertex causes the
            // fallback.
            std::uint64_t limit = static_cast<std::uint64_t>(0.35 * static_cast<double>(n_before));
            if (limit == 0) limit = 1;
            // Records that x lost one parent, a neighbour one level closer to the source. The
            // parents are counted on the first loss, in the graph still holding the removed edges,
            // so count_ includes the lost ones. With three parents, two losses leave x valid and
            // the third invalidates it.
            auto lose = [&](std::uint32_t x) {
                // The source needs no parent, and a vertex already invalid must not enter the list
                // twice.
                if (x >= dist_.size() || x == source_ || dist_[x] == kReferenceUnreachable || invalid_[x]) return;
                if (lost_[x] == 0) touched.push_back(x);
                ++lost_[x];
                if (count_[x] == 0) {
                    std::uint32_t c = 0;
                    graph_.for_each_in_neighbor(x, [&](std::uint32_t p) {
                        if (p < dist_.size() && dist_[p] != kReferenceUnreachable && dist_[p] + 1 == dist_[x]) ++c;
                    });
                    count_[x] = c;
                    if (c == 0) return;
                }
                if (lost_[x] >= count_[x]) {
                    invalid_[x] = 1;
                    invalidated_list.push_back(x);
                    ++invalidated_count_;
                }
            };
            for (const auto& [u, v] : effective) {
                if (level(u, v)) lose(v);
                if (undirected && level(v, u)) lose(u);
            }
            // The list is its own work queue: lose appends to it while it is read, which is why it
            // is walked by index. Distances stay at their old values throughout, so levels remain
            // comparable.
            for (std::size_t i = 0; i < invalidated_list.size() && !fallback; ++i) {
                if (invalidated_count_ > limit) {
                    fallback = true;
                    break;
                }
                const std::uint32_t w = invalidated_list[i];
                if (w >= dist_.size() || dist_[w] == kReferenceUnreachable) continue;
                graph_.for_each_out_neighbor(w, [&](std::uint32_t x) {
                    // Edges the batch removes were charged in the loop above; charging them again
                    // here would count one parent as two losses.
                    if (x < dist_.size() && dist_[x] == dist_[w] + 1 && removed.count(key(w, x)) == 0) lose(x);
                });
            }
            // The check inside the loop runs before a vertex is expanded, so the last expansion
            // needs this one.
            fallback = fallback || invalidated_count_ > limit;
        }

        // The parent counts and has_edge checks above need the old edges; the repairs below need
        // the new ones.
        graph_.apply(batch);
        // Taken before the resize, to recognise a source that this batch created.
        const std::size_t old_size = dist_.size();
        const std::uint64_t n_after = graph_.vertex_count();
        if (old_size < n_after) dist_.resize(n_after, kReferenceUnreachable);
        grow(n_after);
        // Returns the scratch arrays to all zeros by visiting only the entries used. Both ways out
        // of a non-empty apply call it, because the next batch takes a zero count_ to mean not yet
        // counted.
        auto clean = [&] {
            for (std::uint32_t a : invalidated_list) invalid_[a] = 0;
            for (std::uint32_t t : touched) lost_[t] = count_[t] = 0;
        };
        if (fallback) {
            clean();
            recompute();
            full_ = true;
            return;
        }

        std::vector<std::uint32_t> queue;
        if (!invalidated_list.empty()) {
            std::vector<std::uint32_t> old;
            // Runs parallel to invalidated_list, and must be filled before the distances are
            // erased.
            for (std::uint32_t a : invalidated_list) old.push_back(dist_[a]);
            for (std::uint32_t a : invalidated_list) dist_[a] = kReferenceUnreachable;
            using Item = std::pair<std::uint32_t, std::uint32_t>;
            std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
            for (std::uint32_t a : invalidated_list) {
                // The first offer comes from valid in-neighbours only, inserted edges included;
                // paths through other invalidated vertices follow from the heap.
                std::uint32_t best = kReferenceUnreachable;
                graph_.for_each_in_neighbor(a, [&](std::uint32_t p) {
                    if (!invalid_[p] && dist_[p] != kReferenceUnreachable) best = std::min(best, dist_[p] + 1);
                });
                if (best != kReferenceUnreachable) {
                    dist_[a] = best;
                    heap.emplace(best, a);
                }
            }
            while (!heap.empty()) {
                const auto [d, x] = heap.top();
                heap.pop();
                // Skips superseded entries: a vertex pushed at 7 and lowered to 5 pops first at 5,
                // and its entry for 7 no longer matches.
                if (dist_[x] != d) continue;
                graph_.for_each_out_neighbor(x, [&](std::uint32_t y) {
                    // Only invalidated vertices are settled here; valid ones that could become
                    // closer are left to spread.
                    if (invalid_[y] && d + 1 < dist_[y]) {
                        dist_[y] = d + 1;
                        heap.emplace(d + 1, y);
                    }
                });
            }
            for (std::size_t i = 0; i < invalidated_list.size(); ++i) {
                const std::uint32_t a = invalidated_list[i];
                // Inserted edges can bring an invalidated vertex closer than it was before, and
                // only then can it shorten paths to its valid neighbours.
                if (dist_[a] != kReferenceUnreachable && dist_[a] < old[i]) queue.push_back(a);
            }
            spread(queue);
        }
        // spread leaves its entries behind, so the queue is emptied before reuse.
        queue.clear();
        if (source_ >= old_size && source_ < n_after) {
            dist_[source_] = 0;
            queue.push_back(source_);
        }
        auto relax = [&](std::uint32_t u, std::uint32_t v) {
            // An insertion whose tail is still unreachable is skipped, yet not lost: if spread
            // reaches the tail later, it walks the new edge with the others.
            if (u < dist_.size() && v < dist_.size() && dist_[u] != kReferenceUnreachable && dist_[u] + 1 < dist_[v]) {
                dist_[v] = dist_[u] + 1;
                queue.push_back(v);
            }
        };
        for (const auto& [u, v] : insertions) {
            relax(u, v);
            if (undirected) relax(v, u);
        }
        spread(queue);
        clean();
    }

private:
    Graph& graph_;
    std::uint32_t source_;
    std::vector<std::uint32_t> dist_;
    // Indexed by vertex and all zero between calls: the invalidated mark, the parents lost and the
    // parents counted.
    std::vector<std::uint8_t> invalid_;
    std::vector<std::uint32_t> lost_;
    std::vector<std::uint32_t> count_;
    std::uint64_t seeds_ = 0;
    std::uint64_t invalidated_count_ = 0;
    bool full_ = false;

    void grow(std::uint64_t n) {
        if (invalid_.size() < n) invalid_.resize(n, 0);
        if (lost_.size() < n) lost_.resize(n, 0);
        if (count_.size() < n) count_.resize(n, 0);
    }

    // Whether a is exactly one step closer to the source than b. Without the unreachable test, an
    // unreachable a would wrap to 0 and pass as a parent of the source.
    bool level(std::uint32_t a, std::uint32_t b) const {
        return a < dist_.size() && b < dist_.size() && dist_[a] != kReferenceUnreachable &&
               dist_[b] != kReferenceUnreachable && dist_[a] + 1 == dist_[b];
    }

    void spread(std::vector<std::uint32_t>& queue) {
        // The queue grows during the walk, and a vertex may enter it again. The loop ends because
        // an entry is added only when a distance strictly falls.
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const std::uint32_t x = queue[i];
            if (dist_[x] == kReferenceUnreachable) continue;
            graph_.for_each_out_neighbor(x, [&](std::uint32_t y) {
                if (dist_[x] + 1 < dist_[y]) {
                    dist_[y] = dist_[x] + 1;
                    queue.push_back(y);
                }
            });
        }
    }
};

// Canonical partition: every vertex is labelled with the smallest id of its component, edge
// directions ignored.
template <class Graph>
std::vector<std::uint32_t> reference_partition(const Graph& graph) {
    const std::uint64_t n = graph.vertex_count();
    std::vector<std::uint32_t> up(n);
    std::iota(up.begin(), up.end(), 0u);
    // Each step points x at its grandparent and moves there, shortening the path for later
    // searches.
    auto find = [&](std::uint32_t x) {
        while (up[x] != x) x = up[x] = up[up[x]];
        return x;
    };
    for (std::uint64_t u = 0; u < n; ++u) {
        for (std::uint32_t v : graph.neighbors(static_cast<std::uint32_t>(u))) {
            const std::uint32_t a = find(static_cast<std::uint32_t>(u));
            const std::uint32_t b = find(v);
            // The smaller root stays on top, so a root is the smallest id of its tree: joining 7
            // and 3 sets up[7] = 3. Equal roots fall to the else branch, which changes nothing.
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
    // Vertices come in ascending order and try_emplace keeps the first entry, so labels {9, 4, 9,
    // 4} become {0, 1, 0, 1}.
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

    // The label is the root of a union-find tree, not necessarily the smallest id; a vertex not
    // yet known is its own label. Not const, because the search shortens paths.
    std::uint32_t component(std::uint32_t v) { return v < parent_.size() ? find_root(v) : v; }
    std::uint64_t last_repaired_vertices() const noexcept { return last_repaired_vertices_; }

    void apply(const UpdateBatch& batch) {
        std::unordered_set<std::uint32_t> touched_roots;
        touched_roots.reserve(2 * batch.size());
        const std::size_t L = parent_.size();
        for (const EdgeUpdate& r : batch) {
            // Whether the edge exists is not asked, so removing an absent edge also marks the
            // components of its endpoints, possibly two different ones.
            if (r.insert || r.u >= L || r.v >= L) continue;
            touched_roots.insert(find_root(r.u));
            touched_roots.insert(find_root(r.v));
        }
        std::vector<std::uint8_t> repair_mark(L, 0);
        last_repaired_vertices_ = 0;
        if (!touched_roots.empty()) {
            for (std::size_t i = 0; i < L; ++i) {
                // Must run before any parent is reset, while the trees still describe the old
                // components.
                if (touched_roots.count(find_root(static_cast<std::uint32_t>(i))) != 0) {
                    repair_mark[i] = 1;
                    ++last_repaired_vertices_;
                }
            }
        }
        graph_.apply(batch);
        grow_labels();
        if (!touched_roots.empty()) {
            // All marked vertices are reset before the first unite; resetting one afterwards would
            // cut it off from vertices already joined to it.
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
                    // An edge from a marked to an unmarked old vertex can only be new, since
                    // components were marked whole; the insertion loop below joins it.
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
    // Bounds the height of a root's tree. Rank r takes at least 2^r vertices, so a byte is ample
    // and the recursion in find_root stays shallow.
    std::vector<std::uint8_t> tree_rank_;
    std::uint64_t last_repaired_vertices_ = 0;

    std::uint32_t find_root(std::uint32_t v) {
        if (parent_[v] == v) return v;
        return parent_[v] = find_root(parent_[v]);
    }

    void grow_labels() {
        const std::uint64_t n = graph_.vertex_count();
        // New vertices begin as their own roots with rank 0.
        for (std::uint64_t i = parent_.size(); i < n; ++i) parent_.push_back(static_cast<std::uint32_t>(i));
        tree_rank_.resize(parent_.size(), 0);
    }

    void unite(std::uint32_t a, std::uint32_t b) {
        grow_labels();
        const std::uint32_t ra = find_root(a);
        const std::uint32_t rb = find_root(b);
        if (ra == rb) return;
        // On equal ranks the root of a wins, so the labels depend on the order of edges and
        // arguments, not on the partition alone.
        std::uint32_t root = ra, attached = rb;
        if (tree_rank_[ra] < tree_rank_[rb]) std::swap(root, attached);
        parent_[attached] = root;
        // Only a tie makes the tree taller: ranks 1 and 1 give 2, while 2 and 1 stay at 2.
        if (tree_rank_[root] == tree_rank_[attached]) ++tree_rank_[root];
    }
};

}  // namespace kestrune
