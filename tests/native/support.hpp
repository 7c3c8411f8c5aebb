#pragma once
// Small builders shared by the native tests.
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "graph/update_batch.hpp"

namespace kestrune::test_support {

struct Rec {
    char op;  // '+' inserts, '-' removes
    std::uint32_t u, v;
};

inline UpdateBatch batch_of(const std::vector<Rec>& recs) {
    UpdateBatch b;
    for (const Rec& r : recs) {
        if (r.op == '+') {
            b.add(r.u, r.v);
        } else {
            b.remove(r.u, r.v);
        }
    }
    return b;
}

inline std::vector<Rec> path(std::uint32_t n) {
    std::vector<Rec> recs;
    for (std::uint32_t i = 0; i + 1 < n; ++i) recs.push_back({'+', i, i + 1});
    return recs;
}

// For a batch family that takes the full computation at lo and the repair at hi: the smallest k in
// (lo, hi] whose batch is repaired without a full computation.
inline std::uint32_t switching_point(std::uint32_t lo, std::uint32_t hi, const std::function<bool(std::uint32_t)>& full) {
    EXPECT_TRUE(full(lo));
    EXPECT_FALSE(full(hi));
    while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        (full(mid) ? lo : hi) = mid;
    }
    return hi;
}

// The component label of each of the first n vertices, as an analytic reports it.
template <class Components>
std::vector<std::uint32_t> labels_of(Components& c, std::uint64_t n) {
    std::vector<std::uint32_t> out(n);
    for (std::uint64_t v = 0; v < n; ++v) out[v] = c.component(static_cast<std::uint32_t>(v));
    return out;
}

}  // namespace kestrune::test_support
