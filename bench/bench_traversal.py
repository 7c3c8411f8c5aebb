"""Incremental BFS and incremental connected components against a full computation.

    python bench/bench_traversal.py [--scale S] [--repeats R]
    python bench/bench_traversal.py --components [--directed] [--mixed] [--scale S] [--repeats R]

Builds an undirected R-MAT graph of 2**S vertices and about 16 * 2**S edges. For each analytic it
reports the median time of a full computation (IncrementalBFS.recompute(); for the components,
which have no recompute, a fresh IncrementalComponents over the same graph) and the median time of
`apply` for batches of 1, 100 and 10K random changes of three kinds: insert-only (random pairs),
delete-only (edges drawn from the generated edge list) and mixed (each change an insertion or a
removal with equal odds). For comparison it also reports Graph.apply of such batches on a second
copy of the graph: the part of every analytic's apply that lays the batch into the graph store.

With --components it times only the components, on the undirected (or, with --directed, the
directed) R-MAT graph: a fresh IncrementalComponents, and `apply` of removal batches of 1, 100 and
10K edges drawn from the edges still present, taking turns with the constructions and each
compared with the fastest construction (with --mixed, batches that also insert as many new edges
between endpoints of random edges, so that they land in the large component); then the full
connected-components computations of networkit, igraph and scipy on the graph as the removals left
it. Every labelling, the peers' included, is checked against the others as a partition. Times are
the minimum and the median over the repeats (the machine is shared).
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kestrune  # noqa: E402
from graphs import rmat_edges  # noqa: E402

BATCH_SIZES = (1, 100, 10_000)
KINDS = ("insert", "delete", "mixed")


def random_changes(rng, edges, n, size, kind):
    batch = kestrune.UpdateBatch()
    removals = {"insert": 0, "delete": size, "mixed": int(rng.binomial(size, 0.5))}[kind]
    for u, v in edges[rng.integers(0, len(edges), size=removals)].tolist():
        batch.remove(u, v)
    for u, v in rng.integers(0, n, size=(size - removals, 2)).tolist():
        batch.add(u, v)
    return batch


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_time(fn, repeats):
    return statistics.median(timed(fn) for _ in range(repeats))


def bench(name, analytic, full, edges, n, rng, repeats):
    full_time = median_time(full, max(1, min(repeats, 3)))
    print(f"{name}: full computation      median {full_time * 1e3:10.3f} ms")
    for kind in KINDS:
        for size in BATCH_SIZES:
            times = []
            for _ in range(repeats):
                batch = random_changes(rng, edges, n, size, kind)
                times.append(timed(lambda: analytic.apply(batch)))
            median = statistics.median(times)
            print(f"{name}: {kind:<6} apply of {size:>6} changes        median {median * 1e3:10.3f} ms  "
                  f"({median / full_time:.2e} of a full computation)")


def components_vs_peers(scale, directed, repeats, with_peers=True, mixed=False):
    from peers import load_peers
    from workload import edge_keys, member, same_partition, unique_sorted

    edges = rmat_edges(scale)
    n = 1 << scale
    graph = kestrune.from_numpy_edges(edges, directed=directed)
    kind = "directed" if directed else "undirected"
    print(f"components, R-MAT scale {scale} {kind}: {graph.vertex_count} vertices, {len(edges)} edge records")

    def report(label, times, base=None):
        ratio = f"  ({min(times) / base:.2g} of a fresh construction)" if base else ""
        print(f"  {label:<34} min {min(times) * 1e3:10.3f} ms  median {statistics.median(times) * 1e3:10.3f} ms{ratio}")

    # Constructions and removal batches take turns, so that a change in the machine's load hits
    # both alike.
    cc = kestrune.IncrementalComponents(graph)
    rng = np.random.default_rng(11)
    alive = np.ones(len(edges), dtype=bool)
    removed = []
    inserted = []
    keys = unique_sorted(edge_keys(edges[:, 0], edges[:, 1], directed))
    build = []
    times = {size: [] for size in BATCH_SIZES}
    rebuilt = {size: [] for size in BATCH_SIZES}
    for _ in range(repeats):
        build.append(timed(lambda: kestrune.IncrementalComponents(graph)))
        for size in BATCH_SIZES:
            rows = rng.choice(np.flatnonzero(alive), size=size, replace=False)
            alive[rows] = False
            removed.append(edges[rows])
            batch = kestrune.UpdateBatch()
            for u, v in edges[rows].tolist():
                batch.remove(u, v)
            if mixed:
                # New edges, never one of the generated ones (which later batches may remove).
                ends = edges[rng.integers(0, len(edges), size=(size, 2)), rng.integers(0, 2, size=(size, 2))]
                ends = ends[~member(edge_keys(ends[:, 0], ends[:, 1], directed), keys)]
                inserted.append(ends)
                for u, v in ends.tolist():
                    batch.add(u, v)
            times[size].append(timed(lambda: cc.apply(batch)))
            rebuilt[size].append(cc.last_repaired_vertices)
    report("fresh construction", build)
    for size in BATCH_SIZES:
        label = "removal" if not mixed else "removal+insert"
        report(f"{label} batch of {size:>6} edges", times[size], min(build))
        print(f"  {'':<34} vertices rebuilt per batch: median {int(statistics.median(rebuilt[size]))}")

    # The graph as the removals left it, for the peers and the checks.
    gone = unique_sorted(edge_keys(*np.concatenate(removed).T, directed))
    remaining = edges[~member(edge_keys(edges[:, 0], edges[:, 1], directed), gone)]
    if inserted:
        remaining = np.concatenate([remaining, *inserted])
    ours = np.fromiter((cc.component(v) for v in range(n)), dtype=np.int64, count=n)
    fresh = kestrune.IncrementalComponents(graph)
    ok = same_partition(ours, [fresh.component(v) for v in range(n)])
    print(f"  incremental labels match a fresh construction: {ok}; {len(np.unique(ours))} components")
    for peer in load_peers(log=lambda line: print("  " + line)) if with_peers else ():
        if "components" not in peer.analytics:
            continue
        if peer.name == "networkx":
            continue  # minutes at this size
        g = peer.build(remaining, n, directed)
        run = peer.run("components", g, directed, 0)
        times = [timed(run) for _ in range(repeats)]
        report(f"{peer.name} {peer.version} full computation", times, min(build))
        print(f"  {'':<34} same partition as ours: {same_partition(ours, run())}")
        del g


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--components", action="store_true", help="components only, against the peers")
    parser.add_argument("--directed", action="store_true", help="with --components: a directed graph")
    parser.add_argument("--no-peers", action="store_true", help="with --components: skip the peers")
    parser.add_argument("--mixed", action="store_true", help="with --components: batches also insert new edges")
    args = parser.parse_args()
    if args.components:
        components_vs_peers(args.scale, args.directed, args.repeats, not args.no_peers, args.mixed)
        return

    edges = rmat_edges(args.scale)
    n = 1 << args.scale
    start = time.perf_counter()
    graph = kestrune.from_numpy_edges(edges)
    print(f"R-MAT scale {args.scale}: {graph.vertex_count} vertices, {len(edges)} edge records, "
          f"import {time.perf_counter() - start:.2f} s")
    rng = np.random.default_rng(5)

    store = kestrune.from_numpy_edges(edges)
    for kind in KINDS:
        for size in BATCH_SIZES:
            times = []
            for _ in range(args.repeats):
                batch = random_changes(rng, edges, n, size, kind)
                times.append(timed(lambda: store.apply(batch)))
            print(f"graph     : {kind:<6} Graph.apply of {size:>6} changes  median "
                  f"{statistics.median(times) * 1e3:10.3f} ms")
    del store

    # The source is the tail of the first edge: a vertex of the large component.
    bfs = kestrune.IncrementalBFS(graph, int(edges[0, 0]))
    bench("bfs       ", bfs, bfs.recompute, edges, n, rng, args.repeats)
    reached = sum(1 for d in bfs.distances if d != kestrune.IncrementalBFS.unreachable)
    print(f"bfs       : {reached} vertices reached from the source")

    cc = kestrune.IncrementalComponents(graph)
    bench("components", cc, lambda: kestrune.IncrementalComponents(graph), edges, n, rng, args.repeats)
    print(f"components: last apply rebuilt {cc.last_repaired_vertices} vertices")


if __name__ == "__main__":
    main()
