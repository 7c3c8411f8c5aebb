// What the interruption points cost the full computations: each is timed (best of a few runs, in
// CPU time) on a seeded R-MAT graph with a check installed that does nothing, as the module's check
// does when no signal is pending. Built twice by `make bench-interrupt`: once as is and once with the points
// compiled out, so the two outputs compare the same work with and without them.
#include <algorithm>
#include <bit>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "analytics/incremental_bfs.hpp"
#include "analytics/incremental_components.hpp"
#include "analytics/incremental_kcore.hpp"
#include "analytics/incremental_pagerank.hpp"
#include "analytics/incremental_triangle_count.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
#include "graph/two_threads.hpp"
#include "importers/edge_array.hpp"
#include "weighted/incremental_sssp.hpp"
#include "weighted/weighted_graph.hpp"

using namespace kestrune;

namespace {

std::uint64_t checks = 0;
volatile std::uint64_t sink = 0;
void count_check() { ++checks; }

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

// The thread's CPU time: steadier than wall time when the machine has other work.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Kept out of line: instruction counts under callgrind collect inside this function only.
[[gnu::noinline]] double best_of(int runs, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpu_seconds();
        f();
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned scale = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 18;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::vector<std::uint32_t> ids = rmat(scale, 16, 1);
    const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(ids.size() / 2), 2};
    Interruption::install(&count_check);
    // One thread throughout: the points are reached by the calling thread only, and callgrind
    // (--instructions) counts inside that thread's timed calls.
    TwoThreads::set_threshold(std::numeric_limits<std::uint64_t>::max());
    DynamicGraph g = from_numpy_edges(shape, ids.data(), false);
    DynamicGraph d = from_numpy_edges(shape, ids.data(), true);
    WeightedDynamicGraph w(0, true);
    {
        WeightedUpdateBatch b;
        for (std::size_t e = 0; e < ids.size() / 2; ++e) b.add(ids[2 * e], ids[2 * e + 1], 1 + (e * 2654435761u) % 1000);
        w.apply(b);
    }
    const std::uint32_t source = ids[0];
    struct Row {
        const char* name;
        std::function<void()> run;
    };
    // Every row hands a result to `sink`, so that no computation is dead code the compiler may drop
    // (a triangle count whose value nobody reads was dropped but for its interruption points).
    const std::uint32_t probe = ids[ids.size() / 2];
    const std::vector<Row> rows = {
        {"import, undirected", [&] { sink = from_numpy_edges(shape, ids.data(), false).vertex_count(); }},
        {"bfs construction", [&] { sink = BasicIncrementalBFS<DynamicGraph>(g, source).distances()[probe]; }},
        {"components construction", [&] { sink = BasicIncrementalComponents<DynamicGraph>(g).component(probe); }},
        {"core numbers construction", [&] { sink = BasicIncrementalKCore<DynamicGraph>(g).core()[probe]; }},
        {"triangle count construction", [&] { sink = BasicIncrementalTriangleCount<DynamicGraph>(g).value(); }},
        {"pagerank full solve, directed",
         [&] { sink = std::bit_cast<std::uint64_t>(BasicIncrementalPageRank<DynamicGraph>(d, 0.85).values()[probe]); }},
        {"weighted shortest paths construction",
         [&] { sink = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>(w, source).distances()[probe]; }},
    };
#if defined(KESTRUNE_NO_INTERRUPTION_POINTS)
    std::printf("# scale %u, points compiled out\n", scale);
#else
    std::printf("# scale %u, points in place, a check installed\n", scale);
#endif
    const char* only = argc > 3 ? argv[3] : nullptr;
    for (const Row& r : rows) {
        if (only != nullptr && std::strstr(r.name, only) == nullptr) continue;
        checks = 0;
        const double t = best_of(runs, r.run);
        std::printf("%-40s %9.4f s  %10llu checks per run\n", r.name, t,
                    static_cast<unsigned long long>(checks / static_cast<std::uint64_t>(runs)));
    }
}
