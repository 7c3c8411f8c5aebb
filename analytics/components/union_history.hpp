#pragma once
// The union process that labels a tree, kept as it ran. A rebuild unites trees along the edges of
// the spanning forest that is minimal in the order it visits edges (its "time": the edge's key),
// by union by rank; the roots and ranks it leaves follow from that forest alone. For every vertex
// that a union attached below another root, the history keeps which root absorbed it (`up`), at
// which forest edge (`key`), its rank then (`rank`), and whether the union raised the absorbing
// root's rank (`raised`). Without path compression this forest is at most 32 levels high, so the
// root of a vertex's tree as it stood just before any time t is found by walking up while the
// absorbing key is below t.
//
// A vertex's rank only grows while it is a root. `first` is the time it reached rank 1 (never:
// rank 0), exact; `reach` is a time by which it had reached its current rank (at or after the
// true one). Together they tell some ranks at earlier times exactly, and the rest are unknown.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrune {

class UnionHistory {
public:
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    static constexpr int kUnknown = -1;

    std::vector<std::uint32_t> up;
    std::vector<std::uint64_t> key;
    std::vector<std::uint8_t> rank;
    std::vector<std::uint8_t> raised;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> reach;

    void reserve(std::size_t n) {
        up.reserve(n);
        key.reserve(n);
        rank.reserve(n);
        raised.reserve(n);
        first.reserve(n);
        reach.reserve(n);
    }

    // New entries are roots of rank 0.
    void grow(std::size_t n) {
        const std::size_t old = up.size();
        up.resize(n);
        for (std::size_t i = old; i < n; ++i) up[i] = static_cast<std::uint32_t>(i);
        key.resize(n, kNever);
        rank.resize(n, 0);
        raised.resize(n, 0);
        first.resize(n, kNever);
        reach.resize(n, 0);
    }

    void make_root(std::uint32_t v) noexcept {
        up[v] = v;
        key[v] = kNever;
        rank[v] = 0;
        raised[v] = 0;
        first[v] = kNever;
        reach[v] = 0;
    }

    // Root w absorbs root l at time t: l's rank stays as it is; w's rank grows when they are equal.
    void absorb(std::uint32_t w, std::uint32_t l, std::uint64_t t) noexcept {
        up[l] = w;
        key[l] = t;
        raised[l] = rank[w] == rank[l];
        if (raised[l]) raise(w, t);
    }

    void raise(std::uint32_t w, std::uint64_t t) noexcept {
        if (rank[w] == 0) first[w] = t;
        ++rank[w];
        reach[w] = t;
    }

    // Turns absorbed vertex v back into a root (the rank it had then, its times unchanged).
    void unhook(std::uint32_t v) noexcept {
        up[v] = v;
        key[v] = kNever;
        raised[v] = 0;
    }

    // Cuts v's rank back to r, the rank it had just before time t (at which it is absorbed).
    void freeze(std::uint32_t v, int r, std::uint64_t t) noexcept {
        if (r == 0) {
            first[v] = kNever;
            reach[v] = 0;
        } else if (r < rank[v]) {
            reach[v] = t - 1;
        }
        rank[v] = static_cast<std::uint8_t>(r);
    }

    // The root of v's tree just before time t; `below` gets a lower bound on that root's rank
    // then, from the vertex it absorbed on the way.
    std::uint32_t root_before(std::uint32_t v, std::uint64_t t, int& below) const noexcept {
        below = 0;
        while (key[v] < t) {
            below = rank[v] + 1;
            v = up[v];
        }
        return v;
    }
    std::uint32_t root_before(std::uint32_t v, std::uint64_t t) const noexcept {
        while (key[v] < t) v = up[v];
        return v;
    }

    // The rank of v just before time t, when a root then, or kUnknown.
    int rank_before(std::uint32_t v, std::uint64_t t) const noexcept {
        if (reach[v] < t || key[v] < t) return rank[v];
        if (first[v] >= t) return 0;
        if (rank[v] == 1) return 1;
        return kUnknown;
    }

    // A lower bound on the rank of root v just before time t (`below` from root_before).
    int rank_at_least(std::uint32_t v, std::uint64_t t, int below) const noexcept {
        int r = rank_before(v, t);
        if (r != kUnknown) return r;
        r = 1;  // first[v] < t
        return below > r ? below : r;
    }
};

}  // namespace kestrune
