"""Breadth-first distances: the suite's table, and `apply` against a full search.

    python -m bench bfs [--scale S] [--repeats R]

Builds an undirected R-MAT graph of 2**S vertices and about 16 * 2**S edges and reports the time
of IncrementalBFS.recompute() and of `apply` for every case of CASES (batches of 1, 100 and 10K
random changes: insert-only, delete-only and mixed). For comparison it also times Graph.apply of
such batches on a second copy of the graph: the part of every analytic's apply that lays the
batch into the graph store. The distances after the batches are checked against a fresh analytic.
"""
from __future__ import annotations

import numpy as np

import kestrune
from bench import workload
from bench.analytics.base import (BFS_UNREACHABLE, Analytic, Dynamic, changes, distances, from_dict, import_graph,
                                  run_algorithm, same_values, time_cases)
from bench.harness import arguments, median_time


def _networkx(peer, g, directed, source):
    return lambda: from_dict(peer.nx.single_source_shortest_path_length(g, source), g.number_of_nodes(),
                             np.inf, np.float64)


ANALYTIC = Analytic(
    key="bfs", title="BFS distances", classes=("IncrementalBFS",),
    construct=lambda graph, source: kestrune.IncrementalBFS(graph, source),
    read=lambda bfs, n: np.asarray(bfs.distances, dtype=np.uint32),
    recompute={
        "igraph": lambda peer, g, directed, source: lambda: g.distances(source, mode="out")[0],
        "networkit": lambda peer, g, directed, source: run_algorithm(
            lambda: peer.nk.distance.BFS(g, source, storePaths=False), "getDistances"),
        "networkx": _networkx,
        "scipy": lambda peer, g, directed, source: lambda: peer.csgraph.shortest_path(
            g, method="D", unweighted=True, indices=source),
    },
    normalise=lambda value: distances(value, BFS_UNREACHABLE, np.uint32),
    compare=same_values,
    # DynBFS documents its updates for edge insertions only.
    dynamic={"networkit": Dynamic(lambda peer, g, directed, source: peer.batch_dynamic(
        g, peer.nk.distance.DynBFS(g, source), "getDistances"), kinds=("insert",))},
)

CASES = changes()


def main(argv=None):
    args = arguments(__doc__, repeats=7).parse_args(argv)
    edges = workload.rmat_edges(args.scale)
    n = 1 << args.scale
    graph = import_graph(edges, args.scale)
    rng = np.random.default_rng(5)

    store = kestrune.from_numpy_edges(edges)
    time_cases("graph store Graph.apply", store.apply, CASES, rng, edges, n, args.repeats)
    del store

    # The source is the tail of the first edge: a vertex of the large component.
    bfs = kestrune.IncrementalBFS(graph, int(edges[0, 0]))
    full, _ = median_time(bfs.recompute, max(1, min(args.repeats, 3)))
    print(f"bfs: full computation (recompute)  median {full * 1e3:10.3f} ms")
    time_cases("bfs", bfs.apply, CASES, rng, edges, n, args.repeats, full)
    ours = np.asarray(bfs.distances)
    same = np.array_equal(ours, np.asarray(kestrune.IncrementalBFS(graph, int(edges[0, 0])).distances))
    print(f"bfs: {int(np.count_nonzero(ours != kestrune.IncrementalBFS.unreachable))} vertices reached; "
          f"distances after the batches {'equal' if same else 'DIFFER FROM'} a fresh analytic's")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
