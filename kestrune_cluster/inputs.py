"""What the driver accepts from callers: batches and edge lists as NumPy arrays, checked and turned
into the record arrays that go to the shards (or a BatchError that names the graph)."""
from __future__ import annotations

from typing import Any, NamedTuple, Union

import numpy as np
import numpy.typing as npt

from .errors import BatchError
from .journal import Records
from .shard import ID_LIMIT


class Batch(NamedTuple):
    """One graph's batch: records i = (u[i], v[i], insert[i]) in order, with weight[i] on a
    weighted graph (insert true adds the edge or sets its weight, false removes it)."""
    u: npt.ArrayLike
    v: npt.ArrayLike
    insert: npt.ArrayLike
    weight: npt.ArrayLike | None = None


BatchLike = Union[Batch, tuple[Any, ...]]
EdgesLike = Union[npt.ArrayLike, tuple[npt.ArrayLike, npt.ArrayLike]]


def check_limit(id_limit: int | None) -> int:
    if id_limit is None:
        return ID_LIMIT
    if not isinstance(id_limit, int) or not 0 < id_limit <= ID_LIMIT:
        raise ValueError(f"id_limit must be an integer from 1 to {ID_LIMIT}")
    return id_limit


def edge_records(name: str, plan: EdgesLike | None, weighted: bool, limit: int) -> Records:
    weights: Any = None
    given: Any = plan
    if isinstance(given, tuple):
        if len(given) != 2:
            raise BatchError(f"graph {name!r}: give edges, or (edges, weights)")
        given, weights = given
    edges = np.asarray(np.zeros((0, 2), np.uint32) if given is None else given)
    if edges.size == 0:
        edges = edges.reshape(0, 2).astype(np.uint32)
    if edges.ndim != 2 or edges.shape[1] != 2:
        raise BatchError(f"graph {name!r}: edges must be an (N, 2) array, not of shape {edges.shape}")
    u = id_array(name, "edges[:, 0]", edges[:, 0], limit)
    v = id_array(name, "edges[:, 1]", edges[:, 1], limit)
    if weighted:
        if weights is None:
            if len(u):
                raise BatchError(f"graph {name!r} is weighted: its edges need weights")
            weights = np.zeros(0, np.uint64)
        w = weight_array(name, np.asarray(weights))
        if len(w) != len(u):
            raise BatchError(f"graph {name!r}: mismatched array lengths (edges {len(u)}, weights {len(w)})")
    else:
        if weights is not None:
            raise BatchError(f"graph {name!r} is unweighted: its edges take no weights")
        w = np.zeros(len(u), np.uint64)
    return Records(u, v, np.ones(len(u), np.bool_), w)


def empty_records() -> Records:
    return Records(np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.bool_), np.zeros(0, np.uint64))


def id_array(name: str, label: str, values: npt.NDArray[Any], limit: int) -> npt.NDArray[np.uint32]:
    if len(values) == 0:
        return np.zeros(0, np.uint32)
    if values.dtype.kind not in "iu":
        raise BatchError(f"graph {name!r}: {label} must hold integer ids, not {values.dtype}")
    low, high = int(values.min()), int(values.max())
    if low < 0 or high >= limit:
        raise BatchError(f"graph {name!r}: id {low if low < 0 else high} in {label} is out of range"
                         f" (0 to {limit - 1})")
    return values.astype(np.uint32, copy=False)


def weight_array(name: str, values: npt.NDArray[Any]) -> npt.NDArray[np.uint64]:
    if values.ndim != 1:
        raise BatchError(f"graph {name!r}: weights must be one-dimensional")
    if len(values) == 0:
        return np.zeros(0, np.uint64)
    if values.dtype.kind not in "iu":
        raise BatchError(f"graph {name!r}: weights must be integers, not {values.dtype}")
    if values.dtype.kind == "i" and int(values.min()) < 0:
        raise BatchError(f"graph {name!r}: weight {int(values.min())} is negative")
    return values.astype(np.uint64, copy=False)


def check_batch(name: str, weighted: bool, id_limit: int, batch: BatchLike) -> tuple[Any, ...]:
    """(u, v, insert, weight or None) as uint32, uint32, bool and uint64 arrays, or BatchError."""
    parts = tuple(batch)
    if len(parts) == 4 and parts[3] is None:
        parts = parts[:3]
    if len(parts) not in (3, 4):
        raise BatchError(f"graph {name!r}: a batch is (u, v, insert) or (u, v, insert, weight)")
    if weighted and len(parts) != 4:
        raise BatchError(f"graph {name!r} is weighted: its batch needs weights (u, v, insert, weight)")
    if not weighted and len(parts) != 3:
        raise BatchError(f"graph {name!r} is unweighted: its batch takes no weights")
    arrays = [np.asarray(p) for p in parts]
    labels = ("u", "v", "insert", "weight")
    for label, array in zip(labels, arrays):
        if array.ndim != 1:
            raise BatchError(f"graph {name!r}: {label} must be a one-dimensional array, not of shape {array.shape}")
    lengths = [len(a) for a in arrays]
    if len(set(lengths)) != 1:
        shown = ", ".join(f"{label} {n}" for label, n in zip(labels, lengths))
        raise BatchError(f"graph {name!r}: mismatched array lengths ({shown})")
    u = id_array(name, "u", arrays[0], id_limit)
    v = id_array(name, "v", arrays[1], id_limit)
    flags = arrays[2]
    if len(flags) and flags.dtype != np.bool_:
        if flags.dtype.kind not in "iu" or not np.isin(flags, (0, 1)).all():
            raise BatchError(f"graph {name!r}: insert must hold booleans (or 0 and 1)")
    insert = flags.astype(np.bool_, copy=False) if len(flags) else np.zeros(0, np.bool_)
    weight = weight_array(name, arrays[3]) if weighted else None
    return u, v, insert, weight
