"""A Ray cluster on this machine alone, for tests, examples and single-machine use."""
from __future__ import annotations

import os
import sys
from typing import Any


def start_local_ray(num_cpus: int | None = None, **init_kwargs: Any) -> None:
    """Starts a local single-machine Ray cluster whose processes all bind and talk on 127.0.0.1
    only, without dashboard and without usage statistics.

    Ray 2.61 turns a node address of 127.0.0.1 into the machine's network address unless it is
    told that the node makes no multi-machine cluster (`RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0`, read
    on every platform); that is set here, for this process and the Ray processes it starts.
    """
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
    import ray

    constants = sys.modules.get("ray._private.ray_constants")
    if constants is not None:  # read when ray was imported, maybe before the line above
        constants.ENABLE_RAY_CLUSTER = False  # type: ignore[attr-defined]
    init_kwargs.setdefault("logging_level", "WARNING")
    ray.init(_node_ip_address="127.0.0.1", include_dashboard=False, num_cpus=num_cpus, **init_kwargs)
    address = ray.util.get_node_ip_address()  # type: ignore[no-untyped-call]
    if address != "127.0.0.1":
        ray.shutdown()
        raise RuntimeError(f"Ray started on {address}, not on 127.0.0.1 alone; it has been stopped")
