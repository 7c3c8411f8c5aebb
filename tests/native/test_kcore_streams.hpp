#pragma once
// Shared by the core-number tests: batches of records, a clique and a path, and random streams
// of batches around a few hubs.
#include <cstdint>
#include <random>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"
#include "tests/native/support.hpp"

namespace kestrune::kcore_test {

using test_support::Rec;
using test_support::batch_of;

inline std::vector<Rec> clique(std::uint32_t n) {
    std::vector<Rec> recs;
    for (std::uint32_t a = 0; a < n; ++a) {
        for (std::uint32_t b = a + 1; b < n; ++b) recs.push_back({'+', a, b});
    }
    return recs;
}

inline std::vector<Rec> operator+(std::vector<Rec> a, const std::vector<Rec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Random batches around a few hubs. They mix new edges, removals of present edges, self-loops,
// inserts of present edges, removals of absent ones, an edge inserted and removed in the same
// batch, and ids beyond the vertex range.
struct Stream {
    std::mt19937 rng;
    std::uint32_t span;
    std::uint32_t hubs;

    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    std::uint32_t vertex() { return chance(35) ? below(hubs) : below(span); }

    // A present edge of the graph, if a few tries find one.
    bool present_edge(const DynamicGraph& g, std::uint32_t& u, std::uint32_t& v) {
        for (int tries = 0; tries < 8; ++tries) {
            u = vertex();
            const std::vector<std::uint32_t> nb = g.neighbors(u);
            if (nb.empty()) continue;
            v = nb[below(static_cast<std::uint32_t>(nb.size()))];
            return true;
        }
        return false;
    }

    UpdateBatch batch(const DynamicGraph& g, std::uint32_t max_len) {
        UpdateBatch b;
        const std::uint32_t len = below(max_len + 1);
        for (std::uint32_t i = 0; i < len; ++i) {
            std::uint32_t u = vertex(), v = vertex();
            switch (below(10)) {
                case 0: b.add(u, u); break;
                case 1: if (present_edge(g, u, v)) b.remove(u, v); else b.remove(u, u); break;
                case 2: if (present_edge(g, u, v)) b.add(v, u); break;   // present already
                case 3: if (!g.has_edge(u, v)) b.remove(u, v); break;    // absent
                case 4: b.add(u, v); b.remove(v, u); break;              // in and out again
                case 5: b.add(u, static_cast<std::uint32_t>(g.vertex_count()) + below(3)); break;
                case 6: case 7: if (present_edge(g, u, v)) b.remove(v, u); break;
                default: b.add(u, v); break;
            }
        }
        return b;
    }
};

inline std::vector<Rec> path(std::uint32_t first, std::uint32_t last) {
    std::vector<Rec> recs;
    for (std::uint32_t a = first; a < last; ++a) recs.push_back({'+', a, a + 1});
    return recs;
}

inline std::vector<Rec> flipped(std::vector<Rec> recs) {
    for (Rec& r : recs) r.op = r.op == '+' ? '-' : '+';
    return recs;
}

}  // namespace kestrune::kcore_test
