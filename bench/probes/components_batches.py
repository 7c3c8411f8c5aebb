"""Components on small and large batches: per-batch apply time against a fresh construction.

Builds a seeded R-MAT graph (bench.workload), attaches
IncrementalComponents and applies a seeded stream of batches: mixed (half insertions drawn by
degree, half removals of present edges; a batch of 1 alternates between the two), or, with
--kind, insertions only or removals only. Prints the median apply time per batch size, the
construction time, each median against a fresh construction after the stream (the analytic's own
full recomputation), and a digest of every label after the stream, so that two builds run on the
same stream can be compared label for label.

    python -m bench components-batches --scale 18 [--directed] [--kind mixed|insert|remove] [--peer networkit]

Run it once per build (PYTHONPATH pointing at the build to measure), interleaved; `--check`
compares the final partition with scipy's connected components.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import statistics
import sys
import time

import numpy as np

from bench.workload import clean_edges as clean
from bench.workload import edge_keys as keys_of
from bench.workload import rmat_edges


def stream(edges, directed, plan, seed, kind="mixed"):
    """Batches as lists of (u, v, insert) for a plan of (size, count)."""
    rng = np.random.default_rng(seed)
    present = set(keys_of(edges[:, 0], edges[:, 1], directed).tolist())
    ends = edges.ravel()
    order = rng.permutation(len(edges))
    next_removal = 0
    batches = []
    for size, count in plan:
        for index in range(count):
            if kind == "insert":
                ins = size
            elif kind == "remove":
                ins = 0
            else:
                ins = (1 - index % 2) if size == 1 else size // 2
            records = []
            while len(records) < ins:
                u, v = (int(x) for x in ends[rng.integers(0, len(ends), 2)])
                k = keys_of(np.array([u]), np.array([v]), directed)[0].item()
                if u == v or k in present:
                    continue
                present.add(k)
                records.append((u, v, True))
            for _ in range(size - ins):
                u, v = (int(x) for x in edges[order[next_removal]])
                next_removal += 1
                if not directed and rng.random() < 0.5:
                    u, v = v, u
                records.append((u, v, False))
            rng.shuffle(records)
            batches.append(records)
    return batches


def final_edges(edges, directed, batches):
    present = dict.fromkeys(keys_of(edges[:, 0], edges[:, 1], directed).tolist(), True)
    for b in batches:
        for u, v, ins in b:
            k = keys_of(np.array([u]), np.array([v]), directed)[0].item()
            present[k] = ins
    keys = np.array([k for k, on in present.items() if on], dtype=np.uint64)
    return np.stack([(keys >> np.uint64(32)).astype(np.uint32), (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)], axis=1)


def run_kestrune(args, edges, batches, sizes):
    import kestrune

    g = kestrune.from_numpy_edges(edges, directed=args.directed)
    t0 = time.perf_counter()
    cc = kestrune.IncrementalComponents(g)
    build = time.perf_counter() - t0
    ubs = []
    for b in batches:
        ub = kestrune.UpdateBatch()
        for u, v, ins in b:
            (ub.add if ins else ub.remove)(u, v)
        ubs.append(ub)
    times = {s: [] for s in sizes}
    repaired = 0
    for b, ub in zip(batches, ubs):
        t0 = time.perf_counter()
        cc.apply(ub)
        times[len(b)].append(time.perf_counter() - t0)
        repaired += cc.last_repaired_vertices
    # A fresh construction on the graph after the stream.
    t0 = time.perf_counter()
    fresh = kestrune.IncrementalComponents(g)
    fresh_time = time.perf_counter() - t0
    del fresh
    n = g.vertex_count
    labels = np.fromiter((cc.component(v) for v in range(n)), dtype=np.uint32, count=n)
    return build, fresh_time, times, labels, repaired


def run_networkit(args, edges, batches, sizes, n):
    import networkit as nk

    nk.engineering.setLogLevel("ERROR")
    g = nk.Graph(n, directed=args.directed)
    g.addEdges((edges[:, 0].astype(np.int64), edges[:, 1].astype(np.int64)))
    g.indexEdges()
    cls = nk.components.DynWeaklyConnectedComponents if args.directed else nk.components.DynConnectedComponents
    t0 = time.perf_counter()
    algo = cls(g)
    algo.run()
    build = time.perf_counter() - t0
    ev, kind = nk.dynamics.GraphEvent, nk.dynamics.GraphEventType
    prepared = [[ev(kind.EDGE_ADDITION if ins else kind.EDGE_REMOVAL, u, v, 1.0) for u, v, ins in b] for b in batches]
    updater = nk.dynamics.GraphUpdater(g)
    times = {s: [] for s in sizes}
    for b, events in zip(batches, prepared):
        t0 = time.perf_counter()
        # Event by event, each after its graph change (its batch update fails on mixed batches).
        for e in events:
            updater.update([e])
            algo.update(e)
        times[len(b)].append(time.perf_counter() - t0)
    labels = np.asarray(algo.getPartition().getVector(), dtype=np.int64)
    return build, None, times, labels, 0


def partition_digest(labels):
    # Canonical: each vertex gets the smallest vertex of its component.
    _, first = np.unique(labels, return_index=True)
    smallest = np.empty(labels.max() + 1 if labels.size else 0, dtype=np.int64)
    smallest[labels[first]] = first
    return hashlib.sha1(smallest[labels].astype(np.int64).tobytes()).hexdigest()[:16]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=int, default=16)
    ap.add_argument("--directed", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ones", type=int, default=200, help="batches of 1 record")
    ap.add_argument("--hundreds", type=int, default=40, help="batches of 100 records")
    ap.add_argument("--tenk", type=int, default=3, help="batches of 10K records")
    ap.add_argument("--kind", choices=["mixed", "insert", "remove"], default="mixed", help="records of the batches")
    ap.add_argument("--peer", choices=["kestrune", "networkit"], default="kestrune")
    ap.add_argument("--check", action="store_true", help="compare the final partition with scipy")
    args = ap.parse_args(argv)

    edges = clean(rmat_edges(args.scale, 16, args.seed), args.directed)
    n = 1 << args.scale
    plan = [(1, args.ones), (100, args.hundreds), (10000, args.tenk)]
    batches = stream(edges, args.directed, plan, args.seed + 1, args.kind)
    sizes = [1, 100, 10000]
    runner = run_kestrune if args.peer == "kestrune" else lambda *a: run_networkit(*a, n)
    build, fresh, times, labels, repaired = runner(args, edges, batches, sizes)
    out = {
        "peer": args.peer,
        "scale": args.scale,
        "directed": args.directed,
        "kind": args.kind,
        "construct_ms": build * 1e3,
        "fresh_after_ms": None if fresh is None else fresh * 1e3,
        "median_ms": {s: statistics.median(t) * 1e3 for s, t in times.items() if t},
        "mean_ms": {s: statistics.fmean(t) * 1e3 for s, t in times.items() if t},
        # How many times faster than a fresh construction each median apply is (1 or more: no slower).
        "vs_fresh": None if fresh is None else {s: fresh / statistics.median(t) for s, t in times.items() if t},
        "partition": partition_digest(labels),
        "labels": hashlib.sha1(labels.astype(np.int64).tobytes()).hexdigest()[:16] if args.peer == "kestrune" else None,
        "repaired_total": repaired,
    }
    if args.check:
        import scipy.sparse as sp
        from scipy.sparse.csgraph import connected_components

        fe = final_edges(edges, args.directed, batches)
        m = sp.coo_matrix((np.ones(len(fe)), (fe[:, 0], fe[:, 1])), shape=(n, n)).tocsr()
        _, ref = connected_components(m, directed=args.directed, connection="weak")
        out["partition_ok"] = partition_digest(ref) == out["partition"]
    json.dump(out, sys.stdout)
    print()


if __name__ == "__main__":
    sys.exit(main())
