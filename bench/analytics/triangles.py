"""Triangle count: the suite's table, and `apply` against a fresh construction.

    python -m bench triangles [--scale S] [--repeats R]

Imports the undirected R-MAT array of 2**S vertices and 16 * 2**S rows (repeats and self-loops
included, as the import takes them) and reports the time of a fresh IncrementalTriangleCount and
of `apply` for every case of CASES (half removals of generated rows, half random insertions);
the count after the batches is checked against a fresh construction's.
"""
from __future__ import annotations

import numpy as np

import kestrune
from bench import workload
from bench.analytics.base import Analytic, changes, import_graph, run_algorithm, time_cases
from bench.harness import arguments, timed


def _igraph(peer, g, directed, source):
    def run():
        local = np.asarray(g.transitivity_local_undirected(mode="zero"))
        deg = np.asarray(g.degree(), dtype=np.float64)
        return int(np.rint(local * deg * (deg - 1) / 2).sum()) // 3
    return run


def _networkit(peer, g, directed, source):
    def make():
        g.indexEdges()
        return peer.nk.sparsification.TriangleEdgeScore(g)
    run = run_algorithm(make, "scores")
    return lambda: int(round(sum(run()))) // 3


ANALYTIC = Analytic(
    key="triangles", title="triangle count", classes=("IncrementalTriangleCount",),
    construct=lambda graph, source: kestrune.IncrementalTriangleCount(graph),
    read=lambda tc, n: tc.value(),
    recompute={
        "igraph": _igraph,
        "networkit": _networkit,
        "networkx": lambda peer, g, directed, source: lambda: sum(peer.nx.triangles(g).values()) // 3,
    },
    normalise=int,
    compare=lambda ours, reference: (ours == reference, f"{ours:,} vs {reference:,}"),
    # On a directed graph the module keeps an order-dependent sum that no peer computes.
    undirected_only=True,
)

CASES = changes(kinds=("half",))


def main(argv=None):
    args = arguments(__doc__).parse_args(argv)
    raw = workload.rmat_edges(args.scale)
    n = 1 << args.scale
    rng = np.random.default_rng(3)
    graph = import_graph(raw, args.scale)
    build, tc = timed(lambda: kestrune.IncrementalTriangleCount(graph))
    print(f"triangles: fresh construction {build:.3f} s")
    time_cases("triangles", tc.apply, CASES, rng, raw, n, args.repeats, build)
    fresh = kestrune.IncrementalTriangleCount(graph).value()
    print(f"triangles: value {tc.value()} (fresh count {fresh})")
    return 0 if tc.value() == fresh else 1


if __name__ == "__main__":
    raise SystemExit(main())
