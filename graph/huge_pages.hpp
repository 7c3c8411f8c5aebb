#pragma once
// An allocator for the stores' large flat arrays (per-vertex headers, delta pools) that asks the
// system to back them with huge pages. Updates read these arrays at random places: with ordinary
// pages nearly every such read also misses the address translation cache, which then costs more
// than the read itself. Large requests are placed at a huge-page boundary and advised for huge
// pages; smaller ones are ordinary allocations. All memory still comes from operator new, so a
// failure surfaces as std::bad_alloc exactly as before.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrune {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Raw storage of `bytes` bytes; from kHugePageBytes on, aligned to a huge page and advised for
// huge pages (the advice is a hint: where the system declines it, the memory is ordinary).
inline void* allocate_flat(std::size_t bytes) {
    if (bytes < kHugePageBytes) return ::operator new(bytes);
    // Whole huge pages, and room to move the start to the next huge-page boundary with the
    // block's own address kept in the word before that start. Pages never touched cost nothing.
    if (bytes > SIZE_MAX - 2 * kHugePageBytes - sizeof(void*)) throw std::bad_alloc();
    const std::size_t pages = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    void* block = ::operator new(pages + kHugePageBytes + sizeof(void*));
    const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
    const std::uintptr_t start = (raw + kHugePageBytes - 1) & ~static_cast<std::uintptr_t>(kHugePageBytes - 1);
    reinterpret_cast<void**>(start)[-1] = block;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(reinterpret_cast<void*>(start), pages, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(start);
}

// Hands back storage from allocate_flat(bytes), with the same `bytes`.
inline void deallocate_flat(void* p, std::size_t bytes) noexcept {
    if (bytes < kHugePageBytes) {
        ::operator delete(p);
        return;
    }
    ::operator delete(static_cast<void**>(p)[-1]);
}

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(allocate_flat(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { deallocate_flat(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector whose storage, once large, lies on huge pages.
template <class T>
using FlatVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace kestrune
