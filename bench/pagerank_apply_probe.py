"""Median time of single-record PageRank applies on the scale-S undirected R-MAT graph.

    .venv/bin/python bench/pagerank_apply_probe.py [SCALE] [BATCHES]
    PYTHONPATH=/path/to/older/build .venv/bin/python bench/pagerank_apply_probe.py [SCALE] [BATCHES]

The batches are bench_pagerank.py's (insertions and removals that keep every source's out-edges,
so that no batch falls back to a full solve for a change of the dangling set). Each run is one
short process: running two builds by turns, several times, shows their ratio on a machine whose
speed drifts, where one long benchmark timing one build after the other does not.
"""
from __future__ import annotations

import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kestrune  # noqa: E402
from bench_pagerank import ChangeStream  # noqa: E402
from graphs import rmat_edges  # noqa: E402


def main() -> None:
    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    batches = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    edges = rmat_edges(scale, seed=1)
    g = kestrune.from_numpy_edges(edges, directed=False)
    pr = kestrune.IncrementalPageRank(g)
    stream = ChangeStream(g, np.unique(edges.ravel()), False, 2)
    times, fallbacks = [], 0
    for _ in range(batches):
        batch = stream.batch(1)
        t0 = time.perf_counter()
        pr.apply(batch)
        times.append(time.perf_counter() - t0)
        fallbacks += pr.last_repaired_vertices == g.vertex_count
    print(f"{kestrune.__file__}: apply(1) median {statistics.median(times) * 1e3:.2f} ms, "
          f"min {min(times) * 1e3:.2f} ms over {batches} batches, {fallbacks} fallbacks")


if __name__ == "__main__":
    main()
