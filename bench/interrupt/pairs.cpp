// What the interruption points cost the full computations, measured in one process: both copies
// of every kernel, with the points and with them compiled out (bench/interrupt/cost.cpp, built
// twice), run on the same R-MAT edges in turns, row by row, the order swapped every round. Each
// round gives one paired difference per row; the median of those over the rounds is the cost,
// and their quartiles show how far the machine's drift reaches. Times are the thread's CPU time.
//
//     interrupt_cost SCALE ROUNDS [ONLY] [--variant with|without]
//
// ONLY keeps the rows whose name holds it. --variant runs one copy, one round, for counting the
// instructions of each under callgrind (python -m bench interrupt-compare).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/interrupt/suite.hpp"

namespace {

// Graph500 R-MAT edges (a, b, c = 0.57, 0.19, 0.19) with ids permuted, as rows of an (m, 2) array.
std::vector<std::uint32_t> rmat(unsigned scale, unsigned edge_factor, std::uint32_t seed) {
    const std::size_t m = static_cast<std::size_t>(edge_factor) << scale;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<std::uint32_t> perm(std::size_t{1} << scale);
    for (std::uint32_t i = 0; i < perm.size(); ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::uint32_t> ids(2 * m);
    for (std::size_t e = 0; e < m; ++e) {
        std::uint32_t u = 0, v = 0;
        for (unsigned bit = 0; bit < scale; ++bit) {
            const double r = uniform(rng);
            const bool down = r >= 0.76, right = (r >= 0.57 && r < 0.76) || r >= 0.95;
            u |= static_cast<std::uint32_t>(down) << bit;
            v |= static_cast<std::uint32_t>(right) << bit;
        }
        ids[2 * e] = perm[u];
        ids[2 * e + 1] = perm[v];
    }
    return ids;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

struct Series {
    std::vector<double> with, without, paired;  // paired: (with - without) / without, per round
    std::uint64_t checks = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCALE ROUNDS [ONLY] [--variant with|without]\n", argv[0]);
        return 2;
    }
    const unsigned scale = static_cast<unsigned>(std::atoi(argv[1]));
    const int rounds = std::max(1, std::atoi(argv[2]));
    const char* only = nullptr;
    std::string variant;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--variant") == 0 && i + 1 < argc) {
            variant = argv[++i];
        } else {
            only = argv[i];
        }
    }
    const std::vector<std::uint32_t> ids = rmat(scale, 16, 1);
    std::vector<std::size_t> picked;
    for (std::size_t row = 0; row < with_points::row_count(); ++row) {
        if (only == nullptr || std::strstr(with_points::row_name(row), only) != nullptr) picked.push_back(row);
    }

    if (!variant.empty()) {
        const bool with = variant == "with";
        if (with) with_points::prepare(ids);
        else without_points::prepare(ids);
        for (std::size_t row : picked) {
            if (with) with_points::ready(row);
            else without_points::ready(row);
            const Timing t = with ? with_points::timed(row) : without_points::timed(row);
            std::printf("%-40s %9.4f s\n", with_points::row_name(row), t.seconds);
        }
        return 0;
    }

    with_points::prepare(ids);
    without_points::prepare(ids);
    for (std::size_t row : picked) {
        with_points::ready(row);
        without_points::ready(row);
    }
    std::vector<Series> series(with_points::row_count());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t row : picked) {
            Series& s = series[row];
            Timing a{}, b{};
            if (r % 2 == 0) {
                a = with_points::timed(row);
                b = without_points::timed(row);
            } else {
                b = without_points::timed(row);
                a = with_points::timed(row);
            }
            s.with.push_back(a.seconds);
            s.without.push_back(b.seconds);
            s.paired.push_back((a.seconds - b.seconds) / b.seconds);
            s.checks = a.checks;
        }
        std::fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
    }

    std::printf("# scale %u, %d rounds; each round runs every row with the points and without, in turns\n", scale,
                rounds);
    std::printf("%-40s %10s %10s %9s %9s %17s %10s\n", "computation", "best in", "best out", "best", "median",
                "paired quartiles", "checks");
    for (std::size_t row : picked) {
        const Series& s = series[row];
        const double in = *std::min_element(s.with.begin(), s.with.end());
        const double out = *std::min_element(s.without.begin(), s.without.end());
        std::printf("%-40s %9.4fs %9.4fs %+8.2f%% %+8.2f%% %+7.2f%% %+7.2f%% %10llu\n", with_points::row_name(row), in,
                    out, 100.0 * (in - out) / out, 100.0 * quantile(s.paired, 0.5), 100.0 * quantile(s.paired, 0.25),
                    100.0 * quantile(s.paired, 0.75), static_cast<unsigned long long>(s.checks));
    }
}
