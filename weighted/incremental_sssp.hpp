#pragma once
// Shortest-path distances from one source over a weighted dynamic graph, kept current through
// batches. A batch that only inserts edges or keeps or lowers weights is repaired from its edges
// outward. A batch that removes edges or raises weights is repaired locally as long as the
// distances are known to match the graph (every change since the last computation came through
// this object): the vertices whose distance may rise are reset and settled again from their
// intact in-neighbours. Otherwise, or when that region is large, all distances are recomputed.
// While in line, the repair also counts its work (vertices taken and neighbour entries walked)
// against that of the last full computation, and recomputes as soon as it has spent, or is bound
// to spend, more.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "analytics/edge_key_set.hpp"
#include "graph/interrupt.hpp"
#include "graph/prefetch.hpp"
#include "weighted/weighted_update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalWeightedSSSP {
public:
    // Distance of a vertex without a path. Reachable distances stay at or below unreachable - 1,
    // so no sum of a distance and a weight that passes the relaxation test can overflow.
    static constexpr std::uint64_t unreachable = (std::uint64_t{1} << 62) - 1;
    // A local repair that would reset more than this share of the vertices recomputes instead.
    static constexpr double kDefaultFullFraction = 0.25;

    BasicIncrementalWeightedSSSP(Graph& graph, std::uint32_t source) : graph_(&graph), source_(source) {
        recompute();
    }

    std::uint32_t source() const noexcept { return source_; }
    const std::vector<std::uint64_t>& distances() const noexcept { return distances_; }

    // The share of the vertices a local repair may reset before the batch is recomputed in full;
    // 1 or more never recomputes for size.
    double full_fraction() const noexcept { return full_fraction_; }
    void set_full_fraction(double fraction) noexcept { full_fraction_ = fraction; }

    // Work of the last full computation, and of the last apply's repair up to its end or to the
    // switch to a full computation (0 for a batch that took the full path at once).
    std::uint64_t full_work() const noexcept { return full_work_; }
    std::uint64_t last_repair_work() const noexcept { return spent_; }
    // Whether the last apply ended in a full computation.
    bool last_full_computation() const noexcept { return last_full_; }
    // Whether the distances are known to match the graph.
    bool in_line() const noexcept { return in_line_ && graph_->change_count() == seen_changes_; }

    void recompute() {
        in_line_ = false;
        full_computation();
        mark_in_line();
    }

    void apply(const WeightedUpdateBatch& batch) {
        const bool in_line = this->in_line();
        in_line_ = false;
        spent_ = 0;
        last_full_ = false;
        if (in_line) {
            apply_in_line(batch);
            mark_in_line();
        } else if (has_removal_or_increase(batch)) {
            graph_->apply(batch);
            full_computation();
            last_full_ = true;
            mark_in_line();
        } else {
            // The distances may be stale: repair from this batch alone and stay out of line
            // until the next full computation.
            graph_->apply(batch);
            repair_from_records(batch);
        }
    }

private:
    struct Frontier {
        std::uint64_t distance;
        std::uint32_t vertex;
    };

    // The frontier: a monotone priority queue on integer distances. Every distance pushed while
    // the settling runs is at least the last one taken, so an entry is kept in the bucket of the
    // highest bit in which its distance differs from that last one; taking the smallest empties
    // the lowest non-empty bucket into lower ones around its own minimum. An entry moves at most
    // once per bit, and the buckets keep their capacity between computations.
    class Frontiers {
    public:
        bool empty() const noexcept { return size_ == 0; }

        void clear() noexcept {
            for (auto& b : buckets_) b.clear();
            size_ = 0;
            last_ = 0;
        }

        void push(std::uint64_t distance, std::uint32_t vertex) {
            if (distance < last_) rebase(distance);
            buckets_[bucket(distance)].push_back(Frontier{distance, vertex});
            ++size_;
        }

        // Removes and returns an entry of the smallest distance; the heap must not be empty.
        Frontier pop() {
            if (buckets_[0].empty()) {
                std::size_t i = 1;
                while (buckets_[i].empty()) ++i;
                std::vector<Frontier>& from = buckets_[i];
                std::uint64_t low = from.front().distance;
                for (const Frontier& f : from) low = std::min(low, f.distance);
                last_ = low;
                for (const Frontier& f : from) buckets_[bucket(f.distance)].push_back(f);
                from.clear();
            }
            const Frontier top = buckets_[0].back();
            buckets_[0].pop_back();
            --size_;
            return top;
        }

    private:
        std::array<std::vector<Frontier>, 65> buckets_;
        std::uint64_t last_ = 0;
        std::size_t size_ = 0;

        std::size_t bucket(std::uint64_t distance) const noexcept {
            return distance == last_ ? 0 : static_cast<std::size_t>(std::bit_width(distance ^ last_));
        }

        // A distance below the last one taken (seeds pushed before a new settling): every entry is
        // filed again around the new, lower base.
        void rebase(std::uint64_t distance) {
            std::vector<Frontier> all;
            all.reserve(size_);
            for (auto& b : buckets_) {
                all.insert(all.end(), b.begin(), b.end());
                b.clear();
            }
            last_ = distance;
            for (const Frontier& f : all) buckets_[bucket(f.distance)].push_back(f);
        }
    };

    static constexpr std::uint64_t kNoBudget = ~std::uint64_t{0};
    // A unit of repair work (an entry walked with its marks, look-ups and frontier pushes) costs
    // about this many units of a full computation's; the repair may spend the full computation's
    // work divided by it.
    static constexpr std::uint64_t kRepairUnitCost = 2;
    // On small graphs a repair is never turned into a full computation for its cost.
    static constexpr std::uint64_t kMinBudget = 1024;

    Graph* graph_;
    std::uint32_t source_;
    std::vector<std::uint64_t> distances_;
    double full_fraction_ = kDefaultFullFraction;
    std::uint64_t full_work_ = 0;
    std::uint64_t spent_ = 0;
    std::uint64_t budget_ = kNoBudget;
    bool last_full_ = false;
    // The edges the current batch sets, each once (its last record decides its weight).
    EdgeKeySet seen_edges_;
    // True while distances_ are the shortest distances of the graph as it was after change
    // number seen_changes_.
    bool in_line_ = false;
    std::uint64_t seen_changes_ = 0;
    // Scratch of one computation, kept for its capacity. affected_mark_ is all kUntouched between
    // calls. A repair lists its candidates in affected_ (the heads first), waiting in
    // candidates_ by distance, and those whose distance rises in rising_.
    Frontiers heap_;
    Frontiers candidates_;
    std::vector<std::uint32_t> affected_;
    std::vector<std::uint32_t> rising_;
    std::vector<std::uint8_t> affected_mark_;
    enum Mark : std::uint8_t { kUntouched = 0, kWaiting, kKept, kRising };
    // The records of an in-line batch that may take a tight edge away, and for each the first
    // record of the batch on its edge (when the graph reports what its records find).
    std::vector<std::size_t> lookups_;
    std::vector<std::uint32_t> first_records_;
    // Per record of such a batch, the weight its edge had just before it, if present.
    struct Found {
        std::uint64_t weight;
        bool present;
    };
    std::vector<Found> found_;
    // How many records ahead the distances of a batch's endpoints are fetched.
    static constexpr std::size_t kDistanceAhead = 16;

    void mark_in_line() noexcept {
        in_line_ = true;
        seen_changes_ = graph_->change_count();
    }

    void push(std::uint64_t d, std::uint32_t v) { heap_.push(d, v); }

    void full_computation() {
        const std::uint64_t n = graph_->vertex_count();
        distances_.assign(n, unreachable);
        heap_.clear();
        if (source_ < n) {
            distances_[source_] = 0;
            push(0, source_);
        }
        const std::uint64_t before = spent_;
        spent_ = 0;
        propagate();
        full_work_ = spent_ + 1;
        spent_ = before;
    }

    // Against the graph before the batch: true at the first removal or weight increase.
    bool has_removal_or_increase(const WeightedUpdateBatch& batch) const {
        for (const WeightedEdgeUpdate& r : batch) {
            if (!r.insert) return true;
            const std::uint64_t* stored = graph_->find_weight(r.u, r.v);
            if (stored != nullptr && r.weight > *stored) return true;
        }
        return false;
    }

    // Extends the distances to the graph's vertex count (the source gets 0 once it exists),
    // relaxes every edge the batch set with the weight the graph now stores, and propagates.
    void repair_from_records(const WeightedUpdateBatch& batch) {
        heap_.clear();
        extend_to_graph();
        relax_records(batch);
        propagate();
    }

    void relax_records(const WeightedUpdateBatch& batch) {
        const bool undirected = !graph_->directed();
        for (const WeightedEdgeUpdate& r : batch) {
            relax_edge(r.u, r.v);
            if (undirected) relax_edge(r.v, r.u);
        }
    }

    void extend_to_graph() {
        const std::uint64_t known = distances_.size();
        const std::uint64_t n = graph_->vertex_count();
        if (known >= n) return;
        distances_.resize(n, unreachable);
        if (source_ >= known && source_ < n) {
            distances_[source_] = 0;
            push(0, source_);
        }
    }

    // The distances match the graph before the batch. The vertices whose distance may rise are
    // reached from the head of a removed or raised edge that was tight (on a shortest path)
    // through edges that are tight or shorter; of those, the ones left without a surviving path
    // of their old length (collect_and_reseed_affected) are reset and seeded from their other
    // in-neighbours, whose distances are lengths of surviving paths; the batch's edges are relaxed
    // as in any repair, and the propagation settles the rest.
    void apply_in_line(const WeightedUpdateBatch& batch) {
        affected_.clear();
        budget_ = std::max(full_work_ / kRepairUnitCost, kMinBudget);
        const bool undirected = !graph_->directed();
        // Only a record that can take a tight edge away needs the weight its edge had before the
        // batch. Those records are listed first, with the distances of records further on fetched
        // ahead. A batch applied record by record reports the weight each record finds, and an
        // edge's weight before the batch is what the edge's first record found; a batch laid in
        // by merging looks the weights up before it, with the maps' lines fetched in stages as
        // the graph's own record-by-record path does.
        const std::vector<WeightedEdgeUpdate>& records = batch.records();
        const std::size_t count = records.size();
        const bool reported = count < (std::size_t{1} << 32) && !graph_->applies_in_bulk(batch);
        if (reported) seen_edges_.prepare(count);
        lookups_.clear();
        first_records_.clear();
        for (std::size_t i = 0; i < count; ++i) {
            if (i + kDistanceAhead < count) fetch_distances(records[i + kDistanceAhead]);
            const WeightedEdgeUpdate& r = records[i];
            const std::uint32_t first = reported ? seen_edges_.first(edge_key(r), static_cast<std::uint32_t>(i)) : 0;
            if (may_lose_tight_edge(r.u, r.v, r) || (undirected && may_lose_tight_edge(r.v, r.u, r))) {
                lookups_.push_back(i);
                first_records_.push_back(first);
            }
        }
        if (reported) {
            found_.resize(count);
            graph_->apply(batch, [&](std::size_t i, const std::uint64_t* before) {
                found_[i] = before != nullptr ? Found{*before, true} : Found{0, false};
            });
            for (std::size_t k = 0; k < lookups_.size(); ++k) {
                if (k + kDistanceAhead < lookups_.size()) fetch_distances(records[lookups_[k + kDistanceAhead]]);
                const Found& before = found_[first_records_[k]];
                if (before.present) lost_edge_check(records[lookups_[k]], before.weight);
            }
        } else {
            constexpr unsigned stages = Graph::kFetchStages;
            constexpr std::size_t spacing = Graph::kFetchSpacing;
            for (std::size_t k = 0; k < lookups_.size(); ++k) {
                for (unsigned stage = 0; stage < stages; ++stage) {
                    const std::size_t at = k + (stages - stage) * spacing;
                    if (at < lookups_.size()) {
                        const WeightedEdgeUpdate& ahead = records[lookups_[at]];
                        graph_->fetch_weight(ahead.u, ahead.v, stage);
                    }
                }
                const WeightedEdgeUpdate& r = records[lookups_[k]];
                if (const std::uint64_t* stored = graph_->find_weight(r.u, r.v)) lost_edge_check(r, *stored);
            }
            graph_->apply(batch);
        }
        heap_.clear();
        extend_to_graph();
        if ((!affected_.empty() && !collect_and_reseed_affected()) || !relax_final_edges(batch) ||
            !propagate(budget_)) {
            full_computation();
            last_full_ = true;
        }
    }

    // A record on an edge of weight w before the batch: a removal, or a weight above w, takes the
    // edge away where it was tight.
    void lost_edge_check(const WeightedEdgeUpdate& r, std::uint64_t w) {
        if (r.insert && r.weight <= w) return;
        note_lost_edge(r.u, r.v, w);
        if (!graph_->directed()) note_lost_edge(r.v, r.u, w);
    }

    // The key of the edge a record changes: both directions of an undirected edge share it.
    std::uint64_t edge_key(const WeightedEdgeUpdate& r) const noexcept {
        std::uint32_t a = r.u, b = r.v;
        if (!graph_->directed() && b < a) std::swap(a, b);
        return (std::uint64_t{a} << 32) | b;
    }

    // Whether the record can remove, or raise the weight of, x->y while that edge is tight (its
    // weight is the difference of the distances): a removal, or a weight above that difference.
    bool may_lose_tight_edge(std::uint32_t x, std::uint32_t y, const WeightedEdgeUpdate& r) const noexcept {
        if (x >= distances_.size() || y >= distances_.size() || y == source_) return false;
        const std::uint64_t dx = distances_[x];
        const std::uint64_t dy = distances_[y];
        if (dy == unreachable || dx > dy) return false;
        return !r.insert || r.weight > dy - dx;
    }

    // Relaxes every edge that the batch leaves present, with the weight its last record set (the
    // weight the graph now stores), each edge once. False when the work passes the budget.
    bool relax_final_edges(const WeightedUpdateBatch& batch) {
        seen_edges_.prepare(batch.size());
        const bool undirected = !graph_->directed();
        for (std::size_t i = batch.size(); i-- > 0;) {
            if (i >= kDistanceAhead) fetch_distances(batch[i - kDistanceAhead]);
            const WeightedEdgeUpdate& r = batch[i];
            if (!seen_edges_.insert(edge_key(r)) || !r.insert) continue;
            relax_with(r.u, r.v, r.weight);
            if (undirected) relax_with(r.v, r.u, r.weight);
        }
        spent_ += batch.size();
        return spent_ <= budget_;
    }

    // Asks for the distances of a record's endpoints, where there are any.
    void fetch_distances(const WeightedEdgeUpdate& r) const noexcept {
        const std::uint64_t known = distances_.size();
        if (r.u < known && r.v < known) {
            prefetch_line(distances_.data() + r.u);
            prefetch_line(distances_.data() + r.v);
        }
    }

    void relax_with(std::uint32_t u, std::uint32_t v, std::uint64_t w) {
        const std::uint64_t du = distances_[u];
        if (du == unreachable || w > unreachable - du) return;
        const std::uint64_t d = du + w;
        if (d < distances_[v]) {
            distances_[v] = d;
            push(d, v);
        }
    }

    // x->y with weight w, as it was before the batch, is removed or raised by it.
    void note_lost_edge(std::uint32_t x, std::uint32_t y, std::uint64_t w) {
        const std::uint64_t dx = distances_[x];
        const std::uint64_t dy = distances_[y];
        if (y == source_ || dy == unreachable || dx > dy || w != dy - dx) return;
        affected_.push_back(y);
    }

    // Finds the vertices whose distance rises, resets and seeds them. False, with nothing
    // changed, when they pass the share of the vertices that a full computation handles more
    // cheaply, or their work passes the budget.
    //
    // The candidates are the heads in affected_ and every vertex that an edge tight or shorter
    // leads to from a vertex found to rise; they are taken in order of distance. A candidate
    // keeps its distance when an edge tight or shorter leads to it from a vertex that keeps its
    // own: one that was never a candidate and lies closer (all closer vertices are decided by
    // then), or a candidate already found to keep it. (A vertex never a candidate at the same
    // distance could still become one, through an edge of weight 0, and is not trusted.) Every
    // vertex that keeps its distance so has a surviving path of that length. The others rise:
    // they are reset and seeded from their in-neighbours that keep theirs.
    bool collect_and_reseed_affected() {
        const std::uint64_t n = graph_->vertex_count();
        if (affected_mark_.size() < n) affected_mark_.resize(n, 0);
        std::uint8_t* mark = affected_mark_.data();
        std::uint64_t* dist = distances_.data();
        const double limit_value = full_fraction_ * static_cast<double>(n);
        const std::uint64_t limit = limit_value >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(limit_value);
        // Clears the marks however this ends, an interruption included: affected_ lists every
        // candidate.
        struct ClearMarks {
            std::vector<std::uint32_t>& set;
            std::uint8_t* mark;
            ~ClearMarks() {
                for (const std::uint32_t v : set) mark[v] = kUntouched;
            }
        };
        candidates_.clear();
        std::size_t heads = 0;
        for (const std::uint32_t v : affected_) {
            if (mark[v] == kUntouched) {
                mark[v] = kWaiting;
                affected_[heads++] = v;
                candidates_.push(dist[v], v);
            }
        }
        affected_.resize(heads);
        ClearMarks clear{affected_, mark};
        rising_.clear();
        WorkMeter meter;
        const auto fetch = [&](std::uint32_t x) {
            prefetch_line(dist + x);
            prefetch_line(mark + x);
        };
        // The out-entries walked from a rising vertex stand for the work still to come: the
        // in-entries read to seed it again and the out-entries walked when it settles.
        std::uint64_t ahead = 0;
        while (!candidates_.empty()) {
            const Frontier top = candidates_.pop();
            const std::uint32_t y = top.vertex;
            const std::uint64_t dy = top.distance;
            std::uint64_t walked = 1;
            const bool keeps = graph_->find_in_neighbor(
                y,
                [&](std::uint32_t x, std::uint64_t w) {
                    const std::uint8_t m = mark[x];
                    const std::uint64_t dx = dist[x];
                    if (dx > dy || w > dy - dx) return false;
                    return m == kKept || (m == kUntouched && dx < dy);
                },
                fetch, walked);
            if (keeps) {
                mark[y] = kKept;
            } else {
                mark[y] = kRising;
                rising_.push_back(y);
                if (rising_.size() > limit) return false;
                const std::uint64_t out = 1 + graph_->for_each_neighbor(
                    y,
                    [&](std::uint32_t c, std::uint64_t w) {
                        const std::uint64_t dc = dist[c];
                        if (mark[c] != kUntouched || c == source_ || dc == unreachable || dy > dc || w > dc - dy) return;
                        mark[c] = kWaiting;
                        affected_.push_back(c);
                        candidates_.push(dc, c);
                    },
                    fetch);
                walked += out;
                ahead += 2 * out;
            }
            meter.add(walked);
            spent_ += walked;
            if (spent_ > budget_ || ahead > budget_ - spent_) return false;
        }
        for (const std::uint32_t v : rising_) dist[v] = unreachable;
        for (std::size_t i = 0; i < rising_.size(); ++i) {
            fetch_reseed_walks(i);
            const std::uint32_t v = rising_[i];
            std::uint64_t best = unreachable;
            const std::uint64_t walked = 1 + graph_->for_each_in_neighbor(
                v,
                [&](std::uint32_t x, std::uint64_t w) {
                    const std::uint64_t dx = dist[x];
                    if (mark[x] != kRising && w <= unreachable - dx && dx + w < best) best = dx + w;
                },
                fetch);
            meter.add(walked);
            spent_ += walked;
            if (best != unreachable) {
                dist[v] = best;
                push(best, v);
            }
        }
        return true;
    }

    // Fetches ahead for the reseed's walks of the in-neighbours of rising_[i] on: each stage for
    // the vertex kWalkSpacing further on than the next stage's.
    static constexpr std::size_t kWalkSpacing = 4;
    void fetch_reseed_walks(std::size_t i) const noexcept {
        constexpr unsigned stages = Graph::kWalkFetchStages;
        for (unsigned stage = 0; stage < stages; ++stage) {
            const std::size_t at = i + (stages - stage) * kWalkSpacing;
            if (at < rising_.size()) graph_->fetch_in_neighbors(rising_[at], stage);
        }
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

    // Settles the frontier; counts the work in spent_. False, with the frontier left as it is,
    // once the work passes `budget`.
    bool propagate(std::uint64_t budget = kNoBudget) {
        std::uint64_t* dist = distances_.data();
        WorkMeter meter;
        std::uint64_t work = spent_;
        while (!heap_.empty()) {
            const Frontier top = heap_.pop();
            const std::uint64_t d = top.distance;
            if (d != dist[top.vertex]) continue;
            const std::uint64_t walked = 1 + graph_->for_each_neighbor(
                top.vertex,
                [&](std::uint32_t y, std::uint64_t w) {
                    if (w <= unreachable - d && d + w < dist[y]) {
                        dist[y] = d + w;
                        push(d + w, y);
                    }
                },
                [&](std::uint32_t y) { prefetch_line(dist + y); });
            meter.add(walked);
            work += walked;
            if (work > budget) {
                spent_ = work;
                return false;
            }
        }
        spent_ = work;
        return true;
    }
};

}  // namespace kestrune
