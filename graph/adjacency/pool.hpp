#pragma once
// The storage of one adjacency direction: chunked base ranges, and the shared pool that holds each
// vertex's short sorted delta list.
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/huge_pages.hpp"

namespace kestrune {

inline constexpr std::uint64_t kChunkIds = 65536;
inline constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMaxBulkOps = std::uint64_t{1} << 31;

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
    FlatVector<DeltaSlot> slots;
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
