"""Update throughput of the graph store.

    python -m bench updates [--vertices N] [--updates M] [--batch B] [--repeats R]

Reports the time to apply M random updates (inserts and removals) to a graph of N vertices in
batches of B records, with UpdateBatch construction excluded, and the time of one batch of --hub
(default 1M) insertions around a single hub vertex, in random and in ascending order.
"""
from __future__ import annotations

import argparse
import statistics

import numpy as np

import kestrune
from bench.harness import timed


def make_batches(rng, n, updates, batch_size):
    batches = []
    for start in range(0, updates, batch_size):
        size = min(batch_size, updates - start)
        pairs = rng.integers(0, n, size=(size, 2)).tolist()
        inserts = (rng.random(size) < 0.6).tolist()
        batch = kestrune.UpdateBatch()
        for (u, v), insert in zip(pairs, inserts):
            (batch.add if insert else batch.remove)(u, v)
        batches.append(batch)
    return batches


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vertices", type=int, default=1 << 20)
    parser.add_argument("--updates", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--hub", type=int, default=1_000_000, help="insertions at the hub vertex")
    args = parser.parse_args(argv)
    rng = np.random.default_rng(7)

    batches = make_batches(rng, args.vertices, args.updates, args.batch)
    for directed in (False, True):
        times = []
        for _ in range(args.repeats):
            g = kestrune.Graph(args.vertices, directed)
            times.append(timed(lambda: [g.apply(batch) for batch in batches])[0])
        t = statistics.median(times)
        print(f"random updates  directed={directed!s:5}  {args.updates} records in batches of {args.batch}: "
              f"{t:.3f} s  ({args.updates / t / 1e6:.2f} M records/s)")

    hub_targets = rng.permutation(np.arange(1, args.hub + 1, dtype=np.uint32)).tolist()
    for order, targets in (("random", hub_targets), ("ascending", sorted(hub_targets))):
        batch = kestrune.UpdateBatch()
        for v in targets:
            batch.add(0, v)
        for directed in (False, True):
            g = kestrune.Graph(directed=directed)
            t, _ = timed(lambda: g.apply(batch))
            if len(g.neighbors(0)) != len(targets):
                raise SystemExit("hub batch: the hub does not hold every inserted edge")
            print(f"hub batch       directed={directed!s:5}  {len(targets):,} insertions at one vertex, {order} order: {t:.3f} s")


if __name__ == "__main__":
    raise SystemExit(main())
