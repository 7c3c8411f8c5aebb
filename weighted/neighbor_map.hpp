#pragma once
// The ordered neighbour map of one vertex of the weighted graph: neighbour id to weight.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph/prefetch.hpp"

namespace kestrune {

// A sorted run of (neighbour, weight) entries with room for more: the ids and the weights lie in
// two arrays of one allocation, weights first. A lookup reads the ids only, sixteen to a cache
// line. Changes that need no room cannot fail; reserve either succeeds or changes nothing.
class EntryRun {
public:
    EntryRun() = default;
    EntryRun(const EntryRun& other) {
        reserve(other.capacity_);
        std::copy_n(other.ids(), other.size_, ids());
        std::copy_n(other.weights(), other.size_, weights());
        size_ = other.size_;
    }
    EntryRun(EntryRun&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    EntryRun& operator=(EntryRun other) noexcept {
        swap(other);
        return *this;
    }
    ~EntryRun() { ::operator delete(data_); }

    void swap(EntryRun& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint32_t* ids() const noexcept { return reinterpret_cast<const std::uint32_t*>(data_ + capacity_); }
    std::uint32_t* ids() noexcept { return reinterpret_cast<std::uint32_t*>(data_ + capacity_); }
    const std::uint64_t* weights() const noexcept { return data_; }
    std::uint64_t* weights() noexcept { return data_; }
    std::uint32_t vertex(std::size_t i) const noexcept { return ids()[i]; }

    // Room for at least c entries; on a failed allocation nothing changes.
    void reserve(std::size_t c) {
        if (c <= capacity_) return;
        if (c > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("neighbour run too long");
        auto* data = static_cast<std::uint64_t*>(::operator new(c * (sizeof(std::uint64_t) + sizeof(std::uint32_t))));
        std::copy_n(weights(), size_, data);
        std::copy_n(ids(), size_, reinterpret_cast<std::uint32_t*>(data + c));
        ::operator delete(data_);
        data_ = data;
        capacity_ = static_cast<std::uint32_t>(c);
    }

    // Within the capacity:
    void insert(std::size_t at, std::uint32_t v, std::uint64_t w) noexcept {
        std::uint32_t* id = ids();
        std::copy_backward(id + at, id + size_, id + size_ + 1);
        std::copy_backward(data_ + at, data_ + size_, data_ + size_ + 1);
        id[at] = v;
        data_[at] = w;
        ++size_;
    }
    void push_back(std::uint32_t v, std::uint64_t w) noexcept {
        ids()[size_] = v;
        data_[size_] = w;
        ++size_;
    }
    // Entries [from, to) of other appended at the end.
    void append(const EntryRun& other, std::size_t from, std::size_t to) noexcept {
        std::copy(other.ids() + from, other.ids() + to, ids() + size_);
        std::copy(other.weights() + from, other.weights() + to, data_ + size_);
        size_ += static_cast<std::uint32_t>(to - from);
    }
    // Sets the size to n; entries past the old size are left for the caller to write.
    void resize_within(std::size_t n) noexcept { size_ = static_cast<std::uint32_t>(n); }
    void erase(std::size_t at) noexcept {
        std::uint32_t* id = ids();
        std::copy(id + at + 1, id + size_, id + at);
        std::copy(data_ + at + 1, data_ + size_, data_ + at);
        --size_;
    }

private:
    std::uint64_t* data_ = nullptr;  // weights[capacity_], then ids[capacity_]
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

// An ordered map from neighbour id to weight. A small map is one sorted run of entries, cheap to
// walk and, while short, cheap to change. A map that outgrows one run of kLeafCapacity entries
// becomes a sequence of such sorted runs (leaves), indexed by a sorted array of the smallest id
// each leaf may hold: a change finds its leaf by bisecting that small contiguous index and then
// moves at most one leaf's entries, a full leaf splits in two (the index moves up by one), and a
// walk reads the leaves in order. Leaves are made with room for kLeafCapacity entries, so that
// an insertion into a leaf allocates nothing until the leaf splits. Once the map has shrunk to
// kFlatReturn entries it turns back into one run (the gap to the split size keeps a map at the
// border from converting back and forth).
class WeightedNeighborMap {
public:
    static constexpr std::size_t kLeafCapacity = 64;
    static constexpr std::size_t kFlatReturn = kLeafCapacity / 4;

    struct Entry {
        std::uint32_t vertex;
        std::uint64_t weight;
    };

    WeightedNeighborMap() = default;
    WeightedNeighborMap(const WeightedNeighborMap& other)
        : flat_(other.flat_), leaves_(other.leaves_ ? std::make_unique<Leaves>(*other.leaves_) : nullptr) {}
    WeightedNeighborMap& operator=(const WeightedNeighborMap& other) {
        if (this != &other) *this = WeightedNeighborMap(other);
        return *this;
    }
    WeightedNeighborMap(WeightedNeighborMap&&) noexcept = default;
    WeightedNeighborMap& operator=(WeightedNeighborMap&&) noexcept = default;

    std::size_t size() const noexcept { return leaves_ ? leaves_->size : flat_.size(); }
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
        return at != leaf->size() && leaf->vertex(at) == v ? leaf->weights() + at : nullptr;
    }

    // Where set(v, w) will write: found, and room made for it, by prepare; written by commit,
    // which cannot fail. A record that changes two maps prepares both before it commits either.
    struct Place {
        EntryRun* leaf = nullptr;
        std::size_t position = 0;
        bool exists = false;
    };

    // Finds where v goes and makes room there: a full leaf is split (a full flat run becomes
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
        if (position != leaf->size() && leaf->vertex(position) == v) return Place{leaf, position, true};
        if (leaf->size() >= kLeafCapacity) {
            if (!leaves_) {
                split_flat();
                at = 0;
            }
            split_leaf(at);
            at = leaf_for(v, id_bound, low, high);
            leaf = &leaves_->leaves[at];
            position = lower_bound(*leaf, v, low, high);
        }
        if (leaf->size() == leaf->capacity()) leaf->reserve(leaves_ ? kLeafCapacity : flat_room(leaf->size() + 1));
        return Place{leaf, position, false};
    }

    // The weight stored where prepare found v, or nullptr when it found room for v.
    const std::uint64_t* weight_at(const Place& p) const noexcept {
        return p.exists ? p.leaf->weights() + p.position : nullptr;
    }

    // Writes v with weight w where prepare(v) found room.
    void commit(const Place& p, std::uint32_t v, std::uint64_t w) noexcept {
        if (p.exists) {
            p.leaf->weights()[p.position] = w;
            return;
        }
        p.leaf->insert(p.position, v, w);
        if (leaves_) ++leaves_->size;
    }

    // Inserts v with weight w, or overwrites the weight of v.
    void set(std::uint32_t v, std::uint64_t w, std::uint64_t id_bound = 0) { commit(prepare(v, id_bound), v, w); }

    // One stage of fetching ahead for a later change at v (lookups with id_bound): stage 0 asks
    // for the map's first line, and each later stage reads what the one before asked for and asks
    // for the next lines that the lookup will read: the leaf index, the leaf, and the lines of
    // the ids where the lookup starts, with those that a change there moves. Only reads, so a
    // stage may run while earlier records still change the map; stages taken some records apart
    // overlap the misses of many records.
    //
    // `hint` carries what stage 3 found (the leaf and its id range) to stage 4 of the same
    // lookup, which then need not search the leaf index again; stage 4 searches it when the hint
    // names no leaf of the map. A hint that earlier records made stale only asks for other lines.
    struct FetchHint {
        std::size_t leaf = kNoLeaf;
        std::uint64_t low = 0;
        std::uint64_t high = 0;
    };
    static constexpr std::size_t kNoLeaf = ~std::size_t{0};
    void fetch(std::uint32_t v, std::uint64_t id_bound, unsigned stage) const noexcept {
        FetchHint hint;
        fetch(v, id_bound, stage, hint);
    }
    void fetch(std::uint32_t v, std::uint64_t id_bound, unsigned stage, FetchHint& hint) const noexcept {
        if (stage == 0) {
            fetch_header();
            return;
        }
        if (!leaves_) {
            if (stage == 1) fetch_start(flat_, v, 0, id_bound);
            if (stage == 3) hint.leaf = kNoLeaf;
            return;
        }
        const Leaves& l = *leaves_;
        if (stage == 1) {
            prefetch_line(&l);
            prefetch_line(reinterpret_cast<const char*>(&l) + sizeof(Leaves) - 1);
        } else if (stage == 2) {
            fetch_start(l.lows.data(), l.lows.size(), std::uint64_t{v} + 1, 0, id_bound);
        } else if (stage == 3) {
            hint.low = 0;
            hint.high = id_bound;
            hint.leaf = leaf_for(v, id_bound, hint.low, hint.high);
            prefetch_line(&l.leaves[hint.leaf]);
        } else if (stage == 4) {
            if (hint.leaf >= l.leaves.size()) {
                hint.low = 0;
                hint.high = id_bound;
                hint.leaf = leaf_for(v, id_bound, hint.low, hint.high);
            }
            fetch_start(l.leaves[hint.leaf], v, hint.low, hint.high);
        }
    }

    // Stage `stage` (0 to kWalkFetchStages - 1) of fetching what for_each reads first: the map
    // itself, then the first lines of its ids and weights (of a flat run) or its leaf list.
    static constexpr unsigned kWalkFetchStages = 2;
    void fetch_walk(unsigned stage) const noexcept {
        if (stage == 0) {
            fetch_header();
            return;
        }
        if (leaves_) {
            prefetch_line(leaves_.get());
            return;
        }
        if (flat_.empty()) return;
        prefetch_line(flat_.ids());
        prefetch_line(flat_.weights());
        if (flat_.size() > 64 / sizeof(std::uint64_t)) prefetch_line(flat_.weights() + 64 / sizeof(std::uint64_t));
    }

    // For a bulk update: makes room for inserting `fresh` (k ids, ascending, none of them in the
    // map) so that set_reserved of each allocates nothing, splitting leaves that would overflow.
    // Changes no entry; a failed allocation leaves the entries as they were.
    void reserve_insertions(const std::uint32_t* fresh, std::size_t k, std::uint64_t id_bound = 0);
    // Overwrites the weight of v, or inserts v where reserve_insertions made room. Cannot fail.
    void set_reserved(std::uint32_t v, std::uint64_t w, std::uint64_t id_bound = 0) noexcept;
    // For a bulk update: when the map is one flat run and n entries fit into one, gives it room
    // for n entries and returns true (merge_flat of n entries then allocates nothing); otherwise
    // false, with nothing changed.
    bool reserve_flat(std::size_t n);
    // Applies k changes (sorted by vertex, one per vertex, each with vertex, insert and weight) to
    // a flat map in place, where reserve_flat made room for the result. Cannot fail.
    template <class Change>
    void merge_flat(const Change* changes, std::size_t k) noexcept;

    // Hints the memory that a change of this map reads first into the cache.
    void prefetch() const noexcept {
        if (leaves_) {
            prefetch_line(leaves_->lows.data() + leaves_->lows.size() / 2);
        } else if (!flat_.empty()) {
            prefetch_line(flat_.ids() + flat_.size() / 2);
        }
    }
    static constexpr unsigned kFetchStages = 5;

    // Removes v; false when v was not a neighbour.
    bool erase(std::uint32_t v, std::uint64_t id_bound = 0) { return erase(v, id_bound, [](const std::uint64_t*) {}); }

    // The same, calling report(weight) first with the weight of v about to go (nullptr: v is not
    // a neighbour).
    template <class Report>
    bool erase(std::uint32_t v, std::uint64_t id_bound, Report&& report) {
        std::uint64_t low = 0, high = id_bound;
        if (!leaves_) {
            const std::size_t position = lower_bound(flat_, v, low, high);
            if (position == flat_.size() || flat_.vertex(position) != v) {
                report(nullptr);
                return false;
            }
            report(flat_.weights() + position);
            flat_.erase(position);
            return true;
        }
        const std::size_t at = leaf_for(v, id_bound, low, high);
        Leaf& leaf = leaves_->leaves[at];
        const std::size_t position = lower_bound(leaf, v, low, high);
        if (position == leaf.size() || leaf.vertex(position) != v) {
            report(nullptr);
            return false;
        }
        report(leaf.weights() + position);
        leaf.erase(position);
        --leaves_->size;
        // The entry is gone; reshaping the leaves only saves space and time later, so a reshape
        // that finds no memory is left for a later erase.
        try {
            if (leaves_->size <= kFlatReturn) {
                flatten();
            } else {
                merge_small_neighbours(at);
            }
        } catch (const std::bad_alloc&) {
        }
        return true;
    }

    // Replaces the contents with `entries`, sorted by ascending vertex and duplicate-free: one
    // flat run when they fit into a leaf, otherwise leaves filled to three quarters.
    void assign_sorted(const std::vector<Entry>& entries) {
        if (entries.size() <= kLeafCapacity) {
            Leaf flat;
            flat.reserve(entries.size());
            for (const Entry& e : entries) flat.push_back(e.vertex, e.weight);
            flat_.swap(flat);
            leaves_.reset();
            return;
        }
        auto leaves = std::make_unique<Leaves>();
        constexpr std::size_t fill = kLeafCapacity * 3 / 4;
        leaves->lows.reserve((entries.size() + fill - 1) / fill);
        leaves->leaves.reserve((entries.size() + fill - 1) / fill);
        for (std::size_t at = 0; at < entries.size(); at += fill) {
            const std::size_t end = std::min(entries.size(), at + fill);
            leaves->lows.push_back(at == 0 ? 0 : entries[at].vertex);
            leaves->leaves.emplace_back();
            Leaf& leaf = leaves->leaves.back();
            leaf.reserve(kLeafCapacity);
            for (std::size_t i = at; i < end; ++i) leaf.push_back(entries[i].vertex, entries[i].weight);
        }
        leaves->size = entries.size();
        leaves_ = std::move(leaves);
        Leaf().swap(flat_);
    }

    // Calls f(neighbour, weight) in ascending neighbour order. Returns the number of entries
    // walked, the work done, for interruption points.
    template <class F>
    std::uint64_t for_each(F&& f) const {
        return for_each(f, [](std::uint32_t) {});
    }

    // for_each that also calls ahead(id) for the id kWalkAhead entries on in the same run (for
    // the first kWalkAhead of a run, as the run begins): the caller fetches what it will read for
    // that neighbour, so that its reads overlap.
    static constexpr std::size_t kWalkAhead = 16;
    template <class F, class A>
    std::uint64_t for_each(F&& f, A&& ahead) const {
        if (leaves_) {
            for (const Leaf& leaf : leaves_->leaves) walk(leaf, f, ahead);
            return leaves_->size;
        }
        walk(flat_, f, ahead);
        return flat_.size();
    }

    // for_each until f returns true: whether it did. Adds the entries walked to `walked`.
    template <class F, class A>
    bool find_if(F&& f, A&& ahead, std::uint64_t& walked) const {
        if (leaves_) {
            for (const Leaf& leaf : leaves_->leaves) {
                if (walk_until(leaf, f, ahead, walked)) return true;
            }
            return false;
        }
        return walk_until(flat_, f, ahead, walked);
    }

private:
    using Leaf = EntryRun;
    // The map's own lines (it may straddle two), which every other stage of fetching reads first.
    void fetch_header() const noexcept {
        prefetch_line(this);
        prefetch_line(reinterpret_cast<const char*>(this) + sizeof(*this) - 1);
    }
    // lows[i]: the smallest id leaf i may hold; the leaf reaches up to lows[i + 1]. The first leaf
    // has low 0 and is never removed, so every id has a leaf. size: the entries of all leaves.
    struct Leaves {
        std::vector<std::uint32_t> lows;
        std::vector<Leaf> leaves;
        std::size_t size = 0;
    };

    Leaf flat_;
    std::unique_ptr<Leaves> leaves_;

    // The room a flat run that must grow takes to hold `needed` entries: a quarter more than it
    // had (two at the least), within a leaf's room unless more are needed. A leaf is made with
    // kLeafCapacity at once.
    std::size_t flat_room(std::size_t needed) const noexcept {
        const std::size_t grown = std::max<std::size_t>(2, flat_.capacity() + flat_.capacity() / 4 + 1);
        return std::max(needed, std::min(kLeafCapacity, grown));
    }

    template <class F, class A>
    static void walk(const Leaf& leaf, F& f, A& ahead) {
        std::uint64_t walked = 0;
        auto every = [&](std::uint32_t id, std::uint64_t w) {
            f(id, w);
            return false;
        };
        walk_until(leaf, every, ahead, walked);
    }

    template <class F, class A>
    static bool walk_until(const Leaf& leaf, F& f, A& ahead, std::uint64_t& walked) {
        const std::uint32_t* ids = leaf.ids();
        const std::uint64_t* weights = leaf.weights();
        const std::size_t n = leaf.size();
        for (std::size_t i = 0; i < n && i < kWalkAhead; ++i) ahead(ids[i]);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kWalkAhead < n) ahead(ids[i + kWalkAhead]);
            if (f(ids[i], weights[i])) {
                walked += i + 1;
                return true;
            }
        }
        walked += n;
        return false;
    }

    // Where the first key at least t would lie in keys[0, n) spread evenly over [low, high);
    // 0 without a usable range.
    static std::size_t guess(std::size_t n, std::uint64_t t, std::uint64_t low, std::uint64_t high) noexcept {
        if (n == 0 || high <= low || t <= low) return 0;
        if (t >= high) return n - 1;
        const double share = static_cast<double>(t - low) / static_cast<double>(high - low);
        return std::min(n - 1, static_cast<std::size_t>(share * static_cast<double>(n)));
    }

    // The index of the first of keys[0, n), ascending, that is at least t: from the guess
    // (above), gallops towards the answer in steps that double, then bisects the last step.
    static std::size_t first_at_least(const std::uint32_t* keys, std::size_t n, std::uint64_t t, std::uint64_t low,
                                      std::uint64_t high) noexcept {
        if (n == 0) return 0;
        std::size_t lo = 0, hi = n;  // the answer lies in [lo, hi]
        if (high == 0) {
            // No range known: plain bisection.
        } else {
            const std::size_t g = guess(n, t, low, high);
            if (keys[g] < t) {
                lo = g + 1;
                for (std::size_t step = 1;; step *= 2) {
                    const std::size_t probe = lo + step - 1;
                    if (probe >= n) break;
                    if (keys[probe] >= t) {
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
                    if (keys[probe] < t) {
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
            if (keys[lo + half] < t) {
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
    static void fetch_start(const std::uint32_t* keys, std::size_t n, std::uint64_t t, std::uint64_t low,
                            std::uint64_t high) noexcept {
        if (n == 0 || high == 0) return;
        fetch_around(keys, n, guess(n, t, low, high));
    }
    // The line of keys[at] and the lines on either side of it, of the n keys.
    static void fetch_around(const std::uint32_t* keys, std::size_t n, std::size_t at) noexcept {
        const std::uint32_t* g = keys + at;
        constexpr std::ptrdiff_t per_line = 64 / sizeof(std::uint32_t);
        prefetch_line(g);
        if (g - keys >= per_line) prefetch_line(g - per_line);
        if (keys + n - g > per_line) prefetch_line(g + per_line);
    }
    // The same for a lookup in a leaf (or a flat run), and also the lines that a change there
    // moves: an insertion or an erase shifts the ids and the weights from its place to the end of
    // the run, which are a few lines of each (at most kFetchMoved entries are asked for).
    static constexpr std::size_t kFetchMoved = 2 * kLeafCapacity;
    static void fetch_start(const Leaf& leaf, std::uint32_t v, std::uint64_t low, std::uint64_t high) noexcept {
        const std::size_t n = leaf.size();
        if (n == 0 || high == 0) return;
        const std::size_t at = guess(n, v, low, high);
        fetch_around(leaf.ids(), n, at);
        constexpr std::size_t ids_per_line = 64 / sizeof(std::uint32_t), weights_per_line = 64 / sizeof(std::uint64_t);
        const std::size_t end = std::min(n, at + kFetchMoved);
        // From half a line before the guess, which the search may end a little short of.
        for (std::size_t i = at >= weights_per_line / 2 ? at - weights_per_line / 2 : 0; i < end; i += weights_per_line) {
            prefetch_line(leaf.weights() + i);
        }
        prefetch_line(leaf.weights() + end - 1);
        // The ids' lines around the guess are asked for above.
        for (std::size_t i = at + 2 * ids_per_line; i < end; i += ids_per_line) prefetch_line(leaf.ids() + i);
        prefetch_line(leaf.ids() + end - 1);
    }

    static std::size_t lower_bound(const Leaf& leaf, std::uint32_t v, std::uint64_t low, std::uint64_t high) noexcept {
        return first_at_least(leaf.ids(), leaf.size(), v, low, high);
    }
    // The leaf that holds v, and the id range [low, high) it covers (high 0 when id_bound is 0).
    std::size_t leaf_for(std::uint32_t v, std::uint64_t id_bound, std::uint64_t& low, std::uint64_t& high) const noexcept {
        const auto& lows = leaves_->lows;
        const std::size_t at = first_at_least(lows.data(), lows.size(), std::uint64_t{v} + 1, 0, id_bound) - 1;
        low = lows[at];
        high = id_bound == 0 ? 0 : at + 1 < lows.size() ? lows[at + 1] : std::max<std::uint64_t>(id_bound, low + 1);
        return at;
    }

    // The flat run becomes the first and only leaf. On a failed allocation nothing has changed.
    void split_flat() {
        auto leaves = std::make_unique<Leaves>();
        leaves->lows.push_back(0);
        leaves->leaves.emplace_back();
        leaves->leaves.front().swap(flat_);
        leaves->size = leaves->leaves.front().size();
        leaves_ = std::move(leaves);
    }

    // Moves the upper half of a full leaf into a new leaf right after it. On a failed allocation
    // nothing has changed.
    void split_leaf(std::size_t at) {
        Leaves& l = *leaves_;
        l.lows.reserve(l.lows.size() + 1);
        l.leaves.reserve(l.leaves.size() + 1);
        Leaf upper;
        upper.reserve(std::max(kLeafCapacity, l.leaves[at].size()));
        Leaf& leaf = l.leaves[at];
        const std::size_t middle = leaf.size() / 2;
        upper.append(leaf, middle, leaf.size());
        leaf.resize_within(middle);
        const std::uint32_t low = upper.vertex(0);
        l.lows.insert(l.lows.begin() + static_cast<std::ptrdiff_t>(at + 1), low);
        l.leaves.insert(l.leaves.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(upper));
    }

    void remove_leaf(std::size_t at) noexcept {
        leaves_->lows.erase(leaves_->lows.begin() + static_cast<std::ptrdiff_t>(at));
        leaves_->leaves.erase(leaves_->leaves.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // Appends leaf at + 1 to leaf at and removes it. On a failed allocation nothing has changed.
    void join_with_next(std::size_t at) {
        std::vector<Leaf>& leaves = leaves_->leaves;
        Leaf& into = leaves[at];
        into.reserve(std::max(kLeafCapacity, into.size() + leaves[at + 1].size()));
        into.append(leaves[at + 1], 0, leaves[at + 1].size());
        remove_leaf(at + 1);
    }

    // After an erase: an empty leaf other than the first goes, and a leaf that fits into half a
    // leaf together with a neighbour is joined with it.
    void merge_small_neighbours(std::size_t at) {
        std::vector<Leaf>& leaves = leaves_->leaves;
        if (at != 0) {
            if (leaves[at].empty() || leaves[at - 1].size() + leaves[at].size() <= kLeafCapacity / 2) {
                join_with_next(at - 1);
                --at;
            }
        }
        if (at + 1 < leaves.size() && leaves[at].size() + leaves[at + 1].size() <= kLeafCapacity / 2) join_with_next(at);
    }

    void flatten() {
        Leaf flat;
        flat.reserve(leaves_->size);
        for (const Leaf& leaf : leaves_->leaves) flat.append(leaf, 0, leaf.size());
        flat_.swap(flat);
        leaves_.reset();
    }
};

}  // namespace kestrune
