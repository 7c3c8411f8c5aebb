#pragma once
// Refuses per-vertex growth that the machine cannot hold. On a Linux machine that overcommits,
// many small allocations would all succeed and the process would be killed later when the pages
// are touched; checking the request against physical memory first turns that into bad_alloc.
#include <cstdint>
#include <limits>
#include <new>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace kestrune {

inline std::uint64_t physical_memory_bytes() noexcept {
#if defined(__unix__) && defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }();
    return bytes;
#else
    return std::numeric_limits<std::uint64_t>::max();
#endif
}

// Throws std::bad_alloc when `count` more items of `bytes_each` bytes exceed physical memory.
inline void ensure_memory_for(std::uint64_t count, std::uint64_t bytes_each) {
    const std::uint64_t limit = physical_memory_bytes();
    if (bytes_each != 0 && count > limit / bytes_each) throw std::bad_alloc();
}

}  // namespace kestrune
