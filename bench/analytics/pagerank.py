"""PageRank: the suite's table, and on an R-MAT graph the full solve against networkit and local repairs.

1. The full solve (`recompute()`, 200 iterations at tolerance 1e-12): the best of --solves runs,
   against networkit's PageRank on two threads at the same tolerance (networkit measures it in the
   L2 norm, which is never below the largest difference that bounds ours) with sinks distributed
   like our dangling vertices. The answers are compared: the L1 distance between the two vectors.
2. `apply` for batches of 1, 100 and 10K random changes: the median time, the repaired region and
   the speed-up over `recompute()`, then the L1 error of the maintained values against a full
   solve. The changes keep every source's out-edges non-empty (insertions out of vertices that have
   out-edges, removals that leave at least one), since a change of the dangling set always costs a
   full solve; `fallbacks` counts the batches that still ended in one. On a directed R-MAT graph a
   large share of the vertices has no out-edges, and a repair that moves one of them by more than
   `tol` ends in a full solve, so the default graph is undirected (where only isolated vertices
   dangle); --directed shows the other case.

With --baseline DIR, the same measurements of an earlier build of the module (a directory holding
its extension) run in a second process on the same graph and the same batches, and the two are
shown side by side; the values of both builds after every stage must agree to the bit.

    python -m bench pagerank [--scale 20] [--baseline /path/to/older/build]
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import kestrune
from bench import ROOT
from bench.analytics.base import (PAGERANK_DAMPING, PAGERANK_TOL, Analytic, from_dict, run_algorithm,
                                  within_pagerank_tolerance)
from bench.peers import load_peer
from bench.workload import rmat_edges


def _networkx(peer, g, directed, source):
    # networkx stops once the L1 change is below n * tol; the module's tolerance bounds each value.
    n = g.number_of_nodes()
    return lambda: from_dict(peer.nx.pagerank(g, alpha=PAGERANK_DAMPING, tol=PAGERANK_TOL / max(n, 1), weight=None,
                                              max_iter=1000), n, 0.0, np.float64)


def _networkit(peer, g, directed, source):
    nk = peer.nk
    run = run_algorithm(lambda: nk.centrality.PageRank(g, PAGERANK_DAMPING, PAGERANK_TOL,
                                                       distributeSinks=nk.centrality.SinkHandling.DistributeSinks),
                        "scores")

    def scaled():
        # On an undirected graph networkit leaves isolated vertices' mass out rather than spreading
        # it; the fixed point then differs from the module's by a constant factor.
        scores = np.asarray(run())
        return scores / scores.sum()
    return scaled


def power_iteration(a):
    """PageRank of a CSR matrix's pattern by power iteration (scipy has none): dangling vertices'
    mass spread evenly, stopped once no value moves by more than the module's default tolerance."""
    n = a.shape[0]
    out_degree = np.diff(a.indptr).astype(np.float64)
    dangling = out_degree == 0
    inv = np.divide(1.0, out_degree, out=np.zeros(n), where=~dangling)
    pattern = a.copy()
    pattern.data = np.ones_like(pattern.data)
    transposed = pattern.T.tocsr()
    p = np.full(n, 1.0 / n)
    for _ in range(1000):
        base = (1.0 - PAGERANK_DAMPING) / n + PAGERANK_DAMPING * p[dangling].sum() / n
        nxt = PAGERANK_DAMPING * (transposed @ (p * inv)) + base
        done = np.abs(nxt - p).max() <= PAGERANK_TOL
        p = nxt
        if done:
            break
    return p


ANALYTIC = Analytic(
    key="pagerank", title="PageRank", classes=("IncrementalPageRank",),
    construct=lambda graph, source: kestrune.IncrementalPageRank(graph),
    read=lambda pr, n: np.asarray(pr.values, dtype=np.float64),
    recompute={
        # ARPACK: faster here than the default PRPACK, the same vector.
        "igraph": lambda peer, g, directed, source: lambda: g.pagerank(
            damping=PAGERANK_DAMPING, directed=directed, implementation="arpack"),
        "networkit": _networkit,
        "networkx": _networkx,
        "scipy": lambda peer, g, directed, source: lambda: power_iteration(g),
    },
    # Checks compare with PRPACK, a direct solver.
    reference={"igraph": lambda peer, g, directed, source: lambda: g.pagerank(
        damping=PAGERANK_DAMPING, directed=directed, implementation="prpack")},
    normalise=lambda value: np.asarray(value, dtype=np.float64),
    compare=within_pagerank_tolerance,
)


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


def digest(values) -> str:
    """A digest of the exact bits of a value vector."""
    return hashlib.sha256(np.asarray(values, dtype=np.float64).tobytes()).hexdigest()[:16]


def measure(scale: int, directed: bool, sizes, reps: int, large_reps: int, seed: int, solves: int, log) -> dict:
    """Times this process's kestrune on the seeded graph and batches; returns times and digests."""
    out: dict = {"version": getattr(kestrune, "__version__", "?")}
    t0 = time.perf_counter()
    edges = rmat_edges(scale, seed=seed)
    g = kestrune.from_numpy_edges(edges, directed=directed)
    n = g.vertex_count
    sources = np.unique(edges[:, 0] if directed else edges.ravel())
    log(f"graph: scale {scale}, {n} vertices, {len(edges)} generated edges, "
        f"{'directed' if directed else 'undirected'}, {n - len(sources)} dangling "
        f"(built in {time.perf_counter() - t0:.1f} s)")

    pr = kestrune.IncrementalPageRank(g)
    full_times = []
    for _ in range(solves):
        t0 = time.perf_counter()
        pr.recompute()
        full_times.append(time.perf_counter() - t0)
    out["solve"] = min(full_times)
    out["solve_iterations"] = pr.last_repair_iterations
    out["solve_converged"] = pr.last_full_recompute_converged
    out["solve_digest"] = digest(pr.values)
    out["values"] = pr.values
    log(f"full solve: best {out['solve']:.3f} s of {solves} runs, {pr.last_repair_iterations} iterations, "
        f"converged {pr.last_full_recompute_converged}")

    stream = ChangeStream(g, sources, directed, seed + 1)
    full = statistics.median(full_times)
    log("")
    log(f"{'batch':>6} {'batches':>7} {'median apply':>13} {'speed-up':>9} {'repaired (median)':>18} "
        f"{'iterations':>10} {'fallbacks':>9} {'L1 error after':>15}")
    out["apply"] = {}
    for size in sizes:
        count = large_reps if size >= 10_000 else reps
        pr.recompute()
        times, local_times, repaired, iterations, fallbacks = [], [], [], [], 0
        digests = hashlib.sha256()
        for _ in range(count):
            batch = stream.batch(size)
            t0 = time.perf_counter()
            pr.apply(batch)
            elapsed = time.perf_counter() - t0
            times.append(elapsed)
            repaired.append(pr.last_repaired_vertices)
            iterations.append(pr.last_repair_iterations)
            if pr.last_repaired_vertices == g.vertex_count:
                fallbacks += 1
            else:
                local_times.append(elapsed)
            digests.update(np.asarray(pr.values, dtype=np.float64).tobytes())
        error = pr.validate_against_full().l1_error
        med = statistics.median(times)
        out["apply"][size] = {"median": med, "local_median": statistics.median(local_times) if local_times else None,
                              "fallbacks": fallbacks, "digest": digests.hexdigest()[:16]}
        log(f"{size:>6} {count:>7} {med * 1e3:>10.2f} ms {full / med:>8.0f}x {statistics.median(repaired):>18.0f} "
            f"{statistics.median(iterations):>10.0f} {fallbacks:>9} {error:>15.3e}")
    return out


def networkit_solve(scale: int, directed: bool, seed: int, solves: int, values) -> tuple[float | None, bool]:
    """(best time or None, whether the answers agree) of networkit's solve on the same graph."""
    peer, error = load_peer("networkit")
    if peer is None:
        print(f"networkit: skipped ({error})")
        return None, True
    nk = peer.nk
    nk.setNumberOfThreads(2)
    edges = rmat_edges(scale, seed=seed)
    g = nk.Graph(len(values), directed=directed)  # the module's vertex range: up to the largest id
    g.addEdges((edges[:, 0].astype(np.int64), edges[:, 1].astype(np.int64)))
    g.removeMultiEdges()
    times = []
    for _ in range(solves):
        algo = nk.centrality.PageRank(g, PAGERANK_DAMPING, 1e-12, distributeSinks=nk.centrality.SinkHandling.DistributeSinks)
        algo.maxIterations = 200
        t0 = time.perf_counter()
        algo.run()
        times.append(time.perf_counter() - t0)
    # On an undirected graph networkit leaves isolated vertices' mass out rather than spreading it;
    # the fixed point then differs from ours by a constant factor, so the vectors are compared
    # scaled to sum 1.
    scores = np.asarray(algo.scores())
    scores = scores / scores.sum()
    ours = np.asarray(values)
    distance = np.abs(scores - ours).sum()
    print(f"networkit {nk.__version__} PageRank, 2 threads, tol 1e-12 (L2): best {min(times):.3f} s of {solves} runs, "
          f"{algo.numberOfIterations()} iterations; L1 distance to ours (both scaled to sum 1) {distance:.3e}")
    if not distance < 1e-8:
        print("networkit: ANSWERS DIFFER, its time does not count")
        return None, False
    return min(times), True


def run(scale: int, directed: bool, sizes, reps: int, large_reps: int, seed: int, solves: int,
        baseline: str | None) -> int:
    ours = measure(scale, directed, sizes, reps, large_reps, seed, solves, print)
    print()
    peer, agree = networkit_solve(scale, directed, seed, solves, ours["values"])
    if peer:
        print(f"full solve: networkit / ours = {peer / ours['solve']:.2f}")
    if baseline is None:
        return 0 if agree else 1
    print()
    print(f"baseline build in {baseline}: the same measurements in a process of its own")
    env = dict(os.environ, PYTHONPATH=baseline)
    cmd = [sys.executable, "-m", "bench", "pagerank", "--scale", str(scale), "--reps", str(reps),
           "--sizes", ",".join(str(x) for x in sizes),
           "--large-reps", str(large_reps), "--seed", str(seed), "--solves", str(solves), "--json"]
    if directed:
        cmd.append("--directed")
    proc = subprocess.run(cmd, env=env, cwd=ROOT, capture_output=True, text=True, check=True)
    before = json.loads(proc.stdout.strip().splitlines()[-1])
    print(f"{'':>24} {'baseline':>12} {'this build':>12} {'speed-up':>9} {'same bits':>10}")
    all_same = before["solve_digest"] == ours["solve_digest"]
    print(f"{'full solve':>24} {before['solve']:>10.3f} s {ours['solve']:>10.3f} s "
          f"{before['solve'] / ours['solve']:>8.2f}x {str(all_same):>10}")
    for size, row in ours["apply"].items():
        old = before["apply"][str(size)]
        same = old["digest"] == row["digest"] and old["fallbacks"] == row["fallbacks"]
        all_same &= same
        print(f"{f'apply({size}) median':>24} {old['median'] * 1e3:>9.2f} ms {row['median'] * 1e3:>9.2f} ms "
              f"{old['median'] / row['median']:>8.2f}x {str(same):>10}")
        if row["local_median"] and old["local_median"]:
            print(f"{f'  without fallbacks':>24} {old['local_median'] * 1e3:>9.2f} ms {row['local_median'] * 1e3:>9.2f} ms "
                  f"{old['local_median'] / row['local_median']:>8.2f}x")
    return 0 if agree and all_same else 1


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=int, default=20, help="R-MAT scale: 2**scale vertices, 16x edges")
    parser.add_argument("--reps", type=int, default=100, help="batches of 1 and of 100 changes")
    parser.add_argument("--large-reps", type=int, default=10, help="batches of 10K changes")
    parser.add_argument("--sizes", default="1,100,10000", help="batch sizes, comma-separated")
    parser.add_argument("--solves", type=int, default=3, help="full solves timed (the best counts)")
    parser.add_argument("--directed", action="store_true", help="a directed graph (default: undirected)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--baseline", help="directory of an earlier build of the module to compare with")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # the baseline's own process
    args = parser.parse_args(argv)
    sizes = [int(x) for x in args.sizes.split(",") if x]
    if args.json:
        result = measure(args.scale, args.directed, sizes, args.reps, args.large_reps, args.seed, args.solves,
                         lambda line: print(line, file=sys.stderr))
        del result["values"]
        print(json.dumps(result))
        return 0
    return run(args.scale, args.directed, sizes, args.reps, args.large_reps, args.seed, args.solves, args.baseline)


if __name__ == "__main__":
    raise SystemExit(main())
