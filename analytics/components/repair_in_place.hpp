/*
 * Changes forest, labels and union history only where a cut or join affects them, and gives up
 * when the history shows that the effect would reach further. repair_locally takes the inserted
 * edges first and the cut ones second; where the forest must change, both go through cut_locally,
 * which detaches the smaller side S, works out S's own unions, and either splices S back with
 * join_history or splits it off. A failure there sends the trees concerned to replay_or_rebuild.
 * The kSide and kLineage bits in mark_ are cleared again before the method that sets them returns.
 */
#pragma once
// Repairs in place of the trees whose labels are those a rebuild would give: what a rebuild would
// change, read from the kept union history (see incremental_components.hpp, which includes this
// file after the class).
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrune {

// Finds the forest edge that the edge u-v displaces and lets cut_locally replace it. The new edge
// has to be in the graph already, because the replacement is searched for there.
template <class Graph>
bool BasicIncrementalComponents<Graph>::swap_in(std::uint32_t u, std::uint32_t v, std::uint64_t L) {
    std::uint32_t x = kNone;
    if (forest_.up[u] == v || forest_.up[v] == u) {
        x = forest_.up[u] == v ? u : v;
    } else {
        std::uint32_t a = u, b = v;
        std::uint64_t met = kNever;
        // Steps up from the end whose union came earlier, so met ends as the key of the union that
        // brought u and v together: from keys 5 and 9, the end at 5 moves first.
        while (a != b) {
            const std::uint64_t ka = history_.at[a].key, kb = history_.at[b].key;
            if (ka == kNever && kb == kNever) return false;
            if (ka < kb) {
                met = ka;
                a = history_.at[a].up;
            } else {
                met = kb;
                b = history_.at[b].up;
            }
        }
        if (met == kNever) return false;
        x = lower_end({static_cast<std::uint32_t>(met >> 32), static_cast<std::uint32_t>(met)});
        if (x == kNone || forest_key(x) != met) return false;
    }
    return cut_locally(x, L);
}

template <class Graph>
void BasicIncrementalComponents<Graph>::collect_members(std::uint32_t root, std::vector<std::uint32_t>& out) {
    out.clear();
    out.push_back(root);
    for (std::uint32_t y = next_[root]; y != root; y = next_[y]) out.push_back(y);
}

// Rewrites rq's tree in the history as if the edge with key t had joined q to p at its time. Each
// false return comes before the first write to history_, so join_clean's caller can still use a
// plain link.
template <class Graph>
bool BasicIncrementalComponents<Graph>::join_history(std::uint32_t p, std::uint32_t rq, std::uint32_t q, std::uint64_t t,
                  const std::vector<std::uint32_t>& members) {
    int below = 0;
    const std::uint32_t pi = history_.root_before(p, t, below);
    // rq's tree must rank strictly lower: against a bound of 3, rank 2 passes and 3 does not. Its
    // roots then go under p's side without a tie, which is why raised is set to 0 below.
    if (history_.at[rq].rank >= history_.rank_at_least(pi, t, below)) return false;
    lineage_.clear();
    std::uint32_t rho = history_.root_before(q, t);
    int rank = history_.rank_before(rho, t);
    if (rank == UnionHistory::kUnknown) return false;
    lineage_.push_back(LineageStep{rho, t, rank});
    while (history_.at[rho].up != rho) {
        const std::uint32_t next = history_.at[rho].up;
        const std::uint64_t since = history_.at[rho].key;
        // A union raises a rank only between equals, so next had rho's rank just before a union
        // marked raised.
        rank = history_.at[rho].raised ? history_.at[rho].rank : history_.rank_before(next, since);
        if (rank == UnionHistory::kUnknown) return false;
        lineage_.push_back(LineageStep{next, since, rank});
        rho = next;
    }
    if (rho != rq) return false;
    for (std::size_t i = 0; i < lineage_.size(); ++i) {
        mark_[lineage_[i].root] |= kLineage;
        piece_[lineage_[i].root] = static_cast<std::uint32_t>(i);
    }
    repoint_.clear();
    for (std::uint32_t y : members) {
        const std::uint32_t up = history_.at[y].up;
        if (up == y || (mark_[y] & kLineage) || !(mark_[up] & kLineage)) continue;
        // Once under p's side, a lineage root takes no more unions: with since 10, a member that
        // joined it at 15 moves to p's root before 15, while one that joined at 7 stays.
        if (history_.at[y].key > lineage_[piece_[up]].since) repoint_.push_back(y);
    }
    for (const LineageStep& step : lineage_) {
        mark_[step.root] &= static_cast<std::uint8_t>(~kLineage);
        history_.freeze(step.root, step.rank, step.since);
        history_.at[step.root].up = history_.root_before(p, step.since);
        history_.at[step.root].key = step.since;
        history_.at[step.root].raised = 0;
    }
    for (std::uint32_t y : repoint_) {
        history_.at[y].up = history_.root_before(p, history_.at[y].key);
        history_.at[y].raised = 0;
    }
    return true;
}

// Returns true when trees were replayed as a whole, false when each change was made in place or
// needed none.
template <class Graph>
bool BasicIncrementalComponents<Graph>::repair_locally(const UpdateBatch& batch, std::uint64_t L) {
    for (std::uint32_t root : touched_) mark_[root] = 0;
    bool ok = true;
    for (std::size_t i : inside_) {
        const EdgeUpdate& r = batch[i];
        if (r.u == r.v || !graph_.has_edge(r.u, r.v)) continue;
        if (!joins_nothing(r.u, r.v) && !swap_in(r.u, r.v, L)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        // The swaps made so far changed the forest: the cut edges are found again by their ends.
        cuts_.clear();
        for (const auto& e : cut_edges_) {
            const std::uint32_t x = lower_end(e);
            if (x != kNone) cuts_.push_back(x);
        }
        std::vector<std::uint32_t> roots;
        roots.swap(touched_);
        for (std::uint32_t root : roots) touch_root(find_root(root));
        std::uint64_t count = 0;
        for (std::uint32_t root : touched_) count += size_[root];
        mark_touched(count, L);
        replay_or_rebuild(batch, L, true);
        return true;
    }
    std::sort(cut_edges_.begin(), cut_edges_.end());
    cut_edges_.erase(std::unique(cut_edges_.begin(), cut_edges_.end()), cut_edges_.end());
    cuts_.clear();
    for (std::size_t k = 0; k < cut_edges_.size(); ++k) {
        const std::uint32_t x = lower_end(cut_edges_[k]);
        if (x == kNone) continue;
        // A nonzero arc stands for x to up, zero for up to x. On a directed graph the opposite arc
        // does not save the edge, as it has another key.
        const std::uint32_t up = forest_.up[x];
        // The arc the forest edge stands for is back (or never went): nothing is cut.
        if (forest_.arc[x] ? graph_.has_edge(x, up) : graph_.has_edge(up, x)) continue;
        if (cut_locally(x, L)) continue;
        // The trees of this and the remaining cuts are replayed.
        touched_.clear();
        // cut_locally returns false only before it cuts the forest, so x still hangs by its edge
        // and can go into cuts_.
        for (std::size_t m = k; m < cut_edges_.size(); ++m) {
            const std::uint32_t y = m == k ? x : lower_end(cut_edges_[m]);
            if (y == kNone) continue;
            if (forest_.up[y] != kNone) cuts_.push_back(y);
            touch_root(find_root(y));
        }
        std::uint64_t count = 0;
        for (std::uint32_t root : touched_) count += size_[root];
        mark_touched(count, L);
        replay_or_rebuild(batch, L, true);
        return true;
    }
    return false;
}

template <class Graph>
std::uint32_t BasicIncrementalComponents<Graph>::lower_end(std::pair<std::uint32_t, std::uint32_t> e) const noexcept {
    if (forest_.up[e.first] == e.second) return e.first;
    if (forest_.up[e.second] == e.first) return e.second;
    return kNone;
}

// Takes the edge above x out of the forest and repairs the tree around it. On false the forest is
// as before, but the history may have changed already, so the caller must replay the tree or stop
// treating it as clean.
template <class Graph>
bool BasicIncrementalComponents<Graph>::cut_locally(std::uint32_t x, std::uint64_t L) {
    const std::uint32_t y = forest_.up[x];
    const std::uint64_t te = forest_key(x);
    const std::uint32_t top = find_root(x);
    const bool below = forest_.smaller_side(x, side_);
    interruption_point(side_.size());
    const std::uint32_t b = below ? x : y;
    for (std::uint32_t s : side_) mark_[s] |= kSide;
    auto fail = [&] {
        for (std::uint32_t s : side_) mark_[s] &= static_cast<std::uint8_t>(~kSide);
        return false;
    };
    // The union at the cut must have moved S's tree below the other side's.
    const std::uint32_t lo = history_.root_before(b, te);
    // Only then do the other side's roots and ranks stay the same without S. A raised rank could
    // have decided later unions there, and with top in S the tree would lose its root.
    if (history_.at[lo].key != te || history_.at[lo].raised || (mark_[top] & kSide)) return fail();
    for (std::uint32_t w = history_.at[lo].up;; w = history_.at[w].up) {
        if (mark_[w] & kSide) return fail();
        if (history_.at[w].up == w) break;
    }
    crossings_.clear();
    for (std::uint32_t s : side_) {
        const std::uint32_t up = history_.at[s].up;
        if (up == s) return fail();
        if (mark_[up] & kSide) continue;
        // The rank of top is not recomputed below, which is right only if no union with a part of
        // S raised a rank.
        if (history_.at[s].raised) return fail();
        crossings_.emplace_back(history_.at[s].key, s);
    }
    std::sort(crossings_.begin(), crossings_.end());
    if (crossings_.front().second != lo) return fail();
    // The replacement: the earliest edge between S and the rest of the tree.
    const bool directed = graph_.directed();
    std::uint64_t best = kNever;
    std::uint32_t best_s = kNone, best_a = kNone;
    auto across = [&](std::uint32_t s, std::uint32_t a, std::uint64_t k) {
        if (k >= best || a >= L || (mark_[a] & kSide) || find_root(a) != top) return;
        best = k;
        best_s = s;
        best_a = a;
    };
    WorkMeter meter;
    for (std::uint32_t s : side_) {
        std::uint64_t seen = graph_.for_each_out_neighbor(s, [&](std::uint32_t a) { across(s, a, key_of(s, a)); });
        // The source leads an arc's key, so for s = 7 and a = 3 the in-arc (3, 7) comes before the
        // out-arc (7, 3).
        if (directed) seen += graph_.for_each_in_neighbor(s, [&](std::uint32_t a) { across(s, a, key_of(a, s)); });
        meter.add(seen + 1);
    }
    // S's unions on their own: the tree S had at the cut absorbs, in time order, the trees of
    // S that had joined the other side's roots, by rank and the first end of their edge.
    std::uint32_t root = lo;
    history_.unhook(lo);
    // Starts at 1 because crossing 0 is the union over the cut edge itself, which no longer takes
    // place.
    for (std::size_t i = 1; i < crossings_.size(); ++i) {
        const std::uint64_t t = crossings_[i].first;
        const std::uint32_t s = crossings_[i].second;
        const auto j = static_cast<std::uint32_t>(t >> 32);
        const bool first_in_s = history_.root_before(j, t) == s;
        const int rr = history_.at[root].rank;
        const int rs = history_.at[s].rank;
        if (rr > rs || (rr == rs && !first_in_s)) {
            history_.absorb(root, s, t);
        } else {
            history_.unhook(s);
            history_.absorb(s, root, t);
            root = s;
        }
    }
    if (best != kNever) {
        if (!join_history(best_a, root, best_s, best, side_)) return fail();
        forest_.cut(x);
        // S stays in the tree: its labels and the tree's root and rank are unchanged.
        for (std::uint32_t s : side_) {
            mark_[s] &= static_cast<std::uint8_t>(~kSide);
            parent_[s] = top;
        }
        // S was cut off first, and best_s has to be its top before it can hang from best_a.
        forest_.make_top(best_s);
        forest_.hang(best_s, best_a, static_cast<std::uint8_t>(best == key_of(best_s, best_a) && directed));
        note_forest_key(best);
        return true;
    }
    // S becomes a tree of its own.
    forest_.cut(x);
    // Members leave the ring one at a time, which also works when neighbours in it both belong to
    // S; top is outside S, so a ring remains.
    for (std::uint32_t s : side_) {
        mark_[s] &= static_cast<std::uint8_t>(~kSide);
        next_[prev_[s]] = next_[s];
        prev_[next_[s]] = prev_[s];
    }
    for (std::size_t i = 0; i < side_.size(); ++i) {
        const std::uint32_t s = side_[i];
        parent_[s] = root;
        next_[s] = side_[i + 1 < side_.size() ? i + 1 : 0];
        prev_[s] = side_[i > 0 ? i - 1 : side_.size() - 1];
    }
    // A tree of 10 that loses a side of 3 keeps 7 under top and has 3 under root.
    size_[top] -= static_cast<std::uint32_t>(side_.size());
    size_[root] = static_cast<std::uint32_t>(side_.size());
    tree_rank_[root] = history_.at[root].rank;
    clean_[root] = 1;
    forest_valid_[root] = 1;
    return true;
}

}  // namespace kestrune
