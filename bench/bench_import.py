"""Import time and memory of a power-law edge array.

    python bench/bench_import.py [--scale S] [--repeats R] [--importers numpy,scipy,arrow]
                                 [--compare igraph,networkx] [--networkx-scale S2] [--directed]

Generates the seeded R-MAT edge array of 2**S vertices and 16 * 2**S rows (bench/graphs.py) and
reports the median time of building a graph from it with from_numpy_edges (and, on request,
from_scipy_csr and from_arrow_columns), the resident memory per edge that the built graph holds,
and the peak resident memory of the import. For comparison it builds the same graph with igraph
(construction from Python pairs, then simplify to drop the repeated rows as the import does) and
with networkx, when they are importable; the conversion of the array to Python pairs is not timed.
networkx needs a few hundred bytes per edge, so it runs on a smaller R-MAT graph (--networkx-scale,
default S - 2) unless told otherwise; its rate per row is reported too.
"""
from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import gc
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kestrune  # noqa: E402
from graphs import rmat_edges  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
_LIBC = ctypes.CDLL(ctypes.util.find_library("c") or None)


def settle():
    """Collect garbage and hand freed heap pages back, so that resident memory tracks live data."""
    gc.collect()
    if hasattr(_LIBC, "malloc_trim"):
        _LIBC.malloc_trim(0)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def unique_edges(edges: np.ndarray, directed: bool) -> int:
    u = edges[:, 0].astype(np.uint64)
    v = edges[:, 1].astype(np.uint64)
    if not directed:
        u, v = np.minimum(u, v), np.maximum(u, v)
    return int(np.unique((u << np.uint64(32)) | v).size)


def measure(name, build, repeats, rows, edges_kept):
    """Median time of `build`; resident memory of the graph that the first run built (resident size
    with the graph minus resident size after dropping it) and the peak above the starting size."""
    times = []
    settle()
    base = rss_bytes()
    peak_known = reset_peak()
    start = time.perf_counter()
    graph = build()
    times.append(time.perf_counter() - start)
    peak = peak_bytes() - base if peak_known else None
    settle()
    with_graph = rss_bytes()
    del graph
    settle()
    held = with_graph - rss_bytes()
    for _ in range(repeats - 1):
        start = time.perf_counter()
        graph = build()
        times.append(time.perf_counter() - start)
        del graph
        settle()
    t = statistics.median(times)
    line = (f"{name:34} {t:8.2f} s  ({rows / t / 1e6:6.2f} M rows/s)  resident {held / 2**20:8.1f} MiB "
            f"= {held / edges_kept:6.1f} B/edge")
    if peak is not None:
        line += f"  peak +{peak / 2**20:.1f} MiB"
    print(line, flush=True)


def bench_igraph(edges, n, repeats, directed):
    try:
        import igraph
    except ImportError:
        print("igraph                             skipped: igraph is not importable")
        return
    rows = len(edges)
    pairs = edges.tolist()  # igraph builds faster from Python pairs than from an array; not timed

    def build():
        g = igraph.Graph(n=n, edges=pairs, directed=directed)
        g.simplify(multiple=True, loops=False)
        return g

    measure("igraph construct + simplify", build, repeats, rows, unique_edges(edges, directed))
    del pairs


def bench_networkx(scale, repeats, directed):
    try:
        import networkx as nx
    except ImportError:
        print("networkx                           skipped: networkx is not importable")
        return
    edges = rmat_edges(scale)
    rows = len(edges)
    pairs = edges.tolist()  # networkx takes Python pairs; the conversion is not timed
    cls = nx.DiGraph if directed else nx.Graph

    def build():
        g = cls()
        g.add_nodes_from(range(1 << scale))
        g.add_edges_from(pairs)
        return g

    measure(f"networkx (scale {scale}, {rows} rows)", build, repeats, rows, unique_edges(edges, directed))
    del pairs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--importers", default="numpy", help="comma-separated: numpy, scipy, arrow")
    parser.add_argument("--compare", default="igraph,networkx", help="comma-separated: igraph, networkx")
    parser.add_argument("--networkx-scale", type=int, default=None)
    parser.add_argument("--directed", action="store_true")
    args = parser.parse_args()
    directed = args.directed
    wanted = set(args.importers.split(","))

    edges = rmat_edges(args.scale)
    rows, n = len(edges), 1 << args.scale
    kept = unique_edges(edges, directed)
    print(f"R-MAT scale {args.scale}: {n} vertex ids, {rows} rows, {kept} distinct edges, "
          f"directed={directed}, median of {args.repeats}", flush=True)

    if "numpy" in wanted:
        measure("kestrune.from_numpy_edges", lambda: kestrune.from_numpy_edges(edges, directed), args.repeats,
                rows, kept)
    if "scipy" in wanted:
        import scipy.sparse as sp

        rows_, cols_ = edges[:, 0], edges[:, 1]
        if not directed:  # an undirected import reads only the entries on or above the diagonal
            rows_, cols_ = np.concatenate([rows_, cols_]), np.concatenate([cols_, rows_])
        csr = sp.csr_array((np.ones(len(rows_), dtype=np.int8), (rows_, cols_)), shape=(n, n))
        del rows_, cols_
        measure("kestrune.from_scipy_csr", lambda: kestrune.from_scipy_csr(csr, directed), args.repeats, rows, kept)
        del csr
    if "arrow" in wanted:
        import pyarrow as pa

        src, dst = pa.array(edges[:, 0]), pa.array(edges[:, 1])
        measure("kestrune.from_arrow_columns", lambda: kestrune.from_arrow_columns(src, dst, directed),
                args.repeats, rows, kept)
        del src, dst
    settle()

    compare = set(args.compare.split(","))
    if "igraph" in compare:
        bench_igraph(edges, n, args.repeats, directed)
    del edges
    settle()
    if "networkx" in compare:
        scale = args.networkx_scale if args.networkx_scale is not None else args.scale - 2
        bench_networkx(scale, args.repeats, directed)


if __name__ == "__main__":
    main()
