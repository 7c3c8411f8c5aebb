"""Core numbers: `apply` against the analytic's own full peel and against igraph's coreness.

    python -m bench kcore-batches [--scale S] [--repeats R] [--peer]
    python -m bench kcore-batches --compare DIR_A DIR_B [--rounds N] [--scale S]

One run builds the simple undirected R-MAT graph of 2**S vertices (about 16 * 2**S records before
self-loops and repeats are dropped), attaches `IncrementalKCore` and applies batches of 1, 100 and
10K records of each kind (insertions, removals, mixed half and half in random order). Insertions
are new edges whose endpoints follow the degree distribution (each an endpoint of a random
existing edge), as real streams do: they raise the densest core. Removals take random present
edges. Every record changes the graph.

Per batch it times `apply` and then `recompute()` of a second analytic on the changed graph (the
full peel), and checks that both agree. With --peer it also times igraph's coreness on the graph
after each 10K mixed batch and checks its answer. --compare runs the builds in the given
directories (each a directory holding a built module, put first on PYTHONPATH) in separate
processes, taking turns, and prints the median of each figure per build.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from bench import ROOT
from bench.workload import rmat_edges

KINDS = ("insert", "delete", "mixed")
SIZES = (1, 100, 10_000)


def rmat_simple_edges(scale, edge_factor=16, seed=1):
    """Edges {u, v}, u < v, without repeats, of an R-MAT graph with permuted ids."""
    edges = rmat_edges(scale, edge_factor, seed).astype(np.uint64)
    u, v = edges[:, 0], edges[:, 1]
    keep = u != v
    lo, hi = np.minimum(u[keep], v[keep]), np.maximum(u[keep], v[keep])
    keys = np.unique((lo << np.uint64(32)) | hi)
    return np.stack([keys >> np.uint64(32), keys & np.uint64(0xFFFFFFFF)], 1).astype(np.uint32)


def plan_batches(edges, repeats, seed=5):
    rng = np.random.default_rng(seed)
    need_ins = need_rem = 0
    for kind in KINDS:
        for size in SIZES:
            ins = size if kind == "insert" else 0 if kind == "delete" else size // 2 if size > 1 else 1
            need_ins += ins * (repeats + 1)
            need_rem += (size - ins if kind != "delete" else size) * (repeats + 1)
    present = (edges[:, 0].astype(np.uint64) << np.uint64(32)) | edges[:, 1]
    chosen = set()
    new = []
    ends = edges.ravel()
    while len(new) < need_ins:
        u = ends[rng.integers(0, len(ends), size=need_ins)]
        v = ends[rng.integers(0, len(ends), size=need_ins)]
        lo, hi = np.minimum(u, v).astype(np.uint64), np.maximum(u, v).astype(np.uint64)
        keys = (lo << np.uint64(32)) | hi
        ok = (u != v) & ~np.isin(keys, present)
        for key, x, y in zip(keys[ok].tolist(), u[ok].tolist(), v[ok].tolist()):
            if key not in chosen:
                chosen.add(key)
                new.append((x, y))
                if len(new) == need_ins:
                    break
    gone = edges[rng.permutation(len(edges))[:need_rem]].tolist()
    batches = {}
    for kind in KINDS:
        for size in SIZES:
            runs = []
            for r in range(repeats + 1):
                ins = size if kind == "insert" else 0 if kind == "delete" else (size // 2 if size > 1 else r % 2)
                recs = [(x, y, True) for x, y in new[:ins]] + [(x, y, False) for x, y in gone[:size - ins]]
                del new[:ins]
                del gone[:size - ins]
                if kind == "mixed":
                    recs = [recs[i] for i in rng.permutation(len(recs))]
                runs.append(recs)
            batches[(kind, size)] = runs
    return batches


def run(args):
    import kestrune
    edges = rmat_simple_edges(args.scale)
    graph = kestrune.from_numpy_edges(edges)
    kc = kestrune.IncrementalKCore(graph)
    full = kestrune.IncrementalKCore(graph)
    batches = plan_batches(edges, args.repeats)
    peer = None
    if args.peer:
        import igraph as ig
        peer = ig
    out = {"module": kestrune.__file__, "rows": {}}

    def batch_of(recs):
        b = kestrune.UpdateBatch()
        for x, y, ins in recs:
            (b.add if ins else b.remove)(x, y)
        return b

    kc.apply(batch_of(batches[("mixed", 1)][0]))  # first batch sets up the kept order and labels
    for kind in KINDS:
        for size in SIZES:
            applies, fulls, peers = [], [], []
            for recs in batches[(kind, size)][1:]:
                b = batch_of(recs)
                t0 = time.perf_counter()
                kc.apply(b)
                t1 = time.perf_counter()
                full.recompute()
                t2 = time.perf_counter()
                applies.append(t1 - t0)
                fulls.append(t2 - t1)
                core = kc.core
                if core != full.core:
                    raise SystemExit(f"{kind} {size}: core numbers differ from the full peel")
                if peer is not None and kind == "mixed" and size == SIZES[-1]:
                    n = graph.vertex_count
                    rows = [(u, w) for u in range(n) for w in graph.neighbors(u) if w > u]
                    g = peer.Graph(n=n, edges=rows, directed=False)
                    t3 = time.perf_counter()
                    theirs = g.coreness(mode="all")
                    peers.append(time.perf_counter() - t3)
                    if theirs != core:
                        raise SystemExit("igraph's coreness differs from the module's")
            row = {"apply": statistics.median(applies), "full": statistics.median(fulls),
                   "repaired": kc.last_repaired_vertices}
            if peers:
                row["igraph"] = statistics.median(peers)
            out["rows"][f"{kind} {size}"] = row
    print(json.dumps(out))


def compare(args):
    results = {d: [] for d in args.compare}
    for _ in range(args.rounds):
        for d in args.compare:
            cmd = [sys.executable, "-m", "bench", "kcore-batches", "--scale", str(args.scale),
                   "--repeats", str(args.repeats)] + (["--peer"] if args.peer else [])
            done = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT, env=dict(os.environ, PYTHONPATH=d))
            if done.returncode != 0:
                raise SystemExit(done.stderr + done.stdout)
            results[d].append(json.loads(done.stdout.strip().splitlines()[-1]))
    print(f"R-MAT scale {args.scale}, {args.rounds} rounds taking turns, {args.repeats} batches per row; "
          "median of the per-round medians; full = recompute() on the changed graph")
    for d, runs in results.items():
        print(f"\n{d} ({runs[0]['module']})")
        print(f"{'batch':>14} {'apply ms':>10} {'full ms':>10} {'full/apply':>11} {'igraph/apply':>13}")
        for key in runs[0]["rows"]:
            a = statistics.median(r["rows"][key]["apply"] for r in runs)
            f = statistics.median(r["rows"][key]["full"] for r in runs)
            peer = [r["rows"][key]["igraph"] for r in runs if "igraph" in r["rows"][key]]
            p = f"{statistics.median(peer) / a:12.2f}x" if peer else ""
            print(f"{key:>14} {a * 1e3:10.3f} {f * 1e3:10.1f} {f / a:10.2f}x {p}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--peer", action="store_true")
    parser.add_argument("--compare", nargs="+")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    compare(args) if args.compare else run(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
