"""Incremental PageRank against a full solve on an R-MAT graph.

For batches of 1, 100 and 10K random changes: the median time of `apply`, the repaired region and
the speed-up over `recompute()`, then the L1 error of the maintained values against a full solve.
The changes keep every source's out-edges non-empty (insertions out of vertices that have
out-edges, removals that leave at least one), since a change of the dangling set always costs a
full solve; `fallbacks` counts the batches that still ended in one. On a directed R-MAT graph a
large share of the vertices has no out-edges, and a repair that moves one of them by more than
`tol` ends in a full solve, so the default graph is undirected (where only isolated vertices
dangle); --directed shows the other case.

    PYTHONPATH=build/dev-pagerank .venv/bin/python bench/bench_pagerank.py [--scale 20]
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from graphs import rmat_edges  # noqa: E402

import kestrune  # noqa: E402


class ChangeStream:
    """Random insertions and removals that never change whether a vertex has out-edges."""

    def __init__(self, g: kestrune.Graph, sources: np.ndarray, directed: bool, seed: int):
        self.g = g
        self.n = g.vertex_count
        self.sources = sources  # the vertices with out-edges
        self.directed = directed
        self.rng = np.random.default_rng(seed)

    def batch(self, size: int) -> kestrune.UpdateBatch:
        batch = kestrune.UpdateBatch()
        lost: dict[int, int] = {}  # out-edges each vertex may lose to this batch's removals

        def can_lose(x: int) -> bool:
            return len(self.g.neighbors(x)) - lost.get(x, 0) >= 2

        picks = self.rng.integers(0, len(self.sources), size=(size, 2))
        targets = self.rng.integers(0, self.n, size=size)
        coins = self.rng.random(size)
        for k in range(size):
            u = int(self.sources[picks[k, 0]])
            # On an undirected graph the target gains an out-edge too, so it must already have one.
            v = int(targets[k]) if self.directed else int(self.sources[picks[k, 1]])
            if coins[k] < 0.5 and can_lose(u):
                out = self.g.neighbors(u)
                w = out[int(self.rng.integers(len(out)))]
                if self.directed or (w != u and can_lose(w)):
                    batch.remove(u, w)
                    lost[u] = lost.get(u, 0) + 1
                    if not self.directed:
                        lost[w] = lost.get(w, 0) + 1
                    continue
            batch.add(u, v)
        return batch


def run(scale: int, directed: bool, reps: int, large_reps: int, seed: int) -> None:
    t0 = time.perf_counter()
    edges = rmat_edges(scale, seed=seed)
    g = kestrune.from_numpy_edges(edges, directed=directed)
    n = g.vertex_count
    sources = np.unique(edges[:, 0] if directed else edges.ravel())
    print(f"graph: scale {scale}, {n} vertices, {len(edges)} generated edges, "
          f"{'directed' if directed else 'undirected'}, {n - len(sources)} dangling "
          f"(built in {time.perf_counter() - t0:.1f} s)")

    t0 = time.perf_counter()
    pr = kestrune.IncrementalPageRank(g)
    print(f"construction (full solve): {time.perf_counter() - t0:.2f} s, {pr.last_repair_iterations} iterations, "
          f"converged {pr.last_full_recompute_converged}")
    full_times = []
    for _ in range(3):
        t0 = time.perf_counter()
        pr.recompute()
        full_times.append(time.perf_counter() - t0)
    full = statistics.median(full_times)
    print(f"recompute(): median {full * 1e3:.0f} ms over 3 runs, {pr.last_repair_iterations} iterations")

    stream = ChangeStream(g, sources, directed, seed + 1)
    print()
    print(f"{'batch':>6} {'batches':>7} {'median apply':>13} {'speed-up':>9} {'repaired (median)':>18} "
          f"{'iterations':>10} {'fallbacks':>9} {'L1 error after':>15}")
    for size, count in ((1, reps), (100, reps), (10_000, large_reps)):
        pr.recompute()
        times, repaired, iterations, fallbacks = [], [], [], 0
        for _ in range(count):
            batch = stream.batch(size)
            t0 = time.perf_counter()
            pr.apply(batch)
            times.append(time.perf_counter() - t0)
            repaired.append(pr.last_repaired_vertices)
            iterations.append(pr.last_repair_iterations)
            fallbacks += pr.last_repaired_vertices == g.vertex_count
        error = pr.validate_against_full().l1_error
        med = statistics.median(times)
        print(f"{size:>6} {count:>7} {med * 1e3:>10.2f} ms {full / med:>8.0f}x {statistics.median(repaired):>18.0f} "
              f"{statistics.median(iterations):>10.0f} {fallbacks:>9} {error:>15.3e}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=int, default=20, help="R-MAT scale: 2**scale vertices, 16x edges")
    parser.add_argument("--reps", type=int, default=100, help="batches of 1 and of 100 changes")
    parser.add_argument("--large-reps", type=int, default=10, help="batches of 10K changes")
    parser.add_argument("--directed", action="store_true", help="a directed graph (default: undirected)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    run(args.scale, args.directed, args.reps, args.large_reps, args.seed)


if __name__ == "__main__":
    main()
