"""Aggregate update throughput of kestrune_cluster across 2 shards against 1 shard.

    python -m bench cluster-scaling [--graphs 1000] [--edges 10000] [--batch 1000]
        [--rounds 5] [--analytic bfs] [--no-storage] [--json FILE]

Both clusters run side by side on one local Ray cluster (127.0.0.1 only, 2 CPUs): one with a
single shard, one with two. They hold the same graphs (seeded random graphs of `--edges` edges
over `--edges / 5` vertex ids, each with one analytic attached) and receive the same calls: every
round is one `Cluster.apply` call carrying a batch of `--batch` records (half insertions of random
pairs, half removals of edges the graph was built with) for every graph, sent to the 1-shard
cluster and to the 2-shard cluster in turns, so that both see the same load on the machine.
After a warm-up round, each round's records per second are taken, and the median reported, with
the cost per call split into routing (checking and grouping the arrays in this process), transfer
(moving arrays to the shards and answers back, scheduling: wall time less routing and less the
busiest shard's own time), and the shards' own time: building update batches from the arrays,
inside `apply`, and journaling; and the CPU time the shards' processes got against their wall
time (below 1 when the machine's other work kept them waiting for a core), and from it an estimate
of the throughput with a free core per shard. After the timed work every graph's result and figures must be
equal in the two clusters, and a sample of graphs must equal an in-process replay of its stream.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from typing import Any

import numpy as np

import kestrune
import kestrune_cluster as kc

ARGS: dict[str, dict[str, Any]] = {"bfs": {"source": 0}, "pagerank": {}, "components": {}, "kcore": {}, "triangles": {}}


def twin_result(kind: str, batches: list[kc.Batch], edges: np.ndarray) -> np.ndarray:
    g = kestrune.from_numpy_edges(edges)
    analytic: Any
    if kind == "bfs":
        analytic = kestrune.IncrementalBFS(g, 0)
    elif kind == "pagerank":
        analytic = kestrune.IncrementalPageRank(g)
    elif kind == "components":
        analytic = kestrune.IncrementalComponents(g)
    elif kind == "kcore":
        analytic = kestrune.IncrementalKCore(g)
    else:
        analytic = kestrune.IncrementalTriangleCount(g)
    for b in batches:
        batch = kestrune.UpdateBatch()
        for u, v, ins in zip(np.asarray(b.u).tolist(), np.asarray(b.v).tolist(), np.asarray(b.insert).tolist()):
            (batch.add if ins else batch.remove)(u, v)
        analytic.apply(batch)
    if kind == "bfs":
        return np.array(analytic.distances, np.uint32)
    if kind == "pagerank":
        return np.array(analytic.values, np.float64)
    if kind == "kcore":
        return np.array(analytic.core, np.uint32)
    if kind == "triangles":
        return np.array(analytic.value(), np.uint64)
    return np.array([analytic.component(x) for x in range(g.vertex_count)], np.uint32)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--graphs", type=int, default=1000)
    parser.add_argument("--edges", type=int, default=10_000, help="edges per graph")
    parser.add_argument("--batch", type=int, default=1000, help="records per graph and call")
    parser.add_argument("--rounds", type=int, default=5, help="timed calls per cluster")
    parser.add_argument("--analytic", choices=sorted(ARGS), default="bfs")
    parser.add_argument("--no-storage", action="store_true", help="no journal (nothing durable)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    rng = np.random.default_rng(args.seed)
    vertices = max(2, args.edges // 5)
    kc.start_local_ray(num_cpus=2)
    root = tempfile.mkdtemp(prefix="kestrune-cluster-bench-")
    clusters = {shards: kc.Cluster(shards, None if args.no_storage else f"{root}/{shards}", shard_cpus=0.5)
                for shards in (1, 2)}
    names = [f"g{i:05d}" for i in range(args.graphs)]
    sample = names[:: max(1, args.graphs // 3)][:3]
    built: dict[str, np.ndarray] = {}
    sent: dict[str, list[kc.Batch]] = {n: [] for n in sample}
    try:
        started = time.perf_counter()
        for chunk in range(0, args.graphs, 50):
            part = {n: rng.integers(0, vertices, size=(args.edges, 2), dtype=np.uint32)
                    for n in names[chunk:chunk + 50]}
            built.update(part)
            for cluster in clusters.values():
                cluster.create_graphs(part)
        for cluster in clusters.values():
            cluster.attach(names, args.analytic, **ARGS[args.analytic])
        print(f"{args.graphs} graphs of {args.edges:,} edges ({vertices:,} ids) built and {args.analytic} attached"
              f" in both clusters: {time.perf_counter() - started:.1f} s", file=sys.stderr)

        rows: dict[int, list[dict[str, float]]] = {1: [], 2: []}
        for round_ in range(args.rounds + 1):
            batches = {}
            for name in names:
                half = args.batch // 2
                gone = built[name][rng.integers(0, args.edges, size=half)]
                new = rng.integers(0, vertices, size=(args.batch - half, 2), dtype=np.uint32)
                pairs = np.concatenate([new, gone])
                batches[name] = kc.Batch(pairs[:, 0], pairs[:, 1], np.arange(args.batch) < args.batch - half)
            for name in sample:
                sent[name].append(batches[name])
            order = (1, 2) if round_ % 2 == 0 else (2, 1)
            for shards in order:
                report = clusters[shards].apply(batches)
                if round_ == 0:
                    continue  # warm-up
                busiest = max(report.shards.values(), key=lambda s: s["total"])
                rows[shards].append({
                    "seconds": report.seconds, "records_per_s": report.records / report.seconds,
                    "route": report.route_seconds, "transfer": report.transfer_seconds,
                    "build": busiest["build"], "apply": busiest["apply"], "journal": busiest["journal"],
                    "cpu_max": max(s["cpu"] for s in report.shards.values()),
                    "projected": report.records / (report.route_seconds + report.transfer_seconds
                                                   + max(s["cpu"] for s in report.shards.values())),
                    "core_share": sum(s["cpu"] for s in report.shards.values())
                    / sum(s["total"] for s in report.shards.values()),
                    "apply_all_shards": report.apply_seconds})
            print(f"round {round_}/{args.rounds}" + (" (warm-up)" if round_ == 0 else ""), file=sys.stderr)

        # Answers first: the two clusters agree on every graph, and a sample agrees with a replay.
        check_started = time.perf_counter()
        one = clusters[1].results(names, args.analytic)
        two = clusters[2].results(names, args.analytic)
        wrong = [n for n in names if not np.array_equal(one[n], two[n])]
        if clusters[1].figures(names) != clusters[2].figures(names):
            wrong.append("figures")
        for name in sample:
            if not np.array_equal(two[name], twin_result(args.analytic, sent[name], built[name])):
                wrong.append(f"{name} (replay)")
        if wrong:
            print(f"WRONG ANSWERS, no times reported: {wrong[:10]}")
            return 1
        print(f"answers checked: {args.graphs} graphs equal in both clusters, {len(sample)} equal to an in-process"
              f" replay ({time.perf_counter() - check_started:.1f} s)", file=sys.stderr)

        def median(shards: int, key: str) -> float:
            return statistics.median(r[key] for r in rows[shards])

        records = args.graphs * args.batch
        print(f"\n{args.graphs} graphs x {args.batch} records per call = {records:,} records a call; {args.analytic};"
              f" journal {'off' if args.no_storage else 'on'}; median of {args.rounds} calls each, in turns\n")
        print("| shards | records/s | call | routing | transfer | busiest shard: build | apply | journal"
              " | CPU / wall in shards |")
        print("|---|---|---|---|---|---|---|---|---|")
        for shards in (1, 2):
            print(f"| {shards} | {median(shards, 'records_per_s'):,.0f} | {median(shards, 'seconds'):.3f} s"
                  f" | {1e3 * median(shards, 'route'):.1f} ms | {1e3 * median(shards, 'transfer'):.1f} ms"
                  f" | {median(shards, 'build'):.3f} s | {median(shards, 'apply'):.3f} s"
                  f" | {1e3 * median(shards, 'journal'):.1f} ms | {median(shards, 'core_share'):.2f} |")
        ratio = median(2, "records_per_s") / median(1, "records_per_s")
        print(f"\n2 shards / 1 shard: {ratio:.2f}x aggregate records per second")
        projected = median(2, "projected") / median(1, "projected")
        print(f"estimate with a free core per shard (routing + transfer + the busiest shard's CPU time):"
              f" {median(1, 'projected'):,.0f} and {median(2, 'projected'):,.0f} records/s, {projected:.2f}x")
        load = os.getloadavg()
        print(f"load average while measuring: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} CPUs;"
              " CPU / wall below 1 means the shards waited for a core")
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"arguments": vars(args), "rounds": rows, "ratio": ratio, "projected_ratio": projected},
                          out, indent=1)
        return 0
    finally:
        for cluster in clusters.values():
            cluster.close()


if __name__ == "__main__":
    sys.exit(main())
