"""The six analytics a graph of the cluster can carry: their arguments, construction and results."""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Union

import numpy as np
import numpy.typing as npt

import kestrune

KINDS = ("bfs", "components", "kcore", "triangles", "pagerank", "sssp")

# Constructor arguments, then the keyword arguments that PageRank's apply takes on every batch.
_ARGUMENTS: dict[str, tuple[str, ...]] = {
    "bfs": ("source",),
    "components": (),
    "kcore": (),
    "triangles": (),
    "pagerank": ("damping", "local_iterations", "tol", "full_fallback_fraction"),
    "sssp": ("source",),
}
_REQUIRED = {"bfs": ("source",), "sssp": ("source",)}
_APPLY_ARGUMENTS = {"pagerank": ("local_iterations", "tol", "full_fallback_fraction")}

AnyGraph = Union[kestrune.Graph, kestrune.WeightedGraph]
AnyBatch = Union[kestrune.UpdateBatch, kestrune.WeightedUpdateBatch]


def check_arguments(kind: str, weighted: bool, args: Mapping[str, Any]) -> dict[str, Any]:
    """The arguments of one attachment, checked; raises ValueError or TypeError saying why not."""
    if kind not in _ARGUMENTS:
        raise ValueError(f"unknown analytic kind {kind!r}; the kinds are {', '.join(KINDS)}")
    if weighted != (kind == "sssp"):
        raise ValueError(f"analytic {kind!r} runs on {'weighted' if kind == 'sssp' else 'unweighted'} graphs only")
    extra = sorted(set(args) - set(_ARGUMENTS[kind]))
    if extra:
        raise TypeError(f"analytic {kind!r} takes no argument {', '.join(extra)}"
                        f" (it takes: {', '.join(_ARGUMENTS[kind]) or 'none'})")
    missing = [a for a in _REQUIRED.get(kind, ()) if a not in args]
    if missing:
        raise TypeError(f"analytic {kind!r} needs the argument {', '.join(missing)}")
    checked: dict[str, Any] = {}
    for name, value in args.items():
        if name in ("source", "local_iterations"):
            if isinstance(value, (bool, float)) or not isinstance(value, (int, np.integer)):
                raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
            value = int(value)
            top = 2**32 if name == "source" else 2**64
            if not 0 <= value < top:
                raise ValueError(f"{name} {value} is out of range (0 to {top - 1})")
        else:
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
                raise TypeError(f"{name} must be a number, not {type(value).__name__}")
            value = float(value)
        checked[name] = value
    return checked


def construct(kind: str, graph: AnyGraph, args: Mapping[str, Any]) -> Any:
    """A new analytic of the given kind on `graph`."""
    if kind == "bfs":
        return kestrune.IncrementalBFS(graph, args["source"])  # type: ignore[arg-type]
    if kind == "components":
        return kestrune.IncrementalComponents(graph)  # type: ignore[arg-type]
    if kind == "kcore":
        return kestrune.IncrementalKCore(graph)  # type: ignore[arg-type]
    if kind == "triangles":
        return kestrune.IncrementalTriangleCount(graph)  # type: ignore[arg-type]
    if kind == "pagerank":
        return kestrune.IncrementalPageRank(graph, args.get("damping", 0.85))  # type: ignore[arg-type]
    if kind == "sssp":
        return kestrune.IncrementalWeightedSSSP(graph, args["source"])  # type: ignore[arg-type]
    raise ValueError(f"unknown analytic kind {kind!r}")


def apply_keywords(kind: str, args: Mapping[str, Any]) -> dict[str, Any]:
    """The keyword arguments the analytic's apply takes on every batch."""
    return {k: args[k] for k in _APPLY_ARGUMENTS.get(kind, ()) if k in args}


def result(kind: str, analytic: Any, graph: AnyGraph) -> npt.NDArray[Any]:
    """The analytic's current result as a new NumPy array (a 0-d array for the triangle count)."""
    if kind == "bfs":
        return np.array(analytic.distances, dtype=np.uint32)
    if kind == "sssp":
        return np.array(analytic.distances, dtype=np.uint64)
    if kind == "components":
        n = graph.vertex_count
        component = analytic.component
        return np.fromiter((component(v) for v in range(n)), dtype=np.uint32, count=n)
    if kind == "kcore":
        return np.array(analytic.core, dtype=np.uint32)
    if kind == "triangles":
        return np.array(analytic.value(), dtype=np.uint64)
    if kind == "pagerank":
        return np.array(analytic.values, dtype=np.float64)
    raise ValueError(f"unknown analytic kind {kind!r}")


def build_batch(weighted: bool, u: npt.NDArray[np.uint32], v: npt.NDArray[np.uint32],
                insert: npt.NDArray[np.bool_], weight: npt.NDArray[np.uint64] | None) -> AnyBatch:
    """One update batch from the arrays of one graph, records in array order."""
    us, vs, flags = u.tolist(), v.tolist(), insert.tolist()
    if not weighted:
        batch = kestrune.UpdateBatch()
        add, remove = batch.add, batch.remove
        for a, b, keep in zip(us, vs, flags):
            if keep:
                add(a, b)
            else:
                remove(a, b)
        return batch
    assert weight is not None
    wbatch = kestrune.WeightedUpdateBatch()
    wadd, wremove = wbatch.add, wbatch.remove
    for a, b, keep, w in zip(us, vs, flags, weight.tolist()):
        if keep:
            wadd(a, b, w)
        else:
            wremove(a, b)
    return wbatch


def copy_graph(graph: AnyGraph, directed: bool, weighted: bool) -> AnyGraph:
    """A new graph holding the same edges and vertex count (not the same version)."""
    n = graph.vertex_count
    if weighted:
        copy = kestrune.WeightedGraph(n, directed)
        batch = kestrune.WeightedUpdateBatch()
        for x in range(n):
            for y, w in graph.neighbors(x):  # type: ignore[misc]
                batch.add(x, y, w)
        copy.apply(batch)
        return copy
    lists = [graph.neighbors(x) for x in range(n)]
    degrees = np.fromiter((len(a) for a in lists), dtype=np.int64, count=n)
    edges = np.empty((int(degrees.sum()), 2), dtype=np.uint32)
    edges[:, 0] = np.repeat(np.arange(n, dtype=np.uint32), degrees)
    edges[:, 1] = np.fromiter((y for a in lists for y in a), dtype=np.uint32, count=len(edges))
    plain = kestrune.from_numpy_edges(edges, directed=directed)
    if plain.vertex_count < n:
        grow = kestrune.UpdateBatch()
        grow.remove(n - 1, n - 1)  # names the highest id: the vertex range grows, no edge changes
        plain.apply(grow)
    return plain


def edge_count(graph: AnyGraph, directed: bool, weighted: bool) -> int:
    """Edges of the graph: ordered pairs when directed, unordered pairs (a self-loop once) when not."""
    n = graph.vertex_count
    total = loops = 0
    for x in range(n):
        neighbors = graph.neighbors(x)
        total += len(neighbors)
        if not directed:
            if weighted:
                loops += any(y == x for y, _ in neighbors)  # type: ignore[misc]
            else:
                loops += x in neighbors
    return total if directed else (total + loops) // 2
