"""Incremental triangle count and k-core against a fresh construction and against peers.

    python bench/bench_cohesion.py [--scale S] [--repeats R] [--only triangles|kcore]
                                   [--inserts uniform|degree]

Builds an undirected R-MAT graph of 2**S vertices and about 16 * 2**S edges (for core numbers
with self-loops and repeated edges dropped, so that every library sees the same simple graph),
then reports, for each
analytic, the time of a fresh construction on it and the time of `apply` for batches of 1, 100 and
10K random changes (half removals of existing edges, half insertions: random pairs, or with
`--inserts degree` pairs whose endpoints follow the degree distribution).

Core numbers are also timed against igraph's coreness and networkit's CoreDecomposition (two
threads, and one) on the same graph, `recompute()` included; every answer is checked: the peers' against
each other and the module's on the initial graph, and the module's after the batches against a
fresh analytic and against networkit on the changed graph. Times are the minimum and the median of
the repeats (the minimum is the steadier figure on a busy machine).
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


def random_changes(rng, edges, n, size, inserts="uniform"):
    batch = kestrune.UpdateBatch()
    removals = size // 2
    for u, v in edges[rng.integers(0, len(edges), size=removals)].tolist():
        batch.remove(u, v)
    if inserts == "degree":
        ends = edges.reshape(-1)
        pairs = ends[rng.integers(0, len(ends), size=(size - removals, 2))]
    else:
        pairs = rng.integers(0, n, size=(size - removals, 2))
    for u, v in pairs.tolist():
        batch.add(u, v)
    return batch


def simple_edges(edges):
    """The edges without self-loops and repeats, each once with u < v."""
    lo = np.minimum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    hi = np.maximum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    keep = lo != hi
    keys = np.unique((lo[keep] << np.uint64(32)) | hi[keep])
    out = np.empty((len(keys), 2), dtype=np.uint32)
    out[:, 0] = (keys >> np.uint64(32)).astype(np.uint32)
    out[:, 1] = (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    return out


def current_edges(graph):
    """The edges {u, v}, u < v, of a module graph."""
    rows = []
    for u in range(graph.vertex_count):
        nb = np.asarray(graph.neighbors(u), dtype=np.uint32)
        nb = nb[nb > u]
        if len(nb):
            rows.append(np.stack([np.full(len(nb), u, dtype=np.uint32), nb], 1))
    return np.concatenate(rows) if rows else np.empty((0, 2), dtype=np.uint32)


def min_and_median(times):
    return min(times), statistics.median(times)


def peer_cores(n, edges):
    """Core-number functions of the installed peers over the simple graph `edges`."""
    peers = {}
    try:
        import igraph as ig
        g = ig.Graph(n=n, edges=edges.astype(np.int64), directed=False)
        peers["igraph coreness"] = lambda: np.asarray(g.coreness(mode="all"), dtype=np.int64)
    except ImportError:
        print("k-core: igraph not installed, skipped")
    peers.update(networkit_cores(n, edges, (1, 2)))
    return peers


def networkit_cores(n, edges, thread_counts=(2,)):
    try:
        import networkit as nk
    except ImportError:
        print("k-core: networkit not installed, skipped")
        return {}
    nk.engineering.setLogLevel("ERROR")
    g = nk.Graph(n, directed=False)
    g.addEdges((edges[:, 0].astype(np.int64), edges[:, 1].astype(np.int64)))

    def runner(threads):
        def run():
            nk.setNumberOfThreads(threads)
            algo = nk.centrality.CoreDecomposition(g)
            algo.run()
            return np.asarray(algo.scores(), dtype=np.int64)
        return run
    return {f"networkit CoreDecomposition ({t} thread{'s' if t > 1 else ''})": runner(t) for t in thread_counts}


def bench_kcore(graph, edges, n, rng, repeats, inserts):
    build, kc = timed(lambda: kestrune.IncrementalKCore(graph))
    print(f"k-core: fresh construction {build:.3f} s")
    times = [timed(kc.recompute)[0] for _ in range(repeats)]
    lo, med = min_and_median(times)
    print(f"k-core: recompute()                       min {lo * 1e3:9.1f} ms  median {med * 1e3:9.1f} ms")
    ours = np.asarray(kc.core, dtype=np.int64)
    fastest_peer = None
    for name, run in peer_cores(n, edges).items():
        runs = [timed(run) for _ in range(repeats)]
        lo_p, med_p = min_and_median([t for t, _ in runs])
        same = all(np.array_equal(result, ours) for _, result in runs)
        print(f"k-core: {name:<40} min {lo_p * 1e3:9.1f} ms  median {med_p * 1e3:9.1f} ms  "
              f"answers {'agree' if same else 'DIFFER'}")
        if not same:
            raise SystemExit("k-core: a peer's core numbers differ from the module's")
        if name.startswith("networkit"):
            fastest_peer = lo_p if fastest_peer is None else min(fastest_peer, lo_p)
    # The first batch also labels the components; it is timed on its own.
    first = random_changes(rng, edges, n, 1, inserts)
    t, _ = timed(lambda: kc.apply(first))
    print(f"k-core: first apply (labels components)   {t * 1e3:9.1f} ms")
    for size in BATCH_SIZES:
        times = []
        for _ in range(repeats):
            batch = random_changes(rng, edges, n, size, inserts)
            times.append(timed(lambda: kc.apply(batch))[0])
        lo, med = min_and_median(times)
        ratio = f"  faster networkit run / apply {fastest_peer / lo:9.1f}x" if fastest_peer else ""
        print(f"k-core: apply of {size:>6} changes ({inserts:>7})   min {lo * 1e3:9.3f} ms  "
              f"median {med * 1e3:9.3f} ms{ratio}")
    after = np.asarray(kc.core, dtype=np.int64)
    fresh = np.asarray(kestrune.IncrementalKCore(graph).core, dtype=np.int64)
    if not np.array_equal(after, fresh):
        raise SystemExit("k-core: core numbers after the batches differ from a fresh analytic")
    for name, run in networkit_cores(graph.vertex_count, current_edges(graph)).items():
        if not np.array_equal(run(), after):
            raise SystemExit("k-core: core numbers after the batches differ from networkit's")
        print(f"k-core: after the batches the core numbers agree with a fresh analytic and {name}")
    print(f"k-core: last apply re-peeled {kc.last_repaired_vertices} vertices, max core {after.max()}")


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
    parser.add_argument("--only", choices=("triangles", "kcore"))
    parser.add_argument("--inserts", choices=("uniform", "degree"), default="uniform")
    args = parser.parse_args()

    raw = rmat_edges(args.scale)
    n = 1 << args.scale
    rng = np.random.default_rng(3)

    if args.only != "kcore":
        t, graph = timed(lambda: kestrune.from_numpy_edges(raw))
        print(f"R-MAT scale {args.scale}: {graph.vertex_count} vertices, {len(raw)} edge records, import {t:.2f} s")
        tc = bench("triangles", kestrune.IncrementalTriangleCount, graph, raw, n, rng, args.repeats)
        print(f"triangles: value {tc.value()} (fresh count {kestrune.IncrementalTriangleCount(graph).value()})")
        del graph, tc
    if args.only != "triangles":
        edges = simple_edges(raw)
        t, graph = timed(lambda: kestrune.from_numpy_edges(edges))
        print(f"R-MAT scale {args.scale}, simple: {graph.vertex_count} vertices, {len(edges)} edges, import {t:.2f} s")
        bench_kcore(graph, edges, n, rng, args.repeats, args.inserts)

if __name__ == "__main__":
    main()
