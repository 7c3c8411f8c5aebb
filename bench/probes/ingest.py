"""One ingest measurement in a process of its own, so that its peak memory is its own.

    python -m bench.probes.ingest LIBRARY EDGES.npy DIRECTED REPS BUDGET

Builds the simple graph of the (N, 2) uint32 edge array with LIBRARY (kestrune, igraph, networkit
or networkx) REPS times (fewer once BUDGET seconds are spent) and prints one JSON line: the build
times, the peak resident memory that the first build added on top of the loaded array (bytes per
input edge), the memory still held by the graph after it (bytes per input edge), and whether the
graph holds exactly the array's distinct edges. The comparison suite runs it.
"""
from __future__ import annotations

import json
import sys

import numpy as np

from bench import workload
from bench.harness import PeakMeter, timed
from bench.peers import load_peer


def builder(library, edges, directed):
    """(build, same_edges): the import, and a check that a built graph holds the array's distinct edges."""
    n = int(edges.max()) + 1 if len(edges) else 0
    if library == "kestrune":
        import kestrune
        entries = workload.list_entries(edges, directed)
        return (lambda: kestrune.from_numpy_edges(edges, directed),
                lambda g: sum(len(g.neighbors(u)) for u in range(g.vertex_count)) == entries)
    peer, error = load_peer(library)
    if peer is None:
        raise SystemExit(json.dumps({"error": error}))
    distinct = workload.count_distinct(workload.edge_keys(edges[:, 0], edges[:, 1], directed))
    return lambda: peer.ingest(edges, n, directed), lambda g: peer.edge_count(g) == distinct


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 5:
        print(__doc__)
        return 0 if argv[:1] in (["-h"], ["--help"]) else 2
    library, path, directed, reps, budget = argv
    directed, reps, budget = directed == "1", int(reps), float(budget)
    edges = np.load(path)
    build, same_edges = builder(library, edges, directed)
    with PeakMeter() as meter:
        t, graph = timed(build)
    times = [t]
    same = bool(same_edges(graph))
    while len(times) < reps and sum(times) < budget:
        del graph
        t, graph = timed(build)
        times.append(t)
    m = max(len(edges), 1)
    print(json.dumps({"times": times, "peak_bytes_per_edge": meter.peak / m,
                      "held_bytes_per_edge": meter.after / m - meter.before / m, "exact_peak": meter.exact,
                      "same_edges": same}))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
