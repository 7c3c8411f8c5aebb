"""Seeded graph generators shared by the benchmarks and the streaming demo."""
from __future__ import annotations

import numpy as np

GRAPH500 = (0.57, 0.19, 0.19)


def rmat_edges(scale: int, edge_factor: int = 16, seed: int = 1, abc=GRAPH500) -> np.ndarray:
    """An (edge_factor * 2**scale, 2) uint32 array of R-MAT edges over 2**scale vertices.

    Vertex ids are permuted with the same seed so that hubs are spread over the id range.
    """
    a, b, c = abc
    if scale > 32:
        raise ValueError("vertex ids are 32-bit: scale must be at most 32")
    rng = np.random.default_rng(seed)
    m = edge_factor << scale
    src = np.zeros(m, dtype=np.uint32)
    dst = np.zeros(m, dtype=np.uint32)
    ab = a + b
    c_norm = c / (1.0 - ab)
    a_norm = a / ab
    # Per bit: the source bit is set with probability c + d; the destination bit with probability
    # b / (a + b) when the source bit is clear and d / (c + d) when it is set. Buffers are reused.
    r1 = np.empty(m)
    r2 = np.empty(m)
    threshold = np.empty(m)
    src_bit = np.empty(m, dtype=bool)
    dst_bit = np.empty(m, dtype=bool)
    shifted = np.empty(m, dtype=np.uint32)
    for bit in range(scale):
        rng.random(out=r1)
        rng.random(out=r2)
        np.greater(r1, ab, out=src_bit)
        threshold.fill(a_norm)
        np.copyto(threshold, c_norm, where=src_bit)
        np.greater(r2, threshold, out=dst_bit)
        np.left_shift(src_bit, bit, out=shifted, dtype=np.uint32)
        src |= shifted
        np.left_shift(dst_bit, bit, out=shifted, dtype=np.uint32)
        dst |= shifted
    perm = rng.permutation(1 << scale).astype(np.uint32)
    edges = np.empty((m, 2), dtype=np.uint32)
    edges[:, 0] = perm[src]
    edges[:, 1] = perm[dst]
    return edges


def random_batch_pairs(n_vertices: int, size: int, seed: int) -> np.ndarray:
    """`size` uniformly random (u, v) pairs over `n_vertices` vertices."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, n_vertices, size=(size, 2), dtype=np.uint32)
