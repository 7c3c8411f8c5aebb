"""Weighted shortest paths: the suite's table, and `apply` of insertions and lowered weights
against recomputation.

    python -m bench sssp [--scale 20] [--edge-factor 8] [--repeats 5] [--directed]

Builds a weighted R-MAT graph over 2**scale vertices (random weights 1..1000), attaches an
IncrementalWeightedSSSP at the vertex with the most out-rows and reports the median time of
`apply` for every case of CASES (insert-only batches of random new edges, and weight-lowering
batches setting existing edges to half their weight; 1, 100 and 10K records), each repetition
with a fresh batch, against the median time of `recompute()`; the distances after the batches are
checked against a recomputation. Batch construction is excluded. Removals and raised weights are
measured against scipy and networkit by `python -m bench sssp-dynamic`.
"""
from __future__ import annotations

import statistics

import numpy as np

import kestrune
from bench import workload
from bench.analytics.base import (SIZES, SSSP_UNREACHABLE, Analytic, Dynamic, distances, from_dict, run_algorithm,
                                  same_values)
from bench.harness import arguments, median_time, timed


def _networkx(peer, g, directed, source):
    return lambda: from_dict(peer.nx.single_source_dijkstra_path_length(g, source, weight="weight"),
                             g.number_of_nodes(), np.inf, np.float64)


ANALYTIC = Analytic(
    key="sssp", title="weighted shortest paths",
    classes=("IncrementalWeightedSSSP", "WeightedGraph", "WeightedUpdateBatch"),
    construct=lambda graph, source: kestrune.IncrementalWeightedSSSP(graph, source),
    read=lambda sssp, n: np.asarray(sssp.distances, dtype=np.uint64),
    recompute={
        "igraph": lambda peer, g, directed, source: lambda: g.distances(source, weights="weight", mode="out")[0],
        "networkit": lambda peer, g, directed, source: run_algorithm(
            lambda: peer.nk.distance.Dijkstra(g, source, storePaths=False), "getDistances"),
        "networkx": _networkx,
        "scipy": lambda peer, g, directed, source: lambda: peer.csgraph.dijkstra(g, directed=True, indices=source),
    },
    normalise=lambda value: distances(value, SSSP_UNREACHABLE, np.uint64),
    compare=same_values,
    weighted=True,
    # DynDijkstra documents its updates for edge insertions only.
    dynamic={"networkit": Dynamic(lambda peer, g, directed, source: peer.batch_dynamic(
        g, peer.nk.distance.DynDijkstra(g, source), "getDistances"), kinds=("insert",))},
)


def insert_batch(rng, g, edges, n, size):
    pairs = rng.integers(0, n, size=(size, 2))
    return workload.weighted_batch(pairs[:, 0], pairs[:, 1], rng.integers(1, 1001, size=size))


def lowering_batch(rng, g, edges, n, size):
    picked = edges[rng.integers(0, len(edges), size=size)].tolist()
    return workload.weighted_batch([u for u, _ in picked], [v for _, v in picked],
                                   [g.weight(u, v) // 2 for u, v in picked])


CASES = tuple((kind, make, size) for kind, make in (("insert-only", insert_batch), ("weight-lowering", lowering_batch))
              for size in SIZES)


def main(argv=None):
    args = arguments(__doc__, edge_factor=8, directed=True).parse_args(argv)
    rng = np.random.default_rng(5)

    n = 1 << args.scale
    edges = workload.rmat_edges(args.scale, edge_factor=args.edge_factor, seed=3)
    weights = rng.integers(1, 1001, size=len(edges))
    t, g = timed(lambda: workload.weighted_graph(edges, weights, n, args.directed))
    print(f"graph: {n} vertices, {len(edges)} weighted edge records, directed={args.directed}, built in {t:.1f} s")
    source = int(np.bincount(edges[:, 0], minlength=n).argmax())  # a hub, so most vertices are reached
    t, sssp = timed(lambda: kestrune.IncrementalWeightedSSSP(g, source))
    reached = int(np.count_nonzero(np.asarray(sssp.distances, dtype=np.uint64) != sssp.unreachable))
    print(f"first computation: {t:.3f} s, {reached} vertices reached")

    recompute, _ = median_time(sssp.recompute, max(1, args.repeats // 2))
    print(f"recompute()                  median {recompute * 1e3:10.3f} ms")
    for kind, make, size in CASES:
        times = []
        for _ in range(args.repeats):
            batch = make(rng, g, edges, n, size)
            times.append(timed(lambda: sssp.apply(batch))[0])
        t = statistics.median(times)
        print(f"apply {kind:16} {size:6}  median {t * 1e3:10.3f} ms  ({recompute / t:8.1f}x faster than recompute)")
    ours = ANALYTIC.read(sssp, n)
    sssp.recompute()
    same, detail = same_values(ours, ANALYTIC.read(sssp, n))
    print(f"distances after the batches against recompute(): {'equal' if same else 'DIFFER'} ({detail})")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
