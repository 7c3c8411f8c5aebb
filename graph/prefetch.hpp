#pragma once
// Asking for a cache line ahead of its use.
//
// GCC counts __builtin_prefetch as no effect at all: a function whose only effects are such
// hints (a fetch-ahead helper that reads a slot and asks for the lines it names) is deduced
// pure, and every call of it that is not inlined first is then deleted as dead code, hints
// included. An asm statement marked volatile is an effect the compiler keeps, wherever it is
// inlined or not. The address goes in a register, so nothing is dereferenced: any address may be
// asked for, as with __builtin_prefetch (a prefetch never faults).
namespace kestrune {

inline void prefetch_line(const void* p) noexcept {
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
    asm volatile("prefetcht0 (%0)" : : "r"(p));
#elif defined(__GNUC__) && !defined(__clang__) && defined(__aarch64__)
    asm volatile("prfm pldl1keep, [%0]" : : "r"(p));
#else
    __builtin_prefetch(p);
#endif
}

}  // namespace kestrune
