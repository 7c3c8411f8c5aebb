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

#include "graph/growth.hpp"

namespace kestrune {

class UnionHistory {
public:
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    static constexpr int kUnknown = -1;

    // One record per vertex, so that a union or a reset reaches one cache line of it.
    struct alignas(32) Entry {
        std::uint64_t key;
        std::uint64_t first;
        std::uint64_t reach;
        std::uint32_t up;
        std::uint8_t rank;
        std::uint8_t raised;
    };
    static_assert(sizeof(Entry) == 32);

    std::vector<Entry> at;

    void reserve(std::size_t n) { reserve_growing(at, n); }

    // New entries are roots of rank 0.
    void grow(std::size_t n) {
        const std::size_t old = at.size();
        at.resize(n);
        for (std::size_t i = old; i < n; ++i) make_root(static_cast<std::uint32_t>(i));
    }

    void make_root(std::uint32_t v) noexcept { at[v] = Entry{kNever, kNever, 0, v, 0, 0}; }

    const void* address(std::uint32_t v) const noexcept { return at.data() + v; }

    // Root w absorbs root l at time t: l's rank stays as it is; w's rank grows when they are equal.
    void absorb(std::uint32_t w, std::uint32_t l, std::uint64_t t) noexcept {
        Entry& e = at[l];
        e.up = w;
        e.key = t;
        e.raised = at[w].rank == e.rank;
        if (e.raised) raise(w, t);
    }

    void raise(std::uint32_t w, std::uint64_t t) noexcept {
        Entry& e = at[w];
        if (e.rank == 0) e.first = t;
        ++e.rank;
        e.reach = t;
    }

    // Turns absorbed vertex v back into a root (the rank it had then, its times unchanged).
    void unhook(std::uint32_t v) noexcept {
        Entry& e = at[v];
        e.up = v;
        e.key = kNever;
        e.raised = 0;
    }

    // Cuts v's rank back to r, the rank it had just before time t (at which it is absorbed).
    void freeze(std::uint32_t v, int r, std::uint64_t t) noexcept {
        Entry& e = at[v];
        if (r == 0) {
            e.first = kNever;
            e.reach = 0;
        } else if (r < e.rank) {
            e.reach = t - 1;
        }
        e.rank = static_cast<std::uint8_t>(r);
    }

    // The root of v's tree just before time t; `below` gets a lower bound on that root's rank
    // then, from the vertex it absorbed on the way.
    std::uint32_t root_before(std::uint32_t v, std::uint64_t t, int& below) const noexcept {
        below = 0;
        while (at[v].key < t) {
            below = at[v].rank + 1;
            v = at[v].up;
        }
        return v;
    }
    std::uint32_t root_before(std::uint32_t v, std::uint64_t t) const noexcept {
        while (at[v].key < t) v = at[v].up;
        return v;
    }

    // The rank of v just before time t, when a root then, or kUnknown.
    int rank_before(std::uint32_t v, std::uint64_t t) const noexcept {
        const Entry& e = at[v];
        if (e.reach < t || e.key < t) return e.rank;
        if (e.first >= t) return 0;
        if (e.rank == 1) return 1;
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
