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

// Hands the whole pages of [data + from, data + to) of storage from allocate_flat back to the
// system, keeping the storage: they read as zeros when next touched. Only where the storage lies
// on huge pages, and only whole huge pages; elsewhere (and on other systems) nothing happens.
inline void release_flat_tail(void* data, std::size_t from, std::size_t to) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    if ((start & (kHugePageBytes - 1)) != 0 || to <= from) return;
    const std::uintptr_t first = (start + from + kHugePageBytes - 1) & ~static_cast<std::uintptr_t>(kHugePageBytes - 1);
    const std::uintptr_t last = (start + to) & ~static_cast<std::uintptr_t>(kHugePageBytes - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)data;
    (void)from;
    (void)to;
#endif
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
