"""Streaming demo: every analytic kept current while batches of edge changes arrive.

    .venv/bin/python -m examples.streaming_demo [--scale 18] [--batches 20] [--batch-size 1000]

(from the project root, which holds the `bench` package whose workload module it uses).

Builds a seeded R-MAT graph (2**scale vertices, edge factor 16), attaches every analytic, each to
its own graph built from the same edge array, and streams mixed batches (half new edges, half
removals of existing ones) through them with a progress bar. It then prints, per batch, the time
each analytic took to repair its result next to the time a full recomputation takes on the same
graph, and finally checks that every maintained result equals a fresh recomputation on a graph
built from scratch with the edges the stream left. A full recomputation is measured on the first
and last batch and on as many batches in between as the time budget allows.
"""
from __future__ import annotations

import argparse
import math
import statistics
import sys
import time

import numpy as np

import kestrune
from bench import workload as wl

PAGERANK_L1_TOL = 1e-6     # the defaults of IncrementalPageRank.validate_against_full
PAGERANK_LINF_TOL = 1e-7

ANALYTICS = ("BFS", "components", "k-core", "triangles", "PageRank", "SSSP")


def make(name, graph, source):
    if name == "BFS":
        return kestrune.IncrementalBFS(graph, source)
    if name == "components":
        return kestrune.IncrementalComponents(graph)
    if name == "k-core":
        return kestrune.IncrementalKCore(graph)
    if name == "triangles":
        return kestrune.IncrementalTriangleCount(graph)
    if name == "PageRank":
        return kestrune.IncrementalPageRank(graph)
    if name == "SSSP":
        return kestrune.IncrementalWeightedSSSP(graph, source)
    raise KeyError(name)


def result(name, analytic, n):
    if name in ("BFS", "SSSP"):
        return np.asarray(analytic.distances, dtype=np.uint64)
    if name == "components":
        component = analytic.component
        return np.fromiter((component(v) for v in range(n)), dtype=np.int64, count=n)
    if name == "k-core":
        return np.asarray(analytic.core, dtype=np.int64)
    if name == "triangles":
        return analytic.value()
    return np.asarray(analytic.values, dtype=np.float64)


def same(name, maintained, fresh):
    """(equal, detail) for a maintained result against a fresh one."""
    if name == "triangles":
        return maintained == fresh, f"{maintained:,} triangles"
    if len(maintained) != len(fresh):
        return False, f"{len(maintained)} entries against {len(fresh)}"
    if name == "components":
        return wl.same_partition(maintained, fresh), f"{wl.count_distinct(fresh):,} components"
    if name == "PageRank":
        diff = np.abs(maintained - fresh)
        l1, linf = float(diff.sum()), float(diff.max()) if len(diff) else 0.0
        return l1 <= PAGERANK_L1_TOL and linf <= PAGERANK_LINF_TOL, f"L1 {l1:.1e}, Linf {linf:.1e}"
    wrong = int(np.count_nonzero(maintained != fresh))
    return wrong == 0, "all equal" if wrong == 0 else f"{wrong:,} entries differ"


def grow_to(graph, n):
    """Makes an unweighted graph cover ids below n (removing an absent edge grows the range)."""
    if graph.vertex_count < n:
        batch = kestrune.UpdateBatch()
        batch.remove(n - 1, n - 1)
        graph.apply(batch)
    return graph


def build(name, edges, weights, n, directed):
    if name == "SSSP":
        return wl.weighted_graph(edges, weights, n, directed)
    return grow_to(kestrune.from_numpy_edges(edges, directed), n)


class Progress:
    """A plain-text progress bar on stderr."""

    def __init__(self, total, width=30):
        self.total, self.width, self.start = total, width, time.perf_counter()
        self.tty = sys.stderr.isatty()

    def show(self, done, note=""):
        filled = self.width * done // self.total
        bar = "#" * filled + "-" * (self.width - filled)
        line = f"[{bar}] {done:>3}/{self.total} batches  {time.perf_counter() - self.start:6.1f} s  {note}"
        sys.stderr.write(("\r" + line) if self.tty else line + "\n")
        if self.tty and done == self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def fmt_ms(seconds):
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    return f"{ms:.3f}" if ms < 1 else f"{ms:.1f}" if ms < 100 else f"{ms:.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=int, default=18, help="R-MAT scale: 2**scale vertices (default 18)")
    parser.add_argument("--batches", type=int, default=20)
    parser.add_argument("--batch-size", type=int, default=1000, help="records per mixed batch")
    parser.add_argument("--directed", action="store_true",
                        help="a directed graph (the triangle count and core numbers then have their "
                             "own directed meaning)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--budget", type=float, default=45.0,
                        help="seconds the whole demo aims to stay within; decides how often a full "
                             "recomputation is measured")
    args = parser.parse_args()
    started = time.perf_counter()
    directed = args.directed

    raw = wl.rmat_edges(args.scale, seed=args.seed)
    edges = wl.clean_edges(raw, directed)
    n = int(raw.max()) + 1
    del raw
    weights = wl.edge_weights(len(edges), args.seed + 1)
    source = wl.hub_vertex(edges if directed else np.concatenate([edges, edges[:, ::-1]]), n)
    size = min(args.batch_size, max(2, len(edges) // (2 * args.batches)))
    stream = wl.make_stream(edges, directed, [("mixed", size, args.batches)], seed=args.seed + 2)
    print(f"R-MAT scale {args.scale}: {n:,} vertices, {len(edges):,} edges "
          f"({'directed' if directed else 'undirected'}), {args.batches} mixed batches of {size:,} records; "
          f"BFS and SSSP from vertex {source}")

    names = ANALYTICS
    if directed:   # on a directed graph the maintained count depends on the order of insertions
        names = tuple(name for name in ANALYTICS if name != "triangles")
        print("triangle count left out: on a directed graph it has no order-free meaning")
    graphs, analytics = {}, {}
    for name in names:
        graphs[name] = build(name, edges, weights, n, directed)
        analytics[name] = make(name, graphs[name], source)
    setup = time.perf_counter() - started
    print(f"built {len(names)} graphs and analytics in {setup:.1f} s")

    repair = {name: [] for name in names}
    full = {name: [] for name in names}
    every = 1
    progress = Progress(len(stream))
    progress.show(0)
    for index, batch in enumerate(stream):
        plain = wl.update_batch(batch)
        weighted = wl.weighted_update_batch(batch)
        for name in names:
            start = time.perf_counter()
            analytics[name].apply(weighted if name == "SSSP" else plain)
            repair[name].append(time.perf_counter() - start)
        last = index == len(stream) - 1
        if index % every == 0 or last:
            # A new analytic on the same graph computes from scratch and leaves the graph as it is.
            for name in names:
                start = time.perf_counter()
                make(name, graphs[name], source)
                full[name].append(time.perf_counter() - start)
            if index == 0:
                one_full = sum(f[0] for f in full.values())
                one_batch = sum(r[0] for r in repair.values()) + 0.002 * size / 100
                left = len(stream) - 1
                # What is left once the remaining repairs and the final check (about the set-up
                # again) are paid for goes to measuring full recomputations.
                spare = args.budget - (time.perf_counter() - started) - one_batch * left - setup - one_full
                every = max(1, math.ceil(one_full * left / spare)) if spare > 0 else len(stream)
        else:
            for name in names:
                full[name].append(None)
        progress.show(index + 1, f"full recomputation measured every {every} batch(es)")

    print("\nPer batch, milliseconds: repair (apply) / full recomputation of the same analytic "
          "('-': not measured)")
    header = f"{'batch':>5}  " + "  ".join(f"{name:>17}" for name in names)
    print(header)
    print("-" * len(header))
    for index in range(len(stream)):
        cells = [f"{fmt_ms(repair[name][index]):>8}/{fmt_ms(full[name][index]):<8}" for name in names]
        print(f"{index + 1:>5}  " + "  ".join(f"{c:>17}" for c in cells))
    print("-" * len(header))
    medians = []
    for name in names:
        r = statistics.median(repair[name])
        f = statistics.median([t for t in full[name] if t is not None])
        medians.append(f"{fmt_ms(r):>8}/{fmt_ms(f):<8}")
    print(f"{'median':>5}  " + "  ".join(f"{c:>17}" for c in medians))
    print("speed-up (median full / median repair): " + ", ".join(
        f"{name} {statistics.median([t for t in full[name] if t is not None]) / statistics.median(repair[name]):.1f}x"
        for name in names))

    # Final check: every maintained result against a fresh recomputation on a graph built from scratch
    # with the edges that the stream left.
    final, final_weights = wl.final_edges(edges, weights, directed, stream)
    failures = []
    fresh_graphs = {"plain": build("BFS", final, final_weights, n, directed)}
    print("final check against a fresh recomputation on a graph built from the remaining edges:")
    for name in names:
        kind = "weighted" if name == "SSSP" else "plain"
        if kind not in fresh_graphs:
            fresh_graphs[kind] = build(name, final, final_weights, n, directed)
        fresh = make(name, fresh_graphs[kind], source)
        ok, detail = same(name, result(name, analytics[name], n), result(name, fresh, n))
        print(f"  {name:<11} {'ok' if ok else 'MISMATCH'}  ({detail})")
        if not ok:
            failures.append(name)
    elapsed = time.perf_counter() - started
    if failures:
        print(f"final check FAILED for {', '.join(failures)} ({elapsed:.1f} s)")
        return 1
    print(f"final check passed: every maintained result equals a fresh recomputation ({elapsed:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
