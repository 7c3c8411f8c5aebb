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
// every other unite joins nothing. The analytic keeps that spanning forest (`forest_`), with its
// keys sorted between batches, and, where the touched trees' forests are current, replays the new
// minimal forest instead of reading every edge: it lies among the kept forest edges that survive,
// the edges that join two pieces into which the removed forest edges cut their tree (found from
// the lists of every piece but the heaviest of each tree), and the edges inserted since
// (components/replay.hpp). The touched vertices are counted by the trees' sizes.
//
// A tree whose labels are those a rebuild would give also keeps the history of that rebuild's
// union process (components/union_history.hpp). A batch whose removals touch only such trees is
// repaired in place where the history shows what a rebuild would change: an insertion inside the
// tree that would join nothing at its time changes nothing; a removed forest edge changes the
// union sequence at the cut and at its replacement only, so the smaller side of the cut is walked
// (components/spanning_forest.hpp), its unions replayed on their own, and, with the replacement,
// attached back below the other side's roots where its ranks cannot win. Where the history cannot
// vouch for that, the touched trees are replayed as above (components/repair_in_place.hpp).
// Insertions joining two such trees keep the history too when the one's ranks cannot win against
// the other's; an insertion inside one that a rebuild would unite along is swapped into the forest
// as the replacement of the forest edge it displaces.
//
// It trusts the forest only while every change of the graph has passed through it (the graph's
// change count tells).
//
// This file holds the class, its members and the choice of repair per batch (apply); the jobs
// live in analytics/components/: rebuild.hpp (marking, rebuild from every edge, links),
// insertions.hpp, repair_in_place.hpp, replay.hpp, forest_keys.hpp, with the spanning forest
// (spanning_forest.hpp) and the union history (union_history.hpp) as classes of their own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "analytics/components/spanning_forest.hpp"
#include "analytics/components/union_history.hpp"
#include "graph/interrupt.hpp"
#include "graph/prefetch.hpp"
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
        // Construction unites in key order: the keys it linked along are the forest's, sorted.
        kept_keys_.swap(linked_);
        linked_.clear();
        kept_keys_valid_ = true;
    }

    // The label of v. An id the forest has no entry for (no edge of it has passed through this
    // analytic) is a component by itself.
    std::uint32_t component(std::uint32_t v) {
        if (v >= parent_.size()) return v;
        return find_root(v);
    }

    std::uint64_t last_repaired_vertices() const noexcept { return last_repaired_vertices_; }
    // Inserted edges waiting for the next replay of their trees (see pending_).
    std::size_t pending_edges() const noexcept { return pending_.size(); }

    void apply(const UpdateBatch& batch) {
        const std::size_t L = parent_.size();
        if (graph_.change_count() != synced_changes_) trust_forest_edges_ = false;
        bool graph_touched = false;
        try {
            // The roots of every component a removal record touches, as the labels stand before
            // the batch; the kept forest edges the records remove; and whether the touched
            // components may be repaired in place (their histories kept) or replayed from their
            // forests.
            bool local = trust_forest_edges_;
            bool replay = trust_forest_edges_;
            for (const EdgeUpdate& r : batch) {
                if (r.insert || r.u >= L || r.v >= L) continue;
                const std::uint32_t ru = find_root(r.u);
                const std::uint32_t rv = find_root(r.v);
                touch_root(ru);
                touch_root(rv);
                if (!forest_valid_[ru] || !forest_valid_[rv]) replay = false;
                if (!clean_[ru] || !clean_[rv]) local = false;
                if (forest_.up[r.u] == r.v) cuts_.push_back(r.u);
                if (forest_.up[r.v] == r.u) cuts_.push_back(r.v);
            }
            // The cut edges by their ends: a repair in place changes the forest as it goes.
            for (std::uint32_t x : cuts_) cut_edges_.emplace_back(x, forest_.up[x]);
            // Many cuts: each is likely to meet one the history cannot vouch for; a replay pays off.
            if (cuts_.size() > kLocalCuts) local = false;
            std::uint64_t repaired = 0;
            for (std::uint32_t root : touched_) repaired += size_[root];
            last_repaired_vertices_ = repaired;
            if (local && !touched_.empty()) {
                // Insertions inside one touched tree are looked at against its history after the
                // graph step; one joining two touched trees sends the batch to a replay.
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    const EdgeUpdate& r = batch[i];
                    if (!r.insert || r.u >= L || r.v >= L) continue;
                    const std::uint32_t ru = find_root(r.u);
                    const std::uint32_t rv = find_root(r.v);
                    if (mark_[ru] == 0 || mark_[rv] == 0) continue;
                    if (ru != rv) {
                        local = false;
                        break;
                    }
                    inside_.push_back(i);
                }
                // Each insertion inside may take a cut of its own (swap_in): with the cuts, many
                // are likely to meet one the history cannot vouch for, after work a replay would
                // not have needed.
                if (cuts_.size() + inside_.size() > kLocalCuts) local = false;
                if (!local) inside_.clear();
            }
            if (!local && !touched_.empty()) mark_touched(repaired, L);
            graph_touched = !batch.empty();
            graph_.apply(batch);
            synced_changes_ = graph_.change_count();
            grow_labels();
            bool rebuilt = false;
            if (local && !touched_.empty()) {
                rebuilt = repair_locally(batch, L);
            } else if (!marked_.empty()) {
                replay_or_rebuild(batch, L, replay);
                rebuilt = true;
            }
            // An insertion that a later record of the batch undid joins nothing.
            std::size_t next_inside = 0;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // The labels and forest entries where the insertion kAhead records on starts.
                if (i + kAhead < batch.size()) {
                    const EdgeUpdate& ahead = batch[i + kAhead];
                    if (ahead.insert && ahead.u < parent_.size() && ahead.v < parent_.size()) {
                        prefetch_line(parent_.data() + ahead.u);
                        prefetch_line(parent_.data() + ahead.v);
                        prefetch_line(forest_.up.data() + ahead.u);
                        prefetch_line(forest_.up.data() + ahead.v);
                    }
                }
                const EdgeUpdate& r = batch[i];
                if (!r.insert) continue;
                // An edge inside the repaired vertices took part in the repair.
                if (next_inside < inside_.size() && inside_[next_inside] == i) {
                    ++next_inside;
                    continue;
                }
                if (!graph_.has_edge(r.u, r.v)) continue;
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
    // The members of every tree in a circular list, both ways.
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> prev_;
    std::vector<std::uint32_t> size_;  // vertices of the tree; meaningful for roots
    // For a root: whether its tree is exactly what a rebuild of its vertices would give now, and
    // history_ holds the union process of that rebuild (the physical forest then only links
    // vertices to their ancestors in that process).
    std::vector<std::uint8_t> clean_;
    // The edges along which rebuilds united trees, as a spanning tree per tree of the forest. An
    // edge u-v is one of them exactly when forest_.up[u] = v or forest_.up[v] = u. On a directed
    // graph, forest_.arc tells the arc it stands for: the earliest of the edge's present arcs.
    SpanningForest forest_;
    UnionHistory history_;
    // For a root: whether forest_ holds the minimal spanning forest of the tree's edges other than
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
    std::vector<std::size_t> bucket_start_;
    std::vector<std::size_t> bucket_fill_;
    // For a repair in place: the insertion records inside touched trees (their batch positions),
    // the cut forest edges, the smaller side of a cut, the unions that joined it to the rest, and
    // the roots a joined tree's unions passed through.
    std::vector<std::size_t> inside_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cut_edges_;
    std::vector<std::uint32_t> side_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> crossings_;
    struct LineageStep {
        std::uint32_t root;
        std::uint64_t since;  // from this time on, its absorptions join the other tree
        int rank;             // its rank just before
    };
    std::vector<LineageStep> lineage_;
    std::vector<std::uint32_t> repoint_;
    // The forest's keys, sorted, kept between batches: kept_keys_ as last sorted, new_keys_ the
    // keys of forest edges hung since (either may hold keys that are no longer the forest's);
    // linked_ the keys a rebuild links along, in order; forest_keys_ scratch of a replay.
    std::vector<std::uint64_t> kept_keys_;
    std::vector<std::uint64_t> new_keys_;
    std::vector<std::uint64_t> linked_;
    std::vector<std::uint64_t> forest_keys_;
    std::vector<std::uint64_t> other_keys_;  // of a replay: the forest keys outside the marked trees
    bool kept_keys_valid_ = false;
    bool other_keys_valid_ = false;

    static constexpr std::uint8_t kMarked = 1;      // a vertex of a touched tree
    static constexpr std::uint8_t kCut = 2;         // its forest edge upwards is removed
    static constexpr std::uint8_t kPieceKnown = 4;  // piece_ holds its piece
    static constexpr std::uint8_t kSide = 8;        // on the smaller side of a cut
    static constexpr std::uint8_t kLineage = 16;    // a root the joined tree's unions passed through

    static constexpr std::uint32_t kNone = SpanningForest::kNone;
    static constexpr std::uint64_t kNever = UnionHistory::kNever;
    // A replay reads the lists of the pieces outside the heaviest of each tree only while they
    // hold at most 1 / kReadShare of the touched vertices' list entries.
    static constexpr std::uint64_t kReadShare = 3;
    static constexpr std::size_t kAhead = 16;  // prefetch distance of the replay's loops
    // Base-list length from which a rebuild enters a list with deltas at the neighbours it unites.
    static constexpr std::size_t kEnterAbove = 32;
    // At most this many cuts and insertions inside the touched trees are repaired in place.
    static constexpr std::size_t kLocalCuts = 256;
    // Steps up the forest from each end after which forest_path_before gives up (the forests of
    // R-MAT graphs at scales 16 and 18 are about 5 deep on average and at most 16).
    static constexpr std::uint32_t kPathSteps = 64;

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

    void grow_labels();

    // Links two distinct roots by rank and returns the new root; on equal ranks ra stays the root.
    std::uint32_t link(std::uint32_t ra, std::uint32_t rb) noexcept {
        if (tree_rank_[ra] < tree_rank_[rb]) std::swap(ra, rb);
        parent_[rb] = ra;
        if (tree_rank_[ra] == tree_rank_[rb]) ++tree_rank_[ra];
        // Splices the two member lists.
        std::swap(next_[ra], next_[rb]);
        prev_[next_[ra]] = ra;
        prev_[next_[rb]] = rb;
        size_[ra] += size_[rb];
        return ra;
    }

    // Unites the trees of j (root ra) and p (root rb) along the edge j-p: the edge joins the
    // spanning trees, stored at the end in the smaller tree after turning that tree's paths so
    // that the end is its top.
    std::uint32_t link_along(std::uint32_t ra, std::uint32_t rb, std::uint32_t j, std::uint32_t p) noexcept;

    // link_along for a rebuild, which reaches its edges in key order: the history records it.
    std::uint32_t link_in_order(std::uint32_t ra, std::uint32_t rb, std::uint32_t j, std::uint32_t p) noexcept;

    // The key of the forest edge from x upwards: the position of the arc it stands for.
    std::uint64_t forest_key(std::uint32_t x) const noexcept {
        const std::uint32_t up = forest_.up[x];
        return forest_.arc[x] ? key_of(x, up) : key_of(up, x);
    }
    // unite(j, p) for every out-neighbour p of j, ascending; with kMarkedOnly, only for marked p
    // below `limit`. On an undirected graph the neighbours below j are skipped: each was united with
    // j from its own list already (or, unmarked, is skipped anyway), so uniting again changes no
    // tree. Returns the number of neighbours read.
    template <bool kMarkedOnly>
    std::uint64_t unite_out_edges(std::uint32_t j, std::uint64_t limit);

    // unite(u, v) for an inserted edge u-v present in the graph, outside any rebuild. Joining two
    // trees whose forests are valid, the edge is a bridge of the union and joins the forests; it
    // keeps their histories when the one tree's ranks cannot win against the other's. Inside a
    // tree, an edge that joins nothing at its time changes nothing a rebuild would do; any other
    // waits in pending_ for the next replay of the tree.
    void insert_edge(std::uint32_t u, std::uint32_t v);

    // Whether the present edge u-v inside one clean tree leaves what a rebuild gives unchanged:
    // its ends were in one tree of the union process before its time, or it is a forest edge whose
    // arc stays the earliest.
    bool joins_nothing(std::uint32_t u, std::uint32_t v) const noexcept;

    // Whether every forest edge on the path between u and v, two vertices of one spanning tree,
    // comes before time t: then an edge u-v of time t is in no minimal spanning forest of the
    // tree's edges with the pending ones, and once later cuts make it one, a replay finds it among
    // the edges between pieces, as it finds every edge it was never told about. Walks up from
    // both ends, at most kPathSteps from each; false where a walk would be longer.
    bool forest_path_before(std::uint32_t u, std::uint32_t v, std::uint64_t t) const noexcept;

    // Takes the present edge u-v inside a clean tree, along which a rebuild would now unite, into
    // the forest: the forest edge it displaces is the one whose union first put u and v in one
    // tree (the latest on the forest path between them), or, on a directed graph, the edge u-v
    // itself with a later arc; that edge is cut with u-v as its replacement. False as for
    // cut_locally.
    bool swap_in(std::uint32_t u, std::uint32_t v, std::uint64_t L);

    // Joins clean trees ra and rb along the new edge u-v, their histories included, when the tree
    // of lower rank (the smaller one) cannot win any union: it hangs below the other's roots.
    bool join_clean(std::uint32_t ru, std::uint32_t u, std::uint32_t rv, std::uint32_t v);

    void collect_members(std::uint32_t root, std::vector<std::uint32_t>& out);

    // The history of tree Q (root rq, vertices `members`) joined at time t by the edge p-q to the
    // tree of p, whose roots outrank every root of Q from t on: each union that the process of Q
    // made into q's tree from t on now attaches a tree of Q below the root of p's tree at that
    // time; Q's other unions stay. Changes nothing and returns false when the ranks do not allow
    // it or are not known.
    bool join_history(std::uint32_t p, std::uint32_t rq, std::uint32_t q, std::uint64_t t,
                      const std::vector<std::uint32_t>& members);

    // Marks every vertex of every touched tree (marked_), for a replay or rebuild.
    void mark_touched(std::uint64_t repaired, std::uint64_t L);

    void replay_or_rebuild(const UpdateBatch& batch, std::uint64_t L, bool replay);

    // Whether key k is the key of a forest edge now.
    bool is_forest_key(std::uint64_t k) const noexcept;

    // A forest edge hung with key k since the kept keys were sorted.
    void note_forest_key(std::uint64_t k);

    // Every forest key now, ascending, into `out`: the kept keys and the new ones that still are.
    void current_forest_keys(std::vector<std::uint64_t>& out);

    // Sorts the forest keys again: merged from the kept ones, or, if they were given up, sorted
    // from the forest itself.
    void refresh_kept_keys(std::uint64_t L);

    // Repairs the touched trees, all clean, in place: insertions inside them must join nothing at
    // their time (checked against the histories before any cut), then every removed forest edge
    // is cut on its own. Where that cannot be done, the trees still to repair are replayed; returns
    // whether that happened (their vertices are then marked).
    bool repair_locally(const UpdateBatch& batch, std::uint64_t L);

    // The vertex below the forest edge a-b, or kNone if it no longer is one.
    std::uint32_t lower_end(std::pair<std::uint32_t, std::uint32_t> e) const noexcept;

    // Cuts the forest edge from x upwards, absent from the graph, out of x's clean tree. The
    // smaller side S must not hold a root that any union from the cut's time on left on top, and
    // no union that moved a tree of S below the other side's roots may have raised a rank: then
    // the other side's unions stay as they were, and S's own run on their own. The replacement,
    // the earliest edge across, joins S back when S's ranks cannot win there (join_history).
    // Returns false when the tree must be replayed instead: its labels and forest are unchanged,
    // its history is not.
    bool cut_locally(std::uint32_t x, std::uint64_t L);

    // After a rebuild or replay of the marked vertices, their trees' forests account for every edge.
    void drop_pending_of_marked() noexcept;

    // Position of the edge j-p in the order a rebuild visits edges, and back.
    std::uint64_t key_of(std::uint32_t j, std::uint32_t p) const noexcept {
        if (!graph_.directed() && p < j) std::swap(j, p);
        return (std::uint64_t{j} << 32) | p;
    }

    // The piece of marked vertex x: the nearest vertex on its way up the forest whose edge upwards
    // the batch removes, or the top.
    std::uint32_t piece_of(std::uint32_t x);

    // Rebuilds the marked vertices (all below L; their trees' forests valid) by uniting along the
    // new minimal spanning forest only, which lies among: the forest edges the batch keeps, the
    // edges joining two pieces of a tree cut by the removed forest edges, the inserted edges inside
    // the marked vertices and the pending ones of their trees. Every edge joining two pieces has an
    // end outside the heaviest piece of its tree, so only the other pieces' lists are read. Returns
    // false, having changed no label, when those lists are too long to pay off.
    bool replay_marked(const UpdateBatch& batch, std::uint64_t L);

    // Unites along the keys of keys_ (in any order; every id below L) and of forest_keys_
    // (ascending), taken together in ascending order, as a rebuild reaches them.
    void unite_in_key_order(std::uint64_t L);

    // Sorts keys_ ascending: least significant digit first over the bits that ids below L use.
    void sort_keys(std::uint64_t L);

    void touch_root(std::uint32_t root) {
        if (mark_[root] != 0) return;
        touched_.push_back(root);
        mark_[root] = 1;
    }

    // Marks every vertex of the tree rooted at the touched root `root`.
    void mark_members(std::uint32_t root);

    void clear_marks() noexcept {
        for (std::uint32_t v : touched_) mark_[v] = 0;
        for (std::uint32_t v : marked_) mark_[v] = 0;
        touched_.clear();
        marked_.clear();
        cuts_.clear();
        pieces_.clear();
        keys_.clear();
        inside_.clear();
        cut_edges_.clear();
    }

    // Every marked vertex (all below L) becomes a root of its own; then the marked vertices, in
    // ascending order, are united with their marked out-neighbours below L.
    void rebuild_marked(std::uint64_t L);

    void reset(std::uint32_t v) noexcept;

    template <class F>
    void for_each_marked(std::uint64_t L, F&& f);
};

}  // namespace kestrune

#include "analytics/components/forest_keys.hpp"
#include "analytics/components/insertions.hpp"
#include "analytics/components/rebuild.hpp"
#include "analytics/components/repair_in_place.hpp"
#include "analytics/components/replay.hpp"
