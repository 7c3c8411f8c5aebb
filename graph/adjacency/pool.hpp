#pragma once
// The storage of one adjacency direction: chunked base ranges, each vertex's slot (its base list and
// the place of its delta list), and the shared pool that holds each vertex's short sorted delta list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "graph/huge_pages.hpp"

namespace kestrune {

inline constexpr std::uint64_t kChunkIds = 65536;
inline constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMaxBulkOps = std::uint64_t{1} << 31;

// A chunk covers up to 65536 consecutive vertex ids. Base ranges inside chunks are never filled
// (a vertex's base list is written only by folding, into the list its slot holds), so a chunk only
// carries the id range it covers.
struct BaseChunk {
    std::uint64_t first = 0;
    std::uint64_t size = 0;
};

struct ChunkedBase {
    std::vector<BaseChunk> chunks;
    std::uint64_t vertex_count = 0;
};

// A vertex's base list: its ids, ascending, in storage of its own (from operator new, so that a
// failed allocation surfaces as std::bad_alloc). 16 bytes, so that it shares its vertex's slot
// line with the delta block's place: a record's lookup of both lists costs one cache miss.
class BaseList {
public:
    BaseList() noexcept = default;
    BaseList(const BaseList& other) : BaseList() { assign(other.data_, other.size_); }
    BaseList(BaseList&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    BaseList& operator=(const BaseList& other) {
        if (this != &other) {
            BaseList copy(other);
            swap(copy);
        }
        return *this;
    }
    BaseList& operator=(BaseList&& other) noexcept {
        BaseList taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~BaseList() { ::operator delete(data_); }

    // Storage for `capacity` ids, none of them held yet.
    static BaseList with_capacity(std::size_t capacity) {
        BaseList b;
        if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
        if (capacity != 0) b.data_ = static_cast<std::uint32_t*>(::operator new(capacity * sizeof(std::uint32_t)));
        b.capacity_ = static_cast<std::uint32_t>(capacity);
        return b;
    }

    // Replaces the ids by the n from first; a failed allocation changes nothing.
    void assign(const std::uint32_t* first, std::size_t n) {
        if (n > capacity_) {
            BaseList fresh = with_capacity(n);
            swap(fresh);
        }
        if (n != 0) std::memmove(data_, first, n * sizeof(std::uint32_t));
        size_ = static_cast<std::uint32_t>(n);
    }
    // Only within the capacity; ids added at the end are left unset.
    void resize(std::size_t n) noexcept { size_ = static_cast<std::uint32_t>(n); }

    void swap(BaseList& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    std::uint32_t* data() noexcept { return data_; }
    const std::uint32_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint32_t& operator[](std::size_t i) noexcept { return data_[i]; }
    std::uint32_t operator[](std::size_t i) const noexcept { return data_[i]; }
    std::span<const std::uint32_t> view() const noexcept { return {data_, size_}; }

private:
    std::uint32_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

// A vertex's slot in one direction: where its delta block lies in the pool (`offset`, `count`
// entries of `capacity`), and its base list.
struct VertexSlot {
    std::uint64_t offset = kNoBlock;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
    BaseList base;

    // Empties the delta block's place; the base list stays.
    void clear_delta() noexcept {
        offset = kNoBlock;
        count = 0;
        capacity = 0;
    }
};
static_assert(sizeof(VertexSlot) == 32);

struct DeltaEntry {
    std::uint32_t target = 0;
    bool present = true;
};

struct DeltaPool {
    FlatVector<VertexSlot> slots;
    FlatVector<DeltaEntry> entries;
    std::uint64_t used = 0;
    // Entries of the blocks that slots hold (the sum of their capacities): live entries and the
    // free room at the end of each block. The rest of the pool is dead space, left behind by
    // relocation and folding.
    std::uint64_t held = 0;
    // Garbage entries that are counted but were never stored: blocks that a bulk update would have
    // allocated and abandoned on the way to a slot's final block.
    std::uint64_t abandoned = 0;

    // Number of entries of the pool, live and garbage.
    std::uint64_t size() const noexcept { return entries.size() + abandoned; }
    std::uint64_t dead() const noexcept { return size() - held; }
};

// What laying an import into an empty direction found, beyond the direction itself: the figures of
// the delta pool that change-by-change application would have left before maintenance.
struct ImportTally {
    std::uint64_t used = 0;       // delta entries: the distinct (x, y) pairs
    std::uint64_t blocks = 0;     // entries of every vertex's final block
    std::uint64_t abandoned = 0;  // entries of the smaller blocks abandoned on the way
    std::uint64_t kept = 0;       // entries of the vertices too short to fold
    std::uint64_t kept_blocks = 0;  // entries of those vertices' final blocks
    bool folded = false;          // some vertex was long enough to fold
};

}  // namespace kestrune
