"""Rules of the native sources that no compiler warning enforces."""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE_DIRS = ("graph", "analytics", "weighted", "importers", "bindings")


def test_every_prefetch_goes_through_prefetch_line():
    # GCC deduces a helper whose only effects are __builtin_prefetch hints to be pure and deletes
    # its calls, hints and all: the module then runs, with every answer right, but without the
    # fetching ahead its record paths and walks were written around. prefetch_line keeps them.
    allowed = os.path.join(ROOT, "graph", "prefetch.hpp")
    call = re.compile(r"\b__builtin_prefetch\s*\(")
    offenders = []
    for top in NATIVE_DIRS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                path = os.path.join(folder, name)
                if not name.endswith((".hpp", ".cpp", ".h")) or path == allowed:
                    continue
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        if call.search(line):
                            offenders.append(f"{os.path.relpath(path, ROOT)}:{number}")
    assert offenders == [], "use prefetch_line (graph/prefetch.hpp) instead of __builtin_prefetch: " + ", ".join(offenders)
