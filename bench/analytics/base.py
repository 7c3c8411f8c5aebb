"""What the comparison suite needs to know of one analytic, and the result checks they share.

Each analytic module holds one `Analytic`: how the module builds it and reads its result, and a
table of the peers' recomputations of the same result, keyed by peer name. Results are compared
in one normal form:

- bfs, sssp: a NumPy array of distances with the module's unreachable value where no path exists;
- components: one label per vertex (any labelling; compared as partitions);
- kcore: core numbers; triangles: an int; pagerank: a float array.
"""
from __future__ import annotations

import statistics
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

import kestrune
from bench import workload
from bench.harness import min_median, timed

BFS_UNREACHABLE = 4294967295
SSSP_UNREACHABLE = (1 << 62) - 1
PAGERANK_DAMPING = 0.85
PAGERANK_TOL = 1e-9        # the default `tol` of IncrementalPageRank.apply
PAGERANK_L1_TOL = 1e-6     # the defaults of IncrementalPageRank.validate_against_full
PAGERANK_LINF_TOL = 1e-7


@dataclass(frozen=True)
class Analytic:
    key: str
    title: str
    classes: tuple[str, ...]              # what the module must have for it to be measured
    construct: Callable                   # (graph, source) -> the module's analytic
    read: Callable                        # (analytic, n) -> its result, normal form
    recompute: dict                       # peer name -> (peer, graph, directed, source) -> fn() -> raw result
    normalise: Callable                   # a peer's raw result -> normal form
    compare: Callable                     # (ours, reference) -> (passed, detail)
    weighted: bool = False                # runs on a WeightedGraph
    undirected_only: bool = False
    # peer name -> the recomputation the final checks compare with, where it is not `recompute`'s
    reference: dict = field(default_factory=dict)
    dynamic: dict = field(default_factory=dict)     # peer name -> Dynamic


@dataclass(frozen=True)
class Dynamic:
    """A peer's dynamic algorithm: `make(peer, graph, directed, source)` gives (update(events),
    result()); it is fed only batches of the `kinds` its documentation says it handles."""
    make: Callable
    kinds: tuple[str, ...] = ("insert", "delete", "mixed")


def distances(values, unreachable: int, dtype) -> np.ndarray:
    """Distances in the module's form: `unreachable` for infinite ones (a peer's infinity, or a
    float above 1e300). Distances must be below 2**53 to pass through float64 exactly."""
    arr = np.asarray(values, dtype=np.float64)
    out = np.full(len(arr), unreachable, dtype=dtype)
    finite = np.isfinite(arr) & (arr < 1e300)
    out[finite] = arr[finite].astype(dtype)
    return out


def from_dict(values: dict, n: int, fill, dtype) -> np.ndarray:
    """A vertex -> value mapping (networkx's results) as an array over n vertices, `fill` where a
    vertex has none (infinity for a distance)."""
    out = np.full(n, fill, dtype=dtype)
    out[np.fromiter(values.keys(), dtype=np.int64)] = np.fromiter(values.values(), dtype=dtype)
    return out


def same_values(ours, reference) -> tuple[bool, str]:
    if len(ours) != len(reference):
        return False, f"{len(ours)} values vs {len(reference)}"
    wrong = int(np.count_nonzero(np.asarray(ours) != np.asarray(reference)))
    return wrong == 0, ("all equal" if wrong == 0 else f"{wrong:,} differ")


def same_partition(ours, reference) -> tuple[bool, str]:
    if len(ours) != len(reference):
        return False, f"{len(ours)} values vs {len(reference)}"
    ok = workload.same_partition(ours, reference)
    return ok, f"{workload.count_distinct(reference):,} components" + ("" if ok else ", partitions differ")


def within_pagerank_tolerance(ours, reference) -> tuple[bool, str]:
    if len(ours) != len(reference):
        return False, f"{len(ours)} values vs {len(reference)}"
    diff = np.abs(np.asarray(ours) - np.asarray(reference))
    l1, linf = float(diff.sum()), float(diff.max()) if len(diff) else 0.0
    return l1 <= PAGERANK_L1_TOL and linf <= PAGERANK_LINF_TOL, f"L1 {l1:.2e}, L∞ {linf:.2e}"


def run_algorithm(make, result: str):
    """A recomputation by a networkit algorithm: `make()` builds it, it runs, the named result is read."""
    def run():
        algo = make()
        algo.run()
        return getattr(algo, result)()
    return run


# ---------------------------------------------------------------------------------------------
# The single benchmarks' tables of cases

KINDS = ("insert", "delete", "mixed")
SIZES = (1, 100, 10_000)


@dataclass(frozen=True)
class Changes:
    """One case of random changes: `kind` insert (all insertions), delete (all removals), mixed
    (each record either, with equal odds) or half (exactly half removals); `size` records.
    Removals name rows of the generated array; insertions are random pairs, or with
    `degree_inserts` pairs of endpoints of random rows."""
    kind: str
    size: int
    degree_inserts: bool = False

    @property
    def name(self) -> str:
        return f"{self.kind:<6} {self.size:>6}"

    def batch(self, rng, edges, n):
        removals = {"insert": 0, "delete": self.size, "half": self.size // 2}.get(self.kind)
        if removals is None:
            removals = int(rng.binomial(self.size, 0.5))
        return workload.random_changes(rng, edges, n, self.size, removals, self.degree_inserts)


def changes(kinds=KINDS, sizes=SIZES, degree_inserts=False) -> tuple[Changes, ...]:
    return tuple(Changes(kind, size, degree_inserts) for kind in kinds for size in sizes)


def import_graph(edges, scale: int, directed: bool = False, what: str = "edge records"):
    """`from_numpy_edges` of the R-MAT array, timed and described in one line."""
    t, graph = timed(lambda: kestrune.from_numpy_edges(edges, directed))
    print(f"R-MAT scale {scale}: {graph.vertex_count} vertices, {len(edges)} {what}, import {t:.2f} s", flush=True)
    return graph


def time_cases(label: str, apply, cases, rng, edges, n, repeats: int, full: float | None = None) -> dict:
    """Times `apply(batch)` for every case (a fresh batch per repetition, built before its timing),
    prints one line per case and returns {case: times}."""
    out = {}
    for case in cases:
        times = []
        for _ in range(repeats):
            batch = case.batch(rng, edges, n)
            times.append(timed(lambda: apply(batch))[0])
        out[case] = times
        relative = f"  ({statistics.median(times) / full:.2e} of a full computation)" if full else ""
        print(f"{label}: apply of {case.name} changes  {min_median(times)}{relative}", flush=True)
    return out
