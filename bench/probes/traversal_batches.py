"""Per-batch cost of IncrementalBFS and IncrementalWeightedSSSP against their own full computation,
two builds of the module side by side, and scipy's BFS and Dijkstra on the same graphs.

    python -m bench traversal-batches [--scales 16 18] [--analytics bfs sssp] [--rounds 3]
                                      [--old DIR] [--kinds insert delete mixed] [--sizes 1 100 10000]

Each measurement runs in a fresh worker process that imports the module from the directory given
(`--old DIR` adds a second build, for example an older commit built into its own directory; the
builds take turns, round by round, so that the load of the shared machine falls on both alike).
A worker generates a seeded R-MAT graph (edge factor 16, ids permuted), takes the vertex of
largest degree as the source, times the analytic's `recompute()` (median of five) and then
`apply` of a stream of batches: for each size, insertions of new edges whose endpoints follow the
degree distribution, removals of random present edges, and mixed batches of both in random order
(no record repeats an edge). After the stream it checks the distances against a fresh
`recompute()`, and, in the first worker of each graph, against scipy on the final edge set
(`shortest_path(unweighted=True)` for BFS, `dijkstra` for weights), whose time is reported too.
The figure per row is full time / apply time: above 1 a batch costs less than recomputing. Beside
it, the time of the same batch applied to a second copy of the graph (`Graph.apply`,
`WeightedGraph.apply`, taken just before the analytic's `apply`): the part of every `apply` that is
the graph store's.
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
from bench.workload import clean_edges as clean
from bench.workload import edge_keys as keys_of
from bench.workload import keys_to_edges as edges_of
from bench.workload import rmat_edges as rmat

KINDS = ("insert", "delete", "mixed")
SIZES = (1, 100, 10_000)
BATCHES = {1: 12, 100: 6, 10_000: 3}
MAX_WEIGHT = 100


# ---------------------------------------------------------------------------------------------
# Graph and stream, seeded.

def make_stream(edges, directed, kinds, sizes, seed):
    """A list of (kind, size, u, v, insert, weight) batches; no record repeats an edge."""
    rng = np.random.default_rng(seed)
    plan = [(kind, size) for size in sizes for kind in kinds for _ in range(BATCHES[size])]
    def insertions(kind, size, index):
        if kind == "insert":
            return size
        if kind == "delete":
            return 0
        return (index + 1) % 2 if size == 1 else size // 2
    counts = {}
    need_ins = need_rem = 0
    for kind, size in plan:
        index = counts.get((kind, size), 0)
        counts[(kind, size)] = index + 1
        ins = insertions(kind, size, index)
        need_ins += ins
        need_rem += size - ins
    present = np.sort(keys_of(edges[:, 0], edges[:, 1], directed))
    ends = edges.ravel()
    new = np.empty(0, dtype=np.uint64)
    while len(new) < need_ins:
        want = int((need_ins - len(new)) * 1.3) + 16
        if directed:
            u = edges[rng.integers(0, len(edges), want), 0]
            v = edges[rng.integers(0, len(edges), want), 1]
        else:
            u = ends[rng.integers(0, len(ends), want)]
            v = ends[rng.integers(0, len(ends), want)]
        k = keys_of(u, v, directed)[u != v]
        pos = np.minimum(np.searchsorted(present, k), len(present) - 1)
        k = k[present[pos] != k]
        k = k[~np.isin(k, new)]
        _, first = np.unique(k, return_index=True)
        new = np.concatenate([new, k[np.sort(first)]])
    new = edges_of(new[:need_ins])
    if not directed:
        flip = rng.random(len(new)) < 0.5
        new[flip] = new[flip][:, ::-1]
    gone = edges[rng.permutation(len(edges))[:need_rem]].copy()
    if not directed:
        flip = rng.random(len(gone)) < 0.5
        gone[flip] = gone[flip][:, ::-1]
    weights = rng.integers(1, MAX_WEIGHT + 1, size=need_ins, dtype=np.uint64)
    batches = []
    i = r = 0
    counts = {}
    for kind, size in plan:
        index = counts.get((kind, size), 0)
        counts[(kind, size)] = index + 1
        ins = insertions(kind, size, index)
        rem = size - ins
        u = np.concatenate([new[i:i + ins, 0], gone[r:r + rem, 0]])
        v = np.concatenate([new[i:i + ins, 1], gone[r:r + rem, 1]])
        flag = np.concatenate([np.ones(ins, dtype=bool), np.zeros(rem, dtype=bool)])
        w = np.concatenate([weights[i:i + ins], np.zeros(rem, dtype=np.uint64)])
        i += ins
        r += rem
        order = rng.permutation(size)
        batches.append((kind, size, u[order], v[order], flag[order], w[order]))
    return batches


def final_edges(edges, weights, directed, batches):
    """The edges and weights after the stream (no record repeats an edge, insertions are new
    edges and removals present ones)."""
    keys = keys_of(edges[:, 0], edges[:, 1], directed)
    u = np.concatenate([b[2] for b in batches])
    v = np.concatenate([b[3] for b in batches])
    flag = np.concatenate([b[4] for b in batches])
    w = np.concatenate([b[5] for b in batches])
    changed = keys_of(u, v, directed)
    keep = ~np.isin(keys, changed[~flag])
    return (np.concatenate([edges_of(keys[keep]), edges_of(changed[flag])]),
            np.concatenate([weights[keep], w[flag]]))


# ---------------------------------------------------------------------------------------------
# Worker: one build, one graph, one analytic.

def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def worker(args):
    import kestrune
    directed = args.directed
    edges = clean(rmat(args.scale, seed=args.seed), directed)
    n = 1 << args.scale
    weights = np.random.default_rng(args.seed + 1).integers(1, MAX_WEIGHT + 1, size=len(edges), dtype=np.uint64)
    both = edges.ravel() if not directed else edges[:, 0]
    source = int(np.bincount(both, minlength=n).argmax())
    stream = make_stream(edges, directed, args.kinds, args.sizes, args.seed + 7 + (100 if directed else 0))
    if args.analytic == "bfs":
        graph = kestrune.from_numpy_edges(edges, directed=directed)
        twin = kestrune.from_numpy_edges(edges, directed=directed)
        analytic = kestrune.IncrementalBFS(graph, source)
        feed = []
        for _, _, u, v, flag, _ in stream:
            b = kestrune.UpdateBatch()
            for x, y, f in zip(u.tolist(), v.tolist(), flag.tolist()):
                (b.add if f else b.remove)(x, y)
            feed.append(b)
    else:
        graph = kestrune.WeightedGraph(n, directed)
        twin = kestrune.WeightedGraph(n, directed)
        for first in range(0, len(edges), 1 << 20):
            b = kestrune.WeightedUpdateBatch()
            part = slice(first, first + (1 << 20))
            for x, y, w in zip(edges[part, 0].tolist(), edges[part, 1].tolist(), weights[part].tolist()):
                b.add(x, y, w)
            graph.apply(b)
            twin.apply(b)
            del b
        analytic = kestrune.IncrementalWeightedSSSP(graph, source)
        feed = []
        for _, _, u, v, flag, w in stream:
            b = kestrune.WeightedUpdateBatch()
            for x, y, f, z in zip(u.tolist(), v.tolist(), flag.tolist(), w.tolist()):
                if f:
                    b.add(x, y, z)
                else:
                    b.remove(x, y)
            feed.append(b)
    full = [timed(analytic.recompute) for _ in range(5)]
    apply_times = {}
    update_times = {}
    for (kind, size, *_), batch in zip(stream, feed):
        # The same batch laid into a second copy of the graph: the share of apply that is the
        # graph store's.
        update_times.setdefault(f"{kind} {size}", []).append(timed(lambda: twin.apply(batch)))
        apply_times.setdefault(f"{kind} {size}", []).append(timed(lambda: analytic.apply(batch)))
    got = np.asarray(analytic.distances, dtype=np.uint64)
    full_after = [timed(analytic.recompute) for _ in range(3)]
    fresh = np.asarray(analytic.distances, dtype=np.uint64)
    out = {"full": statistics.median(full + full_after), "apply": {k: statistics.median(t) for k, t in apply_times.items()},
           "update": {k: statistics.median(t) for k, t in update_times.items()},
           "ok": bool(np.array_equal(got, fresh)), "reached": int(np.sum(got != np.uint64(analytic.unreachable)))}
    if args.scipy:
        import scipy.sparse
        import scipy.sparse.csgraph as cs
        fe, fw = final_edges(edges, weights, directed, stream)
        data = np.ones(len(fe)) if args.analytic == "bfs" else fw.astype(np.float64)
        u, v = fe[:, 0], fe[:, 1]
        if not directed:
            u, v, data = np.concatenate([u, v]), np.concatenate([v, u]), np.concatenate([data, data])
        nn = max(n, int(got.size))
        a = scipy.sparse.csr_matrix((data, (u, v)), shape=(nn, nn))
        if args.analytic == "bfs":
            run = lambda: cs.shortest_path(a, method="D", unweighted=True, indices=source)
        else:
            run = lambda: cs.dijkstra(a, directed=True, indices=source)
        times = [timed(run) for _ in range(3)]
        ref = run()
        mine = got.astype(np.float64)
        mine[got == np.uint64(analytic.unreachable)] = np.inf
        out["scipy"] = statistics.median(times)
        out["scipy_ok"] = bool(np.array_equal(mine, ref[:len(mine)]))
    print(json.dumps(out))


# ---------------------------------------------------------------------------------------------
# Driver.

def run_worker(path, scale, analytic, directed, rounds_args, scipy):
    cmd = [sys.executable, "-m", "bench", "traversal-batches", "--worker", "--scale", str(scale), "--analytic", analytic,
           "--seed", str(rounds_args.seed), "--kinds", *rounds_args.kinds,
           "--sizes", *map(str, rounds_args.sizes)]
    if directed:
        cmd.append("--directed")
    if scipy:
        cmd.append("--scipy")
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    done = subprocess.run(cmd, env=env, cwd=ROOT, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def fmt(t):
    return f"{t * 1e3:9.3f} ms" if t >= 1e-3 else f"{t * 1e6:9.1f} us"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--scale", type=int, default=16, help=argparse.SUPPRESS)
    parser.add_argument("--analytic", default="bfs", help=argparse.SUPPRESS)
    parser.add_argument("--directed", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--scipy", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--scales", type=int, nargs="+", default=[16, 18])
    parser.add_argument("--analytics", nargs="+", default=["bfs", "sssp"], choices=["bfs", "sssp"])
    parser.add_argument("--directedness", nargs="+", default=["undirected", "directed"])
    parser.add_argument("--kinds", nargs="+", default=list(KINDS))
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--new", default="", help="directory to import the build under test from (default: installed)")
    parser.add_argument("--old", default="", help="directory holding an older build to compare with")
    args = parser.parse_args(argv)
    if args.worker:
        worker(args)
        return
    builds = [("new", args.new)] + ([("old", args.old)] if args.old else [])
    for scale in args.scales:
        for directedness in args.directedness:
            directed = directedness == "directed"
            for analytic in args.analytics:
                results = {name: [] for name, _ in builds}
                scipy = None
                for r in range(args.rounds):
                    order = builds if r % 2 == 0 else builds[::-1]
                    for name, path in order:
                        res = run_worker(path, scale, analytic, directed, args, scipy=(scipy is None and name == "new"))
                        if "scipy" in res:
                            scipy = res
                        results[name].append(res)
                print(f"== {analytic} s{scale} {directedness}: {results['new'][0]['reached']} vertices reached; "
                      f"scipy {fmt(scipy['scipy'])} (same distances: {scipy['scipy_ok']})")
                heads = "  ".join(f"{name:>8} apply   full/apply    update" for name, _ in builds)
                print(f"  {'batch':<14} {heads}")
                full = {name: statistics.median(x["full"] for x in results[name]) for name, _ in builds}
                print(f"  {'full':<14} " + "  ".join(f"{fmt(full[name])}            " for name, _ in builds))
                for key in results["new"][0]["apply"]:
                    cells = []
                    for name, _ in builds:
                        t = statistics.median(x["apply"][key] for x in results[name])
                        upd = statistics.median(x["update"][key] for x in results[name])
                        cells.append(f"{fmt(t)} {full[name] / t:9.2f}x {fmt(upd)}")
                    new_t = statistics.median(x["apply"][key] for x in results["new"])
                    print(f"  {key:<14} " + "  ".join(cells) + f"   scipy/new {scipy['scipy'] / new_t:9.1f}x")
                ok = all(x["ok"] for name, _ in builds for x in results[name])
                print(f"  every build's distances equal a fresh recompute after the stream: {ok}")
                sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
