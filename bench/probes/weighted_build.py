"""Building a weighted graph from one large batch against the same records applied record by record.

    python -m bench weighted-build [--scale 20] [--edge-factor 16] [--repeats 3] [--directed]

Generates R-MAT edges over 2**scale vertices with random weights 1..1000 (duplicates kept, so later
records overwrite earlier weights) and times WeightedGraph.apply of one batch holding all of them,
which is laid in by grouping and merging, against applying the same records in batches of 4095
records, which are applied record by record. Both graphs are then compared neighbour list by
neighbour list. Batch construction is excluded; times are the minimum over the repetitions, in
wall-clock and CPU time (the latter is steadier on a shared machine).
"""
from __future__ import annotations

import time

import numpy as np

import kestrune
from bench.harness import arguments
from bench.workload import rmat_edges, weighted_batches

SMALL = 4095  # below the size from which a batch is laid in as a whole


def main(argv=None):
    args = arguments(__doc__, repeats=3, edge_factor=16, directed=True).parse_args(argv)
    n = 1 << args.scale
    edges = rmat_edges(args.scale, edge_factor=args.edge_factor, seed=3)
    weights = np.random.default_rng(5).integers(1, 1001, size=len(edges))
    u, v, w = edges[:, 0].tolist(), edges[:, 1].tolist(), weights.tolist()
    del edges, weights
    print(f"R-MAT scale {args.scale}: {n} vertices, {len(u)} weighted records, directed={args.directed}")

    results = {}
    for label, size in (("one batch (grouped and merged)", len(u)), (f"batches of {SMALL} (record by record)", SMALL)):
        best = cpu = float("inf")
        for _ in range(args.repeats):
            parts = weighted_batches(u, v, w, size)
            g = kestrune.WeightedGraph(n, args.directed)
            start, start_cpu = time.perf_counter(), time.process_time()
            for batch in parts:
                g.apply(batch)
            best = min(best, time.perf_counter() - start)
            cpu = min(cpu, time.process_time() - start_cpu)
            del parts
        results[label] = (cpu, g)
        print(f"{label:40} min {best:8.3f} s wall, {cpu:8.3f} s CPU")
    (t_bulk, bulk), (t_single, single) = results.values()
    same = bulk.vertex_count == single.vertex_count and all(
        bulk.neighbors(x) == single.neighbors(x) for x in range(bulk.vertex_count))
    print(f"same graph: {same}; speed-up {t_single / t_bulk:.2f}x (CPU time)")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
