"""Counts, under valgrind's callgrind, what each full computation executes with the interruption
points in place and with them compiled out, in the two copies of the kernels that the
interruption-cost benchmark holds (bench/interrupt/pairs.cpp):

    python -m bench interrupt-compare BINARY SCALE [--only NAME] [--cycles [--ll BYTES]]

Only the timed call is counted (the graph's generation and set-up are left out). The counts are
exact and repeatable, where times of the same code vary by more than the points could cost.

- Instructions: all of them, and those outside libc ('own'). Callgrind counts every repetition of
  a `rep`-prefixed string instruction, which libc's memset and memcpy use, as one instruction.
- --cycles adds callgrind's cache simulation and the usual estimate of cycles from it: one per
  instruction, 10 per first-level miss, 100 per last-level miss. Instructions alone overstate what
  the points cost a memory-bound loop, since the points add no memory traffic; the estimate
  weighs the misses in. --ll sets the simulated last-level cache (default 2 MiB: at scale 16 the
  graph then stands to the cache as a scale-20 graph stands to a 36 MiB cache).

Plain Python, no third-party modules.
"""
from __future__ import annotations

import argparse
import re
import subprocess
import tempfile

NAMES = [
    "import, undirected",
    "bfs construction",
    "components construction",
    "core numbers construction",
    "triangle count construction",
    "pagerank full solve, directed",
    "weighted shortest paths construction",
]
LIBC = re.compile(r"^\s*([0-9,]+) .*?libc[.-]", re.M)


def events(err: str) -> dict[str, int]:
    names = re.search(r"Events\s*:\s*(.+)", err)
    values = re.search(r"Collected\s*:\s*(.+)", err)
    if names is None or values is None:
        raise RuntimeError(f"no counts from callgrind:\n{err}")
    return dict(zip(names.group(1).split(), (int(v) for v in values.group(1).split())))


def measure(binary: str, scale: int, name: str, variant: str, ll: int | None) -> dict[str, int]:
    """Events of the timed call of `name`; 'own' is the instructions outside libc, 'cycles' the
    estimate when the caches are simulated."""
    with tempfile.NamedTemporaryFile(suffix=".callgrind") as out:
        args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out.name}",
                f"--toggle-collect={variant}_points::timed*"]
        if ll is not None:
            args += ["--cache-sim=yes", f"--LL={ll},16,64"]
        args += [binary, str(scale), "1", name, "--variant", variant]
        counts = events(subprocess.run(args, check=True, capture_output=True, text=True).stderr)
        report = subprocess.run(["callgrind_annotate", "--threshold=100", "--show=Ir", out.name], check=True,
                                capture_output=True, text=True).stdout
    counts["own"] = counts["Ir"] - sum(int(g.replace(",", "")) for g in LIBC.findall(report))
    if ll is not None:
        counts["cycles"] = (counts["Ir"] + 10 * (counts["I1mr"] + counts["D1mr"] + counts["D1mw"])
                            + 100 * (counts["ILmr"] + counts["DLmr"] + counts["DLmw"]))
    return counts


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("scale", type=int)
    parser.add_argument("--only", default=None)
    parser.add_argument("--cycles", action="store_true", help="simulate the caches and estimate cycles")
    parser.add_argument("--ll", type=int, default=2 << 20, help="simulated last-level cache in bytes (--cycles)")
    args = parser.parse_args(argv)
    names = [n for n in NAMES if args.only is None or args.only in n]
    keys = ["Ir", "own"] + (["cycles"] if args.cycles else [])
    label = {"Ir": "instructions", "own": "outside libc", "cycles": "est. cycles"}
    cache = f", last-level cache {args.ll} B" if args.cycles else ""
    print(f"# scale {args.scale}: counted in one run under callgrind{cache}; in = points in place, out = compiled out")
    print(f"{'computation':38}" + "".join(f" {label[k] + ' in':>18} {'out':>12} {'diff':>7}" for k in keys))
    for name in names:
        with_points = measure(args.binary, args.scale, name, "with", args.ll if args.cycles else None)
        without = measure(args.binary, args.scale, name, "without", args.ll if args.cycles else None)
        cells = "".join(f" {with_points[k]:18d} {without[k]:12d} {100.0 * (with_points[k] - without[k]) / without[k]:+6.2f}%"
                        for k in keys)
        print(f"{name:38}{cells}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
