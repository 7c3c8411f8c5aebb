#pragma once
// Refuses per-vertex growth that the machine cannot hold. On a Linux machine that overcommits,
// many small allocations would all succeed and the process would be killed later when the pages
// are touched; checking the request against physical memory first turns that into bad_alloc.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__unix__)
#include <sys/mman.h>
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

// Uninitialised working storage for `count` trivially copyable values whose pages can be handed
// back to the system front to back while the rest is still in use, so that a pass that consumes the
// array in order does not hold all of it until the end. Where pages cannot be handed back early,
// release_below does nothing and the memory goes back when the array is destroyed.
template <class T>
class ReleasableArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit ReleasableArray(std::size_t count) : count_(count) {
        ensure_memory_for(count, sizeof(T));
        if (count == 0) return;
#if defined(__linux__)
        bytes_ = count * sizeof(T);
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
#else
        owned_ = std::make_unique_for_overwrite<T[]>(count);
        data_ = owned_.get();
#endif
    }
    ReleasableArray(const ReleasableArray&) = delete;
    ReleasableArray& operator=(const ReleasableArray&) = delete;
    ~ReleasableArray() {
#if defined(__linux__)
        if (data_ != nullptr) munmap(data_, bytes_);
#endif
    }

    T* data() noexcept { return data_; }
    std::size_t size() const noexcept { return count_; }

    // Hands back the whole pages below element `end`; those elements must not be read again.
    void release_below(std::size_t end) noexcept {
#if defined(__linux__)
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t upto = end * sizeof(T) / page * page;
        if (upto > released_) {
            madvise(reinterpret_cast<char*>(data_) + released_, upto - released_, MADV_DONTNEED);
            released_ = upto;
        }
#else
        (void)end;
#endif
    }

private:
    T* data_ = nullptr;
    std::size_t count_ = 0;
#if defined(__linux__)
    std::size_t bytes_ = 0;
    std::size_t released_ = 0;
#else
    std::unique_ptr<T[]> owned_;
#endif
};

}  // namespace kestrune
