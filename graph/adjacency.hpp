#pragma once
// One direction of adjacency: a slowly changing base list per vertex, corrected by a short
// sorted delta list per vertex that lives in a shared pool. Readers see the merged view.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace kestrune {

inline constexpr std::uint64_t kChunkIds = 65536;
inline constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();

// A chunk covers up to 65536 consecutive vertex ids. Base ranges inside chunks are never filled
// (a vertex's base list is written only by folding, into the folded lists), so a chunk only
// carries the id range it covers.
struct BaseChunk {
    std::uint64_t first = 0;
    std::uint64_t size = 0;
};

struct ChunkedBase {
    std::vector<BaseChunk> chunks;
    std::uint64_t vertex_count = 0;
};

struct DeltaSlot {
    std::uint64_t offset = kNoBlock;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
};

struct DeltaEntry {
    std::uint32_t target = 0;
    bool present = true;
};

struct DeltaPool {
    std::vector<DeltaSlot> slots;
    std::vector<DeltaEntry> entries;
    std::uint64_t used = 0;
};

// One requested presence change of a bulk update: make `y` present or absent in the view of `x`.
struct PresenceOp {
    std::uint32_t x;
    std::uint32_t y;
    bool present;
};

class AdjacencyDirection {
public:
    ChunkedBase base;
    std::vector<std::vector<std::uint32_t>> folded;  // indexed by vertex id; empty until folded
    DeltaPool pool;
    std::vector<std::uint32_t> dirty;
    std::uint64_t folded_edges = 0;

    std::uint64_t vertex_count() const noexcept { return base.vertex_count; }

    void grow_vertices(std::uint64_t n) {
        while (base.vertex_count < n) {
            const std::uint64_t c = base.vertex_count / kChunkIds;
            if (c == base.chunks.size()) base.chunks.push_back(BaseChunk{base.vertex_count, 0});
            BaseChunk& chunk = base.chunks[c];
            chunk.size = std::min<std::uint64_t>(n - chunk.first, kChunkIds);
            base.vertex_count = chunk.first + chunk.size;
        }
        if (pool.slots.size() < n) pool.slots.resize(n);
        if (folded.size() < n) folded.resize(n);
    }

    std::span<const std::uint32_t> base_list(std::uint32_t x) const noexcept {
        if (x < folded.size()) return folded[x];
        return {};
    }

    std::span<const DeltaEntry> delta(std::uint32_t x) const noexcept {
        if (x >= pool.slots.size()) return {};
        const DeltaSlot& s = pool.slots[x];
        if (s.count == 0) return {};
        return {pool.entries.data() + s.offset, s.count};
    }

    // Calls f(id) for every id of the view of x, ascending, each once.
    template <class F>
    void visit(std::uint32_t x, F&& f) const {
        const auto b = base_list(x);
        const auto d = delta(x);
        if (d.empty()) {
            for (std::uint32_t id : b) f(id);
            return;
        }
        std::size_t i = 0, j = 0;
        const std::size_t nb = b.size(), nd = d.size();
        while (i < nb || j < nd) {
            if (i < nb && (j == nd || b[i] < d[j].target)) {
                f(b[i]);
                ++i;
            } else if (i < nb && d[j].target == b[i]) {
                if (d[j].present) f(b[i]);
                ++i;
                ++j;
            } else {
                if (d[j].present) f(d[j].target);
                ++j;
            }
        }
    }

    std::vector<std::uint32_t> merged_view(std::uint32_t x) const {
        std::vector<std::uint32_t> view;
        view.reserve(view_size(x));
        visit(x, [&](std::uint32_t id) { view.push_back(id); });
        return view;
    }

    // Length of the view of x. Every delta entry disagrees with the base list, so a present
    // entry adds one id and an absent entry takes one away.
    std::uint64_t view_size(std::uint32_t x) const noexcept {
        std::uint64_t size = base_list(x).size();
        for (const DeltaEntry& e : delta(x)) {
            if (e.present) ++size;
            else --size;
        }
        return size;
    }

    bool contains(std::uint32_t x, std::uint32_t y) const noexcept {
        const auto d = delta(x);
        const DeltaEntry* e = find_entry(d, y);
        if (e != d.data() + d.size() && e->target == y) return e->present;
        return in_base(x, y);
    }

    bool set_presence(std::uint32_t x, std::uint32_t y, bool present) {
        const bool b = in_base(x, y);
        DeltaSlot& slot = pool.slots[x];
        DeltaEntry* begin = slot.count ? pool.entries.data() + slot.offset : nullptr;
        DeltaEntry* end = begin + slot.count;
        DeltaEntry* it = begin ? find_entry_mut(begin, end, y) : nullptr;
        const bool exists = it != end && it != nullptr && it->target == y;
        const bool current = exists ? it->present : b;
        if (current == present) return false;
        if (exists && present == b) {
            std::move(it + 1, end, it);
            --slot.count;
            --pool.used;
        } else if (exists) {
            it->present = present;
        } else {
            const std::size_t k = begin ? static_cast<std::size_t>(it - begin) : 0;
            if (slot.count + 1 > slot.capacity) relocate(slot, next_capacity(slot));
            DeltaEntry* block = pool.entries.data() + slot.offset;
            std::move_backward(block + k, block + slot.count, block + slot.count + 1);
            block[k] = DeltaEntry{y, present};
            ++slot.count;
            ++pool.used;
        }
        dirty.push_back(x);
        return true;
    }

    void fold_vertex(std::uint32_t x) {
        if (x >= pool.slots.size() || pool.slots[x].count == 0) return;
        const std::uint64_t old = base_list(x).size();
        std::vector<std::uint32_t> view = merged_view(x);
        const std::uint64_t fresh = view.size();
        folded[x] = std::move(view);
        pool.used -= pool.slots[x].count;
        pool.slots[x] = DeltaSlot{};
        folded_edges = folded_edges + fresh - old;
    }

    bool fold_dirty() {
        sort_unique(dirty);
        bool any = false;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < dirty.size(); ++i) {
            const std::uint32_t x = dirty[i];
            if (x >= pool.slots.size() || pool.slots[x].count == 0) continue;
            const double length = static_cast<double>(std::max<std::uint64_t>(base_list(x).size(), 8));
            const double r = static_cast<double>(pool.slots[x].count) / length;
            if (r >= 0.5) {
                fold_vertex(x);
                any = true;
            } else {
                dirty[kept++] = x;
            }
        }
        dirty.resize(kept);
        return any;
    }

    void fold_all_dirty() {
        sort_unique(dirty);
        for (std::uint32_t x : dirty) fold_vertex(x);
        dirty.clear();
    }

    void compact_pool() {
        if (pool.used == 0) {
            pool.entries.clear();
            for (DeltaSlot& s : pool.slots) s = DeltaSlot{};
            return;
        }
        std::vector<DeltaEntry> fresh;
        fresh.reserve(pool.used);
        for (DeltaSlot& s : pool.slots) {
            if (s.count == 0) {
                s = DeltaSlot{};
                continue;
            }
            const std::uint64_t start = fresh.size();
            fresh.insert(fresh.end(), pool.entries.begin() + static_cast<std::ptrdiff_t>(s.offset),
                         pool.entries.begin() + static_cast<std::ptrdiff_t>(s.offset + s.count));
            s.offset = start;
            s.capacity = s.count;
        }
        pool.entries = std::move(fresh);
    }

    double garbage_fraction() const noexcept {
        return 1.0 - static_cast<double>(pool.used) / static_cast<double>(pool.entries.size());
    }

    // Applies the presence changes `ops` in order, with exactly the effect (views, slot counts and
    // capacities, pool size, used count and dirty ids) of calling set_presence on each in turn, but
    // in O(m log m) for m changes however they concentrate on one vertex. changed[i] tells whether
    // ops[i] changed the view. The slot array must already cover every x.
    void bulk_set_presence(const std::vector<PresenceOp>& ops, std::vector<std::uint8_t>& changed);

private:
    static void sort_unique(std::vector<std::uint32_t>& ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }

    static const DeltaEntry* find_entry(std::span<const DeltaEntry> d, std::uint32_t y) noexcept {
        return std::lower_bound(d.data(), d.data() + d.size(), y,
                                [](const DeltaEntry& e, std::uint32_t key) { return e.target < key; });
    }
    static DeltaEntry* find_entry_mut(DeltaEntry* begin, DeltaEntry* end, std::uint32_t y) noexcept {
        return std::lower_bound(begin, end, y,
                                [](const DeltaEntry& e, std::uint32_t key) { return e.target < key; });
    }

    bool in_base(std::uint32_t x, std::uint32_t y) const noexcept {
        const auto b = base_list(x);
        return std::binary_search(b.begin(), b.end(), y);
    }

    static std::uint32_t next_capacity(const DeltaSlot& slot) noexcept {
        const std::uint64_t doubled = slot.capacity == 0 ? 1 : 2 * static_cast<std::uint64_t>(slot.capacity);
        return static_cast<std::uint32_t>(std::max<std::uint64_t>(slot.count + 1ull, doubled));
    }

    // Moves the slot's live entries to a new block of `capacity` entries at the end of the pool.
    void relocate(DeltaSlot& slot, std::uint32_t capacity) {
        const std::uint64_t start = pool.entries.size();
        pool.entries.resize(start + capacity);
        if (slot.count) {
            std::copy_n(pool.entries.begin() + static_cast<std::ptrdiff_t>(slot.offset), slot.count,
                        pool.entries.begin() + static_cast<std::ptrdiff_t>(start));
        }
        slot.offset = start;
        slot.capacity = capacity;
    }
};

inline void AdjacencyDirection::bulk_set_presence(const std::vector<PresenceOp>& ops,
                                                  std::vector<std::uint8_t>& changed) {
    const std::size_t m = ops.size();
    changed.assign(m, 0);
    if (m == 0) return;

    // Group the changes by (x, y), in application order inside each group.
    struct Keyed {
        std::uint64_t key;
        std::uint64_t seq;
    };
    std::vector<Keyed> order(m);
    for (std::size_t i = 0; i < m; ++i) {
        order[i] = Keyed{(static_cast<std::uint64_t>(ops[i].x) << 32) | ops[i].y, i};
    }
    std::sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
        return a.key < b.key || (a.key == b.key && a.seq < b.seq);
    });

    // Effect of each change on its slot's entry count: +1 insert, -1 erase, 0 flip.
    std::vector<std::int8_t> effect(m, 0);
    // Final delta state per touched (x, y): whether an entry remains and its presence.
    struct Final {
        std::uint32_t x, y;
        bool exists, present;
    };
    std::vector<Final> finals;
    for (std::size_t g = 0; g < m;) {
        std::size_t h = g;
        while (h < m && order[h].key == order[g].key) ++h;
        const std::uint32_t x = static_cast<std::uint32_t>(order[g].key >> 32);
        const std::uint32_t y = static_cast<std::uint32_t>(order[g].key);
        const bool b = in_base(x, y);
        const auto d = delta(x);
        const DeltaEntry* e = find_entry(d, y);
        bool exists = e != d.data() + d.size() && e->target == y;
        bool current = exists ? e->present : b;
        bool keep = exists;  // an old entry or any change makes the pair part of the rewrite
        for (std::size_t k = g; k < h; ++k) {
            const std::uint64_t i = order[k].seq;
            const bool p = ops[i].present;
            if (p == current) continue;
            changed[i] = 1;
            keep = true;
            if (exists && p == b) {
                effect[i] = -1;
                exists = false;
            } else if (exists) {
                effect[i] = 0;
            } else {
                effect[i] = 1;
                exists = true;
            }
            current = p;
        }
        if (keep) finals.push_back(Final{x, y, exists, current});
        g = h;
    }

    // Remember the old blocks of the slots that will change, then replay the count and capacity
    // history of every slot in application order, as single changes would have produced it.
    struct Touched {
        std::uint32_t x;
        std::uint64_t old_offset;
        std::uint32_t old_count;
        std::uint64_t appended;  // pool entries the slot's relocations append
        bool relocated;
    };
    std::vector<Touched> touched;
    for (const Final& f : finals) {
        if (touched.empty() || touched.back().x != f.x) {
            const DeltaSlot& s = pool.slots[f.x];
            touched.push_back(Touched{f.x, s.offset, s.count, 0, false});
        }
    }
    auto find_touched = [&](std::uint32_t x) -> Touched& {
        return *std::lower_bound(touched.begin(), touched.end(), x,
                                 [](const Touched& t, std::uint32_t key) { return t.x < key; });
    };
    std::uint64_t appended_total = 0;
    for (std::size_t i = 0; i < m; ++i) {
        if (!changed[i]) continue;
        const std::uint32_t x = ops[i].x;
        DeltaSlot& s = pool.slots[x];
        if (effect[i] > 0) {
            if (s.count + 1ull > s.capacity) {
                const std::uint32_t cap = next_capacity(s);
                Touched& t = find_touched(x);
                t.appended += cap;
                t.relocated = true;
                appended_total += cap;
                s.capacity = cap;
            }
            ++s.count;
            ++pool.used;
        } else if (effect[i] < 0) {
            --s.count;
            --pool.used;
        }
        dirty.push_back(x);
    }

    // Lay out the new blocks: each relocated slot gets the space its relocations would have
    // appended, with its final block at the end of that space.
    std::uint64_t next = pool.entries.size();
    pool.entries.resize(next + appended_total);
    std::vector<DeltaEntry> merged;
    std::size_t fi = 0;
    for (Touched& t : touched) {
        DeltaSlot& s = pool.slots[t.x];
        merged.clear();
        const DeltaEntry* old = t.old_count ? pool.entries.data() + t.old_offset : nullptr;
        std::size_t oi = 0;
        for (; fi < finals.size() && finals[fi].x == t.x; ++fi) {
            const Final& f = finals[fi];
            while (oi < t.old_count && old[oi].target < f.y) merged.push_back(old[oi++]);
            if (oi < t.old_count && old[oi].target == f.y) ++oi;
            if (f.exists) merged.push_back(DeltaEntry{f.y, f.present});
        }
        while (oi < t.old_count) merged.push_back(old[oi++]);
        if (t.relocated) {
            s.offset = next + t.appended - s.capacity;
            next += t.appended;
        }
        if (!merged.empty()) {
            std::copy(merged.begin(), merged.end(), pool.entries.begin() + static_cast<std::ptrdiff_t>(s.offset));
        }
    }
}

}  // namespace kestrune
