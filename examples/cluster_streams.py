"""Several hundred small graphs kept current on a Ray cluster.

    .venv/bin/python examples/cluster_streams.py [--graphs 300] [--rounds 20] [--batch-size 200]
        [--shards 2] [--storage DIR] [--address ADDRESS]

One contact graph per day (undirected, a few hundred people each) is spread over the shards.
Each graph carries three analytics: connected components, core numbers and the triangle count.
Every round sends one mixed batch to every graph in a single call (new contacts, and contacts
that end), with a progress bar; at the end the results of all graphs are gathered and
summarised, and a sample of graphs is rebuilt in this process from the edges the stream left,
to check that the cluster's answers equal a fresh computation.

Without --address, a local Ray cluster is started on 127.0.0.1 only (no dashboard, no usage
statistics). With --address auto (or HOST:PORT) the script joins a running cluster instead; the
storage directory must then be one that every machine reaches under the same path.
"""
from __future__ import annotations

import argparse
import sys
import tempfile
import time

import numpy as np

import kestrune
import kestrune_cluster as kc


class Progress:
    """A plain-text progress bar on stderr."""

    def __init__(self, total: int, width: int = 30) -> None:
        self.total, self.width, self.start = total, width, time.perf_counter()
        self.tty = sys.stderr.isatty()

    def show(self, done: int, note: str = "") -> None:
        filled = self.width * done // self.total
        bar = "#" * filled + "-" * (self.width - filled)
        line = f"[{bar}] {done:>3}/{self.total} rounds  {time.perf_counter() - self.start:6.1f} s  {note}"
        sys.stderr.write(("\r" + line) if self.tty else line + "\n")
        if self.tty and done == self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def same_partition(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether two labellings split the vertices into the same groups."""
    if len(a) != len(b):
        return False
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--graphs", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--batch-size", type=int, default=200, help="records per graph and round")
    parser.add_argument("--people", type=int, default=300, help="vertex ids per graph")
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--storage", help="journal directory (default: a new temporary directory)")
    parser.add_argument("--address", help="join this Ray cluster (auto, or HOST:PORT) instead of a local one")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    storage = args.storage or tempfile.mkdtemp(prefix="kestrune-cluster-")
    if args.address is None:
        kc.start_local_ray(num_cpus=max(2, args.shards))
    cluster = kc.Cluster(args.shards, storage, address=args.address)
    try:
        names = [f"day-{i:04d}" for i in range(args.graphs)]
        edges = {n: rng.integers(0, args.people, size=(2 * args.people, 2)) for n in names}
        # What the stream leaves: each graph's contacts as a set of unordered pairs.
        present = {n: {(min(a, b), max(a, b)) for a, b in e.tolist()} for n, e in edges.items()}
        started = time.perf_counter()
        cluster.create_graphs(edges)
        for kind in ("components", "kcore", "triangles"):
            cluster.attach(names, kind)
        print(f"{args.graphs} graphs on {args.shards} shards, built and analysed in "
              f"{time.perf_counter() - started:.1f} s; journal in {storage}")

        progress = Progress(args.rounds)
        progress.show(0)
        records = 0
        inside = transfer = 0.0
        stream_started = time.perf_counter()
        for round_ in range(args.rounds):
            batches = {}
            for name in names:
                ends = list(present[name])
                leaving = [ends[i] for i in rng.choice(len(ends), size=min(len(ends), args.batch_size // 2),
                                                        replace=False)]
                arriving = rng.integers(0, args.people, size=(args.batch_size - len(leaving), 2)).tolist()
                u = np.array([a for a, _ in arriving] + [a for a, _ in leaving], dtype=np.uint32)
                v = np.array([b for _, b in arriving] + [b for _, b in leaving], dtype=np.uint32)
                insert = np.arange(len(u)) < len(arriving)
                for a, b in arriving:
                    present[name].add((min(a, b), max(a, b)))
                for pair in leaving:
                    present[name].discard(pair)
                batches[name] = kc.Batch(u, v, insert)
            report = cluster.apply(batches)
            records += report.records
            inside += report.apply_seconds
            transfer += report.transfer_seconds + report.route_seconds
            progress.show(round_ + 1, f"{records / (time.perf_counter() - stream_started):,.0f} records/s")
        elapsed = time.perf_counter() - stream_started

        triangles = cluster.results(names, "triangles")
        cores = cluster.results(names, "kcore")
        labels = cluster.results(names, "components")
        figures = cluster.figures(names)
        print(f"\n{records:,} records in {args.rounds} calls of {args.graphs} batches: {elapsed:.1f} s, "
              f"{records / elapsed:,.0f} records/s")
        print(f"inside apply (all shards): {inside:.2f} s; routing and transfer: {transfer:.2f} s "
              f"({1e3 * transfer / args.rounds:.1f} ms a call)")
        busiest = sorted(names, key=lambda n: int(triangles[n]), reverse=True)[:5]
        print("\nday        triangles  max core  components  contacts")
        for name in busiest:
            print(f"{name}  {int(triangles[name]):>9}  {int(cores[name].max()):>8}  "
                  f"{len(np.unique(labels[name])):>10}  {figures[name].edge_count:>8}")

        sample = [names[i] for i in rng.choice(len(names), size=min(8, len(names)), replace=False)]
        for name in sample:
            pairs = np.array(sorted(present[name]), dtype=np.uint32).reshape(-1, 2)
            graph = kestrune.from_numpy_edges(pairs)
            n = figures[name].vertex_count
            if graph.vertex_count < n:
                graph.remove_edge(n - 1, n - 1)
            fresh_labels = kestrune.IncrementalComponents(graph)
            ok = (int(triangles[name]) == kestrune.IncrementalTriangleCount(graph).value()
                  and np.array_equal(cores[name], kestrune.IncrementalKCore(graph).core)
                  and same_partition(labels[name], np.array([fresh_labels.component(x) for x in range(n)]))
                  and figures[name].edge_count == len(pairs))
            if not ok:
                print(f"final check FAILED on {name}")
                return 1
        print(f"\nfinal check passed: {len(sample)} graphs rebuilt in this process give the same results")
        return 0
    finally:
        cluster.close()


if __name__ == "__main__":
    sys.exit(main())
