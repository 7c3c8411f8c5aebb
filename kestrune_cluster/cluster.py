"""The driver side: one object that opens a Ray cluster, makes the shards and routes every call."""
from __future__ import annotations

import json
import os
import time
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NamedTuple, overload

import numpy as np
import numpy.typing as npt

from . import analytics as an
from .errors import (AnalyticNotAttachedError, BatchError, ClusterError, GraphExistsError, GraphUnavailableError,
                     OperationError, PartialApplyError, ShardLostError, UnknownGraphError, name_list)
from .inputs import BatchLike, EdgesLike, check_batch, check_limit, edge_records, empty_records
from .journal import Records
from .routing import shard_of
from .shard import ShardCore

_FORMAT = 1


class GraphFigures(NamedTuple):
    vertex_count: int
    version: int
    edge_count: int


@dataclass
class ApplyReport:
    """What one `Cluster.apply` call did and where its time went (seconds). `shards` holds each
    shard's own account: `build` (turning arrays into update batches), `apply` (inside the
    analytics' and graphs' apply), `journal` (writing the batch down) and `total`."""
    graphs: int
    records: int
    seconds: float
    route_seconds: float
    shards: dict[int, dict[str, float]] = field(default_factory=dict)

    @property
    def apply_seconds(self) -> float:
        """Time inside apply, added up over the shards (they run side by side)."""
        return sum(s["apply"] for s in self.shards.values())

    @property
    def transfer_seconds(self) -> float:
        """Wall time of the call beyond routing and the busiest shard's own work: moving the
        arrays to the shards and the answers back, and waiting to be scheduled."""
        busiest = max((s["total"] for s in self.shards.values()), default=0.0)
        return max(0.0, self.seconds - self.route_seconds - busiest)


@dataclass
class _GraphInfo:
    shard: int
    directed: bool
    weighted: bool
    id_limit: int
    analytics: dict[str, str] = field(default_factory=dict)  # name -> kind
    batches: int = 0  # apply calls the graph has received


def _failure(shard: int, lost: Mapping[int, str], answer: Any, name: str) -> str | None:
    """Why a shard's answer to a create or attach call says that `name` failed, or None."""
    if shard in lost:
        return f"shard {shard} was lost: {lost[shard]}"
    if not isinstance(answer, dict):
        return f"shard {shard} failed: {answer!r}"
    if name in answer:
        return str(answer[name])
    return None


def _as_names(graphs: str | Iterable[str]) -> tuple[list[str], bool]:
    if isinstance(graphs, str):
        return [graphs], True
    return list(graphs), False


class Cluster:
    """Many named graphs spread over `shards` Ray actors by a stable hash of their names.

    `storage`: a directory on storage every machine can reach; each shard keeps there the source
    of each of its graphs and a journal of every change since, and a shard that dies is restarted
    (up to `max_restarts` times) and rebuilds its graphs from them before it serves again. Without
    storage nothing is durable and a shard that dies is lost. `resume=True` continues a cluster
    whose storage exists (same number of shards): its graphs are rebuilt as they were.

    Ray: when this process has initialised Ray already (for instance with `start_local_ray`),
    that is used; otherwise `ray.init(address=address, **init_kwargs)`: with no address it joins
    the cluster `ray start` made on this machine or starts a local one, and `close` ends it again.
    """

    def __init__(self, shards: int = 2, storage: str | os.PathLike[str] | None = None, *,
                 address: str | None = None, resume: bool = False, max_restarts: int = 3,
                 shard_cpus: float = 1.0, fsync: bool = False, **init_kwargs: Any) -> None:
        import ray

        if shards < 1:
            raise ValueError("a cluster needs at least one shard")
        self._owns_ray = False
        if not ray.is_initialized():
            ray.init(address=address, **init_kwargs)
            self._owns_ray = True
        self.storage = Path(storage).resolve() if storage is not None else None
        if self.storage is not None:
            self._open_storage(shards, resume)
        elif resume:
            raise ValueError("resume=True needs the storage directory to resume from")
        restarts = max_restarts if self.storage is not None else 0
        actor: Any = ray.remote(ShardCore).options(max_restarts=restarts, max_task_retries=restarts,
                                                   num_cpus=shard_cpus)
        self._handles: list[Any] = [actor.remote(i, str(self.storage) if self.storage else None, fsync) for i in range(shards)]
        self._lost: dict[int, str] = {}
        self._stale: set[int] = set()  # shards whose batch counts must be read again before the next apply
        self._graphs: dict[str, _GraphInfo] = {}
        for shard, description in self._gather({i: h.describe.remote() for i, h in enumerate(self._handles)},
                                               "opening the shards").items():
            for name, g in description["graphs"].items():
                self._graphs[name] = _GraphInfo(shard, g["directed"], g["weighted"], g["id_limit"],
                                                {a: x["kind"] for a, x in g["analytics"].items()}, g["batches"])

    def _open_storage(self, shards: int, resume: bool) -> None:
        assert self.storage is not None
        meta = self.storage / "cluster.json"
        if meta.exists():
            if not resume:
                raise ClusterError(f"{self.storage} holds a cluster already; pass resume=True to continue it,"
                                   " or name an empty directory")
            found = json.loads(meta.read_text())
            if found.get("shards") != shards:
                raise ClusterError(f"{self.storage} holds a cluster of {found.get('shards')} shards, not {shards}:"
                                   " graph names would route to other shards")
        elif resume:
            raise ClusterError(f"{self.storage} holds no cluster to resume")
        else:
            self.storage.mkdir(parents=True, exist_ok=True)
            meta.write_text(json.dumps({"format": _FORMAT, "shards": shards}))

    # --- plumbing ------------------------------------------------------------------------------

    @property
    def shard_count(self) -> int:
        return len(self._handles)

    @property
    def shard_handles(self) -> list[Any]:
        """The shards' Ray actor handles, by shard index."""
        return list(self._handles)

    def shard_of(self, name: str) -> int:
        return shard_of(name, len(self._handles))

    def graphs(self) -> list[str]:
        return list(self._graphs)

    def analytics(self, name: str) -> dict[str, str]:
        """The analytics attached to a graph: their names and kinds."""
        return dict(self._info([name])[0].analytics)

    def __contains__(self, name: object) -> bool:
        return name in self._graphs

    def __len__(self) -> int:
        return len(self._graphs)

    def _info(self, names: Sequence[str]) -> list[_GraphInfo]:
        unknown = [n for n in names if n not in self._graphs]
        if unknown:
            raise UnknownGraphError(unknown)
        infos = [self._graphs[n] for n in names]
        for shard in sorted({i.shard for i in infos} & set(self._lost)):
            raise ShardLostError(shard, [n for n, i in zip(names, infos) if i.shard == shard], self._lost[shard])
        return infos

    def _by_shard(self, names: Sequence[str]) -> dict[int, list[str]]:
        groups: dict[int, list[str]] = {}
        for name, info in zip(names, self._info(names)):
            groups.setdefault(info.shard, []).append(name)
        return groups

    def _gather(self, refs: Mapping[int, Any], what: str) -> dict[int, Any]:
        """Each shard's answer; a shard that died past its restarts is marked lost and raises."""
        import ray

        answers, lost = self._gather_all(refs)
        for shard, detail in lost.items():
            raise ShardLostError(shard, [n for n, i in self._graphs.items() if i.shard == shard], detail)
        for shard, answer in answers.items():
            if isinstance(answer, ray.exceptions.RayTaskError):
                cause = answer.cause if answer.cause is not None else answer
                if isinstance(cause, LookupError):
                    raise GraphUnavailableError(str(cause.args[0]) if cause.args else str(cause)) from None
                raise ClusterError(f"{what} failed on shard {shard}: {cause!r}") from cause
        return dict(answers)

    def _gather_all(self, refs: Mapping[int, Any]) -> tuple[dict[int, Any], dict[int, str]]:
        import ray

        answers: dict[int, Any] = {}
        lost: dict[int, str] = {}
        for shard, ref in refs.items():
            try:
                answers[shard] = ray.get(ref)
            except ray.exceptions.ActorDiedError as error:
                lost[shard] = self._lost[shard] = str(error).strip().splitlines()[0]
            except ray.exceptions.RayActorError as error:  # unavailable for now: this call's outcome is unknown
                lost[shard] = str(error).strip().splitlines()[0]
                self._stale.add(shard)
            except ray.exceptions.RayTaskError as error:
                answers[shard] = error
                self._stale.add(shard)
        return answers, lost

    # --- graphs --------------------------------------------------------------------------------

    def create_graph(self, name: str, *, directed: bool = False, weighted: bool = False, vertices: int = 0,
                     edges: npt.ArrayLike | None = None, weights: npt.ArrayLike | None = None,
                     id_limit: int | None = None) -> None:
        """Creates one graph, empty or from an (N, 2) edge array (and N weights when weighted),
        applied as one batch. `id_limit`: ids at or above it are refused in every later batch."""
        plan: Any = np.zeros((0, 2), np.uint32) if edges is None else edges
        if weights is not None:
            plan = (plan, weights)
        self.create_graphs({name: plan}, directed=directed, weighted=weighted, vertices=vertices, id_limit=id_limit)

    def create_graphs(self, graphs: Iterable[str] | Mapping[str, EdgesLike], *, directed: bool = False,
                      weighted: bool = False, vertices: int = 0, id_limit: int | None = None) -> None:
        """Creates many graphs of one shape: empty ones from names, or from a mapping of names to
        (N, 2) edge arrays (to (edges, weights) pairs when weighted)."""
        limit = check_limit(id_limit)
        edges_of = dict(graphs) if isinstance(graphs, Mapping) else {n: None for n in graphs}
        taken = [n for n in edges_of if n in self._graphs]
        if taken:
            raise GraphExistsError(f"graphs exist already: {name_list(taken)}")
        if not isinstance(vertices, int) or vertices < 0:
            raise ValueError("vertices must be a non-negative integer")
        groups: dict[int, list[tuple[dict[str, Any], Records]]] = {}
        for name, plan in edges_of.items():
            if not isinstance(name, str) or not name:
                raise TypeError(f"graph names are non-empty strings, not {name!r}")
            records = edge_records(name, plan, weighted, limit)
            entry = {"graph": name, "directed": bool(directed), "weighted": bool(weighted),
                     "vertices": vertices, "id_limit": limit, "source": "arrays"}
            groups.setdefault(shard_of(name, len(self._handles)), []).append((entry, records))
        self._create(groups, "creating graphs")

    def load_parquet(self, name: str, path: str | os.PathLike[str], *, src: str = "src", dst: str = "dst",
                     weight: str | None = None, where: Mapping[str, Any] | None = None, directed: bool = False,
                     vertices: int = 0, id_limit: int | None = None) -> None:
        """Creates a graph on its shard from a Parquet file or dataset directory that the shard's
        machine reads itself (the edges never pass through this process): the columns `src` and
        `dst` (and `weight`, which makes a weighted graph), of the rows where each column named in
        `where` equals its value. The source must stay as it is while the graph lives: a restarted
        shard rebuilds the graph from it (and refuses if it gives another number of rows)."""
        if name in self._graphs:
            raise GraphExistsError(f"graph {name!r} exists already")
        limit = check_limit(id_limit)
        entry = {"graph": name, "directed": bool(directed), "weighted": weight is not None, "vertices": vertices,
                 "id_limit": limit, "source": "parquet",
                 "parquet": {"path": os.path.abspath(os.fspath(path)), "src": src, "dst": dst, "weight": weight,
                             "where": dict(where) if where else None, "rows": None}}
        json.dumps(entry)  # `where` values must be plain JSON values: they are journaled
        self._create({shard_of(name, len(self._handles)): [(entry, empty_records())]}, "loading from Parquet")

    def _create(self, groups: dict[int, list[tuple[dict[str, Any], Records]]], what: str) -> None:
        for shard in sorted(set(groups) & set(self._lost)):
            raise ShardLostError(shard, [e["graph"] for e, _ in groups[shard]], self._lost[shard])
        refs = {}
        for shard, entries in groups.items():
            records = Records.join([r for _, r in entries])
            offsets = np.cumsum([0] + [len(r.u) for _, r in entries]).tolist()
            refs[shard] = self._handles[shard].create.remote([e for e, _ in entries], records, offsets)
        answers, lost = self._gather_all(refs)
        failed: dict[str, str] = {}
        done: list[str] = []
        for shard, entries in groups.items():
            answer = answers.get(shard)
            for entry, _ in entries:
                name = entry["graph"]
                why = _failure(shard, lost, answer, name)
                if why is not None:
                    failed[name] = why
                else:
                    self._graphs[name] = _GraphInfo(shard, entry["directed"], entry["weighted"], entry["id_limit"])
                    done.append(name)
        if failed:
            raise OperationError(what, done, failed)

    def drop(self, graphs: str | Iterable[str]) -> None:
        """Removes graphs and their analytics (their journal entries stay, followed by the drop)."""
        names, _ = _as_names(graphs)
        groups = self._by_shard(names)
        self._gather({s: self._handles[s].drop.remote(g) for s, g in groups.items()}, "dropping graphs")
        for name in names:
            del self._graphs[name]

    # --- analytics -----------------------------------------------------------------------------

    def attach(self, graphs: str | Iterable[str], kind: str, *, name: str | None = None, **args: Any) -> None:
        """Attaches an analytic of `kind` (bfs, components, kcore, triangles, pagerank, sssp) with its
        arguments (source for bfs and sssp; damping, and the apply options local_iterations, tol
        and full_fallback_fraction for pagerank) to each graph, under `name` (default: the kind)."""
        names, _ = _as_names(graphs)
        infos = self._info(names)
        label = kind if name is None else name
        checked: dict[str, Any] = {}
        for graph, info in zip(names, infos):
            checked = an.check_arguments(kind, info.weighted, args)
        taken = [g for g, i in zip(names, infos) if label in i.analytics]
        if taken:
            raise GraphExistsError(f"an analytic named {label!r} is attached already to {name_list(taken)}")
        groups = self._by_shard(names)
        refs = {s: self._handles[s].attach.remote(g, label, kind, checked) for s, g in groups.items()}
        answers, lost = self._gather_all(refs)
        failed: dict[str, str] = {}
        done: list[str] = []
        for shard, members in groups.items():
            answer = answers.get(shard)
            for graph in members:
                why = _failure(shard, lost, answer, graph)
                if why is not None:
                    failed[graph] = why
                else:
                    self._graphs[graph].analytics[label] = kind
                    done.append(graph)
        if failed:
            raise OperationError(f"attaching {label!r}", done, failed)

    def detach(self, graphs: str | Iterable[str], name: str) -> None:
        names, _ = _as_names(graphs)
        missing = [g for g, i in zip(names, self._info(names)) if name not in i.analytics]
        if missing:
            raise AnalyticNotAttachedError(name, missing)
        groups = self._by_shard(names)
        self._gather({s: self._handles[s].detach.remote(g, name) for s, g in groups.items()}, "detaching")
        for graph in names:
            del self._graphs[graph].analytics[name]

    # --- batches -------------------------------------------------------------------------------

    def apply(self, batches: Mapping[str, BatchLike]) -> ApplyReport:
        """Applies one batch to each named graph, every graph on its shard, the shards side by side.

        Every batch is checked before any is sent: an unknown graph, arrays of unequal lengths, ids
        out of range, weights missing or not expected raise `BatchError` (or `UnknownGraphError`,
        `ShardLostError`) and no graph receives anything. When the call returns, every graph holds
        its batch and the batch is durable. If it fails part-way (a shard lost during the call, a
        graph's apply raising), `PartialApplyError` says which graphs received the batch."""
        started = time.perf_counter()
        self._read_batch_counts()
        names = list(batches)
        infos = self._info(names)
        groups: dict[int, list[tuple[str, tuple[Any, ...]]]] = {}
        total = 0
        for name, info in zip(names, infos):
            arrays = check_batch(name, info.weighted, info.id_limit, batches[name])
            total += len(arrays[0])
            groups.setdefault(info.shard, []).append((name, arrays))
        refs = {}
        for shard, members in groups.items():
            u = np.concatenate([a[0] for _, a in members])
            v = np.concatenate([a[1] for _, a in members])
            insert = np.concatenate([a[2] for _, a in members])
            weighted = any(a[3] is not None for _, a in members)
            weight = (np.concatenate([a[3] if a[3] is not None else np.zeros(len(a[0]), np.uint64)
                                      for _, a in members]) if weighted else None)
            offsets = np.cumsum([0] + [len(a[0]) for _, a in members]).tolist()
            member_names = [n for n, _ in members]
            seqs = [self._graphs[n].batches for n in member_names]
            refs[shard] = self._handles[shard].apply.remote(member_names, seqs, offsets, u, v, insert, weight)
        routed = time.perf_counter()
        answers, lost = self._gather_all(refs)
        applied: list[str] = []
        failed: dict[str, str] = {}
        unknown: list[str] = []
        report = ApplyReport(len(names), total, 0.0, routed - started)
        for shard, members in groups.items():
            answer = answers.get(shard)
            if isinstance(answer, dict):
                report.shards[shard] = answer["seconds"]
                for n, _ in members:
                    status = answer["status"][n]
                    if status in ("applied", "already"):
                        self._graphs[n].batches += 1
                        applied.append(n)
                    else:
                        failed[n] = status
                continue
            # The shard died during the call (and is lost, or could not be asked again), or raised.
            before = {n: self._graphs[n].batches for n, _ in members}
            counts = self._batch_counts(shard)
            for n, _ in members:
                if counts is None or n not in counts:
                    unknown.append(n)
                elif counts[n] == before[n] + 1:
                    applied.append(n)
                else:
                    failed[n] = (f"shard {shard} failed during the call ({lost.get(shard) or repr(answer)});"
                                 " the batch did not reach this graph")
            if counts is not None:
                for n, count in counts.items():
                    if n in self._graphs:
                        self._graphs[n].batches = count
        report.seconds = time.perf_counter() - started
        if failed or unknown:
            raise PartialApplyError(applied, failed, unknown)
        return report

    def _batch_counts(self, shard: int) -> dict[str, int] | None:
        """Each graph's batch count as the shard holds it now (None when it cannot be asked)."""
        import ray

        if shard in self._lost:
            return None
        try:
            description = ray.get(self._handles[shard].describe.remote())
        except (ray.exceptions.RayActorError, ray.exceptions.RayTaskError) as error:
            if isinstance(error, ray.exceptions.ActorDiedError):
                self._lost[shard] = str(error).strip().splitlines()[0]
            return None
        self._stale.discard(shard)
        return {name: g["batches"] for name, g in description["graphs"].items()}

    def _read_batch_counts(self) -> None:
        """After a call whose outcome on some shards is unknown, takes each graph's batch count
        from those shards, so that the next batch is neither skipped nor refused as out of step."""
        stale = {s: self._handles[s].describe.remote() for s in sorted(self._stale - set(self._lost))}
        self._stale.clear()
        if stale:
            for description in self._gather(stale, "reading batch counts").values():
                for name, g in description["graphs"].items():
                    if name in self._graphs:
                        self._graphs[name].batches = g["batches"]

    # --- reads ---------------------------------------------------------------------------------

    @overload
    def results(self, graphs: str, analytic: str) -> npt.NDArray[Any]: ...  # type: ignore[overload-overlap]
    @overload
    def results(self, graphs: Iterable[str], analytic: str) -> dict[str, npt.NDArray[Any]]: ...

    def results(self, graphs: str | Iterable[str], analytic: str) -> npt.NDArray[Any] | dict[str, npt.NDArray[Any]]:
        """The current result of the analytic named `analytic` as a NumPy array: distances (uint32
        for bfs, uint64 for sssp), component labels and core numbers (uint32), PageRank values
        (float64) or the triangle count (a 0-d uint64 array). One graph name gives one array, an
        iterable of names a dict of arrays in the order given."""
        names, single = _as_names(graphs)
        missing = [g for g, i in zip(names, self._info(names)) if analytic not in i.analytics]
        if missing:
            raise AnalyticNotAttachedError(analytic, missing)
        groups = self._by_shard(names)
        answers = self._gather({s: self._handles[s].results.remote(g, analytic) for s, g in groups.items()},
                               "reading results")
        found = {n: r for s, g in groups.items() for n, r in zip(g, answers[s])}
        return found[names[0]] if single else {n: found[n] for n in names}

    @overload
    def figures(self, graphs: str) -> GraphFigures: ...  # type: ignore[overload-overlap]
    @overload
    def figures(self, graphs: Iterable[str]) -> dict[str, GraphFigures]: ...

    def figures(self, graphs: str | Iterable[str]) -> GraphFigures | dict[str, GraphFigures]:
        """Vertex count, version and edge count (ordered pairs when directed, unordered pairs when
        not) of one graph, or a dict of them for many."""
        names, single = _as_names(graphs)
        groups = self._by_shard(names)
        answers = self._gather({s: self._handles[s].figures.remote(g) for s, g in groups.items()},
                               "reading figures")
        found = {n: GraphFigures(*f) for s, g in groups.items() for n, f in zip(g, answers[s])}
        return found[names[0]] if single else {n: found[n] for n in names}

    def describe(self) -> list[dict[str, Any]]:
        """Each shard's own account: process id, incarnation (restarts seen in its journal),
        events replayed when it started, its graphs and any it could not rebuild."""
        alive = {i: h.describe.remote() for i, h in enumerate(self._handles) if i not in self._lost}
        answers = self._gather(alive, "describing the shards")
        return [answers[i] for i in sorted(answers)]

    def close(self) -> None:
        """Closes the journals and ends the shards (and Ray, if this object started it)."""
        import ray

        for i, handle in enumerate(self._handles):
            if i not in self._lost:
                try:
                    ray.get(handle.close.remote(), timeout=60)
                except Exception:
                    pass  # the journal is flushed after every event; closing only ends the stream
            ray.kill(handle, no_restart=True)
        self._handles = []
        self._lost = {}
        if self._owns_ray:
            ray.shutdown()
            self._owns_ray = False

    def __enter__(self) -> Cluster:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
