#pragma once
// The weighted dynamic graph: one ordered neighbour map per vertex (and, when directed, one map of
// in-neighbours), changed only by weighted update batches, with a version counter per applied
// non-empty batch.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "graph/interrupt.hpp"
#include "graph/memory_limit.hpp"
#include "weighted/weighted_update_batch.hpp"

namespace kestrune {

// An ordered map from neighbour id to weight. A small map is one sorted flat array of entries,
// cheap to walk and, while short, cheap to change. A map that outgrows one array of kLeafCapacity
// entries becomes a sequence of such sorted arrays (leaves), indexed by a sorted array of the
// smallest id each leaf may hold: a change finds its leaf by bisecting that small contiguous index
// and then moves at most one leaf's entries, a full leaf splits in two (the index moves up by
// one), and a walk reads the leaves in order. Once the map has shrunk to kFlatReturn entries it
// turns back into one flat array (the gap to the split size keeps a map at the border from
// converting back and forth).
class WeightedNeighborMap {
public:
    static constexpr std::size_t kLeafCapacity = 256;
    static constexpr std::size_t kFlatReturn = kLeafCapacity / 4;

    struct Entry {
        std::uint32_t vertex;
        std::uint64_t weight;
    };

    WeightedNeighborMap() = default;
    WeightedNeighborMap(const WeightedNeighborMap& other)
        : flat_(other.flat_),
          leaves_(other.leaves_ ? std::make_unique<Leaves>(*other.leaves_) : nullptr),
          split_size_(other.split_size_) {}
    WeightedNeighborMap& operator=(const WeightedNeighborMap& other) {
        if (this != &other) *this = WeightedNeighborMap(other);
        return *this;
    }
    WeightedNeighborMap(WeightedNeighborMap&&) noexcept = default;
    WeightedNeighborMap& operator=(WeightedNeighborMap&&) noexcept = default;

    std::size_t size() const noexcept { return leaves_ ? split_size_ : flat_.size(); }
    bool is_split() const noexcept { return leaves_ != nullptr; }

    // The weight stored for v, or nullptr when v is not a neighbour.
    //
    // Every lookup takes an optional bound on the ids the map holds (0: none known). With it, a
    // lookup starts where v would lie if the ids were spread evenly and gallops from there, which
    // reads a line or two of a leaf (and of the leaf index) where bisection reads about eight.
    const std::uint64_t* find(std::uint32_t v, std::uint64_t id_bound = 0) const noexcept {
        std::uint64_t low = 0, high = id_bound;
        const Leaf* leaf = &flat_;
        if (leaves_) leaf = &leaves_->leaves[leaf_for(v, id_bound, low, high)];
        const std::size_t at = lower_bound(*leaf, v, low, high);
        return at != leaf->size() && (*leaf)[at].vertex == v ? &(*leaf)[at].weight : nullptr;
    }

    // Where set(v, w) will write: found, and room made for it, by prepare; written by commit,
    // which cannot fail. A record that changes two maps prepares both before it commits either.
    struct Place {
        std::vector<Entry>* leaf = nullptr;
        std::size_t position = 0;
        bool exists = false;
    };

    // Finds where v goes and makes room there: a full leaf is split (a full flat array becomes
    // leaves first) and the leaf that takes v gets a free place. Changes no entry; valid until the
    // map next changes.
    Place prepare(std::uint32_t v, std::uint64_t id_bound = 0) {
        Leaf* leaf = &flat_;
        std::size_t at = 0;
        std::uint64_t low = 0, high = id_bound;
        if (leaves_) {
            at = leaf_for(v, id_bound, low, high);
            leaf = &leaves_->leaves[at];
        }
        std::size_t position = lower_bound(*leaf, v, low, high);
        if (position != leaf->size() && (*leaf)[position].vertex == v) return Place{leaf, position, true};
        if (leaf->size() >= kLeafCapacity) {
            if (!leaves_) {
                auto leaves = std::make_unique<Leaves>();
                leaves->lows.push_back(0);
                leaves->leaves.push_back(Leaf());
                leaves->leaves.front().swap(flat_);
                leaves_ = std::move(leaves);
                split_size_ = kLeafCapacity;
                at = 0;
            }
            split_leaf(at);
            at = leaf_for(v, id_bound, low, high);
            leaf = &leaves_->leaves[at];
            position = lower_bound(*leaf, v, low, high);
        }
        if (leaf->size() == leaf->capacity()) leaf->reserve(std::min(kLeafCapacity, std::max<std::size_t>(leaf->size() + 1, 2 * leaf->capacity())));
        return Place{leaf, position, false};
    }

    // Writes v with weight w where prepare(v) found room.
    void commit(const Place& p, std::uint32_t v, std::uint64_t w) noexcept {
        if (p.exists) {
            (*p.leaf)[p.position].weight = w;
            return;
        }
        p.leaf->insert(p.leaf->begin() + static_cast<std::ptrdiff_t>(p.position), Entry{v, w});
        if (leaves_) ++split_size_;
    }

    // Inserts v with weight w, or overwrites the weight of v.
    void set(std::uint32_t v, std::uint64_t w, std::uint64_t id_bound = 0) { commit(prepare(v, id_bound), v, w); }

    // One stage of fetching ahead for a later change at v (lookups with id_bound): stage 0 asks
    // for the map's first line, and each later stage reads what the one before asked for and asks
    // for the next lines that the lookup will read: the leaf index, the leaf, and the lines of
    // the entries where the lookup starts. Only reads, so a stage may run while earlier records
    // still change the map; stages taken some records apart overlap the misses of many records.
    void fetch(std::uint32_t v, std::uint64_t id_bound, unsigned stage) const noexcept {
        if (stage == 0) {
            __builtin_prefetch(this);
            __builtin_prefetch(reinterpret_cast<const char*>(this) + sizeof(*this) - 1);
            return;
        }
        if (!leaves_) {
            if (stage == 1) fetch_start(flat_, v, 0, id_bound);
            return;
        }
        const Leaves& l = *leaves_;
        if (stage == 1) {
            __builtin_prefetch(&l);
            __builtin_prefetch(reinterpret_cast<const char*>(&l) + sizeof(Leaves) - 1);
        } else if (stage == 2) {
            fetch_start(l.lows.data(), l.lows.size(), std::uint64_t{v} + 1, 0, id_bound);
        } else {
            std::uint64_t low = 0, high = id_bound;
            const Leaf& leaf = l.leaves[leaf_for(v, id_bound, low, high)];
            if (stage == 3) {
                __builtin_prefetch(&leaf);
            } else if (stage == 4) {
                fetch_start(leaf, v, low, high);
            }
        }
    }
    static constexpr unsigned kFetchStages = 5;

    // Removes v; false when v was not a neighbour.
    bool erase(std::uint32_t v, std::uint64_t id_bound = 0) {
        std::uint64_t low = 0, high = id_bound;
        if (!leaves_) {
            const std::size_t position = lower_bound(flat_, v, low, high);
            if (position == flat_.size() || flat_[position].vertex != v) return false;
            flat_.erase(flat_.begin() + static_cast<std::ptrdiff_t>(position));
            return true;
        }
        const std::size_t at = leaf_for(v, id_bound, low, high);
        Leaf& leaf = leaves_->leaves[at];
        const std::size_t position = lower_bound(leaf, v, low, high);
        if (position == leaf.size() || leaf[position].vertex != v) return false;
        leaf.erase(leaf.begin() + static_cast<std::ptrdiff_t>(position));
        --split_size_;
        // The entry is gone; reshaping the leaves only saves space and time later, so a reshape
        // that finds no memory is left for a later erase.
        try {
            if (split_size_ <= kFlatReturn) {
                flatten();
            } else {
                merge_small_neighbours(at);
            }
        } catch (const std::bad_alloc&) {
        }
        return true;
    }

    // Replaces the contents with `entries`, sorted by ascending vertex and duplicate-free: one
    // flat array when they fit into a leaf, otherwise leaves filled to three quarters.
    void assign_sorted(const std::vector<Entry>& entries) {
        if (entries.size() <= kLeafCapacity) {
            flat_.assign(entries.begin(), entries.end());
            leaves_.reset();
            split_size_ = 0;
            return;
        }
        auto leaves = std::make_unique<Leaves>();
        constexpr std::size_t fill = kLeafCapacity * 3 / 4;
        leaves->lows.reserve((entries.size() + fill - 1) / fill);
        leaves->leaves.reserve((entries.size() + fill - 1) / fill);
        for (std::size_t at = 0; at < entries.size(); at += fill) {
            const std::size_t end = std::min(entries.size(), at + fill);
            leaves->lows.push_back(at == 0 ? 0 : entries[at].vertex);
            leaves->leaves.emplace_back(entries.begin() + static_cast<std::ptrdiff_t>(at),
                                        entries.begin() + static_cast<std::ptrdiff_t>(end));
        }
        leaves_ = std::move(leaves);
        Leaf().swap(flat_);
        split_size_ = entries.size();
    }

    // Calls f(neighbour, weight) in ascending neighbour order. Returns the number of entries
    // walked, the work done, for interruption points.
    template <class F>
    std::uint64_t for_each(F&& f) const {
        if (leaves_) {
            for (const Leaf& leaf : leaves_->leaves) {
                for (const Entry& e : leaf) f(e.vertex, e.weight);
            }
            return split_size_;
        }
        for (const Entry& e : flat_) f(e.vertex, e.weight);
        return flat_.size();
    }

private:
    using Leaf = std::vector<Entry>;
    // lows[i]: the smallest id leaf i may hold; the leaf reaches up to lows[i + 1]. The first leaf
    // has low 0 and is never removed, so every id has a leaf.
    struct Leaves {
        std::vector<std::uint32_t> lows;
        std::vector<Leaf> leaves;
    };

    Leaf flat_;
    std::unique_ptr<Leaves> leaves_;
    std::size_t split_size_ = 0;

    // Where the first key at least t would lie in keys[0, n) spread evenly over [low, high);
    // 0 without a usable range.
    static std::size_t guess(std::size_t n, std::uint64_t t, std::uint64_t low, std::uint64_t high) noexcept {
        if (n == 0 || high <= low || t <= low) return 0;
        if (t >= high) return n - 1;
        const double share = static_cast<double>(t - low) / static_cast<double>(high - low);
        return std::min(n - 1, static_cast<std::size_t>(share * static_cast<double>(n)));
    }

    // The index of the first of keys(0..n-1), ascending, that is at least t: from the guess
    // (above), gallops towards the answer in steps that double, then bisects the last step.
    template <class Key>
    static std::size_t first_at_least(std::size_t n, std::uint64_t t, Key key, std::uint64_t low, std::uint64_t high) noexcept {
        if (n == 0) return 0;
        std::size_t lo = 0, hi = n;  // the answer lies in [lo, hi]
        if (high == 0) {
            // No range known: plain bisection.
        } else {
            const std::size_t g = guess(n, t, low, high);
            if (key(g) < t) {
                lo = g + 1;
                for (std::size_t step = 1;; step *= 2) {
                    const std::size_t probe = lo + step - 1;
                    if (probe >= n) break;
                    if (key(probe) >= t) {
                        hi = probe;
                        break;
                    }
                    lo = probe + 1;
                }
            } else {
                hi = g;
                for (std::size_t step = 1;; step *= 2) {
                    if (hi - lo < step) break;
                    const std::size_t probe = hi - step;
                    if (key(probe) < t) {
                        lo = probe + 1;
                        break;
                    }
                    hi = probe;
                }
            }
        }
        std::size_t count = hi - lo;
        while (count > 0) {
            const std::size_t half = count / 2;
            if (key(lo + half) < t) {
                lo += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return lo;
    }

    // Asks for the lines where first_at_least starts: the guessed key's line and the lines on
    // either side of it, which the first gallops read.
    template <class T>
    static void fetch_start(const T* keys, std::size_t n, std::uint64_t t, std::uint64_t low, std::uint64_t high) noexcept {
        if (n == 0 || high == 0) return;
        const T* g = keys + guess(n, t, low, high);
        constexpr std::size_t per_line = 64 / sizeof(T);
        __builtin_prefetch(g);
        if (g - keys >= static_cast<std::ptrdiff_t>(per_line)) __builtin_prefetch(g - per_line);
        if (keys + n - g > static_cast<std::ptrdiff_t>(per_line)) __builtin_prefetch(g + per_line);
    }
    static void fetch_start(const Leaf& leaf, std::uint32_t v, std::uint64_t low, std::uint64_t high) noexcept {
        fetch_start(leaf.data(), leaf.size(), v, low, high);
    }

    static std::size_t lower_bound(const Leaf& leaf, std::uint32_t v, std::uint64_t low, std::uint64_t high) noexcept {
        const Entry* e = leaf.data();
        return first_at_least(leaf.size(), v, [e](std::size_t i) { return e[i].vertex; }, low, high);
    }
    // The leaf that holds v, and the id range [low, high) it covers (high 0 when id_bound is 0).
    std::size_t leaf_for(std::uint32_t v, std::uint64_t id_bound, std::uint64_t& low, std::uint64_t& high) const noexcept {
        const auto& lows = leaves_->lows;
        const std::uint32_t* k = lows.data();
        const std::size_t at = first_at_least(lows.size(), std::uint64_t{v} + 1, [k](std::size_t i) { return k[i]; }, 0, id_bound) - 1;
        low = lows[at];
        high = id_bound == 0 ? 0 : at + 1 < lows.size() ? lows[at + 1] : std::max<std::uint64_t>(id_bound, low + 1);
        return at;
    }

    // Moves the upper half of a full leaf into a new leaf right after it. On a failed allocation
    // nothing has changed.
    void split_leaf(std::size_t at) {
        Leaves& l = *leaves_;
        l.lows.reserve(l.lows.size() + 1);
        l.leaves.reserve(l.leaves.size() + 1);
        Leaf& leaf = l.leaves[at];
        const auto middle = leaf.begin() + static_cast<std::ptrdiff_t>(leaf.size() / 2);
        Leaf upper(middle, leaf.end());
        const std::uint32_t low = upper.front().vertex;
        leaf.erase(middle, leaf.end());
        l.lows.insert(l.lows.begin() + static_cast<std::ptrdiff_t>(at + 1), low);
        l.leaves.insert(l.leaves.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(upper));
    }

    void remove_leaf(std::size_t at) noexcept {
        leaves_->lows.erase(leaves_->lows.begin() + static_cast<std::ptrdiff_t>(at));
        leaves_->leaves.erase(leaves_->leaves.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // After an erase: an empty leaf other than the first goes, and a leaf that fits into half a
    // leaf together with a neighbour is joined with it.
    void merge_small_neighbours(std::size_t at) {
        std::vector<Leaf>& leaves = leaves_->leaves;
        if (at != 0) {
            Leaf& before = leaves[at - 1];
            if (leaves[at].empty() || before.size() + leaves[at].size() <= kLeafCapacity / 2) {
                before.insert(before.end(), leaves[at].begin(), leaves[at].end());
                remove_leaf(at);
                --at;
            }
        }
        if (at + 1 < leaves.size() && leaves[at].size() + leaves[at + 1].size() <= kLeafCapacity / 2) {
            leaves[at].insert(leaves[at].end(), leaves[at + 1].begin(), leaves[at + 1].end());
            remove_leaf(at + 1);
        }
    }

    void flatten() {
        Leaf flat;
        flat.reserve(split_size_);
        for (const Leaf& leaf : leaves_->leaves) flat.insert(flat.end(), leaf.begin(), leaf.end());
        flat_ = std::move(flat);
        leaves_.reset();
        split_size_ = 0;
    }
};

class WeightedDynamicGraph {
public:
    explicit WeightedDynamicGraph(std::uint64_t vertices = 0, bool directed = false) : directed_(directed) {
        grow(vertices);
    }

    bool directed() const noexcept { return directed_; }
    std::uint64_t vertex_count() const noexcept { return adjacency_.size(); }
    std::uint64_t version() const noexcept { return version_; }

    // Counts every call of apply on a non-empty batch from its start, so unlike the version it
    // also moves when a batch fails half-way. Readers that keep results between batches compare
    // it to tell whether the graph changed since they last looked.
    std::uint64_t change_count() const noexcept { return change_count_; }

    // Batches from this many records on, over a vertex range not much larger than the batch, are
    // laid in by grouping and merging (see apply_bulk).
    static constexpr std::size_t kBulkRecords = 4096;
    static constexpr std::uint64_t kBulkVerticesPerRecord = 64;

    // Every record in order, then one version step; an empty batch changes nothing.
    // While one record is applied, the records after it are fetched in stages kFetchSpacing
    // records apart, the farthest asking for the two maps' first lines and each nearer one for
    // the lines that the one before found (see WeightedNeighborMap::fetch).
    static constexpr std::size_t kFetchSpacing = 16;

    void apply(const WeightedUpdateBatch& batch) {
        if (batch.empty()) return;
        ++change_count_;
        if (!apply_bulk(batch)) {
            const std::vector<WeightedEdgeUpdate>& records = batch.records();
            const std::size_t count = records.size();
            for (std::size_t i = 0; i < count; ++i) {
                fetch_ahead(records, i);
                apply_record(records[i]);
                interruption_point();
            }
        }
        ++version_;
    }

    // One record: grows the vertex range to cover both ids (removals included), then changes the
    // edge in one direction, or in both on an undirected graph. Both maps an insertion changes are
    // made ready before either is written, so that a failed allocation leaves neither changed.
    void apply_record(const WeightedEdgeUpdate& r) {
        const std::uint64_t m = std::max(r.u, r.v);
        if (m >= vertex_count()) grow(m + 1);
        if (!r.insert) {
            // Erasing allocates nothing that the entry's removal depends on.
            apply_directed(r.u, r.v, r);
            if (!directed_ && r.u != r.v) apply_directed(r.v, r.u, r);
            return;
        }
        const std::uint64_t n = vertex_count();
        WeightedNeighborMap& first = adjacency_[r.u];
        const WeightedNeighborMap::Place a = first.prepare(r.v, n);
        if (directed_ || r.u != r.v) {
            WeightedNeighborMap& second = directed_ ? in_adjacency_[r.v] : adjacency_[r.v];
            const WeightedNeighborMap::Place b = second.prepare(r.u, n);
            first.commit(a, r.v, r.weight);
            second.commit(b, r.u, r.weight);
        } else {
            first.commit(a, r.v, r.weight);
        }
    }

    // The change of src->dst alone; src and dst must lie in the vertex range. A directed graph
    // mirrors the change into the in-map of dst.
    void apply_directed(std::uint32_t src, std::uint32_t dst, const WeightedEdgeUpdate& r) {
        const std::uint64_t n = vertex_count();
        if (r.insert) {
            WeightedNeighborMap& out = adjacency_[src];
            const WeightedNeighborMap::Place a = out.prepare(dst, n);
            if (directed_) {
                WeightedNeighborMap& in = in_adjacency_[dst];
                const WeightedNeighborMap::Place b = in.prepare(src, n);
                out.commit(a, dst, r.weight);
                in.commit(b, src, r.weight);
            } else {
                out.commit(a, dst, r.weight);
            }
        } else if (adjacency_[src].erase(dst, n) && directed_) {
            in_adjacency_[dst].erase(src, n);
        }
    }

    // The weight stored for u->v, or nullptr when there is no such edge.
    const std::uint64_t* find_weight(std::uint32_t u, std::uint32_t v) const noexcept {
        return u < vertex_count() ? adjacency_[u].find(v, vertex_count()) : nullptr;
    }

    std::optional<std::uint64_t> weight(std::uint32_t u, std::uint32_t v) const {
        const std::uint64_t* w = find_weight(u, v);
        if (w == nullptr) return std::nullopt;
        return *w;
    }

    std::vector<std::pair<std::uint32_t, std::uint64_t>> neighbors(std::uint32_t u) const {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
        if (u >= vertex_count()) return out;
        out.reserve(adjacency_[u].size());
        adjacency_[u].for_each([&](std::uint32_t v, std::uint64_t w) { out.emplace_back(v, w); });
        return out;
    }

    std::uint64_t degree(std::uint32_t u) const noexcept { return u < vertex_count() ? adjacency_[u].size() : 0; }

    // Calls f(neighbour, weight) for every edge out of u in ascending neighbour order. Returns the
    // number of entries walked.
    template <class F>
    std::uint64_t for_each_neighbor(std::uint32_t u, F&& f) const {
        return u < vertex_count() ? adjacency_[u].for_each(f) : 0;
    }

    // Calls f(neighbour, weight) for every edge into v (x->v as (x, weight)) in ascending order.
    // Returns the number of entries walked.
    template <class F>
    std::uint64_t for_each_in_neighbor(std::uint32_t v, F&& f) const {
        return v < vertex_count() ? (directed_ ? in_adjacency_[v] : adjacency_[v]).for_each(f) : 0;
    }

    const WeightedNeighborMap& neighbor_map(std::uint32_t u) const noexcept { return adjacency_[u]; }

private:
    using Entry = WeightedNeighborMap::Entry;
    // The last change a batch makes to one edge, seen from one endpoint's map.
    struct FinalChange {
        std::uint32_t vertex;
        bool insert;
        std::uint64_t weight;
    };

    // The map that record r changes besides the map of u (keyed by u); null on an undirected
    // self-loop, which changes one map only.
    const WeightedNeighborMap* second_map(const WeightedEdgeUpdate& r) const noexcept {
        if (directed_) return &in_adjacency_[r.v];
        return r.u != r.v ? &adjacency_[r.v] : nullptr;
    }

    void fetch_ahead(const std::vector<WeightedEdgeUpdate>& records, std::size_t i) const noexcept {
        const std::size_t count = records.size();
        const std::uint64_t n = vertex_count();
        for (unsigned stage = 0; stage < WeightedNeighborMap::kFetchStages; ++stage) {
            const std::size_t at = i + (WeightedNeighborMap::kFetchStages - stage) * kFetchSpacing;
            if (at >= count) continue;
            const WeightedEdgeUpdate& r = records[at];
            if (r.u >= n || r.v >= n) continue;
            adjacency_[r.u].fetch(r.v, n, stage);
            if (const WeightedNeighborMap* m = second_map(r)) m->fetch(r.u, n, stage);
        }
    }

    bool directed_;
    std::vector<WeightedNeighborMap> adjacency_;
    // Directed graphs only: the transpose of adjacency_, the edges into each vertex with their
    // weights; an undirected graph's maps serve both directions.
    std::vector<WeightedNeighborMap> in_adjacency_;
    std::uint64_t version_ = 0;
    std::uint64_t change_count_ = 0;

    // The effect of applying every record in order, reached by grouping the changes by the map
    // they touch: per map, the changes are sorted by neighbour, the last change of each neighbour
    // is kept, and the map is merged with them in one pass (or, when they are few against a large
    // map, set one by one). A directed graph merges the transposes of the out changes into the
    // in-maps the same way. False, with nothing done, when the batch is better applied record by
    // record. The grouping may be interrupted; the merging, which must not stop half-way between
    // the two maps of an edge, is not.
    bool apply_bulk(const WeightedUpdateBatch& batch) {
        const std::vector<WeightedEdgeUpdate>& records = batch.records();
        const std::size_t count = records.size();
        if (count < kBulkRecords || count >= (std::size_t{1} << 31)) return false;
        std::uint64_t top = 0;
        for (const WeightedEdgeUpdate& r : records) top = std::max<std::uint64_t>(top, std::max(r.u, r.v));
        const std::uint64_t n = std::max(vertex_count(), top + 1);
        if (n > kBulkVerticesPerRecord * count) return false;
        try {
            grow(n);
        } catch (const std::bad_alloc&) {
            return false;  // record by record, the records before the one that cannot be held stay applied
        }
        // Changes grouped by the map they change, each as (neighbour << 32 | record index), the
        // mirrored change of an undirected record being v->u. The counting sort is stable, so
        // within a group the record indices ascend and sorting a group orders it by neighbour,
        // then by application.
        std::vector<std::uint32_t> start(n + 1, 0);
        for (const WeightedEdgeUpdate& r : records) {
            ++start[r.u + 1];
            if (!directed_ && r.u != r.v) ++start[r.v + 1];
        }
        for (std::uint64_t x = 0; x < n; ++x) start[x + 1] += start[x];
        interruption_point(count);
        std::vector<std::uint64_t> changes(start[n]);
        {
            std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
            for (std::uint32_t i = 0; i < count; ++i) {
                const WeightedEdgeUpdate& r = records[i];
                changes[next[r.u]++] = (std::uint64_t{r.v} << 32) | i;
                if (!directed_ && r.u != r.v) changes[next[r.v]++] = (std::uint64_t{r.u} << 32) | i;
            }
        }
        interruption_point(count);
        // Directed: the final out changes, to be transposed into the in-maps.
        struct Transposed {
            std::uint32_t target;
            FinalChange change;  // change.vertex is the source
        };
        std::vector<Transposed> transposed;
        std::vector<FinalChange> finals;
        std::vector<Entry> merged;
        for (std::uint64_t x = 0; x < n; ++x) {
            if (start[x] == start[x + 1]) continue;
            const auto first = changes.begin() + start[x];
            const auto last = changes.begin() + start[x + 1];
            std::sort(first, last);
            finals.clear();
            for (auto it = first; it != last; ++it) {
                const std::uint32_t y = static_cast<std::uint32_t>(*it >> 32);
                if (it + 1 != last && static_cast<std::uint32_t>(it[1] >> 32) == y) continue;  // a later change wins
                const WeightedEdgeUpdate& r = records[static_cast<std::uint32_t>(*it)];
                finals.push_back(FinalChange{y, r.insert, r.weight});
                if (directed_) transposed.push_back(Transposed{y, FinalChange{static_cast<std::uint32_t>(x), r.insert, r.weight}});
            }
            merge_changes(adjacency_[x], finals, merged);
        }
        if (!directed_) return true;
        std::vector<std::uint64_t>().swap(changes);
        // Counting sort by target keeps the sources ascending within each target.
        std::vector<std::uint32_t>(n + 1, 0).swap(start);
        for (const Transposed& t : transposed) ++start[t.target + 1];
        for (std::uint64_t x = 0; x < n; ++x) start[x + 1] += start[x];
        std::vector<FinalChange> by_target(transposed.size());
        {
            std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
            for (const Transposed& t : transposed) by_target[next[t.target]++] = t.change;
        }
        std::vector<Transposed>().swap(transposed);
        for (std::uint64_t y = 0; y < n; ++y) {
            if (start[y] == start[y + 1]) continue;
            finals.assign(by_target.begin() + start[y], by_target.begin() + start[y + 1]);
            merge_changes(in_adjacency_[y], finals, merged);
        }
        return true;
    }

    // Applies final changes, sorted by vertex and one per vertex, to one map.
    static void merge_changes(WeightedNeighborMap& map, const std::vector<FinalChange>& finals, std::vector<Entry>& merged) {
        if (finals.size() * 16 < map.size()) {
            for (const FinalChange& c : finals) {
                if (c.insert) {
                    map.set(c.vertex, c.weight);
                } else {
                    map.erase(c.vertex);
                }
            }
            return;
        }
        merged.clear();
        merged.reserve(map.size() + finals.size());
        std::size_t j = 0;
        auto emit_changes_below = [&](std::uint64_t bound) {
            for (; j < finals.size() && finals[j].vertex < bound; ++j) {
                if (finals[j].insert) merged.push_back(Entry{finals[j].vertex, finals[j].weight});
            }
        };
        map.for_each([&](std::uint32_t v, std::uint64_t w) {
            emit_changes_below(v);
            if (j < finals.size() && finals[j].vertex == v) {
                if (finals[j].insert) merged.push_back(Entry{v, finals[j].weight});
                ++j;
            } else {
                merged.push_back(Entry{v, w});
            }
        });
        emit_changes_below(std::uint64_t{1} << 32);
        map.assign_sorted(merged);
    }

    void grow(std::uint64_t n) {
        if (n <= vertex_count()) return;
        ensure_memory_for(n - vertex_count(), (directed_ ? 2 : 1) * sizeof(WeightedNeighborMap));
        if (directed_) in_adjacency_.resize(n);
        adjacency_.resize(n);
    }
};

}  // namespace kestrune
