"""Update throughput of the graph stores, with an older build and networkit beside them in one run.

    python -m bench store-updates --scales 16 18 [--old DIR] [--sizes 1 100 10000]
    python -m bench store-updates --scales 20 --kinds mixed --weighted --old DIR
    python -m bench store-updates --hub-stream --old DIR
    python -m bench store-updates --scales 20 --kinds mixed --sizes 10000 --batches 80 --window 10

Each system runs in a worker process of its own (two builds of the module cannot share one
process): this build, the build whose module lies in --old DIR (for instance one installed with
`pip install --target DIR` from an older commit), and networkit's GraphUpdater. Every worker
builds the same graph from the same seeded R-MAT edge list (self-loops and repeated edges
dropped) and applies the same batches; the parent hands each batch to the workers in turn, so that
the systems take turns on the shared machine, and reports the median time per batch of each kind
and size. Insertions are new edges whose endpoints follow the degree distribution (each an
endpoint of a random existing edge), removals are random existing edges, mixed batches alternate
the two; no record repeats an edge. After the timed batches every worker reports a digest of its
graph (edge count and a hash of sampled neighbour lists), and a system whose digest differs from
this build's is marked WRONG instead of given a time.

--weighted times WeightedGraph.apply on the same batches (weights 1..100; networkit takes no
part). --hub-stream times IncrementalTriangleCount.apply on a stream that adds 2,000 edges per
batch at one new vertex of a scale-20 graph, and reports the time per batch at growing hub
degrees (the old build stops at --old-hub-limit).
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench import ROOT
from bench.workload import clean_edges as clean
from bench.workload import edge_keys as keys_of
from bench.workload import rmat_edges

SIZES = (1, 100, 10_000)
KINDS = ("insert", "remove", "mixed")
BATCHES = {1: 15, 100: 9, 10_000: 5, 100_000: 3}


# ---------------------------------------------------------------------------------------------
# Workload


def make_stream(edges, directed, plan, seed):
    """Batches as (u, v, insert) arrays per (kind, size) of the plan, in plan order."""
    rng = np.random.default_rng(seed)
    present = np.sort(keys_of(edges[:, 0], edges[:, 1], directed))
    need_ins = sum(count * (size if kind == "insert" else (size + 1) // 2 if kind == "mixed" else 0)
                   for kind, size, count in plan) + 16
    need_rem = sum(size * count for kind, size, count in plan if kind != "insert") + 16
    # New edges: both endpoints are endpoints of random existing edges.
    ins = np.empty((0, 2), dtype=np.uint32)
    seen = np.empty(0, dtype=np.uint64)
    while len(ins) < need_ins:
        k = 2 * (need_ins - len(ins)) + 64
        a = edges[rng.integers(0, len(edges), k), rng.integers(0, 2, k)]
        b = edges[rng.integers(0, len(edges), k), rng.integers(0, 2, k)]
        keep = a != b
        a, b = a[keep], b[keep]
        kk = keys_of(a, b, directed)
        pos = np.minimum(np.searchsorted(present, kk), len(present) - 1)
        fresh = present[pos] != kk
        a, b, kk = a[fresh], b[fresh], kk[fresh]
        _, first = np.unique(kk, return_index=True)
        first = np.sort(first)
        a, b, kk = a[first], b[first], kk[first]
        new = ~np.isin(kk, seen)
        ins = np.concatenate([ins, np.stack([a[new], b[new]], axis=1)])
        seen = np.concatenate([seen, kk[new]])
    rem = edges[rng.choice(len(edges), size=need_rem, replace=False)]
    batches = []
    i_at = r_at = 0
    for kind, size, count in plan:
        for _ in range(count):
            if kind == "insert":
                part = ins[i_at:i_at + size]
                i_at += size
                rec = np.column_stack([part, np.ones(size, dtype=np.uint32)])
            elif kind == "remove":
                part = rem[r_at:r_at + size]
                r_at += size
                rec = np.column_stack([part, np.zeros(size, dtype=np.uint32)])
            else:
                n_ins = (size + 1) // 2
                a = np.column_stack([ins[i_at:i_at + n_ins], np.ones(n_ins, dtype=np.uint32)])
                b = np.column_stack([rem[r_at:r_at + size - n_ins], np.zeros(size - n_ins, dtype=np.uint32)])
                i_at += n_ins
                r_at += size - n_ins
                rec = np.empty((size, 3), dtype=np.uint32)
                rec[0::2] = a
                rec[1::2] = b
            batches.append((kind, size, rec.astype(np.uint32)))
    return batches


# ---------------------------------------------------------------------------------------------
# Workers: one system each, commands on stdin, one JSON answer per line on stdout.


def worker(args):
    data = np.load(args.data, allow_pickle=False)
    edges = data["edges"]
    n = int(data["n"])
    directed = bool(data["directed"])
    records = [data[f"b{i}"] for i in range(int(data["count"]))]
    system = args.worker
    if system in ("kestrune", "weighted"):
        import kestrune
        if system == "kestrune":
            graph = kestrune.from_numpy_edges(edges, directed)
            batches = []
            for rec in records:
                b = kestrune.UpdateBatch()
                for u, v, ins in rec.tolist():
                    (b.add if ins else b.remove)(u, v)
                batches.append(b)
            apply = graph.apply
            digest = lambda: kestrune_digest(graph.neighbors, n)
        else:
            graph = kestrune.WeightedGraph(n, directed)
            w = (np.arange(len(edges)) % 100 + 1).tolist()
            init = kestrune.WeightedUpdateBatch()
            for (u, v), x in zip(edges.tolist(), w):
                init.add(u, v, x)
            graph.apply(init)
            batches = []
            for rec in records:
                b = kestrune.WeightedUpdateBatch()
                for k, (u, v, ins) in enumerate(rec.tolist()):
                    if ins:
                        b.add(u, v, k % 100 + 1)
                    else:
                        b.remove(u, v)
                batches.append(b)
            apply = graph.apply
            digest = lambda: kestrune_digest(lambda x: [y for y, _ in graph.neighbors(x)], n)
    else:
        import networkit as nk
        graph = nk.Graph(n, weighted=False, directed=directed)
        graph.addEdges((edges[:, 0].astype(np.uint64), edges[:, 1].astype(np.uint64)))
        ev, kind = nk.dynamics.GraphEvent, nk.dynamics.GraphEventType
        batches = [[ev(kind.EDGE_ADDITION, u, v, 1.0) if ins else ev(kind.EDGE_REMOVAL, u, v, 0.0)
                    for u, v, ins in rec.tolist()] for rec in records]

        def apply(events):
            nk.dynamics.GraphUpdater(graph).update(events)

        def digest():
            return kestrune_digest(lambda x: sorted(graph.iterNeighbors(x)), n)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        cmd = line.split()
        if cmd[0] == "apply":
            b = batches[int(cmd[1])]
            start, cpu = time.perf_counter(), time.thread_time()
            apply(b)
            print(json.dumps({"time": time.perf_counter() - start, "cpu": time.thread_time() - cpu}), flush=True)
        elif cmd[0] == "digest":
            print(json.dumps({"digest": digest()}), flush=True)
        else:
            break


def kestrune_digest(neighbors, n):
    total = 0
    h = 0
    step = max(1, n // 20000)
    for x in range(0, n, step):
        nb = list(neighbors(x))
        total += len(nb)
        h = (h * 1_000_003 + hash(tuple(nb))) % (1 << 61)
    return [total, h]


def start_worker(options, path):
    """A worker process of this benchmark; `path`, if given, holds the build of the module it imports."""
    env = dict(os.environ, PYTHONPATH=path) if path else None
    return subprocess.Popen([sys.executable, "-m", "bench", "store-updates"] + options, cwd=ROOT, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


class Worker:
    def __init__(self, name, system, path, data):
        self.name = name
        self.proc = start_worker(["--worker", system, "--data", data], path)
        self.ask(None)

    def ask(self, line):
        if line is not None:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError(f"worker {self.name} stopped")
        return json.loads(answer)

    def close(self):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()
        self.proc.wait()


def fmt(t):
    return f"{t * 1e6:.0f} us" if t < 1e-3 else f"{t * 1e3:.2f} ms"


def run_updates(args, scale, directed, systems):
    raw = rmat_edges(scale, seed=scale)
    edges = clean(raw, directed)
    n = 1 << scale
    plan = [(kind, size, args.batches or BATCHES[size]) for size in args.sizes for kind in args.kinds]
    stream = make_stream(edges, directed, plan, seed=100 + scale + directed)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "stream.npz")
        np.savez(data, edges=edges, n=n, directed=directed, count=len(stream),
                 **{f"b{i}": rec for i, (_, _, rec) in enumerate(stream)})
        workers = [Worker(name, system, path, data) for name, system, path in systems]
        times = {w.name: {} for w in workers}
        for i, (kind, size, _) in enumerate(stream):
            order = workers if i % 2 == 0 else workers[::-1]
            for w in order:
                times[w.name].setdefault((kind, size), []).append(w.ask(f"apply {i}")[args.clock])
        digests = {w.name: w.ask("digest")["digest"] for w in workers}
        for w in workers:
            w.close()
    label = f"scale {scale} {'directed' if directed else 'undirected'} ({len(edges):,} edges)"
    clock = "CPU time" if args.clock == "cpu" else "wall time"
    print(f"\n{label}: median {clock} per batch (records/s); ratios are system time / this build's time")
    first = workers[0].name
    for kind in args.kinds:
        for size in args.sizes:
            cells = []
            ours = statistics.median(times[first][(kind, size)])
            for w in workers:
                if digests[w.name] != digests[first]:
                    cells.append(f"{w.name} WRONG")
                    continue
                t = statistics.median(times[w.name][(kind, size)])
                extra = f" ({size / t / 1e6:.2f}M/s)"
                if w.name != first:
                    extra += f" {t / ours:.2f}x"
                cells.append(f"{w.name} {fmt(t)}{extra}")
            print(f"  {kind:6} {size:>6}: " + " | ".join(cells), flush=True)
            if args.window:
                for w in workers:
                    series = times[w.name][(kind, size)]
                    medians = [statistics.median(series[i:i + args.window]) for i in range(0, len(series), args.window)]
                    print(f"    {w.name}, median per {args.window} batches in stream order: "
                          + ", ".join(fmt(t) for t in medians), flush=True)


# ---------------------------------------------------------------------------------------------
# Triangle hub stream


def hub_worker(args):
    import kestrune
    data = np.load(args.data)
    edges, targets, n = data["edges"], data["targets"], int(data["n"])
    graph = kestrune.from_numpy_edges(edges, False)
    count = kestrune.IncrementalTriangleCount(graph)
    hub = n
    batches = []
    for start in range(0, len(targets), 2000):
        b = kestrune.UpdateBatch()
        for t in targets[start:start + 2000].tolist():
            b.add(hub, t)
        batches.append(b)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        cmd = line.split()
        if cmd[0] != "apply":
            print(json.dumps({"value": count.value()}), flush=True)
            break
        start, cpu = time.perf_counter(), time.thread_time()
        count.apply(batches[int(cmd[1])])
        print(json.dumps({"time": time.perf_counter() - start, "cpu": time.thread_time() - cpu}), flush=True)


def run_hub_stream(args, systems):
    scale = 20
    edges = clean(rmat_edges(scale, seed=scale), False)
    n = 1 << scale
    rng = np.random.default_rng(5)
    targets = rng.permutation(n).astype(np.uint32)[:args.hub_degree]
    checkpoints = [d for d in (2_000, 10_000, 42_000, 120_000, 250_000, 500_000, 1_000_000) if d <= args.hub_degree]
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "hub.npz")
        np.savez(data, edges=edges, targets=targets, n=n)
        workers = []
        for name, system, path in systems:
            if system != "kestrune":
                continue
            w = Worker.__new__(Worker)
            w.name = name
            w.proc = start_worker(["--worker", "hub", "--data", data], path)
            w.ask(None)
            w.limit = args.old_hub_limit if name != "this build" else args.hub_degree
            workers.append(w)
        times = {w.name: [] for w in workers}
        for i in range(len(targets) // 2000):
            for w in workers:
                if (i + 1) * 2000 <= w.limit:
                    times[w.name].append(w.ask(f"apply {i}")[args.clock])
        values = {}
        for w in workers:
            values[w.name] = w.ask("value")["value"]
            w.proc.wait()
    print(f"\n[{args.clock}] Triangle count, 2,000 new edges per batch at one new vertex of R-MAT scale 20 "
          f"({len(edges):,} edges): time per batch (median of the 3 batches up to the hub degree)")
    for d in checkpoints:
        cells = []
        k = d // 2000
        for w in workers:
            sample = times[w.name][max(0, k - 3):k]
            if len(sample) < min(3, k):
                continue
            cells.append(f"{w.name} {fmt(statistics.median(sample))}")
        print(f"  hub degree {d:>9,}: " + " | ".join(cells))
    print("  final count: " + ", ".join(f"{name} {v} (after {len(times[name])} batches)" for name, v in values.items()))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scales", type=int, nargs="+", default=[16, 18])
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    parser.add_argument("--kinds", nargs="+", default=list(KINDS))
    parser.add_argument("--directed", choices=["both", "yes", "no"], default="both")
    parser.add_argument("--old", help="directory holding an older build of the module")
    parser.add_argument("--batches", type=int, help="batches per kind and size (a long stream), instead of "
                        + ", ".join(f"{count} of {size}" for size, count in BATCHES.items()))
    parser.add_argument("--window", type=int, help="also print the median of every WINDOW batches in stream order")
    parser.add_argument("--no-networkit", action="store_true")
    parser.add_argument("--weighted", action="store_true", help="time WeightedGraph.apply instead of Graph.apply")
    parser.add_argument("--hub-stream", action="store_true")
    parser.add_argument("--hub-degree", type=int, default=1_000_000)
    parser.add_argument("--old-hub-limit", type=int, default=120_000)
    parser.add_argument("--clock", choices=["time", "cpu"], default="time",
                        help="wall time, or the CPU time of the worker's thread (steadier on a busy machine)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker == "hub":
        return hub_worker(args)
    if args.worker:
        return worker(args)
    system = "weighted" if args.weighted else "kestrune"
    systems = [("this build", system, None)]
    if args.old:
        systems.append(("old build", system, os.path.abspath(args.old)))
    if args.hub_stream:
        return run_hub_stream(args, systems)
    if not args.weighted and not args.no_networkit:
        try:
            import networkit  # noqa: F401
            systems.append(("networkit", "networkit", None))
        except ImportError:
            print("networkit is not installed; it is left out")
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at the start")
    for scale in args.scales:
        for directed in {"both": (False, True), "yes": (True,), "no": (False,)}[args.directed]:
            run_updates(args, scale, directed, systems)


if __name__ == "__main__":
    sys.exit(main())
