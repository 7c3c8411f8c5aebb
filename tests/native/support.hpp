#pragma once
// Small builders shared by the native tests.
#include <cstdint>
#include <vector>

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

}  // namespace kestrune::test_support
