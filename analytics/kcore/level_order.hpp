#pragma once
// The kept peeling order of the core-number repairs: the vertices level by level (a level holds
// the vertices of one core number), and within a level in an order in which they can be peeled.
// This is the k-order of the order-based core maintenance of Zhang, Yu, Zhang and Qin ("A Fast
// Order-Based Approach for Core Maintenance", ICDE 2017).
//
// Each level is a doubly linked list whose entries carry increasing 64-bit positions, so that two
// vertices of a level compare in constant time (an order-maintenance list). An entry linked in
// without room between its neighbours spreads the positions of a small window around it evenly,
// the window doubling until the positions around it leave enough room.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "graph/interrupt.hpp"

namespace kestrune {

class KCoreLevelOrder {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // Positions inside a level lie in [1, kTop); appended and prepended entries step by kStep
    // while there is room.
    static constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kStep = std::uint64_t{1} << 32;

    std::uint32_t prev(std::uint32_t x) const noexcept { return prev_[x]; }
    std::uint32_t next(std::uint32_t x) const noexcept { return next_[x]; }
    std::uint64_t position(std::uint32_t x) const noexcept { return position_[x]; }
    std::size_t levels() const noexcept { return head_.size(); }
    std::uint32_t head(std::uint32_t k) const noexcept { return head_[k]; }
    std::uint32_t tail(std::uint32_t k) const noexcept { return tail_[k]; }
    std::uint64_t size(std::uint32_t k) const noexcept { return size_[k]; }

    // The position word of a vertex that is linked in no level: free for the caller's use until
    // the vertex is linked again, which gives it a position.
    std::uint64_t& spare(std::uint32_t x) noexcept { return position_[x]; }

    // Room for n vertices, none linked.
    void reset(std::uint64_t n) {
        prev_.assign(n, kNone);
        next_.assign(n, kNone);
        position_.resize(n);
    }
    // Room for n vertices; the new ones are not linked yet.
    void grow(std::uint64_t n) {
        prev_.resize(n, kNone);
        next_.resize(n, kNone);
        position_.resize(n, 0);
    }

    void ensure_level(std::uint32_t k) {
        if (head_.size() <= k) {
            head_.resize(std::size_t{k} + 1, kNone);
            tail_.resize(std::size_t{k} + 1, kNone);
            size_.resize(std::size_t{k} + 1, 0);
        }
    }

    void unlink(std::uint32_t x, std::uint32_t k) {
        const std::uint32_t p = prev_[x], q = next_[x];
        (p == kNone ? head_[k] : next_[p]) = q;
        (q == kNone ? tail_[k] : prev_[q]) = p;
        --size_[k];
    }

    // Links x into level k right after a (at the front when a is kNone) and gives it a position.
    void link_after(std::uint32_t x, std::uint32_t a, std::uint32_t k) {
        ensure_level(k);
        const std::uint32_t b = a == kNone ? head_[k] : next_[a];
        prev_[x] = a;
        next_[x] = b;
        (a == kNone ? head_[k] : next_[a]) = x;
        (b == kNone ? tail_[k] : prev_[b]) = x;
        ++size_[k];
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

    // Makes `vertices` the whole of level k, in that order, evenly spaced; vertices linked there
    // before and not listed must be linked elsewhere by the caller.
    void replace_level(std::uint32_t k, std::span<const std::uint32_t> vertices) {
        ensure_level(k);
        head_[k] = tail_[k] = kNone;
        size_[k] = vertices.size();
        const std::uint64_t gap = std::min(kStep, kTop / (vertices.size() + 1));
        std::uint64_t at = 0;
        for (const std::uint32_t x : vertices) {
            const std::uint32_t a = tail_[k];
            prev_[x] = a;
            next_[x] = kNone;
            (a == kNone ? head_[k] : next_[a]) = x;
            tail_[k] = x;
            at += gap;
            position_[x] = at;
        }
        interruption_point(vertices.size());
    }

    // Links each level's vertices in the order they appear in `peel_order` (all n vertices),
    // positions kStep apart, as appending gives them, or closer for a level too large.
    void lay_out(const std::vector<std::uint32_t>& peel_order, const std::vector<std::uint32_t>& core, std::uint64_t n) {
        head_.clear();
        tail_.clear();
        size_.clear();
        std::uint32_t top = 0;
        for (std::uint64_t x = 0; x < n; ++x) top = std::max(top, core[x]);
        ensure_level(top);
        std::vector<std::uint64_t> count(std::size_t{top} + 1, 0);
        for (std::uint64_t x = 0; x < n; ++x) ++count[core[x]];
        size_.assign(count.begin(), count.end());
        std::vector<std::uint64_t> gap(count.size()), taken(count.size(), 0);
        for (std::size_t k = 0; k < count.size(); ++k) gap[k] = std::min(kStep, kTop / (count[k] + 1));
        for_each_index(peel_order.size(), true, [&](std::size_t i) {
            const std::uint32_t x = peel_order[i];
            const std::uint32_t k = core[x];
            const std::uint32_t a = tail_[k];
            prev_[x] = a;
            (a == kNone ? head_[k] : next_[a]) = x;
            tail_[k] = x;
            position_[x] = ++taken[k] * gap[k];
        });
    }

    // For tests: whether every level k links exactly the vertices of core number k below n, with
    // consistent links, the right count and increasing positions inside [1, kTop). Sets seen[x] for each.
    bool consistent(const std::vector<std::uint32_t>& core, std::uint64_t n, std::vector<std::uint8_t>& seen) const {
        seen.assign(n, 0);
        for (std::size_t k = 0; k < head_.size(); ++k) {
            std::uint32_t previous = kNone;
            std::uint64_t listed = 0;
            for (std::uint32_t x = head_[k]; x != kNone; x = next_[x], ++listed) {
                if (x >= n || seen[x] || core[x] != k || prev_[x] != previous) return false;
                if (previous != kNone && position_[previous] >= position_[x]) return false;
                if (position_[x] == 0 || position_[x] >= kTop) return false;
                seen[x] = 1;
                previous = x;
            }
            if (tail_[k] != previous || size_[k] != listed) return false;
        }
        for (std::uint64_t x = 0; x < n; ++x) {
            if (!seen[x]) return false;
        }
        return true;
    }

private:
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

    // Per vertex its neighbours in its level's list and its position; per level the first and
    // last vertex.
    std::vector<std::uint32_t> prev_, next_;
    std::vector<std::uint64_t> position_;
    std::vector<std::uint32_t> head_, tail_;
    std::vector<std::uint64_t> size_;  // vertices per level
};

}  // namespace kestrune
