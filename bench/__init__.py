"""Kestrune's benchmarks, run on demand (never by the tests) from the project root:

    python -m bench --help

`workload` (seeded R-MAT graphs and update streams) is importable by the examples and tests as
`from bench import workload`.
"""
from __future__ import annotations

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "bench", "results")
