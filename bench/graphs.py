"""Seeded graph generators shared by the benchmarks and the streaming demo."""
from __future__ import annotations

import numpy as np

GRAPH500 = (0.57, 0.19, 0.19)


def rmat_edges(scale: int, edge_factor: int = 16, seed: int = 1, abc=GRAPH500) -> np.ndarray:
    """An (edge_factor * 2**scale, 2) uint32 array of R-MAT edges over 2**scale vertices.

    Vertex ids are permuted with the same seed so that hubs are spread over the id range.
    """
    a, b, c = abc
    rng = np.random.default_rng(seed)
    m = edge_factor << scale
    src = np.zeros(m, dtype=np.uint64)
    dst = np.zeros(m, dtype=np.uint64)
    ab = a + b
    c_norm = c / (1.0 - ab)
    a_norm = a / ab
    for bit in range(scale):
        r1 = rng.random(m)
        r2 = rng.random(m)
        src_bit = r1 > ab
        dst_bit = np.where(src_bit, r2 > c_norm, r2 > a_norm)
        src |= src_bit.astype(np.uint64) << np.uint64(bit)
        dst |= dst_bit.astype(np.uint64) << np.uint64(bit)
    perm = rng.permutation(1 << scale).astype(np.uint64)
    edges = np.empty((m, 2), dtype=np.uint32)
    edges[:, 0] = perm[src]
    edges[:, 1] = perm[dst]
    return edges


def random_batch_pairs(n_vertices: int, size: int, seed: int) -> np.ndarray:
    """`size` uniformly random (u, v) pairs over `n_vertices` vertices."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, n_vertices, size=(size, 2), dtype=np.uint32)
