#pragma once
// The rows of the interruption-cost benchmark, as each compiled copy of bench/interrupt/cost.cpp
// exposes them: with_points:: (points in place) and without_points:: (points compiled out).
#include <cstddef>
#include <cstdint>
#include <vector>

struct Timing {
    double seconds;
    std::uint64_t checks;
};

#define KESTRUNE_BENCH_SUITE(variant)                                   \
    namespace variant {                                                 \
    void prepare(const std::vector<std::uint32_t>& rmat_ids);           \
    std::size_t row_count();                                            \
    const char* row_name(std::size_t row);                              \
    void ready(std::size_t row);                                        \
    Timing timed(std::size_t row);                                      \
    }

KESTRUNE_BENCH_SUITE(with_points)
KESTRUNE_BENCH_SUITE(without_points)
