"""Incremental triangle count and k-core against a fresh construction.

    python bench/bench_cohesion.py [--scale S] [--repeats R]

Builds an undirected R-MAT graph of 2**S vertices and about 16 * 2**S edges, then reports, for each
analytic, the time of a fresh construction on it and the median time of `apply` for batches of 1,
100 and 10K random changes (half insertions of random pairs, half removals of existing edges).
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


def random_changes(rng, edges, n, size):
    batch = kestrune.UpdateBatch()
    removals = size // 2
    for u, v in edges[rng.integers(0, len(edges), size=removals)].tolist():
        batch.remove(u, v)
    for u, v in rng.integers(0, n, size=(size - removals, 2)).tolist():
        batch.add(u, v)
    return batch


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def bench(name, make, graph, edges, n, rng, repeats):
    build, analytic = timed(lambda: make(graph))
    print(f"{name}: fresh construction {build:.3f} s")
    for size in BATCH_SIZES:
        times = []
        for _ in range(repeats):
            batch = random_changes(rng, edges, n, size)
            t, _ = timed(lambda: analytic.apply(batch))
            times.append(t)
        median = statistics.median(times)
        print(f"{name}: apply of {size:>6} changes  median {median * 1e3:10.3f} ms  "
              f"({median / build:.2e} of a construction)")
    return analytic


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    edges = rmat_edges(args.scale)
    n = 1 << args.scale
    t, graph = timed(lambda: kestrune.from_numpy_edges(edges))
    print(f"R-MAT scale {args.scale}: {graph.vertex_count} vertices, {len(edges)} edge records, import {t:.2f} s")
    rng = np.random.default_rng(3)

    tc = bench("triangles", kestrune.IncrementalTriangleCount, graph, edges, n, rng, args.repeats)
    print(f"triangles: value {tc.value()} (fresh count {kestrune.IncrementalTriangleCount(graph).value()})")
    kc = bench("k-core   ", kestrune.IncrementalKCore, graph, edges, n, rng, args.repeats)
    print(f"k-core   : last apply re-peeled {kc.last_repaired_vertices} vertices, max core {max(kc.core)}")


if __name__ == "__main__":
    main()
