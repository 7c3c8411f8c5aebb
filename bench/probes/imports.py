"""Import time and memory of a power-law edge array.

    python -m bench imports [--scale S] [--repeats R] [--importers numpy,scipy,arrow]
                            [--compare igraph,networkx] [--networkx-scale S2] [--directed]

Generates the seeded R-MAT edge array of 2**S vertices and 16 * 2**S rows (bench/workload.py) and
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
import statistics

import numpy as np

import kestrune
from bench.harness import PeakMeter, settle, status_bytes, timed
from bench import workload
from bench.workload import rmat_edges


def measure(name, build, repeats, rows, edges_kept, count):
    """Median time of `build`; resident memory of the graph that the first run built (resident size
    with the graph minus resident size after dropping it) and the peak above the starting size.
    `count(graph)` must give `edges_kept`, or the time does not count."""
    with PeakMeter() as meter:
        t, graph = timed(build)
    times = [t]
    held_edges = count(graph)
    if held_edges != edges_kept:
        print(f"{name:34} WRONG: holds {held_edges} edges, not {edges_kept}", flush=True)
        return False
    del graph
    settle()
    held = meter.after - status_bytes("VmRSS")
    for _ in range(repeats - 1):
        t, graph = timed(build)
        times.append(t)
        del graph
        settle()
    t = statistics.median(times)
    line = (f"{name:34} {t:8.2f} s  ({rows / t / 1e6:6.2f} M rows/s)  resident {held / 2**20:8.1f} MiB "
            f"= {held / edges_kept:6.1f} B/edge")
    if meter.exact:
        line += f"  peak +{meter.peak / 2**20:.1f} MiB"
    print(line, flush=True)
    return True


def unique_edges(edges: np.ndarray, directed: bool) -> int:
    """Distinct rows (self-loops included), undirected ones as (min, max)."""
    return workload.count_distinct(workload.edge_keys(edges[:, 0], edges[:, 1], directed))


def ours_count(expected_entries: int, kept: int):
    """A module graph's edge count, as `kept` when its lists hold the expected entries."""
    def count(graph):
        entries = sum(len(graph.neighbors(u)) for u in range(graph.vertex_count))
        return kept if entries == expected_entries else -entries
    return count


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

    return measure("igraph construct + simplify", build, repeats, rows, unique_edges(edges, directed),
                   lambda g: g.ecount())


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

    return measure(f"networkx (scale {scale}, {rows} rows)", build, repeats, rows, unique_edges(edges, directed),
                   lambda g: g.number_of_edges())


def numpy_source(edges, n, directed):
    return lambda: kestrune.from_numpy_edges(edges, directed)


def scipy_source(edges, n, directed):
    import scipy.sparse as sp
    rows, cols = edges[:, 0], edges[:, 1]
    if not directed:  # an undirected import reads only the entries on or above the diagonal
        rows, cols = np.concatenate([rows, cols]), np.concatenate([cols, rows])
    csr = sp.csr_array((np.ones(len(rows), dtype=np.int8), (rows, cols)), shape=(n, n))
    return lambda: kestrune.from_scipy_csr(csr, directed)


def arrow_source(edges, n, directed):
    import pyarrow as pa
    src, dst = pa.array(edges[:, 0]), pa.array(edges[:, 1])
    return lambda: kestrune.from_arrow_columns(src, dst, directed)


# The module's importers: name -> (label, builder of the import call over the edge array).
IMPORTERS = {
    "numpy": ("kestrune.from_numpy_edges", numpy_source),
    "scipy": ("kestrune.from_scipy_csr", scipy_source),
    "arrow": ("kestrune.from_arrow_columns", arrow_source),
}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--importers", default="numpy", help="comma-separated: " + ", ".join(IMPORTERS))
    parser.add_argument("--compare", default="igraph,networkx", help="comma-separated: igraph, networkx")
    parser.add_argument("--networkx-scale", type=int, default=None)
    parser.add_argument("--directed", action="store_true")
    args = parser.parse_args(argv)
    directed = args.directed

    edges = rmat_edges(args.scale)
    rows, n = len(edges), 1 << args.scale
    kept = unique_edges(edges, directed)
    print(f"R-MAT scale {args.scale}: {n} vertex ids, {rows} rows, {kept} distinct edges, "
          f"directed={directed}, median of {args.repeats}", flush=True)
    count = ours_count(workload.list_entries(edges, directed), kept)
    ok = True
    for name in args.importers.split(","):
        label, source = IMPORTERS[name]
        ok &= measure(label, source(edges, n, directed), args.repeats, rows, kept, count)
        settle()

    compare = set(args.compare.split(","))
    if "igraph" in compare:
        ok &= bench_igraph(edges, n, args.repeats, directed) is not False
    del edges
    settle()
    if "networkx" in compare:
        scale = args.networkx_scale if args.networkx_scale is not None else args.scale - 2
        ok &= bench_networkx(scale, args.repeats, directed) is not False
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
