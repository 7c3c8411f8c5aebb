#pragma once
// The connected components kept along with the core numbers, for `last_repaired_vertices`: the
// vertices of the components (before the batch) holding an existing endpoint of a record, plus
// the endpoints the batch creates, which is exactly the set of vertices of the components, before
// or after the batch, that hold an endpoint.
//
// A label per vertex and a size per label. An insertion joins the smaller component into the
// larger; a removal first looks for walks from both endpoints, climbing to neighbours of larger
// core number, into a set of vertices known to be connected (the anchor set), then for a common
// neighbour of the endpoints; failing that, it searches from both endpoints at once, alternating
// by edges scanned (a balanced bidirectional search), and stops when the searches meet or one
// runs out, which then is the component split off.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "analytics/kcore/neighbor_walk.hpp"
#include "graph/interrupt.hpp"
#include "graph/prefetch.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class KCoreComponents {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // ---- Setting up: union-find over the edges, each root the smallest id of its component ----

    void begin_set_up(std::uint64_t n) {
        label_.resize(n);
        for (std::uint64_t x = 0; x < n; ++x) label_[x] = static_cast<std::uint32_t>(x);
    }

    std::uint32_t find_root(std::uint32_t x) {
        while (label_[x] != x) {
            label_[x] = label_[label_[x]];
            x = label_[x];
        }
        return x;
    }

    // One edge {v, w}, w < v, of the set-up scan; `root` is v's root and comes back as the root of
    // their union.
    void unite(std::uint32_t w, std::uint32_t& root) {
        const std::uint32_t r = find_root(w);
        if (r < root) {
            label_[root] = r;
            root = r;
        } else if (r > root) {
            label_[r] = root;
        }
    }

    // Turns the union-find roots into dense labels with their sizes, and sets up the scratch
    // arrays of the component searches. Parents have smaller ids, so in one ascending pass every
    // vertex's parent already holds its label.
    void finish_set_up(std::uint64_t n) {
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
    }

    std::uint64_t size() const noexcept { return label_.size(); }

    // Vertices created by growing the graph: each its own component.
    void grow(std::uint64_t n) {
        const std::uint64_t old = label_.size();
        label_.resize(n, 0);
        anchor_.resize(n, 0);
        anchor_parent_.resize(n, kNone);
        stamp_.resize(n, 0);
        for (std::uint64_t x = old; x < n; ++x) label_[x] = new_label(1);
    }

    // Vertices of the components holding an existing endpoint of a record (ids below n), plus the
    // distinct endpoints at or beyond n.
    std::uint64_t touched_vertices(const UpdateBatch& batch, std::uint64_t n) {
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

    // After inserting {u, v}, u != v: the smaller of their components takes the other's label.
    void join(const Graph& graph, std::uint32_t u, std::uint32_t v) {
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
            meter.add(1 + graph.for_each_out_neighbor(y, [&](std::uint32_t w) {
                if (label_[w] == gone) {
                    label_[w] = keep;
                    stack_.push_back(w);
                }
            }));
        }
    }

    // Hints the memory what a split at an endpoint x reads first: its label and anchor entries
    // (its list and core number are the caller's to fetch).
    void prefetch(std::uint32_t x) const noexcept {
        if (x >= label_.size()) return;
        prefetch_line(label_.data() + x);
        prefetch_line(anchor_.data() + x);
        prefetch_line(anchor_parent_.data() + x);
    }

    // After removing {u, v}, u != v, the edge `index` of the batch's removals: the graph then is
    // the graph without the hidden edges, with the removals after `index` (in `pending`) still
    // present. If walks into the anchor set or a common neighbour show the endpoints still
    // connected, nothing changes. Otherwise breadth-first searches from u and from v take turns,
    // the side that would have scanned fewer edges after its next vertex going next. If one
    // reaches a vertex the other has seen, the component holds together; if one runs out first,
    // what it has seen is a component of its own and gets a new label. (The walks and the common
    // neighbour look at the edges present to the end of the batch only, which suffices.)
    void split(const Graph& graph, const std::vector<std::uint32_t>& core, const KCoreBatchEdges& hidden,
               const KCoreBatchEdges& pending, std::uint32_t index, std::uint32_t u, std::uint32_t v) {
        // The anchor set is connected through its parent edges; without one of them it may not be.
        if ((anchor_[u] == anchor_epoch_ && anchor_parent_[u] == v) || (anchor_[v] == anchor_epoch_ && anchor_parent_[v] == u)) {
            clear_anchor();
        }
        if ((anchor_empty_ || label_[u] == anchor_label_) && reaches_anchor(graph, core, hidden, u) &&
            reaches_anchor(graph, core, hidden, v)) return;
        // Most removed edges lie on a triangle: a common neighbour settles it.
        {
            std::uint32_t a = u, b = v;
            std::uint64_t da = graph.out_degree(a), db = graph.out_degree(b);
            if (da > db) {
                std::swap(a, b);
                std::swap(da, db);
            }
            if (da <= kCommonNeighbourScan) {
                bool common = false;
                kcore_visit_visible(graph, core, hidden, a, [&](std::uint32_t w) {
                    common = w != a && graph.has_edge(w, b) && !hidden.contains(w, b);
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
            const std::uint64_t next0 = work[0] + graph.out_degree(side_[0][head[0]]);
            const std::uint64_t next1 = work[1] + graph.out_degree(side_[1][head[1]]);
            const int s = next0 <= next1 ? 0 : 1;
            const std::uint32_t other = tag[1 - s];
            const std::uint32_t y = side_[s][head[s]++];
            bool met = false;
            auto reach = [&](std::uint32_t w) {
                if (stamp_[w] == other) {
                    met = true;
                } else if (stamp_[w] != tag[s]) {
                    stamp_[w] = tag[s];
                    side_[s].push_back(w);
                }
                return met;
            };
            kcore_visit_visible(graph, core, hidden, y, reach);
            for (std::size_t i = pending.first(y); !met; ++i) {
                const std::uint32_t w = pending.at(y, i);
                if (w == KCoreBatchEdges::kNone) break;
                if (pending.tag(i) > index) reach(w);
            }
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

    // For tests: whether the labels are the components of the graph and the anchor set a tree of
    // present edges inside one of them.
    bool consistent(const Graph& graph) const {
        const std::uint64_t n = graph.vertex_count();
        std::vector<std::uint64_t> size(label_size_.size(), 0);
        for (std::uint64_t x = 0; x < n; ++x) {
            bool same = true;
            graph.for_each_out_neighbor(static_cast<std::uint32_t>(x),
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
                graph.for_each_out_neighbor(queue[i], [&](std::uint32_t w) {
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
            if (p != kNone && (anchor_[p] != anchor_epoch_ || !graph.has_edge(static_cast<std::uint32_t>(x), p))) return false;
        }
        return true;
    }

private:
    // Removals look for a common neighbour of the endpoints when one has at most this degree.
    static constexpr std::uint64_t kCommonNeighbourScan = 256;
    // A walk towards the anchor set takes at most this many steps and scans this many entries.
    static constexpr int kWalkSteps = 32;
    static constexpr std::uint64_t kWalkScan = 1 << 14;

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
    bool reaches_anchor(const Graph& graph, const std::vector<std::uint32_t>& core, const KCoreBatchEdges& hidden,
                        std::uint32_t x) {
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
            const std::uint32_t c = core[y];
            scanned += kcore_visit_visible(graph, core, hidden, y, [&](std::uint32_t w) {
                if (anchor_[w] == anchor_epoch_ || core[w] > c) {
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
    // Scratch, clear between operations: the stamps of the two-sided search, a flag per label, and
    // work lists.
    std::vector<std::uint32_t> stamp_;
    std::uint32_t epoch_ = 0;
    std::vector<std::uint8_t> label_seen_;
    std::vector<std::uint32_t> stack_, side_[2], fresh_ids_, walk_;
};

}  // namespace kestrune
