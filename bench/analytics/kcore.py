"""Core numbers: the suite's table, and `apply` against recomputations by the module and peers.

    python -m bench kcore [--scale S] [--repeats R] [--inserts uniform|degree]

Builds an undirected R-MAT graph of 2**S vertices with self-loops and repeated edges dropped (so
that every library sees the same simple graph) and reports the time of IncrementalKCore's
construction and `recompute()`, of the peers' core decompositions (igraph's coreness; networkit's
CoreDecomposition on two threads and on one), and of `apply` for every case of CASES (half
removals of existing rows, half insertions: random pairs, or with --inserts degree pairs whose
endpoints follow the degree distribution). Every answer is checked: the peers' against the
module's on the initial graph, and the module's after the batches against a fresh analytic and
against networkit on the changed graph. Times are the minimum and the median of the repeats.
"""
from __future__ import annotations

import numpy as np

import kestrune
from bench import workload
from bench.analytics.base import Analytic, changes, from_dict, import_graph, run_algorithm, same_values, time_cases
from bench.harness import arguments, min_median, timed
from bench.peers import load_peer

ANALYTIC = Analytic(
    key="kcore", title="core numbers", classes=("IncrementalKCore",),
    construct=lambda graph, source: kestrune.IncrementalKCore(graph),
    read=lambda kc, n: np.asarray(kc.core, dtype=np.int64),
    recompute={
        "igraph": lambda peer, g, directed, source: lambda: g.coreness(mode="all"),
        "networkit": lambda peer, g, directed, source: run_algorithm(
            lambda: peer.nk.centrality.CoreDecomposition(g), "scores"),
        "networkx": lambda peer, g, directed, source: lambda: from_dict(
            peer.nx.core_number(g), g.number_of_nodes(), 0, np.int64),
    },
    normalise=lambda value: np.asarray(value).astype(np.int64),
    compare=same_values,
    # On a directed graph the module peels the out view, a count no peer computes.
    undirected_only=True,
)

CASES = changes(kinds=("half",))
PEER_RUNS = (("igraph", None), ("networkit", 2), ("networkit", 1))   # (peer, threads)


def current_edges(graph):
    """The edges {u, v}, u < v, of a module graph."""
    rows = []
    for u in range(graph.vertex_count):
        nb = np.asarray(graph.neighbors(u), dtype=np.uint32)
        nb = nb[nb > u]
        if len(nb):
            rows.append(np.stack([np.full(len(nb), u, dtype=np.uint32), nb], 1))
    return np.concatenate(rows) if rows else np.empty((0, 2), dtype=np.uint32)


def peer_core(name, threads, edges, n):
    """A core-number recomputation by a peer over the simple graph `edges`, or None."""
    peer, error = load_peer(name)
    if peer is None:
        print(f"k-core: {name} skipped ({error})")
        return None
    run = ANALYTIC.recompute[name](peer, peer.build(edges, n, False), False, 0)
    if threads is None:
        return lambda: ANALYTIC.normalise(run())

    def on_threads():
        peer.nk.setNumberOfThreads(threads)
        return ANALYTIC.normalise(run())
    return on_threads


def main(argv=None):
    parser = arguments(__doc__)
    parser.add_argument("--inserts", choices=("uniform", "degree"), default="uniform")
    args = parser.parse_args(argv)
    cases = changes(kinds=("half",), degree_inserts=args.inserts == "degree")

    edges = workload.clean_edges(workload.rmat_edges(args.scale), False)
    n = 1 << args.scale
    rng = np.random.default_rng(3)
    graph = import_graph(edges, args.scale, what="edges (the simple graph)")
    build, kc = timed(lambda: kestrune.IncrementalKCore(graph))
    print(f"k-core: fresh construction {build:.3f} s")
    times = [timed(kc.recompute)[0] for _ in range(args.repeats)]
    print(f"k-core: {'recompute()':<40} {min_median(times)}")
    ours = ANALYTIC.read(kc, n)
    failed = False
    for name, threads in PEER_RUNS:
        run = peer_core(name, threads, edges, n)
        if run is None:
            continue
        runs = [timed(run) for _ in range(args.repeats)]
        same = all(np.array_equal(result, ours) for _, result in runs)
        label = name + (f" on {threads} thread{'s' if threads > 1 else ''}" if threads else "")
        print(f"k-core: {label:<40} {min_median([t for t, _ in runs])}  answers {'agree' if same else 'DIFFER'}")
        failed |= not same
    # The first batch also labels the components; it is timed on its own.
    first = cases[0].batch(rng, edges, n)
    print(f"k-core: first apply (labels components)   {timed(lambda: kc.apply(first))[0] * 1e3:9.1f} ms")
    time_cases(f"k-core ({args.inserts} insertions)", kc.apply, cases, rng, edges, n, args.repeats)
    after = ANALYTIC.read(kc, n)
    fresh = ANALYTIC.read(kestrune.IncrementalKCore(graph), n)
    checks = [("a fresh analytic", np.array_equal(after, fresh))]
    run = peer_core("networkit", 2, current_edges(graph), graph.vertex_count)
    if run is not None:
        checks.append(("networkit", np.array_equal(run(), after)))
    for name, same in checks:
        print(f"k-core: after the batches the core numbers {'agree with' if same else 'DIFFER FROM'} {name}")
        failed |= not same
    print(f"k-core: last apply re-peeled {kc.last_repaired_vertices} vertices, max core {after.max()}")
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
