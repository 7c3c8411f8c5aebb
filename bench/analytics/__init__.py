"""One module per analytic. Each holds `ANALYTIC` (the comparison suite's table for it: how the
module builds and reads it, and what each peer recomputes) and a single benchmark of its own,
`main(argv)`, whose cases are listed in its `CASES`."""
from __future__ import annotations

from bench.analytics import bfs, components, kcore, pagerank, sssp, triangles

MODULES = (bfs, components, kcore, triangles, pagerank, sssp)
ANALYTICS = {module.ANALYTIC.key: module.ANALYTIC for module in MODULES}
