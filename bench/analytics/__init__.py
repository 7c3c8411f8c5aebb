"""One module per analytic. Each holds `ANALYTIC` (the comparison suite's table for it: how the
module builds and reads it, and what each peer recomputes) and a single benchmark of its own,
`main(argv)`, whose cases are listed in its `CASES`.

`ANALYTICS` maps each analytic's key to its table, in report order; the modules are imported on
first use, so that `python -m bench.analytics.bfs` runs its module only once."""
from __future__ import annotations

import importlib

MODULES = ("bfs", "components", "kcore", "triangles", "pagerank", "sssp")


def __getattr__(name):
    if name == "ANALYTICS":
        tables = [importlib.import_module(f"bench.analytics.{module}").ANALYTIC for module in MODULES]
        globals()["ANALYTICS"] = {table.key: table for table in tables}
        return globals()["ANALYTICS"]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
