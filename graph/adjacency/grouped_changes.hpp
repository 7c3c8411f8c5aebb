#pragma once
// The presence changes of a bulk update grouped by the vertex whose view they change, and the
// sort that orders one group by neighbour.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "graph/interrupt.hpp"

namespace kestrune {

// Presence changes of one bulk update, grouped by the vertex x whose view they change. Each change
// is packed as (y << 32 | index << 1 | present): y the neighbour id, index its position in the
// order of application (below kMaxBulkOps), present the wanted presence. Inside a group the changes
// are in application order.
struct GroupedChanges {
    // Left uninitialised until the grouping writes it: a large batch then costs no separate pass
    // over its memory.
    std::unique_ptr<std::uint64_t[]> packed;
    std::size_t count = 0;
    std::vector<std::uint32_t> group_x;
    std::vector<std::uint64_t> group_start;  // one more entry than group_x

    std::size_t size() const noexcept { return count; }
};

// Groups m changes over vertex ids below n. for_each(emit) must call emit(x, y, present) for every
// change in order of application, and must call it the same way each time it is run; it may stop
// at interruption points of its own (for_each_index). With `interruptible`, the grouping's own
// passes have interruption points too (grouping changes nothing but its result).
template <class ForEach>
GroupedChanges group_changes(std::uint64_t n, std::size_t m, ForEach&& for_each, bool interruptible = false) {
    auto poll = [interruptible](std::uint64_t work) {
        if (interruptible) interruption_point(work);
    };
    GroupedChanges g;
    g.packed = std::make_unique_for_overwrite<std::uint64_t[]>(m);
    g.count = m;
    auto pack = [](std::uint32_t y, std::uint64_t index, bool present) {
        return (static_cast<std::uint64_t>(y) << 32) | (index << 1) | static_cast<std::uint64_t>(present);
    };
    if (n <= 4 * static_cast<std::uint64_t>(m) + 65536) {
        // Counting sort by x, in two levels so that no pass scatters over the whole id range: the
        // changes are partitioned (stably) by the top bits of x into at most 2048 ranges of ids,
        // then each range is counting-sorted by x in cache.
        const unsigned id_bits = static_cast<unsigned>(std::max<int>(std::bit_width(n - 1), 1));
        const unsigned shift = id_bits > 11 ? id_bits - 11 : 0;
        const std::size_t ranges = static_cast<std::size_t>(((n - 1) >> shift) + 1);
        std::vector<std::uint64_t> start(ranges + 1, 0);
        for_each([&](std::uint32_t x, std::uint32_t, bool) {
            ++start[(x >> shift) + 1];
        });
        std::uint64_t largest = 0;
        for (std::size_t r = 0; r < ranges; ++r) {
            largest = std::max(largest, start[r + 1]);
            start[r + 1] += start[r];
        }
        // Each change's x beside its packed value until its range is sorted.
        auto xs = std::make_unique_for_overwrite<std::uint32_t[]>(m);
        {
            std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
            std::uint64_t index = 0;
            for_each([&](std::uint32_t x, std::uint32_t y, bool present) {
                const std::uint64_t at = cursor[x >> shift]++;
                g.packed[at] = pack(y, index++, present);
                xs[at] = x;
            });
        }
        auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(static_cast<std::size_t>(largest));
        std::vector<std::uint64_t> next((std::size_t{1} << shift) + 1);
        for (std::size_t r = 0; r < ranges; ++r) {
            const std::uint64_t a = start[r], b = start[r + 1];
            if (a == b) continue;
            const std::uint64_t first = static_cast<std::uint64_t>(r) << shift;
            std::fill(next.begin(), next.end(), 0);
            for (std::uint64_t k = a; k < b; ++k) ++next[xs[k] - first + 1];
            for (std::size_t d = 0; d + 1 < next.size(); ++d) {
                if (next[d + 1] != 0) {
                    g.group_x.push_back(static_cast<std::uint32_t>(first + d));
                    g.group_start.push_back(a + next[d]);
                }
                next[d + 1] += next[d];
            }
            for (std::uint64_t k = a; k < b; ++k) scratch[next[xs[k] - first]++] = g.packed[k];
            std::copy_n(scratch.get(), b - a, g.packed.get() + a);
            poll(2 * (b - a) + next.size());
        }
    } else {
        // Few changes over a large id range: sort (x, index) keys instead of counting over all ids.
        std::vector<std::uint64_t> keys(m);
        std::vector<std::uint64_t> flat(m);
        std::uint64_t index = 0;
        for_each([&](std::uint32_t x, std::uint32_t y, bool present) {
            keys[index] = (static_cast<std::uint64_t>(x) << 32) | index;
            flat[index] = pack(y, index, present);
            ++index;
        });
        std::sort(keys.begin(), keys.end());
        poll(m);
        for (std::size_t k = 0; k < m; ++k) {
            if ((k & 4095) == 4095) poll(4096);
            const auto x = static_cast<std::uint32_t>(keys[k] >> 32);
            if (g.group_x.empty() || g.group_x.back() != x) {
                g.group_x.push_back(x);
                g.group_start.push_back(k);
            }
            g.packed[k] = flat[static_cast<std::uint32_t>(keys[k])];
        }
    }
    g.group_start.push_back(m);
    return g;
}

// Sorts packed changes (y << 32 | low bits) of one group by y, keeping the order of equal y. The
// group is in application order, so the result is ordered by (y, index). `y_bits` bounds the width
// of y; `scratch` is working storage.
inline void sort_by_target(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& scratch, unsigned y_bits) {
    const std::size_t len = v.size();
    if (len < 256) {
        std::sort(v.begin(), v.end());  // the index bits make every value distinct
        return;
    }
    constexpr unsigned kDigit = 11;
    scratch.resize(len);
    std::uint64_t* from = v.data();
    std::uint64_t* to = scratch.data();
    for (unsigned shift = 0; shift < y_bits; shift += kDigit) {
        std::uint64_t count[(1u << kDigit) + 1] = {};
        for (std::size_t i = 0; i < len; ++i) ++count[((from[i] >> (32 + shift)) & ((1u << kDigit) - 1)) + 1];
        for (unsigned d = 0; d < (1u << kDigit); ++d) count[d + 1] += count[d];
        for (std::size_t i = 0; i < len; ++i) to[count[(from[i] >> (32 + shift)) & ((1u << kDigit) - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != v.data()) std::copy(from, from + len, v.data());
}

// The delta state that a bulk update leaves for one target of one vertex.
struct BulkFinal {
    std::uint32_t target;
    bool exists;   // an entry remains for the target
    bool present;  // its presence
};

}  // namespace kestrune
