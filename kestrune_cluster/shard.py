"""One shard: many named graphs with their analytics, and the journal that rebuilds them.

`ShardCore` is a plain class; the cluster runs it as a Ray actor, and it can be used in-process
as it is. Every method that changes a graph journals the change before it returns, so that a new
instance made over the same directory (a restarted actor) rebuilds the same graphs, analytics and
results by replaying the journal before it serves a call.
"""
from __future__ import annotations

import os
import time
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import kestrune

from . import analytics as an
from . import journal
from .journal import Records

ID_LIMIT = 2**32


class Attached:
    """One analytic of a graph, on its own copy of the graph unless it drives the graph itself."""

    __slots__ = ("kind", "args", "apply_keywords", "graph", "analytic")

    def __init__(self, kind: str, args: dict[str, Any], graph: an.AnyGraph) -> None:
        self.kind = kind
        self.args = args
        self.apply_keywords = an.apply_keywords(kind, args)
        self.graph = graph
        self.analytic = an.construct(kind, graph, args)


class GraphState:
    """A named graph: its base graph (whose figures are reported) and its analytics. Each analytic
    applies every batch to its own graph; the first analytic attached while none is drives the
    base graph itself, and a graph without analytics applies batches to the base graph."""

    __slots__ = ("name", "directed", "weighted", "id_limit", "base", "analytics", "batches", "_edges")

    def __init__(self, name: str, directed: bool, weighted: bool, id_limit: int, base: an.AnyGraph) -> None:
        self.name = name
        self.directed = directed
        self.weighted = weighted
        self.id_limit = id_limit
        self.base = base
        self.analytics: dict[str, Attached] = {}
        self.batches = 0  # apply calls received, including empty batches
        self._edges: tuple[int, int] | None = None  # (version, edge count) of the last count

    def attach(self, name: str, kind: str, args: dict[str, Any]) -> None:
        if any(a.graph is self.base for a in self.analytics.values()):
            graph = an.copy_graph(self.base, self.directed, self.weighted)
        else:
            graph = self.base
        self.analytics[name] = Attached(kind, args, graph)

    def apply(self, batch: an.AnyBatch) -> None:
        driven = False
        for a in self.analytics.values():
            a.analytic.apply(batch, **a.apply_keywords)
            driven = driven or a.graph is self.base
        if not driven:
            self.base.apply(batch)  # type: ignore[arg-type]
        self.batches += 1

    def figures(self) -> tuple[int, int, int]:
        version = self.base.version
        if self._edges is None or self._edges[0] != version:
            self._edges = (version, an.edge_count(self.base, self.directed, self.weighted))
        return self.base.vertex_count, version, self._edges[1]


def _check_ids(name: str, column: str, values: npt.NDArray[Any], limit: int) -> None:
    if len(values) == 0:
        return
    low, high = int(values.min()), int(values.max())
    if low < 0 or high >= limit:
        bad = low if low < 0 else high
        raise ValueError(f"graph {name!r}: id {bad} in {column} is out of range (0 to {limit - 1})")


def _fill(directed: bool, weighted: bool, vertices: int, u: npt.NDArray[np.uint32], v: npt.NDArray[np.uint32],
          weight: npt.NDArray[np.uint64] | None) -> an.AnyGraph:
    """A new graph holding the given edges, applied as one batch, over at least `vertices` ids."""
    if weighted:
        wgraph = kestrune.WeightedGraph(vertices, directed)
        if len(u):
            wgraph.apply(an.build_batch(True, u, v, np.ones(len(u), np.bool_), weight))  # type: ignore[arg-type]
        return wgraph
    needed = int(max(u.max(), v.max())) + 1 if len(u) else 0
    if len(u) and vertices <= needed:
        return kestrune.from_numpy_edges(np.column_stack([u, v]), directed=directed)
    graph = kestrune.Graph(vertices, directed)
    if len(u):
        graph.apply(an.build_batch(False, u, v, np.ones(len(u), np.bool_), None))  # type: ignore[arg-type]
    return graph


def _load_parquet(plan: Mapping[str, Any]) -> tuple[an.AnyGraph, int]:
    """The graph a create plan describes from its Parquet source, and the number of rows read."""
    import pyarrow.compute as pc  # type: ignore[import-untyped]
    import pyarrow.dataset as ds  # type: ignore[import-untyped]

    source = plan["parquet"]
    name, weighted, directed = plan["graph"], plan["weighted"], plan["directed"]
    columns = [source["src"], source["dst"]] + ([source["weight"]] if weighted else [])
    condition = None
    for column, value in (source.get("where") or {}).items():
        term = ds.field(column) == value
        condition = term if condition is None else condition & term
    table = ds.dataset(source["path"], format="parquet").to_table(columns=columns, filter=condition)
    for column in columns[:2]:
        if table.num_rows and table.column(column).null_count:
            raise ValueError(f"graph {name!r}: column {column!r} holds nulls")
        if table.num_rows:
            low_high = pc.min_max(table.column(column)).as_py()
            _check_ids(name, column, np.array([low_high["min"], low_high["max"]], dtype=object),
                       plan["id_limit"])
    vertices = plan["vertices"]
    if not weighted:
        graph = kestrune.from_arrow_table(table, source["src"], source["dst"], directed)
        if graph.vertex_count < vertices:  # fewer ids than asked for: fill a graph of that size instead
            u = np.asarray(table.column(source["src"]).to_numpy(zero_copy_only=False), dtype=np.uint32)
            v = np.asarray(table.column(source["dst"]).to_numpy(zero_copy_only=False), dtype=np.uint32)
            return _fill(directed, False, vertices, u, v, None), table.num_rows
        return graph, table.num_rows
    w = table.column(source["weight"])
    if w.null_count or (table.num_rows and pc.min(w).as_py() < 0):
        raise ValueError(f"graph {name!r}: weight column {source['weight']!r} holds nulls or negative values")
    u = np.asarray(table.column(source["src"]).to_numpy(zero_copy_only=False), dtype=np.uint32)
    v = np.asarray(table.column(source["dst"]).to_numpy(zero_copy_only=False), dtype=np.uint32)
    return _fill(directed, True, vertices, u, v, np.asarray(w.to_numpy(zero_copy_only=False), np.uint64)), table.num_rows


class ShardCore:
    """The graphs of one shard. `storage` is the cluster's directory (None: nothing is durable);
    this shard's journal lives in its subdirectory `shard-NNNN`."""

    def __init__(self, index: int, storage: str | None = None, fsync: bool = False) -> None:
        self.index = index
        self.graphs: dict[str, GraphState] = {}
        self.unavailable: dict[str, str] = {}  # graphs that could not be rebuilt, with the reason
        self.directory = Path(storage) / f"shard-{index:04d}" if storage is not None else None
        self.replayed = 0
        self._journal: journal.Writer | None = None
        started = time.perf_counter()
        if self.directory is not None:
            self.incarnation = len(journal.segments(self.directory))
            self._replay(None)
            self._journal = journal.Writer(self.directory, fsync)
        else:
            self.incarnation = 0
        self.replay_seconds = time.perf_counter() - started

    # --- journal -----------------------------------------------------------------------------

    def _write(self, event: dict[str, Any], records: Records = journal.EMPTY) -> None:
        if self._journal is not None:
            self._journal.write(event, records)

    def _replay(self, only: set[str] | None) -> None:
        """Rebuilds from the journal every graph (only those in `only` when given)."""
        assert self.directory is not None
        for event, records in journal.read(self.directory):
            self.replayed += 1
            op = event["op"]
            offsets = event.get("offsets")
            for i, name in enumerate(event["graphs"]):
                if only is not None and name not in only:
                    continue
                if name in self.unavailable and op != "create":
                    continue
                part = records.piece(offsets[i], offsets[i + 1]) if offsets else records
                try:
                    if op == "create":
                        self.unavailable.pop(name, None)
                        self._create_one(event["plans"][i], part, replaying=True)
                    elif op == "attach":
                        self.graphs[name].attach(event["name"], event["kind"], event["args"])
                    elif op == "detach":
                        del self.graphs[name].analytics[event["name"]]
                    elif op == "drop":
                        del self.graphs[name]
                    elif op == "apply":
                        state = self.graphs[name]
                        state.apply(an.build_batch(state.weighted, part.u, part.v, part.insert, part.weight))
                except Exception as error:  # the graph cannot be rebuilt: say so on every call naming it
                    self.graphs.pop(name, None)
                    self.unavailable[name] = f"could not be rebuilt from its journal ({op}): {error!r}"

    def _rebuild(self, names: set[str]) -> None:
        """Rebuilds graphs from the journal after a failure left them out of step with it."""
        for name in names:
            self.graphs.pop(name, None)
            if self.directory is None:
                self.unavailable[name] = "a failure left it inconsistent and the cluster has no storage to rebuild it from"
        if self.directory is not None:
            self._replay(names)

    def _reopen_journal(self) -> None:
        """After a failed write, continues in a new segment: the old one ends where the failed
        record began to be written, and nothing may follow it there."""
        assert self._journal is not None and self.directory is not None
        try:
            self._journal.close()
        except Exception:
            pass
        self._journal = journal.Writer(self.directory, self._journal.fsync)

    def _state(self, name: str) -> GraphState:
        state = self.graphs.get(name)
        if state is None:
            if name in self.unavailable:
                raise LookupError(f"graph {name!r} is unavailable: {self.unavailable[name]}")
            raise LookupError(f"graph {name!r} is not on shard {self.index}")
        return state

    # --- changes -----------------------------------------------------------------------------

    def _create_one(self, plan: dict[str, Any], records: Records, replaying: bool) -> None:
        name = plan["graph"]
        if name in self.graphs:
            raise ValueError(f"graph {name!r} exists already")
        if plan["source"] == "parquet":
            graph, rows = _load_parquet(plan)
            if replaying and rows != plan["parquet"]["rows"]:
                raise ValueError(f"its Parquet source {plan['parquet']['path']!r} now gives {rows} rows,"
                                 f" not the {plan['parquet']['rows']} it was built from")
            plan["parquet"]["rows"] = rows
        else:
            graph = _fill(plan["directed"], plan["weighted"], plan["vertices"], records.u, records.v,
                          records.weight if plan["weighted"] else None)
        self.graphs[name] = GraphState(name, plan["directed"], plan["weighted"], plan["id_limit"], graph)

    def create(self, plans: list[dict[str, Any]], records: Records, offsets: list[int]) -> dict[str, str]:
        """Creates graphs from their plans (edges of graph i in records[offsets[i]:offsets[i+1]]).
        Returns the graphs that failed, with the reason; the others exist and are journaled."""
        failed: dict[str, str] = {}
        done: list[int] = []
        for i, plan in enumerate(plans):
            part = records.piece(offsets[i], offsets[i + 1])
            try:
                self._create_one(plan, part, replaying=False)
                self.unavailable.pop(plan["graph"], None)
                done.append(i)
            except Exception as error:
                failed[plan["graph"]] = f"{type(error).__name__}: {error}"
        if done:
            kept = [records.piece(offsets[i], offsets[i + 1]) for i in done]
            joined = Records.join(kept)
            sizes = np.cumsum([0] + [len(k.u) for k in kept]).tolist()
            self._write({"op": "create", "graphs": [plans[i]["graph"] for i in done],
                         "plans": [plans[i] for i in done], "offsets": sizes}, joined)
        return failed

    def attach(self, names: Sequence[str], analytic: str, kind: str, args: dict[str, Any]) -> dict[str, str]:
        """Attaches an analytic under the name `analytic` to each graph; returns the failures."""
        failed: dict[str, str] = {}
        done = []
        for name in names:
            try:
                state = self._state(name)
                if analytic in state.analytics:
                    raise ValueError(f"graph {name!r} has an analytic named {analytic!r} already")
                state.attach(analytic, kind, args)
                done.append(name)
            except Exception as error:
                failed[name] = f"{type(error).__name__}: {error}"
        if done:
            self._write({"op": "attach", "graphs": done, "name": analytic, "kind": kind, "args": args})
        return failed

    def detach(self, names: Sequence[str], analytic: str) -> None:
        for name in names:
            del self._state(name).analytics[analytic]
        self._write({"op": "detach", "graphs": list(names), "name": analytic})

    def drop(self, names: Sequence[str]) -> None:
        for name in names:
            self.graphs.pop(name, None)
            self.unavailable.pop(name, None)
        self._write({"op": "drop", "graphs": list(names)})

    def apply(self, names: Sequence[str], seqs: Sequence[int], offsets: Sequence[int],
              u: npt.NDArray[np.uint32], v: npt.NDArray[np.uint32], insert: npt.NDArray[np.bool_],
              weight: npt.NDArray[np.uint64] | None) -> dict[str, Any]:
        """Applies to graph names[i] the records offsets[i]:offsets[i+1], if the graph has received
        exactly seqs[i] batches before; a graph that holds seqs[i] + 1 already received this batch
        (the call is a retry after a restart) and is left alone.

        Returns {"status": {graph: "applied" | "already" | reason}, "seconds": {...}}: the time spent
        building update batches, inside apply, journaling, in all, and the process's CPU time."""
        started, cpu = time.perf_counter(), time.process_time()
        build = inside = 0.0
        status: dict[str, str] = {}
        applied: list[int] = []
        for i, name in enumerate(names):
            state = self.graphs.get(name)
            if state is None:
                status[name] = self.unavailable.get(name, f"graph {name!r} is not on shard {self.index}")
                continue
            if state.batches == seqs[i] + 1:
                status[name] = "already"
                continue
            if state.batches != seqs[i]:
                status[name] = (f"out of step: graph {name!r} has received {state.batches} batches,"
                                f" the call expected {seqs[i]}")
                continue
            a, b = offsets[i], offsets[i + 1]
            t0 = time.perf_counter()
            batch = an.build_batch(state.weighted, u[a:b], v[a:b], insert[a:b],
                                   weight[a:b] if weight is not None else None)
            t1 = time.perf_counter()
            try:
                state.apply(batch)
            except Exception as error:
                status[name] = f"{type(error).__name__}: {error}"
                self._rebuild({name})
                continue
            finally:
                t2 = time.perf_counter()
                build += t1 - t0
                inside += t2 - t1
            status[name] = "applied"
            applied.append(i)
        t3 = time.perf_counter()
        if applied:
            whole = Records(u, v, insert, weight if weight is not None else np.zeros(len(u), np.uint64))
            if len(applied) == len(names):
                records, sizes = whole, list(offsets)
            else:
                kept = [whole.piece(offsets[i], offsets[i + 1]) for i in applied]
                records = Records.join(kept)
                sizes = np.cumsum([0] + [len(k.u) for k in kept]).tolist()
            try:
                self._write({"op": "apply", "graphs": [names[i] for i in applied], "offsets": sizes}, records)
            except Exception as error:  # not durable, so not applied: the graphs go back to their journal
                taken_back = {names[i] for i in applied}
                for name in taken_back:
                    status[name] = (f"the journal could not be written ({type(error).__name__}: {error});"
                                    " the batch was taken back")
                self._reopen_journal()
                self._rebuild(taken_back)
        t4 = time.perf_counter()
        return {"status": status, "seconds": {"build": build, "apply": inside, "journal": t4 - t3,
                                              "total": t4 - started, "cpu": time.process_time() - cpu}}

    # --- reads -------------------------------------------------------------------------------

    def results(self, names: Sequence[str], analytic: str) -> list[npt.NDArray[Any]]:
        out = []
        for name in names:
            state = self._state(name)
            attached = state.analytics.get(analytic)
            if attached is None:
                raise LookupError(f"analytic {analytic!r} is not attached to graph {name!r}")
            out.append(an.result(attached.kind, attached.analytic, attached.graph))
        return out

    def figures(self, names: Sequence[str]) -> list[tuple[int, int, int]]:
        return [self._state(name).figures() for name in names]

    def describe(self) -> dict[str, Any]:
        """What the shard holds: per graph its shape, analytics and batch count."""
        return {
            "index": self.index,
            "pid": os.getpid(),
            "incarnation": self.incarnation,
            "replayed_events": self.replayed,
            "replay_seconds": self.replay_seconds,
            "graphs": {name: {"directed": s.directed, "weighted": s.weighted, "id_limit": s.id_limit,
                              "batches": s.batches,
                              "analytics": {a: {"kind": x.kind, "args": x.args} for a, x in s.analytics.items()}}
                       for name, s in self.graphs.items()},
            "unavailable": dict(self.unavailable),
        }

    def close(self) -> None:
        if self._journal is not None:
            self._journal.close()
            self._journal = None
