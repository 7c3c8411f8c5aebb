"""Seeded update streams over R-MAT graphs, shared by the comparison suite and the streaming demo.

A stream is a list of `StreamBatch` records held as NumPy arrays, so that every consumer (the
module's `UpdateBatch`, a weighted batch, networkit events, networkx edge lists) is built from the
same records. Insertions are new edges whose endpoints follow the graph's degree distribution (each
endpoint is an endpoint of a random existing edge), so the stream grows the graph the way R-MAT
does; removals are random existing edges. No record repeats an edge, no insertion adds an edge that
is present, and no removal takes one that is absent, so every record changes the graph in every
library, including those that keep multi-edges.
"""
from __future__ import annotations

import statistics
import time
from dataclasses import dataclass

import numpy as np

MAX_WEIGHT = 100


def edge_keys(u: np.ndarray, v: np.ndarray, directed: bool) -> np.ndarray:
    """One unsigned 64-bit key per edge; undirected edges are keyed by (min, max)."""
    u = np.asarray(u, dtype=np.uint64)
    v = np.asarray(v, dtype=np.uint64)
    if not directed:
        u, v = np.minimum(u, v), np.maximum(u, v)
    return (u << np.uint64(32)) | v


def unique_first(keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct keys, ascending, and the index of each one's first occurrence (np.unique with
    return_index, which is many times slower on this NumPy)."""
    order = np.argsort(keys, kind="stable")
    ordered = keys[order]
    first = np.ones(len(keys), dtype=bool)
    first[1:] = ordered[1:] != ordered[:-1]
    return ordered[first], order[first]


def unique_sorted(keys: np.ndarray) -> np.ndarray:
    ordered = np.sort(keys)
    first = np.ones(len(ordered), dtype=bool)
    first[1:] = ordered[1:] != ordered[:-1]
    return ordered[first]


def member(values: np.ndarray, sorted_keys: np.ndarray) -> np.ndarray:
    """Whether each value occurs in `sorted_keys` (ascending)."""
    if len(sorted_keys) == 0:
        return np.zeros(len(values), dtype=bool)
    pos = np.minimum(np.searchsorted(sorted_keys, values), len(sorted_keys) - 1)
    return sorted_keys[pos] == values


def count_distinct(values: np.ndarray) -> int:
    return len(unique_sorted(np.asarray(values)))


def same_partition(a, b) -> bool:
    """Whether two labellings of the same vertices split them into the same groups."""
    a = np.asarray(a).astype(np.int64)
    b = np.asarray(b).astype(np.int64)
    if a.shape != b.shape:
        return False
    if len(a) == 0:
        return True
    a = unique_sorted(a).searchsorted(a).astype(np.uint64)   # dense labels below 2**32
    b = unique_sorted(b).searchsorted(b).astype(np.uint64)
    pairs = (a << np.uint64(32)) | b
    return count_distinct(pairs) == count_distinct(a) == count_distinct(b)


def keys_to_edges(keys: np.ndarray) -> np.ndarray:
    edges = np.empty((len(keys), 2), dtype=np.uint32)
    edges[:, 0] = keys >> np.uint64(32)
    edges[:, 1] = keys & np.uint64(0xFFFFFFFF)
    return edges


def clean_edges(edges: np.ndarray, directed: bool) -> np.ndarray:
    """The simple graph of an edge array: no self-loops, no repeats, undirected edges as (min, max),
    sorted by key."""
    edges = edges[edges[:, 0] != edges[:, 1]]
    return keys_to_edges(unique_sorted(edge_keys(edges[:, 0], edges[:, 1], directed)))


def edge_weights(count: int, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).integers(1, MAX_WEIGHT + 1, size=count, dtype=np.uint64)


def hub_vertex(edges: np.ndarray, n: int) -> int:
    """The vertex with the most out-edges (both endpoints count on an undirected graph)."""
    counts = np.bincount(edges[:, 0], minlength=n)
    return int(np.argmax(counts))


@dataclass
class StreamBatch:
    kind: str            # "insert", "delete" or "mixed"
    size: int
    u: np.ndarray        # uint32
    v: np.ndarray        # uint32
    insert: np.ndarray   # bool
    weight: np.ndarray   # uint64, 0 for removals

    def records(self):
        return zip(self.u.tolist(), self.v.tolist(), self.insert.tolist(), self.weight.tolist())


def _new_edges(edges, directed, count, rng):
    """`count` distinct edges absent from `edges` (sorted by key), endpoints drawn by degree."""
    present = edge_keys(edges[:, 0], edges[:, 1], directed)
    m = len(edges)
    chosen_u, chosen_v, chosen_keys = [], [], np.empty(0, dtype=np.uint64)
    have = 0
    while have < count:
        want = int((count - have) * 1.3) + 16
        if directed:
            u = edges[rng.integers(0, m, size=want), 0]
            v = edges[rng.integers(0, m, size=want), 1]
        else:
            ends = edges.ravel()
            u = ends[rng.integers(0, 2 * m, size=want)]
            v = ends[rng.integers(0, 2 * m, size=want)]
        keys = edge_keys(u, v, directed)
        keep = (u != v) & ~member(keys, present) & ~member(keys, np.sort(chosen_keys))
        u, v, keys = u[keep], v[keep], keys[keep]
        _, first = unique_first(keys)
        first.sort()
        u, v, keys = u[first], v[first], keys[first]
        chosen_u.append(u)
        chosen_v.append(v)
        chosen_keys = np.concatenate([chosen_keys, keys])
        have += len(keys)
    return np.concatenate(chosen_u)[:count], np.concatenate(chosen_v)[:count]


def _insertions(kind, size, index):
    """How many of the `size` records of batch `index` of a kind insert."""
    if kind == "insert":
        return size
    if kind == "delete":
        return 0
    return 1 - index % 2 if size == 1 else size // 2


def make_stream(edges: np.ndarray, directed: bool, plan, seed: int) -> list[StreamBatch]:
    """Batches for `plan`, a list of (kind, size, count) entries, in plan order.

    `edges` must be clean (see `clean_edges`). A mixed batch holds half insertions and half
    removals in random order; a mixed batch of size 1 alternates between the two.
    """
    rng = np.random.default_rng(seed)
    inserts_needed = removals_needed = 0
    for kind, size, count in plan:
        for index in range(count):
            ins = _insertions(kind, size, index)
            inserts_needed += ins
            removals_needed += size - ins
    if removals_needed > len(edges):
        raise ValueError("the stream removes more edges than the graph holds")
    new_u, new_v = _new_edges(edges, directed, inserts_needed, rng)
    new_w = rng.integers(1, MAX_WEIGHT + 1, size=inserts_needed, dtype=np.uint64)
    gone = edges[rng.permutation(len(edges))[:removals_needed]]
    if not directed:   # removals name undirected edges in either orientation
        flip = rng.random(len(gone)) < 0.5
        gone[flip] = gone[flip][:, ::-1]
    next_insert = next_removal = 0
    batches = []
    for kind, size, count in plan:
        for index in range(count):
            ins = _insertions(kind, size, index)
            rem = size - ins
            u = np.concatenate([new_u[next_insert:next_insert + ins], gone[next_removal:next_removal + rem, 0]])
            v = np.concatenate([new_v[next_insert:next_insert + ins], gone[next_removal:next_removal + rem, 1]])
            w = np.concatenate([new_w[next_insert:next_insert + ins], np.zeros(rem, dtype=np.uint64)])
            flag = np.concatenate([np.ones(ins, dtype=bool), np.zeros(rem, dtype=bool)])
            next_insert += ins
            next_removal += rem
            if kind == "mixed":
                order = rng.permutation(size)
                u, v, w, flag = u[order], v[order], w[order], flag[order]
            batches.append(StreamBatch(kind, size, u.astype(np.uint32), v.astype(np.uint32), flag, w))
    return batches


def final_edges(edges: np.ndarray, weights: np.ndarray | None, directed: bool, batches) -> tuple:
    """The clean edge array (and weights) after applying `batches` to `edges` in order: the last
    record of each edge decides whether it is present, and an insertion sets its weight."""
    base = edge_keys(edges[:, 0], edges[:, 1], directed)
    if weights is None:
        weights = np.zeros(len(base), dtype=np.uint64)
    if not batches:
        return edges.copy(), weights.copy()
    u = np.concatenate([b.u for b in batches])
    v = np.concatenate([b.v for b in batches])
    ins = np.concatenate([b.insert for b in batches])
    w = np.concatenate([b.weight for b in batches])
    keys = edge_keys(u, v, directed)
    rev_keys = keys[::-1]
    touched, last_rev = unique_first(rev_keys)
    last = len(keys) - 1 - last_rev
    keep_base = ~member(base, touched)
    added = ins[last]
    all_keys = np.concatenate([base[keep_base], touched[added]])
    all_w = np.concatenate([weights[keep_base], w[last][added]])
    order = np.argsort(all_keys, kind="stable")
    return keys_to_edges(all_keys[order]), all_w[order]


def update_batch(kestrune, batch: StreamBatch):
    out = kestrune.UpdateBatch()
    add, remove = out.add, out.remove
    for u, v, ins, _ in batch.records():
        if ins:
            add(u, v)
        else:
            remove(u, v)
    return out


def weighted_update_batch(kestrune, batch: StreamBatch):
    out = kestrune.WeightedUpdateBatch()
    add, remove = out.add, out.remove
    for u, v, ins, w in batch.records():
        if ins:
            add(u, v, w)
        else:
            remove(u, v)
    return out


def weighted_graph(kestrune, edges: np.ndarray, weights: np.ndarray, n: int, directed: bool):
    """A `WeightedGraph` of n vertices holding `edges` with `weights` (built from one batch)."""
    batch = kestrune.WeightedUpdateBatch()
    add = batch.add
    for u, v, w in zip(edges[:, 0].tolist(), edges[:, 1].tolist(), weights.tolist()):
        add(u, v, w)
    graph = kestrune.WeightedGraph(n, directed)
    graph.apply(batch)
    return graph


def median_time(fn, reps: int = 3, budget: float = 20.0) -> tuple[float, int]:
    """Median wall time of `fn()` over up to `reps` runs; stops early once the runs took `budget`
    seconds in total (at least one run). Returns (median seconds, runs)."""
    times = []
    while len(times) < reps:
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
        if sum(times) >= budget:
            break
    return statistics.median(times), len(times)
