#pragma once
// Connected-component labels (weak components on a directed graph) in a disjoint-set forest with
// union by rank and full path compression; the label of a vertex is the root of its tree.
// Insertions only merge trees. A removal may split a component, which a forest cannot undo, so
// every component that a removal record touches is taken apart and rebuilt from the graph's
// current edges.
//
// Besides the forest, every tree keeps its size and its members in a circular list (`next_`):
// uniting two trees splices their lists, so the vertices of a few touched components are found by
// walking their lists, not by a root search over every vertex. Labels depend only on the order in
// which trees are united, which the rebuild keeps: marked vertices ascending, each one's
// out-neighbours ascending.
//
// A rebuild unites exactly along the edges that join two trees when it reaches them: the spanning
// forest that is minimal when edges are ordered as the rebuild visits them (edge position (j, p):
// j the vertex whose list is read, p the neighbour; an undirected edge counts at (min, max)). The
// roots and ranks that a rebuild leaves follow from that forest alone, replayed in position order:
// every other unite joins nothing. The analytic keeps that spanning forest (`tree_up_`) and
//  - skips the rebuild of a batch that removes no edge of it from trees whose labels are those a
//    rebuild would give, counting the touched vertices by the trees' sizes;
//  - otherwise, where the touched trees' forests are current, replays the new minimal forest
//    instead of reading every edge: it lies among the kept forest edges that survive, the edges
//    that join two pieces into which the removed forest edges cut their tree (found from the
//    lists of every piece but the heaviest of each tree), and the edges inserted since.
// It trusts the forest only while every change of the graph has passed through it (the graph's
// version tells).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalComponents {
public:
    explicit BasicIncrementalComponents(Graph& graph) : graph_(graph), synced_changes_(graph.change_count()) {
        grow_labels();
        const std::uint64_t n = parent_.size();
        WorkMeter meter;
        for (std::uint64_t i = 0; i < n; ++i) meter.add(unite_out_edges<false>(static_cast<std::uint32_t>(i), n) + 1);
        last_repaired_vertices_ = n;
    }

    // The label of v. An id the forest has no entry for (no edge of it has passed through this
    // analytic) is a component by itself.
    std::uint32_t component(std::uint32_t v) {
        if (v >= parent_.size()) return v;
        return find_root(v);
    }

    std::uint64_t last_repaired_vertices() const noexcept { return last_repaired_vertices_; }

    void apply(const UpdateBatch& batch) {
        const std::size_t L = parent_.size();
        if (graph_.change_count() != synced_changes_) trust_forest_edges_ = false;
        bool graph_touched = false;
        try {
            // The roots of every component a removal record touches, as the labels stand before
            // the batch; the kept forest edges the records remove; and whether the rebuild of
            // those components may be skipped or replayed from their forests.
            bool skip_rebuild = trust_forest_edges_;
            bool replay = trust_forest_edges_;
            for (const EdgeUpdate& r : batch) {
                if (r.insert || r.u >= L || r.v >= L) continue;
                const std::uint32_t ru = find_root(r.u);
                const std::uint32_t rv = find_root(r.v);
                touch_root(ru);
                touch_root(rv);
                if (!forest_valid_[ru] || !forest_valid_[rv]) replay = false;
                if (!clean_[ru] || !clean_[rv]) skip_rebuild = false;
                if (tree_up_[r.u] == r.v) cuts_.push_back(r.u);
                if (tree_up_[r.v] == r.u) cuts_.push_back(r.v);
            }
            if (!cuts_.empty()) skip_rebuild = false;
            if (skip_rebuild && !touched_.empty()) {
                // An inserted edge inside the touched components would take part in their rebuild.
                for (const EdgeUpdate& r : batch) {
                    if (r.insert && r.u < L && r.v < L && mark_[find_root(r.u)] && mark_[find_root(r.v)]) {
                        skip_rebuild = false;
                        break;
                    }
                }
            }
            std::uint64_t repaired = 0;
            for (std::uint32_t root : touched_) repaired += size_[root];
            last_repaired_vertices_ = repaired;
            if (!skip_rebuild && !touched_.empty()) {
                marked_.reserve(repaired);
                if (repaired * 4 >= L) {
                    // A large share of the graph: one pass in id order, whose root lookups do not
                    // wait on each other as the steps along a member list do.
                    WorkMeter meter;
                    for (std::size_t i = 0; i < L; ++i) {
                        meter.add(1);
                        const auto v = static_cast<std::uint32_t>(i);
                        if (mark_[find_root(v)] == 0) continue;
                        mark_[v] = kMarked;
                        marked_.push_back(v);
                    }
                } else {
                    for (std::uint32_t root : touched_) mark_members(root);
                }
            }
            graph_touched = !batch.empty();
            graph_.apply(batch);
            synced_changes_ = graph_.change_count();
            grow_labels();
            const bool rebuilt = !skip_rebuild && !marked_.empty();
            if (rebuilt) {
                if (!replay || !replay_marked(batch, L)) rebuild_marked(L);
                drop_pending_of_marked();
            }
            // An insertion that a later record of the batch undid joins nothing.
            for (const EdgeUpdate& r : batch) {
                if (!r.insert || !graph_.has_edge(r.u, r.v)) continue;
                // An edge inside the rebuilt vertices took part in the rebuild.
                if (rebuilt && r.u < L && r.v < L && mark_[r.u] != 0 && mark_[r.v] != 0) continue;
                grow_labels();
                insert_edge(r.u, r.v);
            }
        } catch (...) {
            if (graph_touched) trust_forest_edges_ = false;
            clear_marks();
            throw;
        }
        clear_marks();
    }

private:
    Graph& graph_;
    std::vector<std::uint32_t> parent_;  // a root is its own parent
    std::vector<std::uint8_t> tree_rank_;
    std::uint64_t last_repaired_vertices_ = 0;
    std::vector<std::uint32_t> next_;  // circular member list of every tree
    std::vector<std::uint32_t> size_;  // vertices of the tree; meaningful for roots
    // For a root: whether its tree is exactly what a rebuild of its vertices would give now.
    std::vector<std::uint8_t> clean_;
    // The edges along which rebuilds united trees, as a spanning tree per tree of the forest:
    // tree_up_[x] is the neighbour of x on the path towards the top of its spanning tree, kNone
    // at the top. An edge u-v is one of them exactly when tree_up_[u] = v or tree_up_[v] = u.
    std::vector<std::uint32_t> tree_up_;
    // On a directed graph, the arc a forest edge stands for: arc_up_[x] is 1 when it runs from x to
    // tree_up_[x], 0 when it runs the other way. It is the earliest of the edge's present arcs.
    std::vector<std::uint8_t> arc_up_;
    // For a root: whether tree_up_ holds the minimal spanning forest of the tree's edges other than
    // those listed in pending_.
    std::vector<std::uint8_t> forest_valid_;
    // Edges inserted inside a tree with a valid forest since its forest was last made whole; the
    // next replay of that tree takes them into account.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_;
    std::uint64_t synced_changes_ = 0;  // the graph's change count after this analytic's last change
    bool trust_forest_edges_ = true;    // false once the graph changed behind the analytic's back
    // Scratch of apply, kept between calls: one byte of flags per vertex, all 0 outside apply, the
    // touched roots and the marked vertices; for a replay, the vertices whose forest edge upwards the
    // batch removes, the piece of every marked vertex, the pieces, and the candidate edges.
    std::vector<std::uint8_t> mark_;
    std::vector<std::uint32_t> touched_;
    std::vector<std::uint32_t> marked_;
    struct Piece {
        std::uint32_t root;     // of the tree the piece belongs to, before the batch
        std::uint32_t skipped;  // 1 for the piece of its tree whose lists are not read
        std::uint64_t degree;   // list entries of its vertices
    };
    std::vector<std::uint32_t> cuts_;
    std::vector<std::uint32_t> piece_;
    std::vector<Piece> pieces_;
    std::vector<std::uint32_t> walk_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint64_t> keys_tmp_;
    std::vector<std::uint32_t> digit_count_;

    static constexpr std::uint8_t kMarked = 1;     // a vertex of a touched tree
    static constexpr std::uint8_t kCut = 2;        // its forest edge upwards is removed
    static constexpr std::uint8_t kPieceKnown = 4; // piece_ holds its piece

    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // A replay reads the lists of the pieces outside the heaviest of each tree only while they
    // hold at most 1 / kReadShare of the touched vertices' list entries.
    static constexpr std::uint64_t kReadShare = 3;
    static constexpr std::size_t kAhead = 16;  // prefetch distance of the replay's loops

    // Root of v's tree; every vertex on the path is then linked to the root directly.
    std::uint32_t find_root(std::uint32_t v) noexcept {
        // One read of each parent, through a local base that the loops around keep in a register.
        std::uint32_t* const parent = parent_.data();
        std::uint32_t root = v;
        for (std::uint32_t up = parent[root]; up != root; up = parent[root]) root = up;
        for (std::uint32_t next = parent[v]; next != root; next = parent[v]) {
            parent[v] = root;
            v = next;
        }
        return root;
    }

    void grow_labels() {
        const std::uint64_t n = graph_.vertex_count();
        const std::size_t old = parent_.size();
        if (old >= n) return;
        // Reserve everything first so that a failed allocation leaves all arrays equally long.
        parent_.reserve(n);
        tree_rank_.reserve(n);
        next_.reserve(n);
        size_.reserve(n);
        clean_.reserve(n);
        forest_valid_.reserve(n);
        tree_up_.reserve(n);
        arc_up_.reserve(n);
        piece_.reserve(n);
        mark_.reserve(n);
        parent_.resize(n);
        next_.resize(n);
        for (std::size_t i = old; i < n; ++i) {
            parent_[i] = static_cast<std::uint32_t>(i);
            next_[i] = static_cast<std::uint32_t>(i);
        }
        tree_rank_.resize(n, 0);
        size_.resize(n, 1);
        clean_.resize(n, 1);
        forest_valid_.resize(n, 1);
        tree_up_.resize(n, kNone);
        arc_up_.resize(n, 0);
        piece_.resize(n, 0);
        mark_.resize(n, 0);
    }

    // Links two distinct roots by rank and returns the new root; on equal ranks ra stays the root.
    std::uint32_t link(std::uint32_t ra, std::uint32_t rb) noexcept {
        if (tree_rank_[ra] < tree_rank_[rb]) std::swap(ra, rb);
        parent_[rb] = ra;
        if (tree_rank_[ra] == tree_rank_[rb]) ++tree_rank_[ra];
        std::swap(next_[ra], next_[rb]);  // splices the two member lists
        size_[ra] += size_[rb];
        return ra;
    }

    // A rebuild unites the trees of j (root ra) and p (root rb) along the edge j-p: the edge joins
    // the spanning trees, stored at the end in the smaller tree after turning that tree's paths
    // so that the end is its top.
    std::uint32_t link_along(std::uint32_t ra, std::uint32_t rb, std::uint32_t j, std::uint32_t p) noexcept {
        if (size_[rb] <= size_[ra]) {
            make_top(p);
            tree_up_[p] = j;
            arc_up_[p] = 0;
        } else {
            make_top(j);
            tree_up_[j] = p;
            arc_up_[j] = 1;
        }
        return link(ra, rb);
    }

    void make_top(std::uint32_t x) noexcept {
        std::uint32_t below = kNone;
        std::uint8_t below_arc = 0;
        while (x != kNone) {
            const std::uint32_t up = tree_up_[x];
            const std::uint8_t arc = arc_up_[x];
            tree_up_[x] = below;
            arc_up_[x] = below_arc;
            below = x;
            below_arc = arc ^ 1;  // the same arc, seen from the other end
            x = up;
        }
    }

    // unite(j, p) for every out-neighbour p of j, ascending; with kMarkedOnly, only for marked p
    // below `limit`. On an undirected graph the neighbours below j are skipped: each was united with
    // j from its own list already (or, unmarked, is skipped anyway), so uniting again changes no
    // tree. Returns the number of neighbours read.
    template <bool kMarkedOnly>
    std::uint64_t unite_out_edges(std::uint32_t j, std::uint64_t limit) {
        std::uint32_t root = find_root(j);
        auto take = [&](std::uint32_t p) {
            if constexpr (kMarkedOnly) {
                if (p >= limit) return;
            }
            const std::uint32_t rp = find_root(p);
            if (rp == root) return;
            // A marked tree holds marked vertices only, so p is marked exactly when its root is;
            // asking only here keeps the marks out of the loop over edges that join nothing.
            if constexpr (kMarkedOnly) {
                if (mark_[rp] == 0) return;
            }
            root = link_along(root, rp, j, p);
        };
        const bool undirected = !graph_.directed();
        const auto& out = graph_.out_direction();
        if (!out.delta(j).empty()) {
            return graph_.for_each_out_neighbor(j, [&](std::uint32_t p) {
                if (!undirected || p > j) take(p);
            });
        }
        const auto list = out.base_list(j);
        const std::uint32_t* it = list.data();
        const std::uint32_t* const end = it + list.size();
        if (undirected) it = std::upper_bound(it, end, j);
        constexpr std::ptrdiff_t kAhead = 12;
        for (; it != end; ++it) {
            if (end - it > kAhead) __builtin_prefetch(parent_.data() + it[kAhead]);
            take(*it);
        }
        return list.size();
    }

    // unite(u, v) for an inserted edge u-v present in the graph, outside any rebuild. Joining two
    // trees whose forests are valid, the edge is a bridge of the union and joins the forests;
    // inside a tree, it waits in pending_ for the next replay of the tree.
    void insert_edge(std::uint32_t u, std::uint32_t v) {
        const std::uint32_t ru = find_root(u);
        const std::uint32_t rv = find_root(v);
        if (ru != rv) {
            const bool valid = forest_valid_[ru] && forest_valid_[rv];
            const std::uint32_t root = valid ? link_along(ru, rv, u, v) : link(ru, rv);
            // The tree no longer is what a rebuild of it would give.
            clean_[root] = 0;
            forest_valid_[root] = valid;
            return;
        }
        clean_[ru] = 0;
        if (!forest_valid_[ru] || u == v) return;
        if (tree_up_[u] == v || tree_up_[v] == u) {
            // A forest edge stays one when it gains an arc; the arc counts if it comes earlier.
            const std::uint32_t x = tree_up_[u] == v ? u : v;
            const std::uint32_t up = tree_up_[x];
            const std::uint64_t kept = arc_up_[x] ? key_of(x, up) : key_of(up, x);
            if (key_of(u, v) < kept) arc_up_[x] = static_cast<std::uint8_t>(x == u);
            return;
        }
        if (pending_.size() >= std::max<std::size_t>(1024, parent_.size() / 8)) {
            // Too many to look through at every replay: their trees take a full rebuild instead.
            for (const auto& e : pending_) forest_valid_[find_root(e.first)] = 0;
            pending_.clear();
            forest_valid_[ru] = 0;
            return;
        }
        pending_.emplace_back(u, v);
    }

    // After a rebuild or replay of the marked vertices, their trees' forests account for every edge.
    void drop_pending_of_marked() noexcept {
        std::size_t kept = 0;
        for (const auto& e : pending_) {
            if (mark_[e.first] == 0) pending_[kept++] = e;
        }
        pending_.resize(kept);
    }

    // Position of the edge j-p in the order a rebuild visits edges, and back.
    std::uint64_t key_of(std::uint32_t j, std::uint32_t p) const noexcept {
        if (!graph_.directed() && p < j) std::swap(j, p);
        return (std::uint64_t{j} << 32) | p;
    }

    // The piece of marked vertex x: the nearest vertex on its way up the forest whose edge upwards
    // the batch removes, or the top.
    std::uint32_t piece_of(std::uint32_t x) {
        walk_.clear();
        std::uint32_t piece;
        for (std::uint32_t y = x;;) {
            if (mark_[y] & kPieceKnown) {
                piece = piece_[y];
                break;
            }
            const std::uint32_t up = tree_up_[y];
            if ((mark_[y] & kCut) || up == kNone || !(mark_[up] & kMarked)) {
                piece = static_cast<std::uint32_t>(pieces_.size());
                pieces_.push_back(Piece{find_root(y), 0, 0});
                piece_[y] = piece;
                mark_[y] |= kPieceKnown;
                break;
            }
            walk_.push_back(y);
            y = up;
        }
        for (std::uint32_t y : walk_) {
            piece_[y] = piece;
            mark_[y] |= kPieceKnown;
        }
        return piece;
    }

    // Rebuilds the marked vertices (all below L; their trees' forests valid) by uniting along the
    // new minimal spanning forest only, which lies among: the forest edges the batch keeps, the
    // edges joining two pieces of a tree cut by the removed forest edges, the inserted edges inside
    // the marked vertices and the pending ones of their trees. Every edge joining two pieces has an
    // end outside the heaviest piece of its tree, so only the other pieces' lists are read. Returns
    // false, having changed no label, when those lists are too long to pay off.
    bool replay_marked(const UpdateBatch& batch, std::uint64_t L) {
        const bool directed = graph_.directed();
        for (std::uint32_t x : cuts_) mark_[x] |= kCut;
        std::uint64_t total = 0;
        WorkMeter meter;
        for (std::size_t i = 0; i < marked_.size(); ++i) {
            if (i + kAhead < marked_.size()) {
                const std::uint32_t up = tree_up_[marked_[i + kAhead]];
                if (up != kNone) {
                    __builtin_prefetch(mark_.data() + up);
                    __builtin_prefetch(piece_.data() + up);
                }
            }
            const std::uint32_t x = marked_[i];
            const std::uint64_t degree = graph_.out_degree(x) + (directed ? graph_.in_degree(x) : 0);
            pieces_[piece_of(x)].degree += degree;
            total += degree;
            meter.add(1);
        }
        // The heaviest piece of every tree is not read.
        {
            std::vector<std::uint32_t>& order = walk_;
            order.resize(pieces_.size());
            for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                if (pieces_[a].root != pieces_[b].root) return pieces_[a].root < pieces_[b].root;
                return pieces_[a].degree > pieces_[b].degree;
            });
            std::uint64_t read = total;
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (i == 0 || pieces_[order[i]].root != pieces_[order[i - 1]].root) {
                    pieces_[order[i]].skipped = 1;
                    read -= pieces_[order[i]].degree;
                }
            }
            if (read * kReadShare > total) return false;
        }
        keys_.clear();
        keys_.reserve(marked_.size() + 2 * cuts_.size() + 16);
        for (std::uint32_t x : marked_) {
            const std::uint32_t up = tree_up_[x];
            if (up == kNone || (mark_[x] & kCut)) continue;
            if (!directed) {
                keys_.push_back(key_of(x, up));
            } else {
                // No removal record named an arc between the ends of a kept forest edge: the arc
                // it stands for is present, and no earlier one was inserted but by this batch.
                keys_.push_back(arc_up_[x] ? key_of(x, up) : key_of(up, x));
            }
        }
        interruption_point(marked_.size());
        for (std::uint32_t x : marked_) {
            const std::uint32_t px = piece_[x];
            if (pieces_[px].skipped) continue;
            std::uint64_t seen = graph_.for_each_out_neighbor(x, [&](std::uint32_t y) {
                if (y < L && (mark_[y] & kMarked) && piece_[y] != px) keys_.push_back(key_of(x, y));
            });
            if (directed) {
                seen += graph_.for_each_in_neighbor(x, [&](std::uint32_t y) {
                    if (y < L && (mark_[y] & kMarked) && piece_[y] != px) keys_.push_back(key_of(y, x));
                });
            }
            meter.add(seen + 1);
        }
        auto candidate = [&](std::uint32_t u, std::uint32_t v) {
            if (u != v && u < L && v < L && (mark_[u] & kMarked) && (mark_[v] & kMarked) && graph_.has_edge(u, v)) {
                keys_.push_back(key_of(u, v));
            }
        };
        for (const EdgeUpdate& r : batch) {
            if (r.insert) candidate(r.u, r.v);
        }
        for (const auto& e : pending_) candidate(e.first, e.second);
        interruption_point(batch.size() + pending_.size());
        sort_keys(L);
        for (std::uint32_t v : marked_) reset(v);
        interruption_point(marked_.size());
        std::uint64_t tally = 0;
        const std::size_t count = keys_.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (i + kAhead < count) {
                // Most links hang a vertex that is still a root of its own: fetch its entries early.
                const auto q = static_cast<std::uint32_t>(keys_[i + kAhead]);
                __builtin_prefetch(parent_.data() + q);
                __builtin_prefetch(tree_rank_.data() + q);
                __builtin_prefetch(next_.data() + q);
                __builtin_prefetch(size_.data() + q);
                __builtin_prefetch(tree_up_.data() + q);
            }
            const std::uint64_t key = keys_[i];
            const auto j = static_cast<std::uint32_t>(key >> 32);
            const auto p = static_cast<std::uint32_t>(key);
            const std::uint32_t rj = find_root(j);
            const std::uint32_t rp = find_root(p);
            if (rj != rp) link_along(rj, rp, j, p);
            if (++tally == 1024) {
                interruption_point(tally);
                tally = 0;
            }
        }
        return true;
    }

    // Sorts keys_ ascending: least significant digit first over the bits that ids below L use.
    void sort_keys(std::uint64_t L) {
        if (keys_.size() < 4096) {
            std::sort(keys_.begin(), keys_.end());
            return;
        }
        unsigned id_bits = 1;
        while (id_bits < 32 && (std::uint64_t{1} << id_bits) < L) ++id_bits;
        // Packs both ids next to each other so that fewer passes cover them.
        for (std::uint64_t& k : keys_) k = ((k >> 32) << id_bits) | (k & 0xFFFFFFFFu);
        constexpr unsigned kDigit = 11;
        constexpr std::uint32_t kBuckets = 1u << kDigit;
        keys_tmp_.resize(keys_.size());
        digit_count_.resize(kBuckets);
        for (unsigned shift = 0; shift < 2 * id_bits; shift += kDigit) {
            std::fill(digit_count_.begin(), digit_count_.end(), 0u);
            for (std::uint64_t k : keys_) ++digit_count_[(k >> shift) & (kBuckets - 1)];
            std::uint32_t sum = 0;
            for (std::uint32_t& c : digit_count_) {
                const std::uint32_t here = c;
                c = sum;
                sum += here;
            }
            for (std::uint64_t k : keys_) keys_tmp_[digit_count_[(k >> shift) & (kBuckets - 1)]++] = k;
            keys_.swap(keys_tmp_);
            interruption_point(keys_.size());
        }
        const std::uint64_t low = (std::uint64_t{1} << id_bits) - 1;
        for (std::uint64_t& k : keys_) k = ((k >> id_bits) << 32) | (k & low);
    }

    void touch_root(std::uint32_t root) {
        if (mark_[root] != 0) return;
        touched_.push_back(root);
        mark_[root] = 1;
    }

    // Marks every vertex of the tree rooted at the touched root `root`.
    void mark_members(std::uint32_t root) {
        WorkMeter meter;
        for (std::uint32_t v = next_[root]; v != root; v = next_[v]) {
            marked_.push_back(v);
            mark_[v] = 1;
            meter.add(1);
        }
        marked_.push_back(root);
    }

    void clear_marks() noexcept {
        for (std::uint32_t v : touched_) mark_[v] = 0;
        for (std::uint32_t v : marked_) mark_[v] = 0;
        touched_.clear();
        marked_.clear();
        cuts_.clear();
        pieces_.clear();
        keys_.clear();
    }

    // Every marked vertex (all below L) becomes a root of its own; then the marked vertices, in
    // ascending order, are united with their marked out-neighbours below L.
    void rebuild_marked(std::uint64_t L) {
        if (marked_.size() * 64 < L) {
            std::sort(marked_.begin(), marked_.end());
            for (std::uint32_t v : marked_) reset(v);
            WorkMeter meter;
            for (std::uint32_t j : marked_) meter.add(unite_out_edges<true>(j, L) + 1);
            return;
        }
        // Many marked vertices: walk the marks in id order, eight at a time, once to take the
        // trees apart and once to unite.
        for_each_marked(L, [&](std::uint32_t v) { reset(v); });
        WorkMeter meter;
        for_each_marked(L, [&](std::uint32_t j) { meter.add(unite_out_edges<true>(j, L) + 1); });
    }

    void reset(std::uint32_t v) noexcept {
        parent_[v] = v;
        tree_rank_[v] = 0;
        next_[v] = v;
        size_[v] = 1;
        clean_[v] = 1;
        forest_valid_[v] = 1;
        tree_up_[v] = kNone;
    }

    template <class F>
    void for_each_marked(std::uint64_t L, F&& f) {
        const std::uint8_t* marks = mark_.data();
        for (std::uint64_t base = 0; base < L; base += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, marks + base, static_cast<std::size_t>(std::min<std::uint64_t>(8, L - base)));
            if (word == 0) continue;
            for (std::uint64_t j = base; j < std::min<std::uint64_t>(base + 8, L); ++j) {
                if (marks[j] != 0) f(static_cast<std::uint32_t>(j));
            }
        }
    }
};

}  // namespace kestrune
