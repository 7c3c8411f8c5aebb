"""Timing and memory measurement shared by every benchmark.

Times are wall-clock (`time.perf_counter`) unless a clock is passed: `time.process_time` gives
the process's CPU time, steadier on a busy machine (other threads of the process add up).
Memory figures come from /proc/self/status: VmRSS (resident now) and VmHWM (the peak), whose
peak `reset_peak` resets to the current resident size where the kernel allows it.
"""
from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import gc
import statistics
import time

_LIBC = ctypes.CDLL(ctypes.util.find_library("c") or None)


def arguments(doc: str, scale: int = 20, repeats: int = 5, edge_factor: int | None = None,
              directed: bool = False) -> argparse.ArgumentParser:
    """A single benchmark's parser with the options they share: --scale, --repeats, and on request
    --edge-factor and --directed; the module's docstring is its help."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=int, default=scale, help="R-MAT scale: 2**scale vertex ids")
    parser.add_argument("--repeats", type=int, default=repeats, help="repetitions of each measurement")
    if edge_factor is not None:
        parser.add_argument("--edge-factor", type=int, default=edge_factor, help="R-MAT rows per vertex id")
    if directed:
        parser.add_argument("--directed", action="store_true", help="a directed graph")
    return parser


def timed(fn, clock=time.perf_counter) -> tuple[float, object]:
    """(seconds, result) of one call of `fn()`."""
    start = clock()
    result = fn()
    return clock() - start, result


def median_time(fn, reps: int = 3, budget: float = float("inf"), clock=time.perf_counter) -> tuple[float, int]:
    """Median time of `fn()` over up to `reps` runs; stops early once the runs took `budget`
    seconds in total (at least one run). Returns (median seconds, runs)."""
    times: list[float] = []
    while len(times) < reps:
        times.append(timed(fn, clock)[0])
        if sum(times) >= budget:
            break
    return statistics.median(times), len(times)


def min_median(times) -> str:
    """'min X ms  median Y ms' of a list of seconds (the minimum is the steadier figure on a busy machine)."""
    return f"min {min(times) * 1e3:10.3f} ms  median {statistics.median(times) * 1e3:10.3f} ms"


def settle() -> None:
    """Collects garbage and hands freed heap pages back, so that resident memory tracks live data."""
    gc.collect()
    if hasattr(_LIBC, "malloc_trim"):
        _LIBC.malloc_trim(0)


def status_bytes(field: str) -> int:
    """A memory field of /proc/self/status (VmRSS, VmHWM, ...) in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak() -> bool:
    """Resets VmHWM to the current resident size; False where the kernel does not allow it (the
    peak is then the peak since the process started)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class PeakMeter:
    """Resident memory around one piece of work: `peak` above the resident size at the start,
    `after` resident at the end (both settled first)."""

    def __enter__(self):
        settle()
        self.before = status_bytes("VmRSS")
        self.exact = reset_peak()
        return self

    def __exit__(self, *exc):
        self.peak = status_bytes("VmHWM") - self.before
        settle()
        self.after = status_bytes("VmRSS")
        return False
