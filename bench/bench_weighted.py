"""Incremental weighted shortest paths against recomputation.

    python bench/bench_weighted.py [--scale 20] [--edge-factor 8] [--repeats 5] [--directed]

Builds a weighted R-MAT graph over 2**scale vertices (random weights 1..1000), attaches an
IncrementalWeightedSSSP and reports the median time of `apply` for insert-only batches (random new
edges) and weight-lowering batches (existing edges set to half their weight) of 1, 100 and 10K
records, each repetition with a fresh batch, against the median time of `recompute()`. Batch
construction is excluded.
"""
from __future__ import annotations

import argparse
import collections
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from graphs import rmat_edges  # noqa: E402

import kestrune  # noqa: E402

SIZES = (1, 100, 10_000)


def batch_of(us, vs, ws):
    batch = kestrune.WeightedUpdateBatch()
    collections.deque(map(batch.add, us, vs, ws), maxlen=0)
    return batch


def insert_batch(rng, n, size):
    pairs = rng.integers(0, n, size=(size, 2))
    weights = rng.integers(1, 1001, size=size)
    return batch_of(pairs[:, 0].tolist(), pairs[:, 1].tolist(), weights.tolist())


def lowering_batch(rng, g, edges, size):
    picked = edges[rng.integers(0, len(edges), size=size)].tolist()
    us, vs, ws = [], [], []
    for u, v in picked:
        us.append(u)
        vs.append(v)
        ws.append(g.weight(u, v) // 2)
    return batch_of(us, vs, ws)


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--edge-factor", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--directed", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(5)

    n = 1 << args.scale
    edges = rmat_edges(args.scale, edge_factor=args.edge_factor, seed=3)
    weights = rng.integers(1, 1001, size=len(edges))
    start = time.perf_counter()
    g = kestrune.WeightedGraph(n, args.directed)
    g.apply(batch_of(edges[:, 0].tolist(), edges[:, 1].tolist(), weights.tolist()))
    print(f"graph: {n} vertices, {len(edges)} weighted edge records, directed={args.directed}, "
          f"built in {time.perf_counter() - start:.1f} s")
    source = int(np.bincount(edges[:, 0], minlength=n).argmax())  # a hub, so most vertices are reached
    start = time.perf_counter()
    sssp = kestrune.IncrementalWeightedSSSP(g, source)
    print(f"first computation: {time.perf_counter() - start:.3f} s, "
          f"{sum(d != sssp.unreachable for d in sssp.distances)} vertices reached")

    recompute = median_time(sssp.recompute, max(1, args.repeats // 2))
    print(f"recompute()                  median {recompute * 1e3:10.3f} ms")
    for kind in ("insert-only", "weight-lowering"):
        for size in SIZES:
            times = []
            for _ in range(args.repeats):
                batch = insert_batch(rng, n, size) if kind == "insert-only" else lowering_batch(rng, g, edges, size)
                start = time.perf_counter()
                sssp.apply(batch)
                times.append(time.perf_counter() - start)
            t = statistics.median(times)
            print(f"apply {kind:16} {size:6}  median {t * 1e3:10.3f} ms  ({recompute / t:8.1f}x faster than recompute)")


if __name__ == "__main__":
    main()
