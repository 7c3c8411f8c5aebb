"""Resident memory across many cycles of building graphs and analytics, applying batches and
dropping them. Memory must stay flat after a warm-up.

    python tests/leak_check.py [--cycles 100000]
"""
from __future__ import annotations

import argparse
import gc
import random

import numpy as np

import kestrune


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def cycle(rng: random.Random):
    directed = rng.random() < 0.5
    g = kestrune.from_numpy_edges(np.array([[rng.randrange(30), rng.randrange(30)] for _ in range(40)],
                                           dtype=np.uint32), directed)
    analytics = [kestrune.IncrementalBFS(g, 0), kestrune.IncrementalComponents(g),
                 kestrune.IncrementalTriangleCount(g), kestrune.IncrementalKCore(g),
                 kestrune.IncrementalPageRank(g)]
    del g  # the analytics keep the graph alive
    for analytic in analytics:
        batch = kestrune.UpdateBatch()
        for _ in range(8):
            (batch.add if rng.random() < 0.6 else batch.remove)(rng.randrange(35), rng.randrange(35))
        analytic.apply(batch)
    analytics[4].apply_validated(batch).l1_error
    wg = kestrune.WeightedGraph(5, directed)
    sssp = kestrune.IncrementalWeightedSSSP(wg, 0)
    del wg
    wbatch = kestrune.WeightedUpdateBatch()
    for _ in range(8):
        wbatch.add(rng.randrange(10), rng.randrange(10), rng.randrange(100))
    sssp.apply(wbatch)
    return len(sssp.distances) + len(analytics[0].distances)


def run(cycles: int, seed: int = 1) -> tuple[int, int]:
    """Returns the resident memory (KiB) after a tenth of the cycles and after all of them."""
    rng = random.Random(seed)
    warm = max(cycles // 10, 1)
    for _ in range(warm):
        cycle(rng)
    gc.collect()
    after_warm_up = resident_kib()
    for _ in range(cycles - warm):
        cycle(rng)
    gc.collect()
    return after_warm_up, resident_kib()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=100_000)
    args = parser.parse_args()
    before, after = run(args.cycles)
    print(f"leak check: {args.cycles} cycles, resident {before} KiB after warm-up, {after} KiB at the end, "
          f"growth {after - before} KiB")


if __name__ == "__main__":
    main()
