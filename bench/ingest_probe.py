"""One ingest measurement in a process of its own, so that its peak memory is its own.

    python bench/ingest_probe.py LIBRARY EDGES.npy DIRECTED REPS BUDGET

Builds the simple graph of the (N, 2) uint32 edge array with LIBRARY (kestrune, igraph, networkit
or networkx) REPS times (fewer once BUDGET seconds are spent) and prints one JSON line: the build
times, the peak resident memory that the first build added on top of the loaded array (bytes per
input edge), and the memory still held by the graph after it (bytes per input edge).
"""
from __future__ import annotations

import gc
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    """Resets VmHWM to the current RSS; returns False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def builder(library, edges, directed):
    n = int(edges.max()) + 1 if len(edges) else 0
    if library == "kestrune":
        import kestrune
        return lambda: kestrune.from_numpy_edges(edges, directed)
    import peers
    module, error = peers._load(library)
    if module is None:
        raise SystemExit(json.dumps({"error": error}))
    peer = {"igraph": peers.IGraphPeer, "networkit": peers.NetworKitPeer,
            "networkx": peers.NetworkXPeer}[library](module)
    return lambda: peer.ingest(edges, n, directed)


def main():
    library, path, directed, reps, budget = sys.argv[1:6]
    directed, reps, budget = directed == "1", int(reps), float(budget)
    edges = np.load(path)
    build = builder(library, edges, directed)
    gc.collect()
    exact_peak = reset_peak()
    base = status_kib("VmHWM") if not exact_peak else status_kib("VmRSS")
    times = []
    start = time.perf_counter()
    graph = build()
    times.append(time.perf_counter() - start)
    peak = status_kib("VmHWM")
    held = status_kib("VmRSS")
    while len(times) < reps and sum(times) < budget:
        del graph
        gc.collect()
        start = time.perf_counter()
        graph = build()
        times.append(time.perf_counter() - start)
    m = max(len(edges), 1)
    print(json.dumps({"times": times, "peak_bytes_per_edge": (peak - base) * 1024 / m,
                      "held_bytes_per_edge": (held - base) * 1024 / m, "exact_peak": exact_peak}))


if __name__ == "__main__":
    main()
