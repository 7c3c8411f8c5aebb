#pragma once
// Core numbers of a dynamic graph.
//
// Undirected graph, while every change to it came through this analytic: each changed edge moves
// the core numbers of only the vertices it can affect. An inserted edge can raise only vertices
// whose core number equals the smaller endpoint's and that are connected to it through such
// vertices; the search for them only passes through vertices with more than that many neighbours
// of at least that core number, and discards (with a cascade) those that cannot reach one more.
// A removed edge can lower only such vertices too; those left with too few neighbours of at
// least that core number drop by one, in a cascade. Connected components (a label per vertex and
// a size per label) are kept along: an insertion joins the smaller component into the larger; a
// removal searches from both endpoints at once, alternating by edges scanned, and stops when the
// searches meet or one runs out, which then is the component split off. `last_repaired_vertices`
// reports the vertices of the components (before the batch) holding an existing endpoint of a
// record, plus the endpoints the batch creates: that is exactly the set of vertices of the
// components, before or after the batch, that hold an endpoint.
//
// Otherwise (the graph was changed by other means since this analytic last saw it, or a batch
// was interrupted) a batch re-peels the components that hold an endpoint of one of its records,
// before or after the batch, until recompute() resumes maintenance.
//
// A directed graph is re-peeled whole after every batch, by total degree (out-neighbours plus
// in-neighbours, a reciprocal pair counted twice and a self-loop once).
//
// The peel works level by level with the core vector itself as the counters: a level takes the
// vertices whose counter has come down to it, and removing a vertex lowers the counters above the
// level of its neighbours, queueing those that reach it. A counter never drops below the level at
// which its vertex is removed, so it ends as the core number.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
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
        Interruption::check_now();
        cores_current_ = false;
        const std::uint64_t n = graph_.vertex_count();
        core_.assign(n, 0);
        std::vector<std::uint32_t> remaining(n);
        for (std::uint64_t x = 0; x < n; ++x) remaining[x] = static_cast<std::uint32_t>(x);
        peel(remaining);
        last_repaired_vertices_ = n;
        cores_current_ = true;
        cores_version_ = graph_.version();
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
        if (!cores_current()) {
            repeel_touched_components(batch);
            return;
        }
        if (!components_current()) track_components();
        cores_current_ = false;
        components_current_ = false;
        const std::uint64_t repaired = touched_component_vertices(batch);
        // Once the core repairs have scanned an eighth of the graph's adjacency, the rest of the
        // batch only keeps the components, and the graph is peeled whole at the end.
        const std::uint64_t budget = adjacency_entries_ / 8 + kMinRepairBudget;
        work_ = 0;
        bool peel_whole = false;
        for (const EdgeUpdate& r : batch) {
            const bool changes = graph_.has_edge(r.u, r.v) != r.insert;
            graph_.apply_update(r);
            if (graph_.vertex_count() > core_.size()) grow(graph_.vertex_count());
            if (!changes) continue;
            const std::uint64_t entries = r.u == r.v ? 1 : 2;
            peel_whole = peel_whole || work_ >= budget;
            if (r.insert) {
                adjacency_entries_ += entries;
                if (!peel_whole) raise_after_insert(r.u, r.v);
                if (r.u != r.v) join_components(r.u, r.v);
            } else {
                adjacency_entries_ -= entries;
                if (!peel_whole) lower_after_remove(r.u, r.v);
                if (r.u != r.v) split_components(r.u, r.v);
            }
        }
        graph_.increment_version();
        graph_.maintain_after_batch();
        if (peel_whole) recompute();
        last_repaired_vertices_ = repaired;
        cores_current_ = components_current_ = true;
        cores_version_ = components_version_ = graph_.version();
    }

    // Marks every vertex reachable from x through unmarked vertices, breadth first. `order` is the
    // queue: the search runs over the entries it appends.
    void mark_component(std::uint32_t x, Marks& marks) const {
        if (x >= marks.slot.size() || marks.slot[x] != Marks::kUnmarked) return;
        std::size_t head = marks.order.size();
        marks.slot[x] = static_cast<std::uint32_t>(head);
        marks.order.push_back(x);
        while (head < marks.order.size()) {
            const std::uint32_t y = marks.order[head++];
            std::uint64_t scanned = 0;
            graph_.for_each_out_neighbor(y, [&](std::uint32_t w) {
                ++scanned;
                if (w < marks.slot.size() && marks.slot[w] == Marks::kUnmarked) {
                    marks.slot[w] = static_cast<std::uint32_t>(marks.order.size());
                    marks.order.push_back(w);
                }
            });
            interruption_point(scanned + 1);
        }
    }

    // Core decomposition of the subgraph induced by the marked vertices, which must be a union of
    // whole connected components (so a marked vertex's neighbours are all marked and its counter
    // is its degree). Other vertices keep their core numbers.
    void peel_marked(Marks& marks) {
        const std::uint64_t n = graph_.vertex_count();
        if (core_.size() < n) core_.resize(n, 0);
        last_repaired_vertices_ = n == 0 ? 0 : marks.order.size();
        if (n == 0 || marks.order.empty()) return;
        std::vector<std::uint32_t> remaining(marks.order);
        peel(remaining);
    }

private:
    static constexpr std::uint8_t kClear = 0;
    static constexpr std::uint8_t kVisited = 1;  // insertion: candidate; removal: support counted
    static constexpr std::uint8_t kOut = 2;
    // Core repairs of one batch may scan this many adjacency entries plus an eighth of the graph's.
    static constexpr std::uint64_t kMinRepairBudget = 1024;
    // Removals look for a common neighbour of the endpoints when one has at most this degree.
    static constexpr std::uint64_t kCommonNeighbourScan = 256;      // insertion: cannot rise; removal: drops

    Graph& graph_;
    std::vector<std::uint32_t> core_;
    std::uint64_t last_repaired_vertices_ = 0;

    // `core_` holds the core numbers of the graph at version `cores_version_`.
    bool cores_current_ = false;
    std::uint64_t cores_version_ = 0;
    // `label_` and `label_size_` describe the components of the graph at `components_version_`.
    bool components_current_ = false;
    std::uint64_t components_version_ = 0;
    std::vector<std::uint32_t> label_;        // component label per vertex
    std::vector<std::uint64_t> label_size_;   // vertices per label; 0 for a free label
    std::vector<std::uint32_t> free_labels_;

    // Scratch, clear between operations: per-vertex state and support counters, the stamps of the
    // two-sided search, and work lists.
    std::vector<std::uint8_t> state_;
    std::vector<std::uint32_t> support_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t epoch_ = 0;
    std::uint64_t work_ = 0;
    std::uint64_t adjacency_entries_ = 0;  // total view length of the graph the cores describe
    std::vector<std::uint8_t> label_seen_;
    std::vector<std::uint32_t> stack_, cascade_, touched_, side_[2], fresh_ids_;

    // Work of the running batch's core repairs, in adjacency entries scanned.
    void spend(std::uint64_t work) {
        work_ += work;
        interruption_point(work);
    }

    bool cores_current() const noexcept {
        return cores_current_ && cores_version_ == graph_.version() && core_.size() == graph_.vertex_count();
    }
    bool components_current() const noexcept {
        return components_current_ && components_version_ == graph_.version() && label_.size() == graph_.vertex_count();
    }

    // Calls f(w) for every vertex incident to x: its neighbours on an undirected graph; its out-
    // and then its in-neighbours on a directed one. Returns the number of ids visited.
    template <class F>
    std::uint64_t for_each_incident(std::uint32_t x, bool directed, F&& f) const {
        std::uint64_t scanned = 0;
        auto visit = [&](std::uint32_t w) {
            ++scanned;
            f(w);
        };
        graph_.for_each_out_neighbor(x, visit);
        if (directed) graph_.for_each_in_neighbor(x, visit);
        return scanned;
    }

    // Peels the vertices listed in `remaining` (consumed as working storage), which must be closed
    // under adjacency. Sets their counters in core_ to their degrees, then lowers them to the core
    // numbers.
    void peel(std::vector<std::uint32_t>& remaining) {
        const bool directed = graph_.directed();
        std::uint32_t level = std::numeric_limits<std::uint32_t>::max();
        std::uint64_t counted = 0;
        adjacency_entries_ = 0;
        for (std::uint32_t x : remaining) {
            std::uint64_t d = graph_.out_degree(x);
            if (directed) d += graph_.in_degree(x) - (graph_.has_edge(x, x) ? 1 : 0);
            adjacency_entries_ += d;
            core_[x] = static_cast<std::uint32_t>(d);
            level = std::min(level, core_[x]);
            if (++counted == 4096) {
                interruption_point(counted);
                counted = 0;
            }
        }
        std::vector<std::uint32_t> queue;
        queue.reserve(remaining.size());
        while (!remaining.empty()) {
            // Take the vertices whose counter is the level; drop those removed at earlier levels.
            queue.clear();
            std::size_t kept = 0;
            std::uint32_t next = std::numeric_limits<std::uint32_t>::max();
            for (std::uint32_t x : remaining) {
                const std::uint32_t c = core_[x];
                if (c < level) continue;
                if (c == level) {
                    queue.push_back(x);
                } else {
                    remaining[kept++] = x;
                    next = std::min(next, c);
                }
            }
            interruption_point(remaining.size());
            remaining.resize(kept);
            for (std::size_t i = 0; i < queue.size(); ++i) {
                const std::uint64_t scanned = for_each_incident(queue[i], directed, [&](std::uint32_t w) {
                    std::uint32_t c = core_[w];
                    if (c > level) {
                        core_[w] = --c;
                        if (c == level) queue.push_back(w);
                    }
                });
                interruption_point(scanned + 1);
            }
            level = queue.empty() ? next : level + 1;
        }
    }

    // The re-peel of every component, before or after the batch, holding an endpoint of a record.
    void repeel_touched_components(const UpdateBatch& batch) {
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

    // Labels the components of the graph and sets up the scratch arrays.
    void track_components() {
        const std::uint64_t n = graph_.vertex_count();
        label_.assign(n, 0);
        label_size_.clear();
        free_labels_.clear();
        label_seen_.clear();
        state_.assign(n, kClear);
        support_.assign(n, 0);
        stamp_.assign(n, 0);
        epoch_ = 0;
        // Vertices not yet labelled are marked in state_ first, then cleared again.
        for (std::uint64_t x = 0; x < n; ++x) {
            if (state_[x] != kClear) continue;
            const auto label = static_cast<std::uint32_t>(label_size_.size());
            stack_.assign(1, static_cast<std::uint32_t>(x));
            state_[x] = kVisited;
            std::uint64_t size = 0;
            while (!stack_.empty()) {
                const std::uint32_t y = stack_.back();
                stack_.pop_back();
                label_[y] = label;
                ++size;
                std::uint64_t scanned = 0;
                graph_.for_each_out_neighbor(y, [&](std::uint32_t w) {
                    ++scanned;
                    if (state_[w] == kClear) {
                        state_[w] = kVisited;
                        stack_.push_back(w);
                    }
                });
                interruption_point(scanned + 1);
            }
            label_size_.push_back(size);
        }
        std::fill(state_.begin(), state_.end(), kClear);
        label_seen_.assign(label_size_.size(), 0);
        stack_.clear();
        components_current_ = true;
        components_version_ = graph_.version();
    }

    std::uint32_t new_label(std::uint64_t size) {
        if (!free_labels_.empty()) {
            const std::uint32_t label = free_labels_.back();
            free_labels_.pop_back();
            label_size_[label] = size;
            return label;
        }
        label_size_.push_back(size);
        label_seen_.push_back(0);
        return static_cast<std::uint32_t>(label_size_.size() - 1);
    }

    // Vertices created by growing the graph: isolated, core number 0, each its own component.
    void grow(std::uint64_t n) {
        const std::uint64_t old = core_.size();
        core_.resize(n, 0);
        label_.resize(n, 0);
        state_.resize(n, kClear);
        support_.resize(n, 0);
        stamp_.resize(n, 0);
        for (std::uint64_t x = old; x < n; ++x) label_[x] = new_label(1);
    }

    // Vertices of the components holding an existing endpoint of a record, plus the distinct
    // endpoints beyond the vertex range.
    std::uint64_t touched_component_vertices(const UpdateBatch& batch) {
        const std::uint64_t n = graph_.vertex_count();
        std::uint64_t total = 0;
        stack_.clear();
        fresh_ids_.clear();
        auto count = [&](std::uint32_t x) {
            if (x >= n) {
                fresh_ids_.push_back(x);
                return;
            }
            const std::uint32_t label = label_[x];
            if (label_seen_[label]) return;
            label_seen_[label] = 1;
            stack_.push_back(label);
            total += label_size_[label];
        };
        for (const EdgeUpdate& r : batch) {
            count(r.u);
            count(r.v);
        }
        for (std::uint32_t label : stack_) label_seen_[label] = 0;
        stack_.clear();
        std::sort(fresh_ids_.begin(), fresh_ids_.end());
        total += static_cast<std::uint64_t>(std::unique(fresh_ids_.begin(), fresh_ids_.end()) - fresh_ids_.begin());
        return total;
    }

    // After inserting {u, v}: the vertices of core number K = min(core u, core v) that are
    // connected to an endpoint of core number K through such vertices, and keep more than K
    // neighbours of core number above K or still in the running, rise to K + 1.
    void raise_after_insert(std::uint32_t u, std::uint32_t v) {
        const std::uint32_t k = std::min(core_[u], core_[v]);
        touched_.clear();
        stack_.clear();
        auto enter = [&](std::uint32_t x) {
            state_[x] = kVisited;
            touched_.push_back(x);
            stack_.push_back(x);
            std::uint32_t support = 0, scanned = 0;
            graph_.for_each_out_neighbor(x, [&](std::uint32_t w) {
                const std::uint32_t c = core_[w];
                support += c > k || (c == k && state_[w] != kOut);
                ++scanned;
            });
            spend(scanned + 1);
            support_[x] = support;
        };
        // Takes x out of the running and, in a cascade, every candidate left with K supporters.
        auto rule_out = [&](std::uint32_t x) {
            state_[x] = kOut;
            cascade_.assign(1, x);
            while (!cascade_.empty()) {
                const std::uint32_t y = cascade_.back();
                cascade_.pop_back();
                graph_.for_each_out_neighbor(y, [&](std::uint32_t w) {
                    if (core_[w] == k && state_[w] == kVisited && --support_[w] <= k) {
                        state_[w] = kOut;
                        cascade_.push_back(w);
                    }
                });
                spend(graph_.out_degree(y) + 1);
            }
        };
        bool rises = true;
        try {
            if (core_[u] == k) enter(u);
            if (v != u && core_[v] == k) enter(v);
            while (!stack_.empty()) {
                const std::uint32_t x = stack_.back();
                stack_.pop_back();
                if (state_[x] == kOut) continue;
                if (support_[x] > k) {
                    graph_.for_each_out_neighbor(x, [&](std::uint32_t w) {
                        if (core_[w] == k && state_[w] == kClear) enter(w);
                    });
                } else {
                    rule_out(x);
                    // Every component of the rising vertices holds an endpoint of core number K,
                    // so once those are out nothing rises.
                    if ((core_[u] != k || state_[u] == kOut) && (core_[v] != k || state_[v] == kOut)) {
                        rises = false;
                        break;
                    }
                }
            }
        } catch (...) {
            for (std::uint32_t x : touched_) state_[x] = kClear;
            throw;
        }
        for (std::uint32_t x : touched_) {
            if (rises && state_[x] == kVisited) core_[x] = k + 1;
            state_[x] = kClear;
        }
    }

    // After removing {u, v}: vertices of core number K = min(core u, core v), starting from the
    // endpoints of core number K, that keep fewer than K neighbours of core number at least K
    // drop to K - 1, in a cascade. A vertex's support is counted when first needed and lowered
    // by each neighbour that drops after that.
    void lower_after_remove(std::uint32_t u, std::uint32_t v) {
        const std::uint32_t k = std::min(core_[u], core_[v]);
        touched_.clear();
        stack_.clear();
        auto check = [&](std::uint32_t x, bool lowered) {
            if (state_[x] == kOut) return;
            if (state_[x] == kVisited) {
                if (lowered) --support_[x];
            } else {
                state_[x] = kVisited;
                touched_.push_back(x);
                std::uint32_t support = 0;
                graph_.for_each_out_neighbor(x, [&](std::uint32_t w) { support += core_[w] >= k; });
                spend(graph_.out_degree(x) + 1);
                support_[x] = support;
            }
            if (support_[x] < k) {
                state_[x] = kOut;
                stack_.push_back(x);
            }
        };
        try {
            if (core_[u] == k) check(u, false);
            if (v != u && core_[v] == k) check(v, false);
            while (!stack_.empty()) {
                const std::uint32_t y = stack_.back();
                stack_.pop_back();
                core_[y] = k - 1;
                graph_.for_each_out_neighbor(y, [&](std::uint32_t w) {
                    if (core_[w] == k) check(w, true);
                });
                spend(graph_.out_degree(y) + 1);
            }
        } catch (...) {
            for (std::uint32_t x : touched_) state_[x] = kClear;
            throw;
        }
        for (std::uint32_t x : touched_) state_[x] = kClear;
    }

    // After inserting {u, v}, u != v: the smaller of their components takes the other's label.
    void join_components(std::uint32_t u, std::uint32_t v) {
        std::uint32_t keep = label_[u], gone = label_[v];
        if (keep == gone) return;
        std::uint32_t start = v;
        if (label_size_[keep] < label_size_[gone]) {
            std::swap(keep, gone);
            start = u;
        }
        label_size_[keep] += label_size_[gone];
        label_size_[gone] = 0;
        free_labels_.push_back(gone);
        // Relabelling marks the visited vertices of the smaller component.
        stack_.assign(1, start);
        label_[start] = keep;
        while (!stack_.empty()) {
            const std::uint32_t y = stack_.back();
            stack_.pop_back();
            graph_.for_each_out_neighbor(y, [&](std::uint32_t w) {
                if (label_[w] == gone) {
                    label_[w] = keep;
                    stack_.push_back(w);
                }
            });
            interruption_point(graph_.out_degree(y) + 1);
        }
    }

    // After removing {u, v}, u != v: breadth-first searches from u and from v take turns, the
    // side that would have scanned fewer edges after its next vertex going next. If one reaches
    // a vertex the other has seen, the component holds together; if one runs out first, what it
    // has seen is a component of its own and gets a new label.
    void split_components(std::uint32_t u, std::uint32_t v) {
        // Most removed edges lie on a triangle: a common neighbour settles it at once.
        {
            std::uint32_t a = u, b = v;
            std::uint64_t da = graph_.out_degree(a), db = graph_.out_degree(b);
            if (da > db) {
                std::swap(a, b);
                std::swap(da, db);
            }
            if (da <= kCommonNeighbourScan) {
                bool common = false;
                graph_.for_each_out_neighbor(a, [&](std::uint32_t w) {
                    if (!common && w != a && graph_.has_edge(w, b)) common = true;
                });
                interruption_point(da + 1);
                if (common) return;
            }
        }
        if (epoch_ >= std::numeric_limits<std::uint32_t>::max() - 2) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            epoch_ = 0;
        }
        epoch_ += 2;
        const std::uint32_t tag[2] = {epoch_ - 1, epoch_};
        std::uint64_t work[2] = {0, 0};
        std::size_t head[2] = {0, 0};
        side_[0].assign(1, u);
        side_[1].assign(1, v);
        stamp_[u] = tag[0];
        stamp_[v] = tag[1];
        for (;;) {
            if (head[0] == side_[0].size() || head[1] == side_[1].size()) break;
            const std::uint64_t next0 = work[0] + graph_.out_degree(side_[0][head[0]]);
            const std::uint64_t next1 = work[1] + graph_.out_degree(side_[1][head[1]]);
            const int s = next0 <= next1 ? 0 : 1;
            const std::uint32_t other = tag[1 - s];
            const std::uint32_t y = side_[s][head[s]++];
            bool met = false;
            graph_.for_each_out_neighbor(y, [&](std::uint32_t w) {
                if (met) return;
                if (stamp_[w] == other) {
                    met = true;
                } else if (stamp_[w] != tag[s]) {
                    stamp_[w] = tag[s];
                    side_[s].push_back(w);
                }
            });
            const std::uint64_t d = (s == 0 ? next0 : next1) - work[s];
            work[s] += d;
            interruption_point(d + 1);
            if (met) return;
        }
        const int s = head[0] == side_[0].size() ? 0 : 1;
        const std::vector<std::uint32_t>& part = side_[s];
        const std::uint32_t old = label_[part[0]];
        label_size_[old] -= part.size();
        const std::uint32_t label = new_label(part.size());
        for (std::uint32_t x : part) label_[x] = label;
    }
};

}  // namespace kestrune
