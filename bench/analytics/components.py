"""Connected components: the suite's table, and removal batches against a fresh construction.

    python -m bench components [--scale S] [--repeats R] [--directed] [--mixed] [--no-peers]

On the undirected (or, with --directed, the directed) R-MAT graph of 2**S vertices: a fresh
IncrementalComponents (which has no recompute) and `apply` of removal batches of 1, 100 and 10K
edges drawn from the edges still present, taking turns with the constructions, each compared
with the fastest construction (with --mixed, batches that also insert as many new edges between
endpoints of random edges, so that they land in the large component); then the full
connected-components computations of the peers in ANALYTIC.recompute (networkx left out: minutes
at this size) on the graph as the removals left it. Every labelling, the peers' included, is
checked against a fresh construction's as a partition. Times are the minimum and the median over
the repeats (the machine is shared).
"""
from __future__ import annotations

import statistics

import numpy as np

import kestrune
from bench import workload
from bench.analytics.base import SIZES, Analytic, Dynamic, run_algorithm, same_partition
from bench.harness import arguments, min_median, timed
from bench.peers import load_peer


def _label(component, n):
    return np.fromiter((component(v) for v in range(n)), dtype=np.int64, count=n)


def _networkx(peer, g, directed, source):
    nx = peer.nx

    def run():
        parts = nx.weakly_connected_components(g) if directed else nx.connected_components(g)
        label = np.empty(g.number_of_nodes(), dtype=np.int64)
        for index, part in enumerate(parts):
            label[np.fromiter(part, dtype=np.int64)] = index
        return label
    return run


def _networkit(peer, g, directed, source):
    cc = peer.nk.components
    cls = cc.WeaklyConnectedComponents if directed else cc.ConnectedComponents
    run = run_algorithm(lambda: cls(g), "getPartition")
    return lambda: run().getVector()


def _networkit_dynamic(peer, g, directed, source):
    # Its updateBatch fails on large mixed batches (unordered_map::at); event by event, each
    # after its graph change, it stays correct.
    g.indexEdges()
    cc = peer.nk.components
    cls = cc.DynWeaklyConnectedComponents if directed else cc.DynConnectedComponents
    update, partition = peer.event_dynamic(g, cls(g), "getPartition")
    return update, lambda: partition().getVector()


ANALYTIC = Analytic(
    key="components", title="connected components", classes=("IncrementalComponents",),
    construct=lambda graph, source: kestrune.IncrementalComponents(graph),
    read=lambda cc, n: _label(cc.component, n),
    recompute={
        "igraph": lambda peer, g, directed, source: lambda: g.connected_components(mode="weak").membership,
        "networkit": _networkit,
        "networkx": _networkx,
        "scipy": lambda peer, g, directed, source: lambda: peer.csgraph.connected_components(
            g, directed=True, connection="weak")[1],
    },
    normalise=lambda value: np.asarray(value).astype(np.int64),
    compare=same_partition,
    dynamic={"networkit": Dynamic(_networkit_dynamic)},
)

CASES = SIZES   # removal batches of these sizes (with --mixed, as many insertions again)


def main(argv=None):
    parser = arguments(__doc__, repeats=7, directed=True)
    parser.add_argument("--no-peers", action="store_true", help="skip the peers")
    parser.add_argument("--mixed", action="store_true", help="batches also insert new edges")
    args = parser.parse_args(argv)
    directed = args.directed

    edges = workload.rmat_edges(args.scale)
    n = 1 << args.scale
    graph = kestrune.from_numpy_edges(edges, directed=directed)
    print(f"components, R-MAT scale {args.scale} {'directed' if directed else 'undirected'}: "
          f"{graph.vertex_count} vertices, {len(edges)} edge records")

    # Constructions and batches take turns, so that a change in the machine's load hits both alike.
    cc = kestrune.IncrementalComponents(graph)
    rng = np.random.default_rng(11)
    alive = np.ones(len(edges), dtype=bool)
    removed, inserted = [], []
    keys = workload.unique_sorted(workload.edge_keys(edges[:, 0], edges[:, 1], directed))
    build = []
    times = {size: [] for size in CASES}
    rebuilt = {size: [] for size in CASES}
    for _ in range(args.repeats):
        build.append(timed(lambda: kestrune.IncrementalComponents(graph))[0])
        for size in CASES:
            rows = rng.choice(np.flatnonzero(alive), size=size, replace=False)
            alive[rows] = False
            removed.append(edges[rows])
            batch = kestrune.UpdateBatch()
            for u, v in edges[rows].tolist():
                batch.remove(u, v)
            if args.mixed:
                # New edges, never one of the generated ones (which later batches may remove).
                ends = edges[rng.integers(0, len(edges), size=(size, 2)), rng.integers(0, 2, size=(size, 2))]
                ends = ends[~workload.member(workload.edge_keys(ends[:, 0], ends[:, 1], directed), keys)]
                inserted.append(ends)
                for u, v in ends.tolist():
                    batch.add(u, v)
            times[size].append(timed(lambda: cc.apply(batch))[0])
            rebuilt[size].append(cc.last_repaired_vertices)
    fastest = min(build)
    print(f"  {'fresh construction':<38} {min_median(build)}")
    for size in CASES:
        label = "removal+insert" if args.mixed else "removal"
        print(f"  {label + f' batch of {size:>6} edges':<38} {min_median(times[size])}  "
              f"({min(times[size]) / fastest:.2g} of a fresh construction)")
        print(f"  {'':<38} vertices rebuilt per batch: median {int(statistics.median(rebuilt[size]))}")

    # The graph as the removals left it, for the peers and the checks.
    gone = workload.unique_sorted(workload.edge_keys(*np.concatenate(removed).T, directed))
    remaining = edges[~workload.member(workload.edge_keys(edges[:, 0], edges[:, 1], directed), gone)]
    if inserted:
        remaining = np.concatenate([remaining, *inserted])
    ours = ANALYTIC.read(cc, n)
    ok, detail = same_partition(ours, ANALYTIC.read(kestrune.IncrementalComponents(graph), n))
    print(f"  incremental labels against a fresh construction: {'same partition' if ok else 'DIFFER'} ({detail})")
    failed = not ok
    for name, recompute in ANALYTIC.recompute.items():
        if args.no_peers or name == "networkx":
            continue
        peer, error = load_peer(name)
        if peer is None:
            print(f"  {name}: skipped ({error})")
            continue
        run = recompute(peer, peer.build(remaining, n, directed), directed, 0)
        runs = [timed(run) for _ in range(args.repeats)]
        print(f"  {f'{name} {peer.version} full computation':<38} {min_median([t for t, _ in runs])}  "
              f"({min(t for t, _ in runs) / fastest:.2g} of a fresh construction)")
        same, detail = same_partition(ours, ANALYTIC.normalise(runs[-1][1]))
        print(f"  {'':<38} against ours: {'same partition' if same else 'DIFFERENT PARTITION'} ({detail})")
        failed |= not same
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
