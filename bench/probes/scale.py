"""How one large graph fares end to end: import, each analytic attached in turn, batches.

    python -m bench scale SCALE [--edge-factor 16] [--seed 1] [--directed] [--skip kcore,...]
                                [--json PATH] [--no-check]

Generates a seeded Graph500-style R-MAT edge array of 2**SCALE vertex ids and
edge_factor * 2**SCALE rows chunk by chunk straight into one preallocated (N, 2) uint32 array (no
full-size temporaries: the generator's peak is the array plus one chunk), imports it with
from_numpy_edges, then attaches BFS (from the vertex of the first row), components, the triangle
count, core numbers and PageRank one at a time; each analytic applies a mixed batch of 100 records and one of
10K records (half removals of imported rows, half additions of random pairs), its result is
checked against a fresh construction's (untimed; --no-check leaves that out), and it is dropped
before the next one is attached. Last comes weighted shortest paths (`sssp`, from the same
vertex): the unweighted graph is dropped and a WeightedGraph is laid in from the same array in
batches of CHUNK rows (weights 1..100), which holds about three times as much per row as the
unweighted graph (about 33 B/row at scale 20), so that this step alone decides whether a large
scale fits.

Every step prints one line: its wall time and CPU time (the process's own, steadier than wall time
on a busy machine), the peak resident memory during the step above the
resident memory before it (also per input row), and the resident memory after it. The import line
also gives the peak above the input array alone, in bytes per row: the figure that decides whether
a given scale fits a machine. Run it in a process of its own; peaks come from VmHWM, reset before
each step through /proc/self/clear_refs (where the kernel refuses that, peaks are since start).
"""
from __future__ import annotations

import argparse
import json
import time

import numpy as np

import kestrune
from bench.analytics import ANALYTICS
from bench.harness import PeakMeter
from bench.workload import random_changes, rmat_into, weighted_batch

CHUNK = 1 << 22
STEPS = ("bfs", "components", "triangles", "kcore", "pagerank", "sssp")   # attached in this order
SIZES = (100, 10_000)                                 # mixed batches applied by each


class Steps:
    def __init__(self, rows: int, array_bytes: int):
        self.rows = rows
        self.array_bytes = array_bytes
        self.exact = True
        self.results = []

    def run(self, name, work, note=""):
        with PeakMeter() as meter:
            start = time.perf_counter()
            cpu = time.process_time()
            value = work()
            elapsed = time.perf_counter() - start
            cpu = time.process_time() - cpu
        self.exact = meter.exact and self.exact
        row = {"step": name, "seconds": elapsed, "cpu_seconds": cpu, "peak_above_start": meter.peak,
               "rss_after": meter.after}
        line = (f"{name:30} {elapsed:9.3f} s ({cpu:8.3f} s CPU)   peak +{meter.peak / 2**30:7.3f} GiB "
                f"({meter.peak / self.rows:6.2f} B/row)   resident after {meter.after / 2**30:7.3f} GiB")
        if note:
            line += "   " + note
        print(line, flush=True)
        self.results.append(row)
        return value


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scale", type=int)
    parser.add_argument("--edge-factor", type=int, default=16)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--directed", action="store_true")
    parser.add_argument("--skip", default="", help="comma-separated steps to leave out: " + ",".join(STEPS))
    parser.add_argument("--json", help="also write the measurements to this file")
    parser.add_argument("--no-check", action="store_true",
                        help="leave out the check of each analytic against a fresh construction after its batches "
                             "(untimed, but as long again as the construction)")
    args = parser.parse_args(argv)
    skip = set(filter(None, args.skip.split(",")))
    n = 1 << args.scale
    rows = args.edge_factor * n
    print(f"R-MAT scale {args.scale}: {n} vertex ids, {rows} rows, "
          f"{'directed' if args.directed else 'undirected'}, seed {args.seed}", flush=True)

    steps = Steps(rows, rows * 8)
    edges = steps.run("generate", lambda: _generate(rows, args.scale, args.seed))
    array_rss = steps.results[-1]["rss_after"]
    graph = steps.run("import (from_numpy_edges)", lambda: kestrune.from_numpy_edges(edges, args.directed))
    imp = steps.results[-1]
    print(f"{'':30} import peak above the input array: {imp['peak_above_start'] / rows:.2f} B/row; "
          f"graph held: {(imp['rss_after'] - array_rss) / rows:.2f} B/row", flush=True)
    imp["graph_held"] = imp["rss_after"] - array_rss
    check = graph.neighbors(int(edges[0, 0]))
    if int(edges[0, 1]) not in check:
        raise SystemExit("import check failed: the first row is not an edge")

    rng = np.random.default_rng(args.seed + 1)
    source = int(edges[0, 0])
    failed = []
    for name in STEPS:
        if name in skip or name == "sssp":
            continue
        table = ANALYTICS[name]
        analytic = steps.run(f"{name}: construct", lambda: table.construct(graph, source))
        for size in SIZES:
            batch = random_changes(rng, edges, n, size, size // 2)
            steps.run(f"{name}: apply {size}", lambda: analytic.apply(batch))
        if not args.no_check:
            count = graph.vertex_count
            ours = table.read(analytic, count)
            del analytic
            ok, detail = table.compare(ours, table.read(table.construct(graph, source), count))
            print(f"{'':30} {name} after the batches against a fresh construction: "
                  f"{'same' if ok else 'DIFFERENT'} ({detail})", flush=True)
            if not ok:
                failed.append(name)
        else:
            del analytic
    version = graph.version
    print(f"graph version after the batches: {version}; peaks exact: {steps.exact}", flush=True)
    if "sssp" not in skip:
        # Weighted shortest paths need a weighted graph of their own, built from the same array;
        # the unweighted one goes first, so that the two are never held together.
        del graph
        if not _weighted_step(steps, edges, n, args, rng, source):
            failed.append("sssp")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"scale": args.scale, "rows": rows, "directed": args.directed, "steps": steps.results}, f,
                      indent=1)
    if failed:
        print("checks FAILED: " + ", ".join(failed))
        return 1
    return 0


def _weighted_step(steps, edges, n, args, rng, source) -> bool:
    """The `sssp` step: a WeightedGraph of the array's rows (weight of row i: i % 100 + 1), laid in
    as batches of CHUNK rows, then IncrementalWeightedSSSP from `source` with the probe's mixed
    batches (new pairs weighted 1..100). Returns whether the distances after the batches equal a
    fresh construction's (always true with --no-check)."""
    def build():
        graph = kestrune.WeightedGraph(n, args.directed)
        for lo in range(0, len(edges), CHUNK):
            part = edges[lo:lo + CHUNK]
            graph.apply(weighted_batch(part[:, 0], part[:, 1], np.arange(lo, lo + len(part)) % 100 + 1))
        return graph

    graph = steps.run("sssp: weighted graph (batches)", build)
    sssp = steps.run("sssp: construct", lambda: kestrune.IncrementalWeightedSSSP(graph, source))
    for size in SIZES:
        removed = edges[rng.integers(0, len(edges), size=size // 2)]
        added = rng.integers(0, n, size=(size - size // 2, 2))
        batch = kestrune.WeightedUpdateBatch()
        for u, v in removed.tolist():
            batch.remove(u, v)
        for (u, v), w in zip(added.tolist(), rng.integers(1, 101, size=len(added)).tolist()):
            if u != v:
                batch.add(u, v, w)
        steps.run(f"sssp: apply {size}", lambda: sssp.apply(batch))
    if args.no_check:
        return True
    ours = np.asarray(sssp.distances, dtype=np.uint64)
    del sssp
    fresh = np.asarray(kestrune.IncrementalWeightedSSSP(graph, source).distances, dtype=np.uint64)
    same = bool(np.array_equal(ours, fresh))
    reached = int(np.count_nonzero(ours != kestrune.IncrementalWeightedSSSP.unreachable))
    print(f"{'':30} sssp after the batches against a fresh construction: {'same' if same else 'DIFFERENT'} "
          f"({reached:,} vertices reached)", flush=True)
    return same


def _generate(rows: int, scale: int, seed: int) -> np.ndarray:
    edges = np.empty((rows, 2), dtype=np.uint32)
    rmat_into(edges, scale, seed, CHUNK)
    return edges


if __name__ == "__main__":
    raise SystemExit(main())
