"""Runs the interruption-cost probe with the points in place and compiled out, alternately, and
reports per computation the best CPU time of each build and the difference.

    python bench/interrupt_compare.py BUILD_DIR SCALE [--rounds N] [--runs R] [--only NAME]
    python bench/interrupt_compare.py BUILD_DIR SCALE --instructions [--only NAME]

Alternating the two builds round by round spreads the machine's other work over both; the best
time of each build over all rounds is compared. Differences of a few per cent are within what
separate processes vary by, so --instructions counts instead, under valgrind's callgrind, the
instructions each computation executes in one run (the graph's generation and set-up left out):
exact and repeatable, and blind to memory stalls, which the points do not add to. Plain Python,
no third-party modules.
"""
from __future__ import annotations

import argparse
import os
import re
import subprocess

LINE = re.compile(r"^(?P<name>.+?)\s+(?P<t>[0-9.]+) s\s+(?P<checks>\d+) checks per run$")


def run(binary: str, scale: int, runs: int, only: str | None) -> dict[str, float]:
    args = [binary, str(scale), str(runs)] + ([only] if only else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    times = {}
    for line in out.splitlines():
        m = LINE.match(line.strip())
        if m:
            times[m["name"]] = float(m["t"])
    return times


NAMES = [
    "import, undirected",
    "bfs construction",
    "components construction",
    "core numbers construction",
    "triangle count construction",
    "pagerank full solve, directed",
    "weighted shortest paths construction",
]
COLLECTED = re.compile(r"Collected : (\d+)")


def instructions(binary: str, scale: int, name: str) -> int:
    """Instructions executed inside the timed part of one run of `name`, under callgrind."""
    args = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--toggle-collect=*best_of*",
            binary, str(scale), "1", name]
    err = subprocess.run(args, check=True, capture_output=True, text=True).stderr
    m = COLLECTED.search(err)
    if m is None:
        raise RuntimeError(f"no instruction count from callgrind:\n{err}")
    return int(m.group(1))


def count_instructions(args: argparse.Namespace, with_points: str, without: str) -> None:
    names = [n for n in NAMES if args.only is None or args.only in n]
    print(f"# scale {args.scale}: instructions executed in one run, under callgrind")
    print(f"{'computation':40} {'points in':>14} {'compiled out':>14} {'difference':>11}")
    for name in names:
        n_in = instructions(with_points, args.scale, name)
        n_out = instructions(without, args.scale, name)
        print(f"{name:40} {n_in:14d} {n_out:14d} {100.0 * (n_in - n_out) / n_out:+10.2f}%", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("scale", type=int)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default=None)
    parser.add_argument("--instructions", action="store_true", help="count instructions under callgrind instead")
    args = parser.parse_args()
    with_points = os.path.join(args.build_dir, "interrupt_cost")
    without = os.path.join(args.build_dir, "interrupt_cost_without")
    if args.instructions:
        count_instructions(args, with_points, without)
        return
    best: dict[str, dict[str, float]] = {"with": {}, "without": {}}
    for r in range(args.rounds):
        for label, binary in (("without", without), ("with", with_points)) if r % 2 else (("with", with_points), ("without", without)):
            for name, t in run(binary, args.scale, args.runs, args.only).items():
                best[label][name] = min(t, best[label].get(name, t))
        print(f"round {r + 1} of {args.rounds} done", flush=True)
    print(f"# scale {args.scale}: best CPU time over {args.rounds} rounds of {args.runs} runs per build")
    print(f"{'computation':40} {'points in':>10} {'compiled out':>13} {'difference':>11}")
    for name, t_out in best["without"].items():
        t_in = best["with"][name]
        print(f"{name:40} {t_in:9.4f}s {t_out:12.4f}s {100.0 * (t_in - t_out) / t_out:+10.2f}%")


if __name__ == "__main__":
    main()
