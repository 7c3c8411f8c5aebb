"""The one runner of Kestrune's benchmarks, from the project root:

    python -m bench COMMAND [options]     # python -m bench COMMAND --help for its options

Each command is a module of this package with a `main(argv)`; `python -m bench.<module>` runs the
same. The Makefile's bench targets call this runner.
"""
from __future__ import annotations

import importlib
import sys

COMMANDS = {
    "suite": ("bench.suite", "every analytic against networkx, igraph, networkit and scipy (make bench)"),
    "bfs": ("bench.analytics.bfs", "BFS distances: apply against a full search"),
    "components": ("bench.analytics.components", "connected components: removal batches against constructions and peers"),
    "kcore": ("bench.analytics.kcore", "core numbers: apply against recomputations by the module and peers"),
    "triangles": ("bench.analytics.triangles", "triangle count: apply against a fresh construction"),
    "pagerank": ("bench.analytics.pagerank", "PageRank: the full solve against networkit, repairs, an older build"),
    "sssp": ("bench.analytics.sssp", "weighted shortest paths: insertions and lowered weights against recompute"),
    "components-batches": ("bench.probes.components_batches", "components: apply of 1, 100 and 10K mixed records against a construction"),
    "kcore-batches": ("bench.probes.kcore_batches", "core numbers: apply of 1, 100 and 10K records of each kind against a full peel"),
    "traversal-batches": ("bench.probes.traversal_batches", "BFS and weighted shortest paths: apply against a full computation, scipy beside"),
    "updates": ("bench.probes.updates", "update throughput of the graph store"),
    "store-updates": ("bench.probes.store_updates", "Graph and WeightedGraph apply against an older build and networkit; triangle hub streams"),
    "imports": ("bench.probes.imports", "import time and memory against igraph and networkx"),
    "weighted-build": ("bench.probes.weighted_build", "a weighted graph from one batch against record by record"),
    "sssp-dynamic": ("bench.probes.sssp_dynamic", "weighted shortest paths under removals and raised weights, against peers"),
    "pagerank-apply": ("bench.probes.pagerank_apply", "median single-record PageRank apply (builds taking turns)"),
    "cluster-scaling": ("bench.probes.cluster_scaling", "records per second of kestrune_cluster across 2 shards against 1"),
    "scale": ("bench.probes.scale", "one large graph end to end: time and peak memory per step (make bench-scale)"),
    "ingest": ("bench.probes.ingest", "one ingest measurement in a process of its own (run by the suite)"),
    "interrupt-compare": ("bench.interrupt.compare", "instruction counts of the interruption-cost binary under callgrind"),
}


def usage() -> str:
    width = max(map(len, COMMANDS))
    return __doc__ + "\ncommands:\n" + "\n".join(f"  {name:<{width}}  {text}" for name, (_, text) in COMMANDS.items())


def main(argv: list[str]) -> int:
    if not argv or argv[0] in ("-h", "--help"):
        print(usage())
        return 0
    if argv[0] not in COMMANDS:
        print(f"unknown command {argv[0]!r}\n\n{usage()}", file=sys.stderr)
        return 2
    module = importlib.import_module(COMMANDS[argv[0]][0])
    sys.argv[0] = f"python -m bench {argv[0]}"   # the name its --help shows
    return module.main(argv[1:]) or 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
