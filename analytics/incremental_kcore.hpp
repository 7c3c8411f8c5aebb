#pragma once
// Core numbers of a dynamic graph.
//
// Undirected graph, while every change to it came through this analytic: each changed edge moves
// the core numbers of only the vertices it can affect, found through a peeling order that is kept
// along with the core numbers. The order lists the vertices level by level (by core number), and
// within a level in an order in which they can be peeled: every vertex has at most its core
// number of neighbours later in the order (`later_`, a self-loop counting as later). Each level is
// a doubly linked list whose entries carry increasing 64-bit positions, so that two vertices of a
// level compare in constant time; an insertion without room between its neighbours spreads the
// positions of a small window around it evenly.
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
// its own core number (`support_`, kept for every vertex) from each endpoint whose core number is
// at most the other's. Vertices of core number K left with fewer than K such neighbours drop to
// K - 1 in a cascade and are appended to that level in the order they drop.
//
// Connected components (a label per vertex and a size per label) are kept along: an insertion
// joins the smaller component into the larger; a removal first looks for a common neighbour of the
// endpoints, then for walks from both endpoints, climbing to neighbours of larger core number,
// into a set of vertices known to be connected (`anchor_`); failing that, it searches from both
// endpoints at once, alternating by edges scanned, and stops when the searches meet or one runs
// out, which then is the component split off. `last_repaired_vertices` reports the vertices of
// the components (before the batch) holding an existing endpoint of a record, plus the endpoints
// the batch creates: that is exactly the set of vertices of the components, before or after the
// batch, that hold an endpoint.
//
// The order and the counts are set up from a full peel's removal order on the first batch after
// it; the component labels by union-find over the edges.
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
        order_current_ = false;
        peel_order_current_ = false;
        peel_counts_current_ = false;
        const std::uint64_t n = graph_.vertex_count();
        core_.assign(n, 0);
        std::vector<std::uint32_t> remaining(n);
        for (std::uint64_t x = 0; x < n; ++x) remaining[x] = static_cast<std::uint32_t>(x);
        peel_counts_current_ = peel(remaining, &peel_order_);
        last_repaired_vertices_ = n;
        cores_current_ = true;
        peel_order_current_ = true;
        cores_seen_ = graph_.change_count();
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
        if (!order_current_ || !components_current()) set_up(!order_current_, !components_current());
        cores_current_ = false;
        components_current_ = false;
        order_current_ = false;
        peel_order_current_ = false;
        peel_counts_current_ = false;
        const std::uint64_t repaired = touched_component_vertices(batch);
        // Once the core repairs have scanned a quarter of the graph's adjacency, the rest of the
        // batch only keeps the components, and the graph is peeled whole at the end: repairs that
        // reach that far, scanning out of order, cost about as much as the peel.
        const std::uint64_t budget = adjacency_entries_ / 4 + kMinRepairBudget;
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
        order_current_ = !peel_whole;
        cores_seen_ = components_seen_ = graph_.change_count();
    }

    // Marks every vertex reachable from x through unmarked vertices, breadth first. `order` is the
    // queue: the search runs over the entries it appends.
    void mark_component(std::uint32_t x, Marks& marks) const {
        if (x >= marks.slot.size() || marks.slot[x] != Marks::kUnmarked) return;
        std::size_t head = marks.order.size();
        marks.slot[x] = static_cast<std::uint32_t>(head);
        marks.order.push_back(x);
        WorkMeter meter;
        while (head < marks.order.size()) {
            const std::uint32_t y = marks.order[head++];
            meter.add(1 + graph_.for_each_out_neighbor(y, [&](std::uint32_t w) {
                if (w < marks.slot.size() && marks.slot[w] == Marks::kUnmarked) {
                    marks.slot[w] = static_cast<std::uint32_t>(marks.order.size());
                    marks.order.push_back(w);
                }
            }));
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
        peel(remaining, nullptr);
    }

    // For tests: whether the kept order, counts and component labels describe the graph as it is
    // (true when none are being kept).
    bool maintained_state_consistent() const {
        if (graph_.directed() || !cores_current()) return true;
        const std::uint64_t n = graph_.vertex_count();
        if (order_current_) {
            std::vector<std::uint8_t> seen(n, 0);
            for (std::size_t k = 0; k < head_.size(); ++k) {
                std::uint32_t previous = kNone;
                for (std::uint32_t x = head_[k]; x != kNone; x = next_[x]) {
                    if (x >= n || seen[x] || core_[x] != k || prev_[x] != previous) return false;
                    if (previous != kNone && position_[previous] >= position_[x]) return false;
                    if (position_[x] == 0 || position_[x] >= kTop) return false;
                    seen[x] = 1;
                    previous = x;
                }
                if (tail_[k] != previous) return false;
            }
            for (std::uint64_t x = 0; x < n; ++x) {
                const auto v = static_cast<std::uint32_t>(x);
                if (!seen[x] || state_[x] != kClear || pending_[x] != 0) return false;
                std::uint32_t later = 0, support = 0;
                graph_.for_each_out_neighbor(v, [&](std::uint32_t w) {
                    later += w == v || before(v, w);
                    support += core_[w] >= core_[v];
                });
                if (later != later_[x] || support != support_[x] || later > core_[x]) return false;
            }
        }
        if (components_current()) {
            std::vector<std::uint64_t> size(label_size_.size(), 0);
            for (std::uint64_t x = 0; x < n; ++x) {
                bool same = true;
                graph_.for_each_out_neighbor(static_cast<std::uint32_t>(x),
                                             [&](std::uint32_t w) { same = same && label_[w] == label_[x]; });
                if (!same) return false;
                ++size[label_[x]];
            }
            if (size != label_size_) return false;
            // Each label's vertices are connected: a search from the first of them reaches all.
            std::vector<std::uint8_t> reached(n, 0);
            std::vector<std::uint32_t> queue;
            for (std::uint64_t x = 0; x < n; ++x) {
                if (reached[x]) continue;
                queue.assign(1, static_cast<std::uint32_t>(x));
                reached[x] = 1;
                for (std::size_t i = 0; i < queue.size(); ++i) {
                    graph_.for_each_out_neighbor(queue[i], [&](std::uint32_t w) {
                        if (!reached[w]) {
                            reached[w] = 1;
                            queue.push_back(w);
                        }
                    });
                }
                if (queue.size() != label_size_[label_[x]]) return false;
            }
            for (std::uint64_t x = 0; x < n; ++x) {
                if (anchor_[x] != anchor_epoch_) continue;
                const std::uint32_t p = anchor_parent_[x];
                if (label_[x] != anchor_label_) return false;
                if (p != kNone && (anchor_[p] != anchor_epoch_ || !graph_.has_edge(static_cast<std::uint32_t>(x), p))) return false;
            }
        }
        return true;
    }

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // Positions inside a level lie in [1, kTop); appended and prepended entries step by kStep
    // while there is room.
    static constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kStep = std::uint64_t{1} << 32;
    // Marks a removed vertex's counter during a full peel that records the counts.
    static constexpr std::uint32_t kRemoved = std::uint32_t{1} << 31;

    static constexpr std::uint8_t kClear = 0;
    static constexpr std::uint8_t kQueued = 1;     // insertion: waits in the heap; removal: drops
    static constexpr std::uint8_t kCandidate = 2;  // insertion: may rise
    static constexpr std::uint8_t kReturning = 3;  // insertion: goes back into the level
    static constexpr std::uint8_t kSettled = 4;    // insertion: stays in the level
    // Core repairs of one batch may scan this many adjacency entries plus a quarter of the graph's.
    static constexpr std::uint64_t kMinRepairBudget = 1024;
    // Removals look for a common neighbour of the endpoints when one has at most this degree.
    static constexpr std::uint64_t kCommonNeighbourScan = 256;
    // A walk towards the anchor set takes at most this many steps and scans this many entries.
    static constexpr int kWalkSteps = 32;
    static constexpr std::uint64_t kWalkScan = 1 << 14;

    Graph& graph_;
    std::vector<std::uint32_t> core_;
    std::uint64_t last_repaired_vertices_ = 0;

    // `core_` holds the core numbers of the graph at change count `cores_seen_`.
    bool cores_current_ = false;
    std::uint64_t cores_seen_ = 0;
    // The levels, `later_` and `support_` describe the graph that `core_` describes.
    bool order_current_ = false;
    // `peel_order_` is the removal order of the last full peel, for the core numbers in `core_`;
    // with `peel_counts_current_`, later_ and support_ hold the counts for it.
    bool peel_order_current_ = false;
    bool peel_counts_current_ = false;
    std::vector<std::uint32_t> peel_order_;
    // `label_` and `label_size_` describe the components of the graph at change count `components_seen_`.
    bool components_current_ = false;
    std::uint64_t components_seen_ = 0;
    std::vector<std::uint32_t> label_;        // component label per vertex
    std::vector<std::uint64_t> label_size_;   // vertices per label; 0 for a free label
    std::vector<std::uint32_t> free_labels_;
    // The anchor set: the vertices with anchor_[x] == anchor_epoch_, a tree in which each vertex is
    // adjacent to its anchor parent (kNone at the root), so all lie in the component labelled
    // anchor_label_.
    std::vector<std::uint32_t> anchor_, anchor_parent_;
    std::uint32_t anchor_epoch_ = 1;
    std::uint32_t anchor_label_ = 0;
    bool anchor_empty_ = true;

    // The levels: per vertex its neighbours in its level's list and its position; per level the
    // first and last vertex.
    std::vector<std::uint32_t> prev_, next_;
    std::vector<std::uint64_t> position_;
    std::vector<std::uint32_t> head_, tail_;
    std::vector<std::uint32_t> level_start_;  // setting up: the first rank of each level in the peel
    std::vector<std::uint32_t> later_;    // neighbours later in the order (self-loop included)
    std::vector<std::uint32_t> support_;  // neighbours of at least the vertex's core number

    // Scratch, clear between operations: per-vertex state and counts (`pending_`: an insertion's
    // candidate neighbours of a vertex still to be visited, or a candidate's count), the stamps
    // of the two-sided search, and work lists.
    std::vector<std::uint8_t> state_;
    std::vector<std::uint32_t> pending_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t epoch_ = 0;
    std::uint64_t work_ = 0;
    std::uint64_t adjacency_entries_ = 0;  // total view length of the graph the cores describe
    std::vector<std::uint8_t> label_seen_;
    std::vector<std::uint32_t> stack_, cascade_, touched_, heap_, candidates_, side_[2], fresh_ids_, walk_;

    // Work of the running batch's core repairs, in adjacency entries scanned.
    void spend(std::uint64_t work) {
        work_ += work;
        interruption_point(work);
    }

    bool cores_current() const noexcept {
        return cores_current_ && cores_seen_ == graph_.change_count() && core_.size() == graph_.vertex_count();
    }
    bool components_current() const noexcept {
        return components_current_ && components_seen_ == graph_.change_count() && label_.size() == graph_.vertex_count();
    }

    // Calls f(w) for every vertex incident to x: its neighbours on an undirected graph; its out-
    // and then its in-neighbours on a directed one. Returns the number of stored entries walked.
    template <class F>
    std::uint64_t for_each_incident(std::uint32_t x, bool directed, F&& f) const {
        const std::uint64_t scanned = graph_.for_each_out_neighbor(x, f);
        return directed ? scanned + graph_.for_each_in_neighbor(x, f) : scanned;
    }

    // Visits the neighbours of x in ascending order until f returns true. Returns the number of
    // ids visited.
    template <class F>
    std::uint64_t visit_until(std::uint32_t x, F&& f) const {
        if (x >= graph_.vertex_count()) return 0;
        const AdjacencyDirection& out = graph_.out_direction();
        const auto b = out.base_list(x);
        const auto d = out.delta(x);
        if (d.empty()) {
            // The callers read the neighbours' core numbers first: fetch them ahead.
            constexpr std::size_t kAhead = 16;
            const std::size_t nb = b.size(), cores = core_.size();
            for (std::size_t i = 0; i < nb; ++i) {
                if (i + kAhead < nb && b[i + kAhead] < cores) __builtin_prefetch(core_.data() + b[i + kAhead]);
                if (f(b[i])) return i + 1;
            }
            return nb;
        }
        std::uint64_t visited = 0;
        std::size_t i = 0, j = 0;
        const std::size_t nb = b.size(), nd = d.size();
        while (i < nb || j < nd) {
            std::uint32_t id;
            bool present = true;
            if (i < nb && (j == nd || b[i] < d[j].target)) {
                id = b[i++];
            } else if (i < nb && d[j].target == b[i]) {
                id = b[i++];
                present = d[j++].present;
            } else {
                id = d[j].target;
                present = d[j++].present;
            }
            if (!present) continue;
            ++visited;
            if (f(id)) break;
        }
        return visited;
    }

    // Peels the vertices listed in `remaining` (consumed as working storage), which must be closed
    // under adjacency. Sets their counters in core_ to their degrees, then lowers them to the core
    // numbers. With `order`, leaves there the vertices in the order they were removed; on an
    // undirected graph it then also counts, for each vertex, its neighbours removed after it (a
    // self-loop included) into later_ and those of at least its core number into support_, and
    // returns true.
    bool peel(std::vector<std::uint32_t>& remaining, std::vector<std::uint32_t>* order) {
        const bool directed = graph_.directed();
        std::uint32_t level = std::numeric_limits<std::uint32_t>::max();
        std::uint64_t counted = 0, largest = 0;
        adjacency_entries_ = 0;
        for (std::uint32_t x : remaining) {
            std::uint64_t d = graph_.out_degree(x);
            if (directed) d += graph_.in_degree(x) - (graph_.has_edge(x, x) ? 1 : 0);
            adjacency_entries_ += d;
            largest = std::max(largest, d);
            core_[x] = static_cast<std::uint32_t>(d);
            level = std::min(level, core_[x]);
            if (++counted == 4096) {
                interruption_point(counted);
                counted = 0;
            }
        }
        // Every vertex enters the queue once, when its counter is the level: the queue ends as
        // the removal order.
        std::vector<std::uint32_t> queue;
        if (order != nullptr) queue.swap(*order);
        queue.clear();
        queue.reserve(remaining.size());
        const bool record = order != nullptr && !directed && largest < kRemoved;
        if (record) {
            const std::uint64_t n = graph_.vertex_count();
            later_.resize(n);
            support_.resize(n);
            // The removed flags come off again, also when the peel stops part-way.
            try {
                peel_levels<true>(remaining, queue, level, false);
            } catch (...) {
                for (const std::uint32_t x : queue) core_[x] &= ~kRemoved;
                throw;
            }
            for (const std::uint32_t x : queue) core_[x] &= ~kRemoved;
            interruption_point(queue.size());
        } else {
            peel_levels<false>(remaining, queue, level, directed);
        }
        if (order != nullptr) order->swap(queue);
        return record;
    }

    // The levels of the peel. Recording, a removed vertex carries kRemoved in its counter.
    template <bool Record>
    void peel_levels(std::vector<std::uint32_t>& remaining, std::vector<std::uint32_t>& queue, std::uint32_t level,
                     bool directed) {
        WorkMeter meter;
        while (!remaining.empty()) {
            // Take the vertices whose counter is the level; drop those removed at earlier levels.
            const std::size_t first = queue.size();
            std::size_t kept = 0;
            std::uint32_t next = std::numeric_limits<std::uint32_t>::max();
            for (std::uint32_t x : remaining) {
                const std::uint32_t c = core_[x];
                if (Record ? (c & kRemoved) != 0 : c < level) continue;
                if (c == level) {
                    queue.push_back(x);
                } else {
                    remaining[kept++] = x;
                    next = std::min(next, c);
                }
            }
            interruption_point(remaining.size());
            remaining.resize(kept);
            for (std::size_t i = first; i < queue.size(); ++i) {
                const std::uint32_t x = queue[i];
                if constexpr (Record) {
                    // Branch-free: a counter below kRemoved belongs to a vertex not yet removed;
                    // one removed at this level is (level | kRemoved).
                    std::uint32_t later = 0, support = 0;
                    auto step = [&](std::uint32_t w) {
                        std::uint32_t c = core_[w];
                        const std::uint32_t alive = c < kRemoved;
                        later += alive;
                        support += alive | static_cast<std::uint32_t>(c == (level | kRemoved));
                        if (c - (level + 1) < kRemoved - (level + 1)) {
                            core_[w] = --c;
                            if (c == level) queue.push_back(w);
                        }
                    };
                    const AdjacencyDirection& out = graph_.out_direction();
                    const auto base = out.base_list(x);
                    std::uint64_t scanned = base.size();
                    if (out.delta(x).empty()) {
                        // Fetch the neighbours' counters ahead.
                        constexpr std::size_t kAhead = 16;
                        const std::size_t nb = base.size();
                        for (std::size_t j = 0; j < nb; ++j) {
                            if (j + kAhead < nb) __builtin_prefetch(core_.data() + base[j + kAhead]);
                            step(base[j]);
                        }
                    } else {
                        scanned = out.visit(x, step);
                    }
                    core_[x] |= kRemoved;
                    later_[x] = later;
                    support_[x] = support;
                    meter.add(scanned + 1);
                } else {
                    const std::uint64_t scanned = for_each_incident(x, directed, [&](std::uint32_t w) {
                        std::uint32_t c = core_[w];
                        if (c > level) {
                            core_[w] = --c;
                            if (c == level) queue.push_back(w);
                        }
                    });
                    meter.add(scanned + 1);
                }
            }
            level = queue.size() == first ? next : level + 1;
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

    // ---- The levels ----

    // Whether x comes before y in the order (x != y).
    bool before(std::uint32_t x, std::uint32_t y) const noexcept {
        return core_[x] != core_[y] ? core_[x] < core_[y] : position_[x] < position_[y];
    }

    void ensure_level(std::uint32_t k) {
        if (head_.size() <= k) {
            head_.resize(std::size_t{k} + 1, kNone);
            tail_.resize(std::size_t{k} + 1, kNone);
        }
    }

    void unlink(std::uint32_t x, std::uint32_t k) {
        const std::uint32_t p = prev_[x], q = next_[x];
        (p == kNone ? head_[k] : next_[p]) = q;
        (q == kNone ? tail_[k] : prev_[q]) = p;
    }

    // Links x into level k right after a (at the front when a is kNone) and gives it a position.
    void link_after(std::uint32_t x, std::uint32_t a, std::uint32_t k) {
        ensure_level(k);
        const std::uint32_t b = a == kNone ? head_[k] : next_[a];
        prev_[x] = a;
        next_[x] = b;
        (a == kNone ? head_[k] : next_[a]) = x;
        (b == kNone ? tail_[k] : prev_[b]) = x;
        const std::uint64_t lo = a == kNone ? 0 : position_[a];
        const std::uint64_t hi = b == kNone ? kTop : position_[b];
        if (b == kNone && hi - lo > 2 * kStep) {
            position_[x] = lo + kStep;
        } else if (a == kNone && hi - lo > 2 * kStep) {
            position_[x] = hi - kStep;
        } else if (hi - lo >= 2) {
            position_[x] = lo + (hi - lo) / 2;
        } else {
            spread(x);
        }
    }

    // Gives x and a window of its neighbours in its level evenly spaced positions, the window
    // doubling until the positions around it leave enough room.
    void spread(std::uint32_t x) {
        std::uint32_t first = x, last = x;
        std::uint64_t count = 1;
        for (;;) {
            const std::uint64_t lo = prev_[first] == kNone ? 0 : position_[prev_[first]];
            const std::uint64_t hi = next_[last] == kNone ? kTop : position_[next_[last]];
            const bool whole = prev_[first] == kNone && next_[last] == kNone;
            if (whole || (hi - lo) / (count + 1) > std::max<std::uint64_t>(count, 64)) break;
            const std::uint64_t grow = count;
            for (std::uint64_t i = 0; i < grow && next_[last] != kNone; ++i, ++count) last = next_[last];
            for (std::uint64_t i = 0; i < grow && prev_[first] != kNone; ++i, ++count) first = prev_[first];
        }
        const std::uint64_t lo = prev_[first] == kNone ? 0 : position_[prev_[first]];
        const std::uint64_t hi = next_[last] == kNone ? kTop : position_[next_[last]];
        const std::uint64_t gap = (hi - lo) / (count + 1);
        std::uint64_t at = lo;
        for (std::uint32_t y = first;; y = next_[y]) {
            at += gap;
            position_[y] = at;
            if (y == last) break;
        }
        interruption_point(count);
    }

    // Sets up what the incremental path keeps and is missing, in one pass over the adjacency: the
    // levels from the last full peel's removal order with the counts of later and of supporting
    // neighbours (`order`), and the component labels by union-find over the edges, each root the
    // smallest id of its component (`components`).
    void set_up(bool order, bool components) {
        const std::uint64_t n = graph_.vertex_count();
        if (order && (!peel_order_current_ || peel_order_.size() != n)) recompute();
        // The counts come with the peel unless it could not record them.
        const bool count = order && !peel_counts_current_;
        if (order) {
            order_current_ = false;
            prev_.assign(n, kNone);
            next_.assign(n, kNone);
            later_.resize(n);
            support_.resize(n);
            state_.assign(n, kClear);
            position_.resize(n);
            pending_.assign(n, 0);
        }
        if (count) {
            // For the scan, pending_ holds each vertex's rank in the peel, and level_start_ the
            // first rank of each level: a neighbour is later when its rank is at least the
            // vertex's own (a self-loop), and supports it when its rank is at least the first of
            // the vertex's level.
            std::uint32_t top = 0;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint32_t x = peel_order_[i];
                pending_[x] = static_cast<std::uint32_t>(i);
                top = std::max(top, core_[x]);
            }
            level_start_.assign(std::size_t{top} + 2, static_cast<std::uint32_t>(n));
            for (std::uint64_t i = n; i-- > 0;) level_start_[core_[peel_order_[i]]] = static_cast<std::uint32_t>(i);
            interruption_point(n);
        }
        if (components) {
            components_current_ = false;
            label_.resize(n);
            for (std::uint64_t x = 0; x < n; ++x) label_[x] = static_cast<std::uint32_t>(x);
        }
        if (count && components) scan_for_set_up<true, true>();
        else if (count) scan_for_set_up<true, false>();
        else if (components) scan_for_set_up<false, true>();
        if (order) {
            std::fill(pending_.begin(), pending_.end(), 0);
            lay_out_levels();
        }
        if (components) finish_labels();
    }

    std::uint32_t find_root(std::uint32_t x) {
        while (label_[x] != x) {
            label_[x] = label_[label_[x]];
            x = label_[x];
        }
        return x;
    }

    template <bool Order, bool Components>
    void scan_for_set_up() {
        const std::uint64_t n = graph_.vertex_count();
        std::uint64_t scanned = 0;
        for (std::uint64_t x = 0; x < n; ++x) {
            const auto v = static_cast<std::uint32_t>(x);
            const std::uint32_t rank = Order ? pending_[x] : 0;
            const std::uint32_t first = Order ? level_start_[core_[x]] : 0;
            std::uint32_t later = 0, support = 0;
            std::uint32_t root = Components ? find_root(v) : 0;
            const std::uint64_t degree = graph_.for_each_out_neighbor(v, [&](std::uint32_t w) {
                if constexpr (Order) {
                    const std::uint32_t other = pending_[w];
                    later += other >= rank;
                    support += other >= first;
                }
                if constexpr (Components) {
                    if (w < v) {
                        const std::uint32_t r = find_root(w);
                        if (r < root) {
                            label_[root] = r;
                            root = r;
                        } else if (r > root) {
                            label_[r] = root;
                        }
                    }
                }
            });
            if constexpr (Order) {
                later_[x] = later;
                support_[x] = support;
            }
            scanned += degree + 1;
            if (scanned >= 4096) {
                interruption_point(scanned);
                scanned = 0;
            }
        }
    }

    // Links each level's vertices in peel order, positions kStep apart, as appending gives them,
    // or closer for a level too large.
    void lay_out_levels() {
        const std::uint64_t n = graph_.vertex_count();
        head_.clear();
        tail_.clear();
        std::uint32_t top = 0;
        for (std::uint64_t x = 0; x < n; ++x) top = std::max(top, core_[x]);
        ensure_level(top);
        std::vector<std::uint64_t> count(std::size_t{top} + 1, 0);
        for (std::uint64_t x = 0; x < n; ++x) ++count[core_[x]];
        std::vector<std::uint64_t> gap(count.size()), taken(count.size(), 0);
        for (std::size_t k = 0; k < count.size(); ++k) gap[k] = std::min(kStep, kTop / (count[k] + 1));
        for_each_index(peel_order_.size(), true, [&](std::size_t i) {
            const std::uint32_t x = peel_order_[i];
            const std::uint32_t k = core_[x];
            const std::uint32_t a = tail_[k];
            prev_[x] = a;
            (a == kNone ? head_[k] : next_[a]) = x;
            tail_[k] = x;
            position_[x] = ++taken[k] * gap[k];
        });
        order_current_ = true;
    }

    // Turns the union-find roots into dense labels with their sizes, and sets up the scratch
    // arrays of the component searches. Parents have smaller ids, so in one ascending pass every
    // vertex's parent already holds its label.
    void finish_labels() {
        const std::uint64_t n = graph_.vertex_count();
        label_size_.clear();
        free_labels_.clear();
        for_each_index(n, true, [&](std::size_t x) {
            const std::uint32_t p = label_[x];
            if (p == x) {
                label_[x] = static_cast<std::uint32_t>(label_size_.size());
                label_size_.push_back(0);
            } else {
                label_[x] = label_[p];
            }
            ++label_size_[label_[x]];
        });
        stack_.clear();
        label_seen_.assign(label_size_.size(), 0);
        stamp_.assign(n, 0);
        epoch_ = 0;
        anchor_.assign(n, 0);
        anchor_parent_.assign(n, kNone);
        anchor_epoch_ = 1;
        anchor_empty_ = true;
        components_current_ = true;
        components_seen_ = graph_.change_count();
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

    // Vertices created by growing the graph: isolated, core number 0 at the end of level 0, each
    // its own component.
    void grow(std::uint64_t n) {
        const std::uint64_t old = core_.size();
        core_.resize(n, 0);
        label_.resize(n, 0);
        anchor_.resize(n, 0);
        anchor_parent_.resize(n, kNone);
        state_.resize(n, kClear);
        pending_.resize(n, 0);
        stamp_.resize(n, 0);
        prev_.resize(n, kNone);
        next_.resize(n, kNone);
        position_.resize(n, 0);
        later_.resize(n, 0);
        support_.resize(n, 0);
        for (std::uint64_t x = old; x < n; ++x) {
            label_[x] = new_label(1);
            const auto v = static_cast<std::uint32_t>(x);
            ensure_level(0);
            link_after(v, tail_[0], 0);
        }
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

    // ---- Core repairs ----

    // After inserting {u, v} (present now, absent before).
    void raise_after_insert(std::uint32_t u, std::uint32_t v) {
        if (core_[v] >= core_[u]) ++support_[u];
        if (u != v && core_[u] >= core_[v]) ++support_[v];
        const std::uint32_t a = u == v || before(u, v) ? u : v;
        const std::uint32_t k = core_[a];
        if (++later_[a] <= k) return;
        ensure_level(k + 1);
        // Earliest position first.
        auto later_in_heap = [&](std::uint32_t x, std::uint32_t y) { return position_[x] > position_[y]; };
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
                later_[c] = pending_[c];
                pending_[c] = 0;
                link_after(c, cursor, k);
                cursor = c;
                const std::uint64_t scanned = visit_until(c, [&](std::uint32_t w) {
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
                if (later_[x] + gained > k) {
                    // x becomes a candidate; its later neighbours in the level count it.
                    state_[x] = kCandidate;
                    pending_[x] = later_[x] + gained;
                    const std::uint64_t p = position_[x];
                    const std::uint64_t scanned = visit_until(x, [&](std::uint32_t w) {
                        if (core_[w] != k || w == x) return false;
                        const std::uint8_t s = state_[w];
                        if ((s == kClear || s == kQueued) && position_[w] > p) {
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
                    cursor = prev_[x];
                    unlink(x, k);
                    candidates_.push_back(x);
                } else {
                    // x stays; the candidates it neighbours no longer count it.
                    state_[x] = kSettled;
                    later_[x] += gained;
                    pending_[x] = 0;
                    cursor = x;
                    if (gained > 0) {
                        const std::uint64_t scanned = visit_until(x, [&](std::uint32_t w) {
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
                std::uint32_t later = 0, support = 0;
                const std::uint64_t scanned = visit_until(c, [&](std::uint32_t w) {
                    if (w == c) {
                        ++later;
                        ++support;
                    } else if (state_[w] == kCandidate && core_[w] == k) {
                        ++support;
                        later += pending_[w] > pending_[c];
                    } else if (core_[w] > k) {
                        ++support;
                        ++later;
                        if (core_[w] == k + 1) ++support_[w];
                    }
                    return false;
                });
                spend(scanned + 1);
                later_[c] = later;
                support_[c] = support;
                link_after(c, previous, k + 1);
                previous = c;
            }
            for (const std::uint32_t c : candidates_) {
                if (state_[c] == kCandidate) core_[c] = k + 1;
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
    void lower_after_remove(std::uint32_t u, std::uint32_t v) {
        if (core_[v] >= core_[u]) --support_[u];
        if (u != v && core_[u] >= core_[v]) --support_[v];
        const std::uint32_t a = u == v || before(u, v) ? u : v;
        --later_[a];
        const std::uint32_t k = std::min(core_[u], core_[v]);
        if (k == 0) return;
        stack_.clear();
        touched_.clear();
        auto check = [&](std::uint32_t x) {
            if (core_[x] == k && state_[x] == kClear && support_[x] < k) {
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
                std::uint32_t later = 0, support = 0;
                const std::uint64_t p = position_[x];
                const std::uint64_t scanned = visit_until(x, [&](std::uint32_t w) {
                    const std::uint32_t c = core_[w];
                    if (w == x) {
                        ++later;
                        ++support;
                    } else if (c >= k) {
                        ++later;
                        ++support;
                        if (c == k && state_[w] == kClear) {
                            if (position_[w] < p) --later_[w];
                            if (--support_[w] < k) check(w);
                        }
                    } else if (c == k - 1) {
                        ++support;
                    }
                    return false;
                });
                spend(scanned + 1);
                unlink(x, k);
                core_[x] = k - 1;
                later_[x] = later;
                support_[x] = support;
                link_after(x, tail_[k - 1], k - 1);
            }
        } catch (...) {
            for (std::uint32_t x : touched_) state_[x] = kClear;
            throw;
        }
        for (std::uint32_t x : touched_) state_[x] = kClear;
    }

    // ---- Components ----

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
        if (gone == anchor_label_) anchor_label_ = keep;
        // Relabelling marks the visited vertices of the smaller component.
        stack_.assign(1, start);
        label_[start] = keep;
        WorkMeter meter;
        while (!stack_.empty()) {
            const std::uint32_t y = stack_.back();
            stack_.pop_back();
            meter.add(1 + graph_.for_each_out_neighbor(y, [&](std::uint32_t w) {
                if (label_[w] == gone) {
                    label_[w] = keep;
                    stack_.push_back(w);
                }
            }));
        }
    }

    void clear_anchor() {
        if (anchor_epoch_ == std::numeric_limits<std::uint32_t>::max()) {
            std::fill(anchor_.begin(), anchor_.end(), 0);
            anchor_epoch_ = 0;
        }
        ++anchor_epoch_;
        anchor_empty_ = true;
    }

    // Whether a walk from x, each step to the first neighbour of larger core number or in the
    // anchor set, reaches the anchor set (or, with the set empty, ends); the walk then joins the
    // set, each vertex's anchor parent the next one on the walk.
    bool reaches_anchor(std::uint32_t x) {
        walk_.clear();
        std::uint64_t scanned = 0;
        std::uint32_t y = x;
        std::uint32_t reached = kNone;
        bool ended = false;
        for (int step = 0; step < kWalkSteps && scanned < kWalkScan; ++step) {
            if (anchor_[y] == anchor_epoch_) {
                reached = y;
                break;
            }
            walk_.push_back(y);
            std::uint32_t next = kNone;
            const std::uint32_t c = core_[y];
            scanned += visit_until(y, [&](std::uint32_t w) {
                if (anchor_[w] == anchor_epoch_ || core_[w] > c) {
                    next = w;
                    return true;
                }
                return false;
            });
            if (next == kNone) {
                ended = true;
                break;
            }
            y = next;
        }
        interruption_point(scanned + 1);
        if (reached == kNone && !(ended && anchor_empty_)) return false;
        for (std::size_t i = 0; i < walk_.size(); ++i) {
            const std::uint32_t w = walk_[i];
            anchor_[w] = anchor_epoch_;
            anchor_parent_[w] = i + 1 < walk_.size() ? walk_[i + 1] : reached;
        }
        if (anchor_empty_) anchor_label_ = label_[x];
        anchor_empty_ = false;
        return true;
    }

    // After removing {u, v}, u != v: if walks into the anchor set or a common neighbour show the
    // endpoints still connected, nothing changes. Otherwise breadth-first searches from u and
    // from v take turns, the side that would have scanned fewer edges after its next vertex going
    // next. If one reaches a vertex the other has seen, the component holds together; if one runs
    // out first, what it has seen is a component of its own and gets a new label.
    void split_components(std::uint32_t u, std::uint32_t v) {
        // The anchor set is connected through its parent edges; without one of them it may not be.
        if ((anchor_[u] == anchor_epoch_ && anchor_parent_[u] == v) || (anchor_[v] == anchor_epoch_ && anchor_parent_[v] == u)) {
            clear_anchor();
        }
        if ((anchor_empty_ || label_[u] == anchor_label_) && reaches_anchor(u) && reaches_anchor(v)) return;
        // Most removed edges lie on a triangle: a common neighbour settles it.
        {
            std::uint32_t a = u, b = v;
            std::uint64_t da = graph_.out_degree(a), db = graph_.out_degree(b);
            if (da > db) {
                std::swap(a, b);
                std::swap(da, db);
            }
            if (da <= kCommonNeighbourScan) {
                bool common = false;
                visit_until(a, [&](std::uint32_t w) {
                    common = w != a && graph_.has_edge(w, b);
                    return common;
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
            visit_until(y, [&](std::uint32_t w) {
                if (stamp_[w] == other) {
                    met = true;
                } else if (stamp_[w] != tag[s]) {
                    stamp_[w] = tag[s];
                    side_[s].push_back(w);
                }
                return met;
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
        bool anchored = false;
        for (std::uint32_t x : part) {
            label_[x] = label;
            anchored = anchored || anchor_[x] == anchor_epoch_;
        }
        if (anchored) clear_anchor();
    }
};

}  // namespace kestrune
