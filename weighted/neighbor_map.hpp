#pragma once
// The ordered neighbour map of one vertex of the weighted graph: neighbour id to weight.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

    // For a bulk update: makes room for inserting `fresh` (k ids, ascending, none of them in the
    // map) so that set_reserved of each allocates nothing, splitting leaves that would overflow.
    // Changes no entry; a failed allocation leaves the entries as they were.
    void reserve_insertions(const std::uint32_t* fresh, std::size_t k, std::uint64_t id_bound = 0);
    // Overwrites the weight of v, or inserts v where reserve_insertions made room. Cannot fail.
    void set_reserved(std::uint32_t v, std::uint64_t w, std::uint64_t id_bound = 0) noexcept;
    // For a bulk update: when the map is one flat array and n entries fit into one, gives it room
    // for n entries and returns true (assign_flat of n entries then allocates nothing); otherwise
    // false, with nothing changed.
    bool reserve_flat(std::size_t n);
    // Applies k changes (sorted by vertex, one per vertex, each with vertex, insert and weight) to
    // a flat map in place, where reserve_flat made room for the result. Cannot fail.
    template <class Change>
    void merge_flat(const Change* changes, std::size_t k) noexcept;

    // Hints the memory that a change of this map reads first into the cache.
    void prefetch() const noexcept {
        if (leaves_) {
            __builtin_prefetch(leaves_->lows.data() + leaves_->lows.size() / 2);
        } else if (!flat_.empty()) {
            __builtin_prefetch(flat_.data() + flat_.size() / 2);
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

}  // namespace kestrune
