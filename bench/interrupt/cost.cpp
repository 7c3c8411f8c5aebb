// What the interruption points cost the full computations. This file is compiled twice into the
// one benchmark binary (bench/interrupt/pairs.cpp has its main): as is, and with the points
// compiled out and the library's namespace renamed, so that the two copies of every kernel live
// side by side and one process can time them in turns on the same machine state. A check that
// does nothing is installed, as the module's check does nothing when no signal is pending.
//
// Each copy exposes its rows through the functions declared in bench/interrupt/suite.hpp, named
// after BENCH_VARIANT (with_points or without_points).
#include <bit>
#include <ctime>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/incremental_bfs.hpp"
#include "analytics/incremental_components.hpp"
#include "analytics/incremental_kcore.hpp"
#include "analytics/incremental_pagerank.hpp"
#include "analytics/incremental_triangle_count.hpp"
#include "bench/interrupt/suite.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/interrupt.hpp"
#include "importers/edge_array.hpp"
#include "weighted/incremental_sssp.hpp"
#include "weighted/weighted_graph.hpp"

#ifndef BENCH_VARIANT
#error "BENCH_VARIANT names this copy of the suite: with_points or without_points"
#endif

namespace BENCH_VARIANT {
namespace {

using namespace kestrune;

std::uint64_t checks = 0;
volatile std::uint64_t sink = 0;
void count_check() { ++checks; }

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct State {
    const std::vector<std::uint32_t>* ids = nullptr;
    std::vector<std::int64_t> shape;
    std::optional<DynamicGraph> g, d;
    std::optional<WeightedDynamicGraph> w;
    std::uint32_t source = 0, probe = 0;
};
State state;

enum class Reads { undirected, directed, weighted };
struct Row {
    const char* name;
    Reads reads;
    std::function<void()> run;
};

std::vector<Row> make_rows() {
    State& s = state;
    // Every row hands a result to `sink`, so that no computation is dead code the compiler may drop
    // (a triangle count whose value nobody reads was dropped but for its interruption points). The
    // import row lays in the undirected graph the other rows read, so each round reads a fresh one.
    return {
        {"import, undirected", Reads::undirected,
         [&s] {
             s.g.reset();
             s.g.emplace(from_numpy_edges(s.shape, s.ids->data(), false));
             sink = s.g->vertex_count();
         }},
        {"bfs construction", Reads::undirected, [&s] { sink = BasicIncrementalBFS<DynamicGraph>(*s.g, s.source).distances()[s.probe]; }},
        {"components construction", Reads::undirected, [&s] { sink = BasicIncrementalComponents<DynamicGraph>(*s.g).component(s.probe); }},
        {"core numbers construction", Reads::undirected, [&s] { sink = BasicIncrementalKCore<DynamicGraph>(*s.g).core()[s.probe]; }},
        {"triangle count construction", Reads::undirected, [&s] { sink = BasicIncrementalTriangleCount<DynamicGraph>(*s.g).value(); }},
        {"pagerank full solve, directed", Reads::directed,
         [&s] { sink = std::bit_cast<std::uint64_t>(BasicIncrementalPageRank<DynamicGraph>(*s.d, 0.85).values()[s.probe]); }},
        {"weighted shortest paths construction", Reads::weighted,
         [&s] { sink = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>(*s.w, s.source).distances()[s.probe]; }},
    };
}
std::vector<Row>& rows() {
    static std::vector<Row> r = make_rows();
    return r;
}

}  // namespace

void prepare(const std::vector<std::uint32_t>& ids) {
    State& s = state;
    s.ids = &ids;
    s.shape = {static_cast<std::int64_t>(ids.size() / 2), 2};
    Interruption::install(&count_check);
    s.g.emplace(from_numpy_edges(s.shape, ids.data(), false));
    s.source = ids[0];
    s.probe = ids[ids.size() / 2];
}

// Lays in the directed or the weighted graph that `row` reads, if not yet there; the driver calls
// it before timing the row, so that a run of one row builds only what that row reads.
void ready(std::size_t row) {
    State& s = state;
    const Reads reads = rows()[row].reads;
    if (reads == Reads::directed && !s.d) s.d.emplace(from_numpy_edges(s.shape, s.ids->data(), true));
    if (reads == Reads::weighted && !s.w) {
        s.w.emplace(0, true);
        WeightedUpdateBatch b;
        const std::vector<std::uint32_t>& ids = *s.ids;
        for (std::size_t e = 0; e < ids.size() / 2; ++e) b.add(ids[2 * e], ids[2 * e + 1], 1 + (e * 2654435761u) % 1000);
        s.w->apply(b);
    }
}

std::size_t row_count() { return rows().size(); }
const char* row_name(std::size_t row) { return rows()[row].name; }

// Kept out of line and named after the variant: callgrind collects inside this function only
// (--toggle-collect=with_points::timed*).
[[gnu::noinline]] Timing timed(std::size_t row) {
    checks = 0;
    const double t0 = cpu_seconds();
    rows()[row].run();
    return {cpu_seconds() - t0, checks};
}

}  // namespace BENCH_VARIANT
