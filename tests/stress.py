"""Seeded, time-bounded differential stress run over every class of the module.

    python tests/stress.py --seconds 300 [--seed N]

Two kinds of sequences alternate:

* solo: each analytic on a graph that only it changes, fed random batches (repeats,
  contradictions, self-loops, ids that grow the graph), with compact, recompute and validation
  mixed in; after every step its result is compared with an independent oracle kept here;
* shared: several analytics and Graph.apply change one graph; nothing may crash, and recompute()
  or a fresh construction must restore exact results;
* weighted: the weighted graph and shortest paths against Dijkstra;
* large: batches of thousands of records around hub vertices, so that large batches, folding and
  compaction are exercised under the analytics.

Every sequence has its own seed, printed on failure so that it can be replayed with --seed.
"""
from __future__ import annotations

import argparse
import heapq
import random
import sys
import time
from collections import deque

import kestrune

UNREACHABLE_BFS = 2**32 - 1
UNREACHABLE_SSSP = 2**62 - 1


# ----------------------------------------------------------------------------------------------
# Oracles over a plain model: a set of directed pairs (both orientations for undirected graphs).

class Model:
    def __init__(self, n: int, directed: bool):
        self.n = n
        self.directed = directed
        self.edges: set[tuple[int, int]] = set()

    def apply(self, records):
        for insert, u, v in records:
            self.n = max(self.n, u + 1, v + 1)
            pairs = [(u, v)] if self.directed or u == v else [(u, v), (v, u)]
            for p in pairs:
                if insert:
                    self.edges.add(p)
                else:
                    self.edges.discard(p)

    def out(self):
        adj = [[] for _ in range(self.n)]
        for u, v in self.edges:
            adj[u].append(v)
        for lst in adj:
            lst.sort()
        return adj

    def inn(self):
        adj = [[] for _ in range(self.n)]
        for u, v in self.edges:
            adj[v].append(u)
        for lst in adj:
            lst.sort()
        return adj


def bfs_oracle(model: Model, source: int):
    dist = [UNREACHABLE_BFS] * model.n
    if source < model.n:
        adj = model.out()
        dist[source] = 0
        queue = deque([source])
        while queue:
            x = queue.popleft()
            for w in adj[x]:
                if dist[w] == UNREACHABLE_BFS:
                    dist[w] = dist[x] + 1
                    queue.append(w)
    return dist


def partition(labels):
    groups: dict[int, set[int]] = {}
    for v, label in enumerate(labels):
        groups.setdefault(label, set()).add(v)
    return sorted(sorted(g) for g in groups.values())


def components_oracle(model: Model):
    parent = list(range(model.n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for u, v in model.edges:
        parent[find(u)] = find(v)
    return partition([find(v) for v in range(model.n)])


def simple_undirected(model: Model):
    nbrs = [set() for _ in range(model.n)]
    for u, v in model.edges:
        if u != v:
            nbrs[u].add(v)
            nbrs[v].add(u)
    return nbrs


def triangles_oracle(model: Model):
    nbrs = simple_undirected(model)
    total = 0
    for u in range(model.n):
        for v in nbrs[u]:
            if v > u:
                total += sum(1 for w in nbrs[u] & nbrs[v] if w > v)
    return total


def core_oracle(model: Model):
    """Core numbers by min-degree peeling. A vertex's degree counts its out- and (directed) in-
    neighbours, a reciprocal directed pair twice and a self-loop once; a self-loop is never lost."""
    n = model.n
    neighbours = [[] for _ in range(n)]  # with multiplicity, without self-loops
    degree = [0] * n
    for u, v in model.edges:
        if u == v:
            degree[u] += 1
            continue
        neighbours[u].append(v)
        degree[u] += 1
        if model.directed:
            neighbours[v].append(u)
            degree[v] += 1
    core = [0] * n
    removed = [False] * n
    heap = [(degree[v], v) for v in range(n)]
    heapq.heapify(heap)
    level = 0
    while heap:
        d, v = heapq.heappop(heap)
        if removed[v] or d != degree[v]:
            continue
        removed[v] = True
        level = max(level, d)
        core[v] = level
        for w in neighbours[v]:
            if not removed[w]:
                degree[w] -= 1
                heapq.heappush(heap, (degree[w], w))
    return core


def pagerank_oracle(model: Model, damping: float, iterations: int = 1000, tol: float = 1e-14):
    n = model.n
    if n == 0:
        return []
    out_degree = [0] * n
    for u, _ in model.edges:
        out_degree[u] += 1
    inn = model.inn()
    p = [1.0 / n] * n
    for _ in range(iterations):
        dangling = sum(p[k] for k in range(n) if out_degree[k] == 0)
        base = (1 - damping) / n + damping * dangling / n
        q = [damping * sum(p[u] / out_degree[u] for u in inn[v]) + base for v in range(n)]
        change = max(abs(a - b) for a, b in zip(p, q))
        p = q
        if change <= tol:
            break
    return p


def sssp_oracle(n: int, weights: dict[tuple[int, int], int], source: int):
    dist = [UNREACHABLE_SSSP] * n
    if source >= n:
        return dist
    adj = [[] for _ in range(n)]
    for (u, v), w in weights.items():
        adj[u].append((v, w))
    dist[source] = 0
    heap = [(0, source)]
    while heap:
        d, x = heapq.heappop(heap)
        if d != dist[x]:
            continue
        for y, w in adj[x]:
            if w <= UNREACHABLE_SSSP - d and d + w < dist[y]:
                dist[y] = d + w
                heapq.heappush(heap, (d + w, y))
    return dist


# ----------------------------------------------------------------------------------------------
# Random batches.

def random_records(rng: random.Random, n: int, size: int):
    """Records over ids mostly below n, with repeats, contradictions, self-loops and growth."""
    records = []
    for _ in range(size):
        u = rng.randrange(max(n, 1) + 2)
        v = u if rng.random() < 0.05 else rng.randrange(max(n, 1) + 2)
        if rng.random() < 0.15 and records:
            _, u, v = rng.choice(records)  # repeat or contradict an earlier record
        if rng.random() < 0.02:
            v = n + rng.randrange(4)       # grow the graph
        records.append((rng.random() < 0.6, u, v))
    return records


def to_batch(records, rng: random.Random):
    batch = kestrune.UpdateBatch()
    for insert, u, v in records:
        (batch.add if insert else batch.remove)(u, v, rng.getrandbits(16))
    return batch


class Failure(AssertionError):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


# ----------------------------------------------------------------------------------------------
# Solo sequences: one analytic, one graph, an oracle after every step.

def solo_sequence(seed: int, steps: int = 12):
    rng = random.Random(seed)
    directed = rng.random() < 0.5
    n = rng.randrange(0, 25)
    kind = rng.choice(["graph", "bfs", "components", "triangles", "kcore", "pagerank"])
    g = kestrune.Graph(n, directed)
    model = Model(n, directed)
    if rng.random() < 0.7:
        initial = random_records(rng, n, rng.randrange(0, 40))
        initial = [(True, u, v) for _, u, v in initial]
        g.apply(to_batch(initial, rng))
        model.apply(initial)
    source = rng.randrange(n + 3)
    analytic = {
        "graph": lambda: None,
        "bfs": lambda: kestrune.IncrementalBFS(g, source),
        "components": lambda: kestrune.IncrementalComponents(g),
        "triangles": lambda: kestrune.IncrementalTriangleCount(g),
        "kcore": lambda: kestrune.IncrementalKCore(g),
        "pagerank": lambda: kestrune.IncrementalPageRank(g, 0.85),
    }[kind]()

    def verify(step):
        where = f"{kind} directed={directed} step={step}"
        if kind == "graph":
            adj = model.out()
            check(g.vertex_count == model.n, where + ": vertex count")
            for x in range(model.n):
                check(g.neighbors(x) == adj[x], f"{where}: neighbors({x})")
        elif kind == "bfs":
            check(analytic.distances == bfs_oracle(model, source), where + ": distances")
        elif kind == "components":
            labels = [analytic.component(v) for v in range(model.n)]
            check(partition(labels) == components_oracle(model), where + ": components")
        elif kind == "triangles":
            check(analytic.value() == triangles_oracle(model), where + ": triangle count")
        elif kind == "kcore":
            check(analytic.core == core_oracle(model), where + ": core numbers")
        elif kind == "pagerank":
            expected = pagerank_oracle(model, 0.85)
            values = analytic.values
            check(len(values) == len(expected), where + ": value count")
            check(sum(abs(a - b) for a, b in zip(values, expected)) <= 1e-6, where + ": values")

    verify("construction")
    for step in range(steps):
        records = random_records(rng, model.n, rng.randrange(0, 12))
        batch = to_batch(records, rng)
        if kind == "graph":
            g.apply(batch)
        elif kind == "pagerank":
            report = analytic.apply_validated(batch)
            check(report.within_tolerance or report.fallback_applied, f"pagerank step={step}: validation")
        else:
            analytic.apply(batch)
        model.apply(records)
        if records or kind == "graph":
            verify(step)
        roll = rng.random()
        if roll < 0.1:
            g.compact()
            verify(f"{step} after compact")
        elif roll < 0.2 and hasattr(analytic, "recompute"):
            analytic.recompute()
            verify(f"{step} after recompute")


# ----------------------------------------------------------------------------------------------
# Shared sequences: several parties change one graph; recompute() restores exact results.

def shared_sequence(seed: int, steps: int = 10):
    rng = random.Random(seed)
    directed = rng.random() < 0.5
    n = rng.randrange(1, 20)
    g = kestrune.Graph(n, directed)
    model = Model(n, directed)
    source = rng.randrange(n)
    parties = [kestrune.IncrementalBFS(g, source), kestrune.IncrementalComponents(g),
               kestrune.IncrementalTriangleCount(g), kestrune.IncrementalKCore(g),
               kestrune.IncrementalPageRank(g)]
    for _ in range(steps):
        records = random_records(rng, model.n, rng.randrange(0, 10))
        batch = to_batch(records, rng)
        who = rng.randrange(len(parties) + 1)
        if who == len(parties):
            g.apply(batch)
        else:
            parties[who].apply(batch)
        model.apply(records)
        # Reads never crash, whatever the others did to the graph.
        bfs, comps, tri, kcore, pr = parties
        _ = (bfs.distances, [comps.component(v) for v in range(g.vertex_count + 2)], tri.value(),
             kcore.core, pr.values, pr.validate_against_full())
        if rng.random() < 0.3:
            g.compact()
    bfs, _, _, kcore, pr = parties
    bfs.recompute()
    kcore.recompute()
    pr.recompute(500, 1e-14)
    where = f"shared directed={directed}"
    check(bfs.distances == bfs_oracle(model, source), where + ": bfs after recompute")
    check(kcore.core == core_oracle(model), where + ": core numbers after recompute")
    check(partition([kestrune.IncrementalComponents(g).component(v) for v in range(model.n)])
          == components_oracle(model), where + ": fresh components")
    check(kestrune.IncrementalTriangleCount(g).value() == triangles_oracle(model), where + ": fresh triangles")
    expected = pagerank_oracle(model, 0.85)
    check(sum(abs(a - b) for a, b in zip(pr.values, expected)) <= 1e-9, where + ": pagerank after recompute")


# ----------------------------------------------------------------------------------------------
# Weighted sequences: the weighted graph and shortest paths against a Dijkstra oracle.

def weighted_sequence(seed: int, steps: int = 12):
    rng = random.Random(seed)
    directed = rng.random() < 0.5
    n = rng.randrange(0, 20)
    g = kestrune.WeightedGraph(n, directed)
    weights: dict[tuple[int, int], int] = {}
    source = rng.randrange(n + 2)
    sssp = kestrune.IncrementalWeightedSSSP(g, source)
    size = n
    big = [0, 1, 2**62 - 2, 2**62 - 1, 2**63, 2**64 - 1]
    for step in range(steps):
        batch = kestrune.WeightedUpdateBatch()
        for _ in range(rng.randrange(0, 10)):
            u, v = rng.randrange(size + 2), rng.randrange(size + 2)
            size = max(size, u + 1, v + 1)
            roll = rng.random()
            w = rng.choice(big) if rng.random() < 0.05 else rng.randrange(1, 20)
            pairs = [(u, v)] if directed or u == v else [(u, v), (v, u)]
            if roll < 0.2:
                batch.remove(u, v)
                for p in pairs:
                    weights.pop(p, None)
            else:
                (batch.add if roll < 0.6 else batch.update)(u, v, w)
                for p in pairs:
                    weights[p] = w
        sssp.apply(batch)
        where = f"weighted directed={directed} step={step}"
        check(g.vertex_count == size, where + ": vertex count")
        check(sssp.distances == sssp_oracle(size, weights, source), where + ": distances")
        if rng.random() < 0.1:
            sssp.recompute()
            check(sssp.distances == sssp_oracle(size, weights, source), where + ": recompute")


# ----------------------------------------------------------------------------------------------
# Large sequences: batches long enough to be laid in by sorting and merging, hub vertices and
# enough live entries for maintenance to fold and compact.

def large_sequence(seed: int, steps: int = 3):
    rng = random.Random(seed)
    directed = rng.random() < 0.5
    n = rng.randrange(500, 3000)
    g = kestrune.Graph(0, directed)
    model = Model(0, directed)
    source = rng.randrange(n)
    bfs = kestrune.IncrementalBFS(g, source)
    kcore = kestrune.IncrementalKCore(g)
    for step in range(steps):
        records = []
        # A first batch this long gives the out direction enough live entries to fold and compact.
        size = rng.randrange(35000, 70000) if step == 0 and rng.random() < 0.5 else rng.randrange(2048, 6000)
        for _ in range(size):
            u = rng.randrange(4) if rng.random() < 0.3 else rng.randrange(n)  # a few hubs
            records.append((rng.random() < (0.8 if step == 0 else 0.45), u, rng.randrange(n)))
        batch = to_batch(records, rng)
        (bfs if step % 2 == 0 else kcore).apply(batch)
        model.apply(records)
        where = f"large directed={directed} step={step}"
        adj = model.out()
        check(all(g.neighbors(x) == adj[x] for x in range(model.n)), where + ": neighbors")
        bfs.recompute() if step % 2 else None
        kcore.recompute() if step % 2 == 0 else None
        check(bfs.distances == bfs_oracle(model, source), where + ": bfs")
        check(kcore.core == core_oracle(model), where + ": core numbers")
        check(partition([kestrune.IncrementalComponents(g).component(v) for v in range(model.n)])
              == components_oracle(model), where + ": components")
        if rng.random() < 0.3:
            g.compact()


KINDS = [solo_sequence, solo_sequence, solo_sequence, shared_sequence, weighted_sequence, solo_sequence,
         solo_sequence, shared_sequence, weighted_sequence, large_sequence]


def run(seconds: float, seed: int | None = None, master_seed: int | None = None, out=sys.stdout) -> int:
    """Runs sequences until `seconds` have passed (one sequence when a seed is given). The
    sequences' seeds come from `master_seed`, or from the system when it is None."""
    deadline = time.monotonic() + seconds
    master = random.Random(master_seed)
    count = 0
    while True:
        sequence_seed = seed if seed is not None else master.getrandbits(48)
        kind = KINDS[sequence_seed % len(KINDS)]
        try:
            kind(sequence_seed)
        except Exception:
            print(f"stress: {kind.__name__} failed; replay with --seed {sequence_seed}", file=out)
            raise
        count += 1
        if seed is not None or time.monotonic() >= deadline:
            return count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None, help="replay one sequence")
    args = parser.parse_args()
    start = time.monotonic()
    count = run(args.seconds, args.seed)
    print(f"stress: {count} sequences passed in {time.monotonic() - start:.1f} s")


if __name__ == "__main__":
    main()
