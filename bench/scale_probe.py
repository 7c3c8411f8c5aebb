"""How one large graph fares end to end: import, each analytic attached in turn, batches.

    python bench/scale_probe.py SCALE [--edge-factor 16] [--seed 1] [--directed] [--skip kcore,...]
                                      [--json PATH]

Generates a seeded Graph500-style R-MAT edge array of 2**SCALE vertex ids and
edge_factor * 2**SCALE rows chunk by chunk straight into one preallocated (N, 2) uint32 array (no
full-size temporaries: the generator's peak is the array plus one chunk), imports it with
from_numpy_edges, then attaches BFS (from the vertex of the first row), components, the triangle
count and core numbers one at a time; each analytic applies a mixed batch of 100 records and one of
10K records (half additions of random pairs, half removals of imported rows) and is dropped before
the next one is attached.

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
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kestrune  # noqa: E402
from bench_import import reset_peak, settle  # noqa: E402
from graphs import GRAPH500  # noqa: E402

CHUNK = 1 << 22


def status_bytes(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def rmat_into(edges: np.ndarray, scale: int, seed: int, abc=GRAPH500) -> None:
    """Fills `edges` (rows, 2) with R-MAT rows, CHUNK rows at a time, ids permuted."""
    a, b, c = abc
    ab = a + b
    c_norm = c / (1.0 - ab)
    a_norm = a / ab
    rng = np.random.default_rng(seed)
    perm = rng.permutation(1 << scale).astype(np.uint32)
    rows = len(edges)
    size = min(CHUNK, rows)
    r1 = np.empty(size)
    r2 = np.empty(size)
    threshold = np.empty(size)
    src_bit = np.empty(size, dtype=bool)
    dst_bit = np.empty(size, dtype=bool)
    shifted = np.empty(size, dtype=np.uint32)
    src = np.empty(size, dtype=np.uint32)
    dst = np.empty(size, dtype=np.uint32)
    for start in range(0, rows, size):
        k = min(size, rows - start)
        s, d = src[:k], dst[:k]
        s.fill(0)
        d.fill(0)
        for bit in range(scale):
            rng.random(out=r1[:k])
            rng.random(out=r2[:k])
            np.greater(r1[:k], ab, out=src_bit[:k])
            threshold[:k].fill(a_norm)
            np.copyto(threshold[:k], c_norm, where=src_bit[:k])
            np.greater(r2[:k], threshold[:k], out=dst_bit[:k])
            np.left_shift(src_bit[:k], bit, out=shifted[:k], dtype=np.uint32)
            s |= shifted[:k]
            np.left_shift(dst_bit[:k], bit, out=shifted[:k], dtype=np.uint32)
            d |= shifted[:k]
        np.take(perm, s, out=edges[start:start + k, 0])
        np.take(perm, d, out=edges[start:start + k, 1])


def mixed_batch(edges: np.ndarray, n: int, size: int, rng) -> kestrune.UpdateBatch:
    batch = kestrune.UpdateBatch()
    adds = rng.integers(0, n, size=(size - size // 2, 2))
    removes = edges[rng.integers(0, len(edges), size=size // 2)]
    for u, v in adds.tolist():
        batch.add(u, v)
    for u, v in removes.tolist():
        batch.remove(u, v)
    return batch


class Steps:
    def __init__(self, rows: int, array_bytes: int):
        self.rows = rows
        self.array_bytes = array_bytes
        self.exact = True
        self.results = []

    def run(self, name, work, note=""):
        settle()
        before = status_bytes("VmRSS")
        self.exact = reset_peak() and self.exact
        start = time.perf_counter()
        cpu = time.process_time()
        value = work()
        elapsed = time.perf_counter() - start
        cpu = time.process_time() - cpu
        settle()
        peak = status_bytes("VmHWM") - before
        after = status_bytes("VmRSS")
        row = {"step": name, "seconds": elapsed, "cpu_seconds": cpu, "peak_above_start": peak, "rss_after": after}
        line = (f"{name:30} {elapsed:9.3f} s ({cpu:8.3f} s CPU)   peak +{peak / 2**30:7.3f} GiB ({peak / self.rows:6.2f} B/row)"
                f"   resident after {after / 2**30:7.3f} GiB")
        if note:
            line += "   " + note
        print(line, flush=True)
        self.results.append(row)
        return value


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scale", type=int)
    parser.add_argument("--edge-factor", type=int, default=16)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--directed", action="store_true")
    parser.add_argument("--skip", default="", help="comma-separated steps to leave out: bfs,components,triangles,kcore")
    parser.add_argument("--json", help="also write the measurements to this file")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    n = 1 << args.scale
    rows = args.edge_factor * n
    print(f"R-MAT scale {args.scale}: {n} vertex ids, {rows} rows, "
          f"{'directed' if args.directed else 'undirected'}, seed {args.seed}", flush=True)

    steps = Steps(rows, rows * 8)
    edges = steps.run("generate", lambda: _generate(rows, args.scale, args.seed))
    settle()
    array_rss = status_bytes("VmRSS")
    graph = steps.run("import (from_numpy_edges)", lambda: kestrune.from_numpy_edges(edges, args.directed))
    imp = steps.results[-1]
    print(f"{'':30} import peak above the input array: {imp['peak_above_start'] / rows:.2f} B/row; "
          f"graph held: {(imp['rss_after'] - array_rss) / rows:.2f} B/row", flush=True)
    imp["graph_held"] = imp["rss_after"] - array_rss
    check = graph.neighbors(int(edges[0, 0]))
    if int(edges[0, 1]) not in check:
        raise SystemExit("import check failed: the first row is not an edge")

    rng = np.random.default_rng(args.seed + 1)
    analytics = [
        ("bfs", lambda: kestrune.IncrementalBFS(graph, int(edges[0, 0]))),
        ("components", lambda: kestrune.IncrementalComponents(graph)),
        ("triangles", lambda: kestrune.IncrementalTriangleCount(graph)),
        ("kcore", lambda: kestrune.IncrementalKCore(graph)),
    ]
    for name, attach in analytics:
        if name in skip:
            continue
        analytic = steps.run(f"{name}: construct", attach)
        for size in (100, 10_000):
            batch = mixed_batch(edges, n, size, rng)
            steps.run(f"{name}: apply {size}", lambda: analytic.apply(batch))
        del analytic
    version = graph.version
    print(f"graph version after the batches: {version}; peaks exact: {steps.exact}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"scale": args.scale, "rows": rows, "directed": args.directed, "steps": steps.results}, f,
                      indent=1)


def _generate(rows: int, scale: int, seed: int) -> np.ndarray:
    edges = np.empty((rows, 2), dtype=np.uint32)
    rmat_into(edges, scale, seed)
    return edges


if __name__ == "__main__":
    main()
