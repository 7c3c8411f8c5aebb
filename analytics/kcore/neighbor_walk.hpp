#pragma once
// The neighbour walk of the core-number repairs: a vertex's neighbours in ascending order, with an
// early stop, reading the base list straight when the vertex has no delta entries; and a batch's
// edges listed per vertex, with the radix sort by edge that they and the net changes use.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/adjacency.hpp"
#include "graph/prefetch.hpp"

namespace kestrune {

// Visits the neighbours of x in ascending order until f returns true. Returns the number of ids
// visited. The callers read the neighbours' core numbers first, so `core` is fetched ahead.
template <class Graph, class F>
std::uint64_t kcore_visit_until(const Graph& graph, const std::vector<std::uint32_t>& core, std::uint32_t x, F&& f) {
    if (x >= graph.vertex_count()) return 0;
    const AdjacencyDirection& out = graph.out_direction();
    const auto b = out.base_list(x);
    const auto d = out.delta(x);
    if (d.empty()) {
        constexpr std::size_t kAhead = 16;
        const std::size_t nb = b.size(), cores = core.size();
        for (std::size_t i = 0; i < nb; ++i) {
            if (i + kAhead < nb && b[i + kAhead] < cores) prefetch_line(core.data() + b[i + kAhead]);
            if (f(b[i])) return i + 1;
        }
        return nb;
    }
    std::uint64_t visited = 0;
    out.visit_until(x, [&](std::uint32_t id) {
        ++visited;
        return f(id);
    });
    return visited;
}

}  // namespace kestrune

namespace kestrune {

// Sorts (edge, tag) pairs by edge, keeping the order of equal edges: a radix sort on the edge's two
// ids (each below 2^bits, the first in the upper half of the key), least significant digit first.
// Short lists take std::sort, which orders equal edges by tag (the lists come in tag order).
template <class Tag>
void kcore_sort_by_edge(std::vector<std::pair<std::uint64_t, Tag>>& keyed, std::vector<std::pair<std::uint64_t, Tag>>& scratch,
                        unsigned bits) {
    const std::size_t len = keyed.size();
    if (len < 256) {
        std::sort(keyed.begin(), keyed.end());
        return;
    }
    constexpr unsigned kDigit = 11;
    constexpr std::uint64_t kMask = (std::uint64_t{1} << kDigit) - 1;
    scratch.resize(len);
    auto* from = keyed.data();
    auto* to = scratch.data();
    auto pass = [&](unsigned shift) {
        std::size_t count[(std::size_t{1} << kDigit) + 1] = {};
        for (std::size_t i = 0; i < len; ++i) ++count[((from[i].first >> shift) & kMask) + 1];
        for (std::size_t d = 0; d < (std::size_t{1} << kDigit); ++d) count[d + 1] += count[d];
        for (std::size_t i = 0; i < len; ++i) to[count[(from[i].first >> shift) & kMask]++] = from[i];
        std::swap(from, to);
    };
    for (unsigned shift = 0; shift < bits; shift += kDigit) pass(shift);
    for (unsigned shift = 0; shift < bits; shift += kDigit) pass(32 + shift);
    if (from != keyed.data()) std::copy(from, from + len, keyed.data());
}

// An edge {u, v} changed by a batch.
struct KCoreEdge {
    std::uint32_t u;
    std::uint32_t v;
};

// A batch's edges listed per vertex: per vertex the index of its first entry in a list sorted by
// (vertex, neighbour), each entry tagged with the edge's index in the batch's list. Serves as the
// edges the graph already holds but a repair must not see yet (a batch's insertions while its
// removals are repaired: the walk below skips them in its merge), and as the removed edges that a
// component search still counts as present.
class KCoreBatchEdges {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // Lists `edges` (both orientations, a self-loop once) on a graph of n vertices, replacing what
    // was listed before.
    void list(const std::vector<KCoreEdge>& edges, std::uint64_t n) {
        clear();
        if (first_.size() < n) first_.resize(n, kNone);
        std::uint32_t top = 0;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            const KCoreEdge& e = edges[i];
            entries_.push_back({key(e.u, e.v), static_cast<std::uint32_t>(i)});
            if (e.u != e.v) entries_.push_back({key(e.v, e.u), static_cast<std::uint32_t>(i)});
            top = std::max({top, e.u, e.v});
        }
        kcore_sort_by_edge(entries_, scratch_, static_cast<unsigned>(std::bit_width(top)));
        for (std::size_t i = entries_.size(); i-- > 0;) first_[entries_[i].first >> 32] = static_cast<std::uint32_t>(i);
    }

    void clear() noexcept {
        for (const auto& entry : entries_) first_[entry.first >> 32] = kNone;
        entries_.clear();
    }

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t first(std::uint32_t x) const noexcept { return x < first_.size() ? first_[x] : kNone; }
    // The neighbour of entry i, or kNone past the end of x's part.
    std::uint32_t at(std::uint32_t x, std::size_t i) const noexcept {
        return i < entries_.size() && (entries_[i].first >> 32) == x ? static_cast<std::uint32_t>(entries_[i].first)
                                                                      : kNone;
    }
    // The index of entry i's edge in the listed edges.
    std::uint32_t tag(std::size_t i) const noexcept { return entries_[i].second; }
    bool contains(std::uint32_t x, std::uint32_t w) const noexcept {
        const std::size_t i = first(x);
        if (i == kNone) return false;
        const auto it = std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(i), entries_.end(),
                                         std::pair<std::uint64_t, std::uint32_t>{key(x, w), 0});
        return it != entries_.end() && it->first == key(x, w);
    }

private:
    static std::uint64_t key(std::uint32_t x, std::uint32_t w) noexcept { return (std::uint64_t{x} << 32) | w; }

    std::vector<std::uint32_t> first_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries_, scratch_;
};

// kcore_visit_until over the graph without the hidden edges. The returned count includes the
// skipped ids.
template <class Graph, class F>
std::uint64_t kcore_visit_visible(const Graph& graph, const std::vector<std::uint32_t>& core,
                                  const KCoreBatchEdges& hidden, std::uint32_t x, F&& f) {
    std::size_t i = hidden.empty() ? KCoreBatchEdges::kNone : hidden.first(x);
    if (i == KCoreBatchEdges::kNone) return kcore_visit_until(graph, core, x, f);
    std::uint32_t skip = hidden.at(x, i);
    return kcore_visit_until(graph, core, x, [&](std::uint32_t w) {
        while (skip < w) skip = hidden.at(x, ++i);
        if (skip == w) return false;
        return f(w);
    });
}

}  // namespace kestrune
