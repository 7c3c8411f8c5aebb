"""Seeded R-MAT graphs and update streams, shared by the benchmarks, the examples and the tests.

    from bench import workload
    edges = workload.rmat_edges(16)                      # (16 * 2**16, 2) uint32 rows
    stream = workload.make_stream(workload.clean_edges(edges, False), False, [("mixed", 100, 5)], seed=1)

A stream is a list of `StreamBatch` records held as NumPy arrays, so that every consumer (the
module's `UpdateBatch`, a weighted batch, networkit events, networkx edge lists) is built from the
same records. Insertions are new edges whose endpoints follow the graph's degree distribution (each
endpoint is an endpoint of a random existing edge), so the stream grows the graph the way R-MAT
does; removals are random existing edges. No record repeats an edge, no insertion adds an edge that
is present, and no removal takes one that is absent, so every record changes the graph in every
library, including those that keep multi-edges.

`random_changes` is the rougher generator of the single benchmarks: removals of rows drawn from
the generated array (present or not) and insertions of random pairs.
"""
from __future__ import annotations

import collections
from dataclasses import dataclass

import numpy as np

import kestrune

GRAPH500 = (0.57, 0.19, 0.19)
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


def list_entries(edges: np.ndarray, directed: bool) -> int:
    """The neighbour-list entries of the graph of an edge array (repeats dropped): an undirected
    edge is listed at both ends, a self-loop once."""
    u, v = edges[:, 0], edges[:, 1]
    if not directed:
        u, v = np.concatenate([u, v]), np.concatenate([v, u])
    return count_distinct(edge_keys(u, v, True))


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


def update_batch(batch: StreamBatch):
    out = kestrune.UpdateBatch()
    add, remove = out.add, out.remove
    for u, v, ins, _ in batch.records():
        if ins:
            add(u, v)
        else:
            remove(u, v)
    return out


def weighted_update_batch(batch: StreamBatch):
    out = kestrune.WeightedUpdateBatch()
    add, remove = out.add, out.remove
    for u, v, ins, w in batch.records():
        if ins:
            add(u, v, w)
        else:
            remove(u, v)
    return out


def weighted_batch(u, v, w):
    """A `WeightedUpdateBatch` adding the records (u, v, w) in order (lists or arrays)."""
    batch = kestrune.WeightedUpdateBatch()
    collections.deque(map(batch.add, _as_list(u), _as_list(v), _as_list(w)), maxlen=0)
    return batch


def weighted_batches(u, v, w, size: int) -> list:
    """The records (u, v, w) as `WeightedUpdateBatch`es of `size` records each, in order."""
    u, v, w = _as_list(u), _as_list(v), _as_list(w)
    return [weighted_batch(u[lo:lo + size], v[lo:lo + size], w[lo:lo + size]) for lo in range(0, len(u), size)]


def weighted_graph(edges: np.ndarray, weights: np.ndarray, n: int, directed: bool, chunk: int | None = None):
    """A `WeightedGraph` of n vertices holding `edges` with `weights` (one batch, or batches of `chunk`)."""
    graph = kestrune.WeightedGraph(n, directed)
    for batch in weighted_batches(edges[:, 0], edges[:, 1], weights, chunk or max(len(edges), 1)):
        graph.apply(batch)
    return graph


def _as_list(values):
    return values.tolist() if isinstance(values, np.ndarray) else values


def random_changes(rng, edges: np.ndarray, n: int, size: int, removals: int, degree_inserts: bool = False):
    """An `UpdateBatch` of `removals` removals of rows drawn from `edges`, then `size - removals`
    insertions: uniformly random pairs over n vertices, or with `degree_inserts` pairs of endpoints
    of random rows (the degree distribution); an insertion never adds a self-loop."""
    batch = kestrune.UpdateBatch()
    for u, v in edges[rng.integers(0, len(edges), size=removals)].tolist():
        batch.remove(u, v)
    if degree_inserts:
        ends = edges.reshape(-1)
        pairs = ends[rng.integers(0, len(ends), size=(size - removals, 2))]
    else:
        pairs = rng.integers(0, n, size=(size - removals, 2))
    loops = pairs[:, 0] == pairs[:, 1]
    pairs[loops, 1] = (pairs[loops, 1] + 1) % max(n, 2)
    for u, v in pairs.tolist():
        batch.add(u, v)
    return batch


# ---------------------------------------------------------------------------------------------
# R-MAT


def rmat_edges(scale: int, edge_factor: int = 16, seed: int = 1, abc=GRAPH500) -> np.ndarray:
    """An (edge_factor * 2**scale, 2) uint32 array of R-MAT edges over 2**scale vertices.

    Vertex ids are permuted with the same seed so that hubs are spread over the id range.
    """
    if scale > 32:
        raise ValueError("vertex ids are 32-bit: scale must be at most 32")
    rng = np.random.default_rng(seed)
    m = edge_factor << scale
    bits = _RmatBits(abc, m)
    src, dst = bits.draw(rng, scale, m)
    perm = rng.permutation(1 << scale).astype(np.uint32)
    edges = np.empty((m, 2), dtype=np.uint32)
    edges[:, 0] = perm[src]
    edges[:, 1] = perm[dst]
    return edges


def rmat_into(edges: np.ndarray, scale: int, seed: int, chunk: int = 1 << 22, abc=GRAPH500) -> None:
    """Fills `edges` (rows, 2) with R-MAT rows `chunk` rows at a time, ids permuted: no full-size
    temporaries, so the peak is the array plus one chunk. (Another sequence than `rmat_edges` of
    the same seed: the permutation is drawn first.)"""
    rng = np.random.default_rng(seed)
    perm = rng.permutation(1 << scale).astype(np.uint32)
    rows = len(edges)
    bits = _RmatBits(abc, min(chunk, rows))
    for start in range(0, rows, bits.size):
        k = min(bits.size, rows - start)
        src, dst = bits.draw(rng, scale, k)
        np.take(perm, src, out=edges[start:start + k, 0])
        np.take(perm, dst, out=edges[start:start + k, 1])


class _RmatBits:
    """Unpermuted R-MAT endpoints, drawn bit by bit into buffers reused from chunk to chunk."""

    def __init__(self, abc, size: int):
        a, b, c = abc
        self.ab = a + b
        self.c_norm = c / (1.0 - self.ab)
        self.a_norm = a / self.ab
        self.size = size
        self.r1, self.r2, self.threshold = np.empty(size), np.empty(size), np.empty(size)
        self.src_bit, self.dst_bit = np.empty(size, dtype=bool), np.empty(size, dtype=bool)
        self.shifted = np.empty(size, dtype=np.uint32)
        self.src, self.dst = np.empty(size, dtype=np.uint32), np.empty(size, dtype=np.uint32)

    def draw(self, rng, scale: int, k: int) -> tuple[np.ndarray, np.ndarray]:
        # Per bit: the source bit is set with probability c + d; the destination bit with
        # probability b / (a + b) when the source bit is clear and d / (c + d) when it is set.
        r1, r2, threshold = self.r1[:k], self.r2[:k], self.threshold[:k]
        src_bit, dst_bit, shifted = self.src_bit[:k], self.dst_bit[:k], self.shifted[:k]
        src, dst = self.src[:k], self.dst[:k]
        src.fill(0)
        dst.fill(0)
        for bit in range(scale):
            rng.random(out=r1)
            rng.random(out=r2)
            np.greater(r1, self.ab, out=src_bit)
            threshold.fill(self.a_norm)
            np.copyto(threshold, self.c_norm, where=src_bit)
            np.greater(r2, threshold, out=dst_bit)
            np.left_shift(src_bit, bit, out=shifted, dtype=np.uint32)
            src |= shifted
            np.left_shift(dst_bit, bit, out=shifted, dtype=np.uint32)
            dst |= shifted
        return src, dst
