"""Median time of single-record PageRank applies on the scale-S undirected R-MAT graph.

    python -m bench pagerank-apply [SCALE] [BATCHES]
    PYTHONPATH=/path/to/older/build python -m bench.probes.pagerank_apply [SCALE] [BATCHES]

The batches are those of `python -m bench pagerank` (insertions and removals that keep every source's out-edges,
so that no batch falls back to a full solve for a change of the dangling set). Each run is one
short process: running two builds by turns, several times, shows their ratio on a machine whose
speed drifts, where one long benchmark timing one build after the other does not.
"""
from __future__ import annotations

import statistics
import sys

import numpy as np

import kestrune
from bench.analytics.pagerank import ChangeStream
from bench.harness import timed
from bench.workload import rmat_edges


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    scale = int(argv[0]) if len(argv) > 0 else 20
    batches = int(argv[1]) if len(argv) > 1 else 100
    edges = rmat_edges(scale, seed=1)
    g = kestrune.from_numpy_edges(edges, directed=False)
    pr = kestrune.IncrementalPageRank(g)
    stream = ChangeStream(g, np.unique(edges.ravel()), False, 2)
    times, fallbacks = [], 0
    for _ in range(batches):
        batch = stream.batch(1)
        times.append(timed(lambda: pr.apply(batch))[0])
        fallbacks += pr.last_repaired_vertices == g.vertex_count
    print(f"{kestrune.__file__}: apply(1) median {statistics.median(times) * 1e3:.2f} ms, "
          f"min {min(times) * 1e3:.2f} ms over {batches} batches, {fallbacks} fallbacks")
    error = pr.validate_against_full()
    print(f"values after the batches against a full solve: L1 {error.l1_error:.2e}, "
          f"{'within' if error.within_tolerance else 'NOT within'} tolerance")
    return 0 if error.within_tolerance else 1


if __name__ == "__main__":
    raise SystemExit(main())
