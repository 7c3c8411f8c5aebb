"""Ctrl-C stops long native computations with KeyboardInterrupt, and what they leave is usable.

Each case runs in a child interpreter: the child builds its inputs, says "ready" and starts a call
that cannot finish soon; the parent sends SIGINT 0.3 s later. The child reports when the
KeyboardInterrupt reached it (both clocks are the machine's monotonic clock), then checks the
objects it holds and prints "ok".
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Generous beside the 0.1 s the checks aim at: the machine may be busy with other work.
LATENCY_BOUND = 0.75

PRELUDE = """
import struct, sys, time
import numpy as np
import kestrune

def random_edges(vertices, rows, seed):
    return np.random.default_rng(seed).integers(0, vertices, size=(rows, 2), dtype=np.uint32)

def bits(values):
    return [struct.pack("<d", x) for x in values]

# Says "ready", then runs call(); reports when a KeyboardInterrupt stopped it, or that it ended.
def run_until_interrupted(call):
    print("ready", flush=True)
    started = time.monotonic()
    try:
        result = call()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        return None
    print("completed", time.monotonic() - started, flush=True)
    return result
"""

CASES = {
    "pagerank recompute without end": """
        g = kestrune.from_numpy_edges(random_edges(4096, 32768, 1), directed=True)
        pr = kestrune.IncrementalPageRank(g)
        before = bits(pr.values)
        run_until_interrupted(lambda: pr.recompute(2**64 - 1, -1.0))
        pr.recompute()
        assert bits(pr.values) == before
        assert pr.last_full_recompute_converged
        batch = kestrune.UpdateBatch()
        batch.add(1, 2)
        pr.apply(batch)
        assert bits(pr.values) == bits(kestrune.IncrementalPageRank(g).values)
    """,
    "edge array import": """
        small = kestrune.from_numpy_edges(np.array([[0, 1], [1, 2]], dtype=np.uint32))
        edges = random_edges(1 << 22, 1 << 25, 2)
        g = run_until_interrupted(lambda: kestrune.from_numpy_edges(edges)) or small
        assert g is small and g.neighbors(1) == [0, 2] and g.version == 1
        assert kestrune.from_numpy_edges(edges[:1000]).version == 1
    """,
    # Counting the triangles of a dense graph takes far longer than building it.
    "triangle count construction": """
        n = 2500
        u, v = np.triu_indices(n, 1)
        g = kestrune.from_numpy_edges(np.stack([u, v], axis=1).astype(np.uint32))
        assert run_until_interrupted(lambda: kestrune.IncrementalTriangleCount(g)) is None
        assert g.version == 1 and g.neighbors(7) == [x for x in range(n) if x != 7]
        small = kestrune.from_numpy_edges(np.array([[0, 1], [1, 2], [2, 0]], dtype=np.uint32))
        assert kestrune.IncrementalTriangleCount(small).value() == 1
    """,
}


@pytest.mark.skipif(os.environ.get("KESTRUNE_SANITIZED") == "1", reason="timing under the sanitizers is meaningless")
@pytest.mark.parametrize("name", sorted(CASES))
def test_sigint_raises_keyboard_interrupt_and_leaves_usable_objects(name):
    script = PRELUDE + textwrap.dedent(CASES[name]) + '\nprint("ok", flush=True)\n'
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.split()
    assert lines and lines[0] == "interrupted", f"the call was not interrupted: {out} {err}"
    assert child.returncode == 0, err
    assert float(lines[1]) - sent < LATENCY_BOUND
    assert lines[-1] == "ok"
