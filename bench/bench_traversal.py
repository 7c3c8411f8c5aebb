"""Incremental BFS and incremental connected components against a full computation.

    python bench/bench_traversal.py [--scale S] [--repeats R]

Builds an undirected R-MAT graph of 2**S vertices and about 16 * 2**S edges. For each analytic it
reports the median time of a full computation (IncrementalBFS.recompute(); for the components,
which have no recompute, a fresh IncrementalComponents over the same graph) and the median time of
`apply` for batches of 1, 100 and 10K random changes of three kinds: insert-only (random pairs),
delete-only (edges drawn from the generated edge list) and mixed (each change an insertion or a
removal with equal odds). For comparison it also reports Graph.apply of such batches on a second
copy of the graph: the part of every analytic's apply that lays the batch into the graph store.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kestrune  # noqa: E402
from graphs import rmat_edges  # noqa: E402

BATCH_SIZES = (1, 100, 10_000)
KINDS = ("insert", "delete", "mixed")


def random_changes(rng, edges, n, size, kind):
    batch = kestrune.UpdateBatch()
    removals = {"insert": 0, "delete": size, "mixed": int(rng.binomial(size, 0.5))}[kind]
    for u, v in edges[rng.integers(0, len(edges), size=removals)].tolist():
        batch.remove(u, v)
    for u, v in rng.integers(0, n, size=(size - removals, 2)).tolist():
        batch.add(u, v)
    return batch


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_time(fn, repeats):
    return statistics.median(timed(fn) for _ in range(repeats))


def bench(name, analytic, full, edges, n, rng, repeats):
    full_time = median_time(full, max(1, min(repeats, 3)))
    print(f"{name}: full computation      median {full_time * 1e3:10.3f} ms")
    for kind in KINDS:
        for size in BATCH_SIZES:
            times = []
            for _ in range(repeats):
                batch = random_changes(rng, edges, n, size, kind)
                times.append(timed(lambda: analytic.apply(batch)))
            median = statistics.median(times)
            print(f"{name}: {kind:<6} apply of {size:>6} changes        median {median * 1e3:10.3f} ms  "
                  f"({median / full_time:.2e} of a full computation)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    edges = rmat_edges(args.scale)
    n = 1 << args.scale
    start = time.perf_counter()
    graph = kestrune.from_numpy_edges(edges)
    print(f"R-MAT scale {args.scale}: {graph.vertex_count} vertices, {len(edges)} edge records, "
          f"import {time.perf_counter() - start:.2f} s")
    rng = np.random.default_rng(5)

    store = kestrune.from_numpy_edges(edges)
    for kind in KINDS:
        for size in BATCH_SIZES:
            times = []
            for _ in range(args.repeats):
                batch = random_changes(rng, edges, n, size, kind)
                times.append(timed(lambda: store.apply(batch)))
            print(f"graph     : {kind:<6} Graph.apply of {size:>6} changes  median "
                  f"{statistics.median(times) * 1e3:10.3f} ms")
    del store

    # The source is the tail of the first edge: a vertex of the large component.
    bfs = kestrune.IncrementalBFS(graph, int(edges[0, 0]))
    bench("bfs       ", bfs, bfs.recompute, edges, n, rng, args.repeats)
    reached = sum(1 for d in bfs.distances if d != kestrune.IncrementalBFS.unreachable)
    print(f"bfs       : {reached} vertices reached from the source")

    cc = kestrune.IncrementalComponents(graph)
    bench("components", cc, lambda: kestrune.IncrementalComponents(graph), edges, n, rng, args.repeats)
    print(f"components: last apply rebuilt {cc.last_repaired_vertices} vertices")


if __name__ == "__main__":
    main()
