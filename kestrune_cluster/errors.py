"""The exceptions of kestrune_cluster. Each says which graphs, shard or analytic it is about."""
from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence


def name_list(names: Iterable[str], limit: int = 8) -> str:
    """`a, b, c` or `a, b, c and 12 more`, for messages naming many graphs."""
    names = list(names)
    shown = ", ".join(repr(n) for n in names[:limit])
    if len(names) > limit:
        shown += f" and {len(names) - limit} more"
    return shown or "none"


class ClusterError(Exception):
    """Base class of every error raised by kestrune_cluster."""


class UnknownGraphError(ClusterError, KeyError):
    """A call named a graph that the cluster does not hold."""

    def __init__(self, names: Sequence[str]) -> None:
        self.graphs = list(names)
        what = "graph" if len(self.graphs) == 1 else "graphs"
        super().__init__(f"unknown {what}: {name_list(self.graphs)}")

    def __str__(self) -> str:  # KeyError would quote the message
        return str(self.args[0])


class GraphExistsError(ClusterError, ValueError):
    """A graph of that name exists already."""


class AnalyticNotAttachedError(ClusterError, KeyError):
    """A read named an analytic that is not attached to every graph it named."""

    def __init__(self, analytic: str, names: Sequence[str]) -> None:
        self.analytic = analytic
        self.graphs = list(names)
        super().__init__(f"analytic {analytic!r} is not attached to {name_list(self.graphs)}")

    def __str__(self) -> str:
        return str(self.args[0])


class BatchError(ClusterError, ValueError):
    """A batch was refused before any graph received it: mismatched array lengths, ids out of
    range, weights missing or not expected, arrays of the wrong kind."""


class ShardLostError(ClusterError):
    """A shard died and did not come back (its restarts were used up, or it had none)."""

    def __init__(self, shard: int, graphs: Sequence[str], detail: str = "") -> None:
        self.shard = shard
        self.graphs = list(graphs)
        message = f"shard {shard} is lost (it died and was not restarted); its graphs {name_list(self.graphs)} cannot be reached"
        if detail:
            message += f": {detail}"
        super().__init__(message)


class PartialApplyError(ClusterError):
    """A batch for several graphs failed part-way: some graphs received it, others did not.

    `applied` lists the graphs that hold the batch, `failed` maps each graph that does not to the
    reason, and `unknown` lists the graphs of shards that were lost during the call, whose state
    cannot be known (whatever their journal held when the shard died is what a restart rebuilds).
    """

    def __init__(self, applied: Sequence[str], failed: Mapping[str, str], unknown: Sequence[str]) -> None:
        self.applied = list(applied)
        self.failed = dict(failed)
        self.unknown = list(unknown)
        parts = []
        if self.applied:
            parts.append(f"received by {len(self.applied)} graph(s): {name_list(self.applied)}")
        else:
            parts.append("received by no graph")
        if self.failed:
            reasons = "; ".join(f"{n!r}: {r}" for n, r in list(self.failed.items())[:4])
            parts.append(f"not received by {len(self.failed)} graph(s): {name_list(self.failed)} ({reasons})")
        if self.unknown:
            parts.append(f"unknown for {len(self.unknown)} graph(s) of lost shards: {name_list(self.unknown)}")
        super().__init__("the batch failed part-way; " + "; ".join(parts))


class OperationError(ClusterError):
    """Creating, loading or attaching failed for some graphs; `done` lists those where it worked
    and `failed` maps the others to the reason."""

    def __init__(self, what: str, done: Sequence[str], failed: Mapping[str, str]) -> None:
        self.done = list(done)
        self.failed = dict(failed)
        reasons = "; ".join(f"{n!r}: {r}" for n, r in list(self.failed.items())[:4])
        super().__init__(f"{what} failed for {len(self.failed)} graph(s) ({reasons}); "
                         f"done for {len(self.done)}: {name_list(self.done)}")


class GraphUnavailableError(ClusterError):
    """A graph could not be rebuilt from its source and journal (for instance its Parquet source
    changed), or was left unusable by a failure on a shard without storage."""
