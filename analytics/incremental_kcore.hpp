#pragma once
// Core numbers of a dynamic graph.
//
// Undirected graph, while every change to it came through this analytic: each changed edge moves
// the core numbers of only the vertices it can affect, found through a peeling order kept along
// with the core numbers (kcore/level_order.hpp, repaired by kcore/core_removals.hpp and
// kcore/core_insertions.hpp). Connected components are kept along for `last_repaired_vertices`
// (kcore/components.hpp).
//
// A batch is reduced to the edges whose presence it changes, and the work of repairing them is
// estimated from the degrees they touch: a batch whose estimate passes what a full peel of the
// graph costs is applied and peeled whole at once. Otherwise it is applied to the graph as a
// whole; then the removals are repaired on the graph without the insertions, and the insertions
// after them, each level by level. The repairs count their work against what a full peel costs
// and stop as soon as they cannot win (their work so far, or that plus what they are sure to
// spend, passes it). Removals that stop at a level have repaired every level above it: with no
// insertions to follow only the vertices at and below that level are peeled (kcore/peel.hpp) and
// the order is kept; otherwise the graph is peeled whole, and the order is set up again from that
// peel on the next batch that repairs (a batch peeled at once after one peeled whole leaves the
// counts out, which that batch then counts from the peel's order). Insertions that stop at a level have
// repaired every level below it, so only the vertices at and above that level are peeled, and the
// order is kept.
//
// Dense upper levels tend to move whole: removals take such a level down by one, insertions
// raise it back, each walking it. Where the changes inside a band of upper levels (one with empty
// levels beneath it) are likely to cost more to repair than peeling the band, only the changes
// below the band are repaired, taking its vertices to stay in it, and the band is peeled after
// them; the peel checks that its vertices do stay (else the graph is peeled whole).
//
// The order and the counts are set up from a full peel's removal order (kcore/peel.hpp) on the
// first batch after it; the component labels by union-find over the edges.
//
// Otherwise (the graph was changed by other means since this analytic last saw it, or a batch
// was interrupted) a batch re-peels the components that hold an endpoint of one of its records,
// before or after the batch, until recompute() resumes maintenance.
//
// A directed graph is re-peeled whole after every batch, by total degree.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "analytics/kcore/components.hpp"
#include "analytics/kcore/core_insertions.hpp"
#include "analytics/kcore/core_removals.hpp"
#include "analytics/kcore/kept_cores.hpp"
#include "analytics/kcore/level_order.hpp"
#include "analytics/kcore/peel.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/edge_queries.hpp"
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

    const std::vector<std::uint32_t>& core() const noexcept { return kept_.core; }
    std::uint64_t last_repaired_vertices() const noexcept { return last_repaired_vertices_; }

    void recompute() { peel_all(true); }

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
        // The batch's net changes and what repairing them is likely to cost, on the graph before
        // it. A batch whose repair would cost more than a peel is peeled at once, without setting
        // up the order for it.
        net_changes(batch);
        last_estimate_ = repair_estimate();
        const std::uint64_t limit =
            direct_limit_ != kNoLimit ? direct_limit_ : peel_cost(planned_entries()) + kMinRepairBudget;
        const bool direct = last_estimate_ > limit;
        const bool set_up_order = !direct && !order_current_;
        if (set_up_order || !components_current()) set_up(set_up_order, !components_current());
        cores_current_ = false;
        components_current_ = false;
        order_current_ = false;
        peel_order_current_ = false;
        peel_counts_current_ = false;
        const std::uint64_t repaired = components_.touched_vertices(batch, graph_.vertex_count());
        // The upper levels that the batch's changes would cost more to repair than to peel.
        const std::uint32_t band = direct ? kNoLevel : choose_band();
        graph_.apply(batch);
        if (graph_.vertex_count() > kept_.core.size()) grow(graph_.vertex_count());
        adjacency_entries_ = planned_entries();
        // Removals first, on the graph without the batch's insertions; then the insertions. The
        // repairs stop once their work passes the cost of a peel, and the graph is peeled whole.
        // With a band, only the changes below it are repaired, within what a peel costs less what
        // peeling the band costs.
        const std::uint64_t budget = repair_budget(adjacency_entries_);
        budget_.start(direct ? 0 : budget - std::min(budget, band_cost_));
        // The insertions hidden from the removals' repair and component searches: none to hide
        // from when nothing is removed.
        if (!removed_.empty()) hidden_.list(inserted_, graph_.vertex_count());
        const std::vector<KCoreEdge>& removed = band == kNoLevel ? removed_ : removed_below_;
        const std::vector<KCoreEdge>& inserted = band == kNoLevel ? inserted_ : inserted_below_;
        const bool lowered =
            !direct && within_budget([&] { removals_.lower_after_removes(graph_, kept_, budget_, hidden_, removed); });
        // Removals that stopped with no insertions to follow have repaired every level above the
        // one they stopped at: only the vertices at and below it are peeled.
        const std::uint32_t peel_up_to =
            !direct && !lowered && inserted_.empty() && band == kNoLevel ? removals_.unfinished_level() : kNoLevel;
        bool peel_whole = !lowered && peel_up_to == kNoLevel;
        // The components follow the removals one after another, each searched with the later
        // ones still present.
        pending_.list(removed_, graph_.vertex_count());
        for (std::size_t i = 0; i < removed_.size(); ++i) {
            // Most splits end after a step or two from each endpoint: what those read is fetched
            // for the removal kSplitAhead on (its lists' first lines, once their headers are in,
            // for the one half as far on).
            if (i + kSplitAhead < removed_.size()) {
                const KCoreEdge& ahead = removed_[i + kSplitAhead];
                for (const std::uint32_t x : {ahead.u, ahead.v}) {
                    components_.prefetch(x);
                    graph_.out_direction().prefetch_slot(x);
                    if (x < kept_.core.size()) prefetch_line(kept_.core.data() + x);
                }
            }
            if (i + kSplitAhead / 2 < removed_.size()) {
                const KCoreEdge& ahead = removed_[i + kSplitAhead / 2];
                graph_.out_direction().prefetch_front(ahead.u);
                graph_.out_direction().prefetch_front(ahead.v);
            }
            const KCoreEdge& e = removed_[i];
            if (e.u != e.v) components_.split(graph_, kept_.core, hidden_, pending_, static_cast<std::uint32_t>(i), e.u, e.v);
        }
        pending_.clear();
        hidden_.clear();
        const bool raised =
            lowered && within_budget([&] { insertions_.raise_after_inserts(graph_, kept_, budget_, inserted, band); });
        for (const KCoreEdge& e : inserted_) {
            if (e.u != e.v) components_.join(graph_, e.u, e.v);
        }
        last_peeled_whole_ = !raised || band != kNoLevel;
        last_peeled_from_ = !lowered ? 0 : raised ? band : insertions_.unfinished_level();
        last_peeled_up_to_ = peel_up_to;
        // Removals stopped part-way: the graph is peeled whole, or only its levels up to the one
        // they stopped at. Insertions stopped part-way at a level, or a band: the levels below it
        // are repaired, and only the core of that order is peeled, unless the band's vertices
        // turn out not to hold that core (the changes in it lowered some of them below it).
        if (!peel_whole && peel_up_to == kNoLevel && last_peeled_from_ != kNoLevel && !peel_upper_levels(last_peeled_from_)) {
            peel_whole = true;
            last_peeled_from_ = 0;
        }
        // In a run of batches peeled whole, the counts are never read: a batch peeled at once
        // after one peeled whole leaves them out of its peel (a fifth of its time), and the first
        // batch that repairs after it sets them up from the peel's order in one pass over the
        // adjacency.
        if (peel_whole) peel_all(!(direct && whole_peel_before_));
        else if (peel_up_to != kNoLevel) peel_lower_levels(peel_up_to);
        whole_peel_before_ = peel_whole;
        last_repaired_vertices_ = repaired;
        cores_current_ = components_current_ = true;
        order_current_ = !peel_whole;
        cores_seen_ = components_seen_ = graph_.change_count();
    }

    // For tests and probes: the work the last batch's repairs spent, and whether it ended in a
    // peel (of the whole graph, or of its upper levels).
    std::uint64_t last_repair_work() const noexcept { return budget_.work(); }
    bool last_apply_peeled_whole() const noexcept { return last_peeled_whole_; }
    // For tests and probes: the estimated work of the last batch's repairs; a batch whose estimate
    // passes the budget is peeled whole without a repair.
    std::uint64_t last_repair_estimate() const noexcept { return last_estimate_; }
    // For tests and probes: the level from which the last batch's stopped repair peeled the graph
    // (0: all of it), or kNoLevel when its repairs finished.
    static constexpr std::uint32_t kNoLevel = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t last_apply_peeled_from() const noexcept { return last_peeled_from_; }
    // For tests and probes: the level up to which the last batch's stopped repair peeled the
    // graph, or kNoLevel when it peeled up to the top (or its repairs finished).
    std::uint32_t last_apply_peeled_up_to() const noexcept { return last_peeled_up_to_; }
    // For tests: repairs of later batches stop once they pass `work` instead of the cost of a peel
    // (kNoLimit: back to that cost).
    static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
    void set_repair_budget(std::uint64_t work) noexcept { budget_override_ = work; }
    // For tests: later batches whose estimate passes `work` are peeled without a repair, instead
    // of those whose estimate passes the default budget (kNoLimit: back to that).
    void set_direct_peel_limit(std::uint64_t work) noexcept { direct_limit_ = work; }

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
        if (kept_.core.size() < n) kept_.core.resize(n, 0);
        last_repaired_vertices_ = n == 0 ? 0 : marks.order.size();
        if (n == 0 || marks.order.empty()) return;
        std::vector<std::uint32_t> remaining(marks.order);
        kcore_peel(graph_, kept_.core, remaining, nullptr, counts(), adjacency_entries_);
    }

    // For tests: whether the kept order, counts and component labels describe the graph as it is
    // (true when none are being kept).
    bool maintained_state_consistent() const {
        if (graph_.directed() || !cores_current()) return true;
        const std::uint64_t n = graph_.vertex_count();
        if (order_current_) {
            std::vector<std::uint8_t> seen;
            if (!kept_.order.consistent(kept_.core, n, seen)) return false;
            for (std::uint64_t x = 0; x < n; ++x) {
                const auto v = static_cast<std::uint32_t>(x);
                if (!insertions_.clear(x) || !removals_.clear(x)) return false;
                std::uint32_t later = 0, support = 0;
                graph_.for_each_out_neighbor(v, [&](std::uint32_t w) {
                    later += w == v || kept_.before(v, w);
                    support += kept_.core[w] >= kept_.core[v];
                });
                if (later != kept_.later[x] || support != kept_.support[x] || later > kept_.core[x]) return false;
            }
        }
        return !components_current() || components_.consistent(graph_);
    }

private:
    // The full peel, which leaves its removal order for the kept order and, with `record_counts`,
    // the counts too.
    void peel_all(bool record_counts) {
        Interruption::check_now();
        cores_current_ = false;
        order_current_ = false;
        peel_order_current_ = false;
        peel_counts_current_ = false;
        const std::uint64_t n = graph_.vertex_count();
        kept_.core.assign(n, 0);
        std::vector<std::uint32_t> remaining(n);
        for (std::uint64_t x = 0; x < n; ++x) remaining[x] = static_cast<std::uint32_t>(x);
        peel_counts_current_ =
            kcore_peel(graph_, kept_.core, remaining, &peel_order_, counts(), adjacency_entries_, record_counts);
        last_repaired_vertices_ = n;
        cores_current_ = true;
        peel_order_current_ = true;
        cores_seen_ = graph_.change_count();
    }

    // The repairs of a batch may spend this much work plus what a peel of the graph costs. A unit
    // of repair work (an entry scanned out of order, with the order's bookkeeping) costs about as
    // much as a peel's entry: between 0.8 and 1.3 of it on R-MAT graphs of 2^16 and 2^18 vertices.
    static constexpr std::uint64_t kMinRepairBudget = 1024;
    // Prefetch distance of the component splits after a batch's removals, in removals.
    static constexpr std::size_t kSplitAhead = 16;
    // The estimate of a batch's repair work weighs the smaller endpoint degree of each removed
    // edge by 1.5 and of each inserted edge by 3 (repair_estimate).
    static constexpr std::uint64_t kRemovalSpread = 3;  // halves
    static constexpr std::uint64_t kInsertionSpread = 3;
    // Empty levels below a band of upper levels, and the least work that peeling the band must be
    // expected to save (choose_band).
    static constexpr std::uint32_t kBandMargin = 2;
    static constexpr std::uint64_t kMinBandSaving = 4096;

    Graph& graph_;
    KCoreKept kept_;
    std::uint64_t last_repaired_vertices_ = 0;

    // `kept_.core` holds the core numbers of the graph at change count `cores_seen_`.
    bool cores_current_ = false;
    std::uint64_t cores_seen_ = 0;
    // The order and the counts in `kept_` describe the graph that its core numbers describe.
    bool order_current_ = false;
    // `peel_order_` is the removal order of the last full peel, for the core numbers in `kept_`;
    // with `peel_counts_current_`, its counts hold those of that peel.
    bool peel_order_current_ = false;
    bool peel_counts_current_ = false;
    std::vector<std::uint32_t> peel_order_;
    // The component labels describe the graph at change count `components_seen_`.
    bool components_current_ = false;
    std::uint64_t components_seen_ = 0;
    KCoreComponents<Graph> components_;
    KCoreInsertions<Graph> insertions_;
    KCoreRemovals<Graph> removals_;
    KCoreBudget budget_;
    std::uint64_t adjacency_entries_ = 0;  // total view length of the graph the cores describe
    std::vector<std::uint32_t> level_start_;  // setting up: the first rank of each level in the peel
    std::uint64_t budget_override_ = kNoLimit;
    bool last_peeled_whole_ = false;
    // The last batch ended in a whole peel.
    bool whole_peel_before_ = false;
    std::uint32_t last_peeled_from_ = kNoLevel;
    std::uint32_t last_peeled_up_to_ = kNoLevel;
    std::uint64_t last_estimate_ = 0;
    std::uint64_t direct_limit_ = kNoLimit;
    std::vector<std::uint32_t> upper_, upper_order_;  // peeling the upper or lower levels: scratch
    KCoreBandScratch band_scratch_;
    // The running batch: the edges it inserts and removes (changes of presence, each once), with
    // the records sorted by edge; its insertions, hidden while the removals are repaired, and its
    // removals still to be followed by the components.
    std::vector<KCoreEdge> inserted_, removed_;
    // With a band of upper levels peeled: the changes below it, and its peel cost.
    std::vector<KCoreEdge> inserted_below_, removed_below_;
    struct BandChange {
        std::uint32_t level;
        bool removal;
        std::uint64_t work;
    };
    std::vector<BandChange> by_level_;
    std::vector<std::uint64_t> smaller_degree_;  // per net change, from repair_estimate
    std::uint64_t band_cost_ = 0;
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed_, keyed_scratch_;
    EdgeQueries batch_edges_;  // the batch's edges, each once, looked up in the graph together
    KCoreBatchEdges hidden_, pending_;

    KCorePeelCounts counts() noexcept { return KCorePeelCounts{kept_.later, kept_.support}; }

    bool cores_current() const noexcept {
        return cores_current_ && cores_seen_ == graph_.change_count() && kept_.core.size() == graph_.vertex_count();
    }
    bool components_current() const noexcept {
        return components_current_ && components_seen_ == graph_.change_count() &&
               components_.size() == graph_.vertex_count();
    }

    // What a full peel of the graph costs, in the units of the repairs' work: the adjacency
    // entries it scans (`entries`) and the vertices it and the next set-up of the order pass
    // over, in order.
    std::uint64_t peel_cost(std::uint64_t entries) const noexcept { return entries + graph_.vertex_count(); }

    // The repairs' budget on a graph of `entries` adjacency entries.
    std::uint64_t repair_budget(std::uint64_t entries) const noexcept {
        return budget_override_ != kNoLimit ? budget_override_ : peel_cost(entries) + kMinRepairBudget;
    }

    // The adjacency entries of the graph once the batch's net changes are in.
    std::uint64_t planned_entries() const noexcept {
        std::uint64_t entries = adjacency_entries_;
        for (const KCoreEdge& e : removed_) entries -= e.u == e.v ? 1 : 2;
        for (const KCoreEdge& e : inserted_) entries += e.u == e.v ? 1 : 2;
        return entries;
    }

    // The work the repairs of the batch's net changes are likely to spend, on the graph before it:
    // per changed edge, the degree of its endpoint of smaller degree (the side that a change
    // moves first), weighed by how far changes of its kind spread. On R-MAT graphs of 2^16 and
    // 2^18 vertices a batch of removals costs 0.75 to 1.7 times that sum, one of insertions drawn
    // by degree 3.5 to 6 times. The entries stored for a vertex stand for its degree: they differ
    // by its short delta at most, and cost no walk of it (a batch's edges meet at the hubs).
    // Each edge's smaller degree is kept in smaller_degree_ (the removed edges', then the inserted
    // edges'), for choose_band.
    std::uint64_t repair_estimate() {
        std::uint64_t removals = 0, insertions = 0;
        smaller_degree_.clear();
        auto smaller = [&](const KCoreEdge& e) {
            smaller_degree_.push_back(std::min(graph_.stored_out(e.u), graph_.stored_out(e.v)));
            return smaller_degree_.back();
        };
        for (const KCoreEdge& e : removed_) removals += smaller(e);
        for (const KCoreEdge& e : inserted_) insertions += smaller(e);
        return removals * kRemovalSpread / 2 + insertions * kInsertionSpread;
    }

    // The lowest level of a band of upper levels that the batch's changes inside it (both
    // endpoints in it) are likely to cost more to repair than a peel of the band, or kNoLevel; the
    // changes below it are then listed in removed_below_ and inserted_below_, and band_cost_ is
    // the band's peel cost. Dense upper levels move whole: a batch whose removals take such a
    // level down by one and whose insertions raise it back walks it twice or more, where one peel
    // of the band settles it. So only a band with both removals and insertions inside is peeled,
    // and each removal counts twice in its estimate (once for its fall, once for the rise back).
    //
    // The repairs below the band take its vertices to stay in it, which the band's peel checks
    // (kcore_peel_from): a band starts only where the kBandMargin levels below it are empty, so
    // that its lowest vertices may fall that far without leaving it.
    std::uint32_t choose_band() {
        const KCoreLevelOrder& order = kept_.order;
        band_cost_ = 0;
        // A vertex the batch adds sits at level 0.
        auto level = [&](const KCoreEdge& e) {
            const std::uint64_t n = kept_.core.size();
            return std::min(e.u < n ? kept_.core[e.u] : 0, e.v < n ? kept_.core[e.v] : 0);
        };
        // Each change's level (its lower endpoint's) and its repair estimate, in halves.
        by_level_.clear();
        std::size_t i = 0;
        auto add = [&](const KCoreEdge& e, std::uint64_t weight, bool removal) {
            by_level_.push_back({level(e), removal, smaller_degree_[i++] * weight});
        };
        for (const KCoreEdge& e : removed_) add(e, kRemovalSpread, true);
        for (const KCoreEdge& e : inserted_) add(e, 2 * kInsertionSpread, false);
        // From the top level down, the band's peel cost (its entries and vertices, in halves)
        // against the estimate of the changes inside it. No band costs less to peel than its
        // levels' entries: the walk down ends once they pass what any estimate can reach, or
        // what a peel of the whole graph costs.
        std::uint64_t falls = 0, rises = 0;
        for (const BandChange& c : by_level_) (c.removal ? falls : rises) += c.work;
        if (falls == 0 || rises == 0) return kNoLevel;
        std::sort(by_level_.begin(), by_level_.end(), [](const BandChange& a, const BandChange& b) { return a.level > b.level; });
        const std::uint64_t reach = std::min(2 * falls + rises, 2 * peel_cost(adjacency_entries_));
        std::uint64_t cost = 0, fall = 0, rise = 0, best_margin = 0;
        std::uint32_t best = kNoLevel;
        std::size_t j = 0;
        // A level wins only by more than kMinBandSaving and by more than the best margin so far,
        // with a gain of at most 2 * falls + rises: once the cost passes that gain less the margin
        // to beat, no level further down can win, and the walk ends there.
        const std::uint64_t most_gain = 2 * falls + rises;
        auto limit_beyond = [&](std::uint64_t margin) {
            const std::uint64_t beat = std::max<std::uint64_t>(margin, 2 * kMinBandSaving);
            return most_gain > beat ? std::min(reach, most_gain - beat) : 0;
        };
        std::uint64_t limit = limit_beyond(0);
        for (std::uint32_t l = static_cast<std::uint32_t>(order.levels()); l-- > 1 && cost < limit;) {
            for (std::uint32_t x = order.head(l); x != KCoreLevelOrder::kNone && cost < limit; x = order.next(x)) {
                cost += 2 * (graph_.out_degree(x) + 1);
            }
            for (; j < by_level_.size() && by_level_[j].level >= l; ++j) (by_level_[j].removal ? fall : rise) += by_level_[j].work;
            std::uint32_t empty_below = 0;
            for (std::uint32_t b = l; b-- > 0 && b + kBandMargin >= l && order.size(b) == 0;) ++empty_below;
            if (l <= kBandMargin || empty_below < kBandMargin || cost >= limit) continue;
            // Changes of one kind only cost about one walk of a level that moves whole, for
            // which its walk gives way to its peel, as a band's peel would.
            const std::uint64_t gain = rise > 0 && fall > 0 ? 2 * fall + rise : 0;
            if (gain > cost + 2 * kMinBandSaving && gain - cost > best_margin) {
                best_margin = gain - cost;
                best = l;
                band_cost_ = cost / 2;
                limit = limit_beyond(best_margin);
            }
        }
        if (best == kNoLevel) return kNoLevel;
        removed_below_.clear();
        inserted_below_.clear();
        for (const KCoreEdge& e : removed_) {
            if (level(e) < best) removed_below_.push_back(e);
        }
        for (const KCoreEdge& e : inserted_) {
            if (level(e) < best) inserted_below_.push_back(e);
        }
        // The band's peel starts at the empty levels below it: its vertices may fall into them.
        return best - kBandMargin;
    }

    // Runs a repair; false when it passed its budget.
    template <class Repair>
    static bool within_budget(Repair&& repair) {
        try {
            repair();
        } catch (const KCoreOverBudget&) {
            return false;
        }
        return true;
    }

    // The edges whose presence the batch changes, from the graph before it: an edge is inserted
    // when absent before and its last record adds it, removed when present and its last record
    // removes it.
    void net_changes(const UpdateBatch& batch) {
        inserted_.clear();
        removed_.clear();
        keyed_.clear();
        const auto& records = batch.records();
        std::uint32_t top = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::uint32_t lo = std::min(records[i].u, records[i].v), hi = std::max(records[i].u, records[i].v);
            keyed_.push_back({std::uint64_t{lo} << 32 | hi, i});
            top = std::max(top, hi);
        }
        // By edge, then record: each edge's last record ends its run.
        kcore_sort_by_edge(keyed_, keyed_scratch_, static_cast<unsigned>(std::bit_width(top)));
        // Each edge's last record moves to the front of keyed_, its edge to the lookups, which
        // then run together.
        EdgeQueries& queries = batch_edges_;
        queries.clear();
        for (std::size_t i = 0; i < keyed_.size(); ++i) {
            if (i + 1 < keyed_.size() && keyed_[i + 1].first == keyed_[i].first) continue;
            const EdgeUpdate& r = records[keyed_[i].second];
            keyed_[queries.size()] = keyed_[i];
            queries.add(r.u, r.v);
        }
        queries.look_up(graph_);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const EdgeUpdate& r = records[keyed_[i].second];
            if (queries.present[i] == r.insert) continue;
            (r.insert ? inserted_ : removed_).push_back({r.u, r.v});
        }
        interruption_point(records.size());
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
        if (kept_.core.size() < n) kept_.core.resize(n, 0);
        marks.slot.resize(n, Marks::kUnmarked);
        for (const EdgeUpdate& r : batch) {
            mark_component(r.u, marks);
            mark_component(r.v, marks);
        }
        peel_marked(marks);
    }

    // Sets up what the incremental path keeps and is missing, in one pass over the adjacency: the
    // levels from the last full peel's removal order with the counts of later and of supporting
    // neighbours (`order`), and the component labels by union-find over the edges (`components`).
    void set_up(bool order, bool components) {
        const std::uint64_t n = graph_.vertex_count();
        if (order && (!peel_order_current_ || peel_order_.size() != n)) recompute();
        // The counts come with the peel unless it could not record them.
        const bool count = order && !peel_counts_current_;
        if (order) {
            order_current_ = false;
            kept_.order.reset(n);
            kept_.later.resize(n);
            kept_.support.resize(n);
            insertions_.reset(n);
            removals_.reset(n);
        }
        if (count) {
            // For the scan, the rank scratch holds each vertex's rank in the peel, and
            // level_start_ the first rank of each level: a neighbour is later when its rank is at
            // least the vertex's own (a self-loop), and supports it when its rank is at least the
            // first of the vertex's level.
            std::vector<std::uint32_t>& rank = insertions_.zeroed_scratch();
            std::uint32_t top = 0;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint32_t x = peel_order_[i];
                rank[x] = static_cast<std::uint32_t>(i);
                top = std::max(top, kept_.core[x]);
            }
            level_start_.assign(std::size_t{top} + 2, static_cast<std::uint32_t>(n));
            for (std::uint64_t i = n; i-- > 0;) level_start_[kept_.core[peel_order_[i]]] = static_cast<std::uint32_t>(i);
            interruption_point(n);
        }
        if (components) {
            components_current_ = false;
            components_.begin_set_up(n);
        }
        if (count && components) scan_for_set_up<true, true>();
        else if (count) scan_for_set_up<true, false>();
        else if (components) scan_for_set_up<false, true>();
        if (order) {
            std::vector<std::uint32_t>& rank = insertions_.zeroed_scratch();
            std::fill(rank.begin(), rank.end(), 0);
            kept_.order.lay_out(peel_order_, kept_.core, n);
            order_current_ = true;
        }
        if (components) {
            components_.finish_set_up(n);
            components_current_ = true;
            components_seen_ = graph_.change_count();
        }
    }

    template <bool Order, bool Components>
    void scan_for_set_up() {
        const std::uint64_t n = graph_.vertex_count();
        const std::vector<std::uint32_t>& rank_of = insertions_.zeroed_scratch();
        std::uint64_t scanned = 0;
        for (std::uint64_t x = 0; x < n; ++x) {
            const auto v = static_cast<std::uint32_t>(x);
            const std::uint32_t rank = Order ? rank_of[x] : 0;
            const std::uint32_t first = Order ? level_start_[kept_.core[x]] : 0;
            std::uint32_t later = 0, support = 0;
            std::uint32_t root = Components ? components_.find_root(v) : 0;
            const std::uint64_t degree = graph_.for_each_out_neighbor(v, [&](std::uint32_t w) {
                if constexpr (Order) {
                    const std::uint32_t other = rank_of[w];
                    later += other >= rank;
                    support += other >= first;
                }
                if constexpr (Components) {
                    if (w < v) components_.unite(w, root);
                }
            });
            if constexpr (Order) {
                kept_.later[x] = later;
                kept_.support[x] = support;
            }
            scanned += degree + 1;
            if (scanned >= 4096) {
                interruption_point(scanned);
                scanned = 0;
            }
        }
    }

    // After insertions whose repair stopped at level k, or repairs below a band from k, with every
    // level below k repaired: the vertices at k and above are the new k-core, unless changes inside
    // a band took some of them below it; it is peeled alone, and its removal order replaces the
    // kept order's levels from k up. False, changing only the entries of core at k and above, when
    // they are not that core: the graph must then be peeled whole.
    bool peel_upper_levels(std::uint32_t k) {
        if (!kcore_peel_from(graph_, kept_.core, k, band_scratch_, upper_order_, counts())) return false;
        KCoreLevelOrder& order = kept_.order;
        std::size_t levels = order.levels();
        if (!upper_order_.empty()) levels = std::max<std::size_t>(levels, std::size_t{kept_.core[upper_order_.back()]} + 1);
        std::size_t first = 0;
        for (std::size_t l = k; l < levels; ++l) {
            std::size_t last = first;
            while (last < upper_order_.size() && kept_.core[upper_order_[last]] == l) ++last;
            order.replace_level(static_cast<std::uint32_t>(l),
                                std::span<const std::uint32_t>(upper_order_.data() + first, last - first));
            first = last;
        }
        return true;
    }

    // After removals whose repair stopped at level k, with every level above k repaired (and no
    // insertions to follow): the vertices above k are the new (k + 1)-core; those at k and below
    // are peeled with them counted as never removed, and their removal order replaces the kept
    // order's levels up to k.
    void peel_lower_levels(std::uint32_t k) {
        kcore_peel_up_to(graph_, kept_.core, k, upper_, upper_order_, counts());
        std::size_t first = 0;
        for (std::uint32_t l = 0; l <= k; ++l) {
            std::size_t last = first;
            while (last < upper_order_.size() && kept_.core[upper_order_[last]] == l) ++last;
            kept_.order.replace_level(l, std::span<const std::uint32_t>(upper_order_.data() + first, last - first));
            first = last;
        }
    }

    // Vertices created by growing the graph: isolated, core number 0 at the end of level 0, each
    // its own component.
    void grow(std::uint64_t n) {
        const std::uint64_t old = kept_.core.size();
        kept_.core.resize(n, 0);
        components_.grow(n);
        insertions_.grow(n);
        removals_.grow(n);
        kept_.order.grow(n);
        kept_.later.resize(n, 0);
        kept_.support.resize(n, 0);
        for (std::uint64_t x = old; x < n; ++x) {
            kept_.order.ensure_level(0);
            kept_.order.link_after(static_cast<std::uint32_t>(x), kept_.order.tail(0), 0);
        }
    }
};

}  // namespace kestrune
