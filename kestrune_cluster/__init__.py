"""Many Kestrune graphs kept current on the actors of a Ray cluster.

A `Cluster` spreads named graphs over a fixed number of shards (Ray actors) by a stable hash of
their names. Each graph carries the analytics attached to it; `Cluster.apply` applies batches
given as NumPy arrays to many graphs at once, and `Cluster.results` and `Cluster.figures` read
results and graph figures back as NumPy arrays and numbers. With a storage directory, every shard
journals what each of its graphs was built from and every batch since, and a shard that dies is
restarted and rebuilt from its journal before it serves again.

The `kestrune` module itself does not use Ray; this package needs the `cluster` extra
(`pip install kestrune[cluster]`: ray and pyarrow).
"""
from .analytics import KINDS
from .cluster import ApplyReport, Cluster, GraphFigures
from .errors import (AnalyticNotAttachedError, BatchError, ClusterError, GraphExistsError, GraphUnavailableError,
                     OperationError, PartialApplyError, ShardLostError, UnknownGraphError)
from .inputs import Batch
from .local_ray import start_local_ray
from .routing import shard_of
from .shard import ShardCore

__all__ = [
    "KINDS", "ApplyReport", "Batch", "Cluster", "GraphFigures", "start_local_ray", "shard_of", "ShardCore",
    "ClusterError", "UnknownGraphError", "GraphExistsError", "AnalyticNotAttachedError", "BatchError",
    "ShardLostError", "PartialApplyError", "OperationError", "GraphUnavailableError",
]
