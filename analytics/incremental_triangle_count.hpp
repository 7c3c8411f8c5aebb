#pragma once
// The number of triangles of a dynamic graph, kept current record by record.
//
// The count is that of the simple undirected graph underlying the graph: self-loops are ignored,
// edge directions are ignored, and a reciprocal pair u->v, v->u is one edge. A record changes the
// count only when it changes whether the pair {u, v}, u != v, is joined in either direction; it
// then adds or takes away the common neighbours of u and v, measured just before the record.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
#include "graph/update_batch.hpp"

namespace kestrune {

template <class Graph>
class BasicIncrementalTriangleCount {
public:
    // Entries a vertex must hold before its neighbours get a bitmap (see HubBitmaps).
    static constexpr std::uint64_t kHubMinimum = 1024;

    explicit BasicIncrementalTriangleCount(Graph& graph, std::uint64_t hub_minimum = kHubMinimum)
        : graph_(graph) {
        hubs_.minimum = hub_minimum;
        triangles_ = count_all();
    }

    std::uint64_t value() const noexcept { return triangles_; }

    // Measures each record on the graph as the records before it left it, then applies it. A
    // non-empty batch counts as one version of the graph; maintenance is left to later callers.
    void apply(const UpdateBatch& batch) {
        if (batch.empty()) return;
        // The bitmaps follow the records applied here; any other change of the graph drops them.
        if (hubs_.seen_changes != graph_.change_count()) hubs_.clear();
        try {
            apply_records(batch);
        } catch (...) {
            drop_batch_bitmaps();
            throw;
        }
        drop_batch_bitmaps();
    }

private:
    void apply_records(const UpdateBatch& batch) {
        Scratch scratch;
        for (const EdgeUpdate& r : batch) {
            // Between records the count is exact for the records applied so far.
            interruption_point(1 + std::exchange(scratch.work, 0));
            bool joins_change = false, joined_after = false;
            if (r.u != r.v) {
                const bool joined = adjacent(r.u, r.v);
                joined_after = r.insert || (graph_.directed() && graph_.has_edge(r.v, r.u));
                joins_change = joined != joined_after;
                if (joins_change) {
                    const std::uint64_t c = common_neighbors(r.u, r.v, scratch);
                    if (r.insert) {
                        triangles_ += c;
                    } else {
                        triangles_ = c > triangles_ ? 0 : triangles_ - c;
                    }
                }
            }
            graph_.apply_update(r);
            if (joins_change && !hubs_.empty()) {
                hubs_.set(r.u, r.v, joined_after);
                hubs_.set(r.v, r.u, joined_after);
            }
            // No maintenance runs between these records: a hub's delta list, which every record at
            // the hub moves and every count at it walks, is folded as it grows instead.
            graph_.fold_long_deltas(r.u, r.v);
        }
        graph_.increment_version();
        hubs_.seen_changes = graph_.change_count();
    }

    // Neighbour bitmaps of the vertices that hold the most entries. A record's common-neighbour
    // count looks each neighbour of its smaller endpoint up at the larger one; at a hub whose lists
    // outgrow the caches, a gallop costs about a cache miss a level, a bit one read. A vertex gets
    // its bitmap when a count first tests it while it holds at least max(minimum, n / 32) entries,
    // so that a bitmap (n / 8 bytes) never outweighs the lists it stands for (4 bytes an entry, at
    // least). The bits follow each
    // record applied here; a change of the graph made elsewhere (its change count tells) drops
    // them all. A bitmap is a cache: when memory for one runs out, the count gallops instead.
    struct HubBitmaps {
        std::uint64_t minimum = kHubMinimum;
        std::uint64_t seen_changes = ~std::uint64_t{0};
        std::vector<std::uint32_t> vertex;               // ascending
        std::vector<std::vector<std::uint64_t>> bits;    // bits[i]: simple neighbours of vertex[i]

        bool empty() const noexcept { return vertex.empty(); }
        void clear() noexcept {
            vertex.clear();
            bits.clear();
        }
        std::vector<std::uint64_t>* find(std::uint32_t x) noexcept {
            const auto it = std::lower_bound(vertex.begin(), vertex.end(), x);
            return it != vertex.end() && *it == x ? &bits[static_cast<std::size_t>(it - vertex.begin())] : nullptr;
        }
        // Drops the bitmap of x, if x has one.
        void drop(std::uint32_t x) noexcept {
            const auto it = std::lower_bound(vertex.begin(), vertex.end(), x);
            if (it == vertex.end() || *it != x) return;
            bits.erase(bits.begin() + (it - vertex.begin()));
            vertex.erase(it);
        }
        // Makes y a neighbour of x (or not) in x's bitmap, if x has one.
        void set(std::uint32_t x, std::uint32_t y, bool joined) noexcept {
            std::vector<std::uint64_t>* b = find(x);
            if (b == nullptr) return;
            const std::size_t word = y >> 6;
            if (word >= b->size()) {
                if (!joined) return;
                try {
                    b->resize(std::max(word + 1, 2 * b->size()), 0);
                } catch (const std::bad_alloc&) {
                    drop(x);
                    return;
                }
            }
            const std::uint64_t mask = std::uint64_t{1} << (y & 63);
            (*b)[word] = joined ? ((*b)[word] | mask) : ((*b)[word] & ~mask);
        }
        static bool has(const std::vector<std::uint64_t>& b, std::uint32_t y) noexcept {
            const std::size_t word = y >> 6;
            return word < b.size() && ((b[word] >> (y & 63)) & 1) != 0;
        }
    };

    Graph& graph_;
    std::uint64_t triangles_ = 0;
    HubBitmaps hubs_;
    // Bitmaps for one batch: a vertex below the bitmaps' size rule (but holding at least
    // `minimum` entries) that a batch's counts test often gets a bitmap for the rest of the batch,
    // dropped after it unless the vertex has grown to keep one (`batch_bitmaps_`). A bitmap costs
    // n / 64 words to clear and fill; it saves each later count at its vertex a gallop of about a
    // cache miss a level per neighbour looked up. On R-MAT graphs of 2^20 vertices a count saves
    // a microsecond or so and a bitmap costs about 40, so a vertex gets one once n / 16384 counts
    // (kHotTests at the least) have tested it. The tests are counted in a small table (`tests_`,
    // open addressing, cleared after the batch). At most kBatchBitmaps bitmaps a batch: they never
    // hold more than 2n bytes.
    static constexpr std::uint32_t kHotTests = 64;
    static constexpr std::size_t kBatchBitmaps = 16;
    static constexpr unsigned kTestBits = 12;
    std::vector<std::uint32_t> batch_bitmaps_;
    std::vector<std::uint64_t> tests_;       // (id + 1) << 32 | tests, or 0
    std::vector<std::uint32_t> tests_used_;  // slots of tests_ in use

    // Counts a test of x; whether x has been tested often enough in this batch to get a bitmap.
    // A full table (or one that finds no memory) counts no new vertex: those run without bitmaps
    // of their own.
    bool often_tested(std::uint32_t x) noexcept {
        const std::uint32_t least = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(kHotTests, graph_.vertex_count() / 16384));
        if (tests_.empty()) {
            try {
                tests_used_.reserve(std::size_t{1} << (kTestBits - 1));
                tests_.assign(std::size_t{1} << kTestBits, 0);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        const std::uint64_t key = static_cast<std::uint64_t>(x) + 1;
        const std::size_t mask = tests_.size() - 1;
        for (std::size_t i = (x * 0x9E3779B1u) >> (32 - kTestBits);; i = (i + 1) & mask) {
            std::uint64_t& slot = tests_[i];
            if (slot == 0) {
                if (2 * tests_used_.size() >= tests_.size()) return false;
                tests_used_.push_back(static_cast<std::uint32_t>(i));
                slot = key << 32;
            }
            if ((slot >> 32) != key) continue;
            if (static_cast<std::uint32_t>(slot) < least) ++slot;
            return static_cast<std::uint32_t>(slot) >= least;
        }
    }

    // Drops the bitmaps made for the batch whose vertices hold too few entries to keep one, and
    // the batch's test counts.
    void drop_batch_bitmaps() noexcept {
        const std::uint64_t keep = std::max(hubs_.minimum, graph_.vertex_count() / 32);
        for (std::uint32_t x : batch_bitmaps_) {
            if (entries_of(x) < keep) hubs_.drop(x);
        }
        batch_bitmaps_.clear();
        for (std::uint32_t i : tests_used_) tests_[i] = 0;
        tests_used_.clear();
    }

    // Entries that x holds, out and in: at least its degree in the underlying simple graph.
    std::uint64_t entries_of(std::uint32_t x) const noexcept {
        std::uint64_t s = graph_.stored_out(x);
        if (graph_.directed()) s += graph_.stored_in(x);
        return s;
    }

    // Whether a and b are joined in either direction.
    bool adjacent(std::uint32_t a, std::uint32_t b) const noexcept {
        return graph_.has_edge(a, b) || (graph_.directed() && graph_.has_edge(b, a));
    }

    // Working storage of one batch, reused from record to record.
    struct Scratch {
        std::vector<std::uint32_t> out, in;
        std::uint64_t work = 0;  // entries visited since the last interruption point
    };

    // Number of vertices other than a and b adjacent to both. The endpoint with fewer stored
    // entries is walked in ascending order, and each neighbour is looked up at the other endpoint
    // by galloping forward through its lists: about the smaller degree times the logarithm of the
    // ratio of the two, however large the other endpoint is.
    std::uint64_t common_neighbors(std::uint32_t a, std::uint32_t b, Scratch& s) {
        const std::uint64_t sa = entries_of(a), sb = entries_of(b);
        if (sa == 0 || sb == 0) return 0;
        const std::uint32_t walked = sb < sa ? b : a;
        const std::uint32_t tested = sb < sa ? a : b;
        if (const std::vector<std::uint64_t>* bitmap = hub_bitmap(tested, std::max(sa, sb), s)) {
            std::uint64_t c = 0;
            s.work += for_each_simple_neighbor(walked, s.out, s.in, [&](std::uint32_t w) {
                c += w != tested && HubBitmaps::has(*bitmap, w);
            });
            return c;
        }
        ViewCursor tested_out(graph_.out_direction(), tested);
        ViewCursor tested_in(graph_.in_direction(), tested);
        std::uint64_t c = 0;
        std::uint64_t looked_up = 0;
        s.work += for_each_simple_neighbor(walked, s.out, s.in, [&](std::uint32_t w) {
            if (w == tested) return;
            ++looked_up;
            if (tested_out.contains(w) || (graph_.directed() && tested_in.contains(w))) ++c;
        });
        s.work += looked_up * static_cast<std::uint64_t>(std::bit_width(std::max(sa, sb)));
        return c;
    }

    // The bitmap of x, which holds `stored` entries, made now if x has grown into one; or null.
    const std::vector<std::uint64_t>* hub_bitmap(std::uint32_t x, std::uint64_t stored, Scratch& s) {
        const std::uint64_t n = graph_.vertex_count();
        bool for_batch = false;
        if (stored < std::max(hubs_.minimum, n / 32)) {
            if (stored < hubs_.minimum || batch_bitmaps_.size() >= kBatchBitmaps || !often_tested(x)) return nullptr;
            for_batch = true;
        }
        if (const std::vector<std::uint64_t>* b = hubs_.find(x)) return b;
        try {
            std::vector<std::uint64_t> b((n + 63) / 64, 0);
            s.work += b.size() + for_each_simple_neighbor(x, s.out, s.in, [&](std::uint32_t w) {
                b[w >> 6] |= std::uint64_t{1} << (w & 63);
            });
            const auto it = std::lower_bound(hubs_.vertex.begin(), hubs_.vertex.end(), x);
            const std::size_t i = static_cast<std::size_t>(it - hubs_.vertex.begin());
            hubs_.bits.reserve(hubs_.bits.size() + 1);
            if (for_batch) batch_bitmaps_.reserve(kBatchBitmaps);
            hubs_.vertex.insert(it, x);
            if (for_batch) batch_bitmaps_.push_back(x);
            hubs_.bits.insert(hubs_.bits.begin() + static_cast<std::ptrdiff_t>(i), std::move(b));
            return &hubs_.bits[i];
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    // Calls f(w) for every neighbour w != x of x in the underlying simple graph, ascending.
    // `out` and `in` are working storage for directed graphs. Returns the number of stored
    // entries walked.
    template <class F>
    std::uint64_t for_each_simple_neighbor(std::uint32_t x, std::vector<std::uint32_t>& out,
                                           std::vector<std::uint32_t>& in, F&& f) const {
        if (!graph_.directed()) {
            return graph_.for_each_out_neighbor(x, [&](std::uint32_t w) {
                if (w != x) f(w);
            });
        }
        out.clear();
        in.clear();
        const std::uint64_t walked = graph_.for_each_out_neighbor(x, [&](std::uint32_t w) { out.push_back(w); }) +
                                     graph_.for_each_in_neighbor(x, [&](std::uint32_t w) { in.push_back(w); });
        std::size_t i = 0, j = 0;
        while (i < out.size() || j < in.size()) {
            std::uint32_t w;
            if (j == in.size() || (i < out.size() && out[i] < in[j])) {
                w = out[i++];
            } else if (i == out.size() || in[j] < out[i]) {
                w = in[j++];
            } else {
                w = out[i++];
                ++j;
            }
            if (w != x) f(w);
        }
        return walked;
    }

    // Counts every triangle once. Vertices are ranked by (degree, id), each edge is kept only at
    // its lower-ranked endpoint, and a triangle is found from its lowest-ranked vertex by marking
    // that vertex's kept neighbours and walking theirs. Lists are held by rank, so the few
    // high-degree vertices, which most walks reach, share a small part of the mark array.
    std::uint64_t count_all() const {
        const std::uint64_t n = graph_.vertex_count();
        if (n < 3) return 0;
        std::vector<std::uint32_t> out_scratch, in_scratch;
        std::vector<std::uint32_t> rank(n, 0);
        std::uint32_t max_degree = 0;
        WorkMeter meter;
        for (std::uint64_t x = 0; x < n; ++x) {
            std::uint32_t d = 0;
            meter.add(1 + for_each_simple_neighbor(static_cast<std::uint32_t>(x), out_scratch, in_scratch,
                                                   [&](std::uint32_t) { ++d; }));
            rank[x] = d;
            max_degree = std::max(max_degree, d);
        }
        {
            std::vector<std::uint64_t> next(static_cast<std::uint64_t>(max_degree) + 1, 0);
            for (std::uint32_t d : rank) ++next[d];
            std::uint64_t sum = 0;
            for (std::uint64_t& c : next) sum += std::exchange(c, sum);
            for (std::uint32_t& r : rank) r = static_cast<std::uint32_t>(next[r]++);  // ids ascending break ties
        }

        std::vector<std::uint64_t> start(n + 1, 0);
        for (std::uint64_t x = 0; x < n; ++x) {
            const std::uint32_t rx = rank[x];
            std::uint64_t kept = 0;
            meter.add(1 + for_each_simple_neighbor(static_cast<std::uint32_t>(x), out_scratch, in_scratch,
                                                   [&](std::uint32_t w) { kept += rank[w] > rx; }));
            start[rx + 1] = kept;
        }
        std::uint64_t longest = 0;  // the longest kept list
        for (std::uint64_t r = 0; r < n; ++r) {
            longest = std::max(longest, start[r + 1]);
            start[r + 1] += start[r];
        }
        std::vector<std::uint32_t> higher(start[n]);
        for (std::uint64_t x = 0; x < n; ++x) {
            const std::uint32_t rx = rank[x];
            std::uint64_t at = start[rx];
            meter.add(1 + for_each_simple_neighbor(static_cast<std::uint32_t>(x), out_scratch, in_scratch,
                                                   [&](std::uint32_t w) {
                                                       if (rank[w] > rx) higher[at++] = rank[w];
                                                   }));
        }
        rank = {};

        std::vector<std::uint8_t> mark(n, 0);
        std::uint64_t triangles = 0;
        for (std::uint64_t r = 0; r < n; ++r) {
            const std::uint32_t* first = higher.data() + start[r];
            const std::uint32_t* last = higher.data() + start[r + 1];
            if (last - first < 2) continue;
            for (const std::uint32_t* p = first; p != last; ++p) mark[*p] = 1;
            for (const std::uint32_t* p = first; p != last; ++p) {
                const std::uint32_t* q = higher.data() + start[*p];
                const std::uint32_t* const q_end = higher.data() + start[*p + 1];
                for (; q != q_end; ++q) triangles += mark[*q];
            }
            // The row's walks read at most `longest` entries from each of its lists. Metering that
            // bound keeps the count out of the loop above, and can only bring the next check forward.
            meter.add(static_cast<std::uint64_t>(last - first) * (1 + longest));
            for (const std::uint32_t* p = first; p != last; ++p) mark[*p] = 0;
        }
        return triangles;
    }
};

// The analytic that the module exposes; it is the template over DynamicGraph and adds nothing.
class IncrementalTriangleCount : public BasicIncrementalTriangleCount<DynamicGraph> {
public:
    using BasicIncrementalTriangleCount<DynamicGraph>::BasicIncrementalTriangleCount;
};

}  // namespace kestrune
