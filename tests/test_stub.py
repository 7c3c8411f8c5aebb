"""The installed type stub describes the module: stubtest compares it with the runtime module, and
mypy accepts typical use and rejects misuse."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kestrune

STUB = os.path.join(os.path.dirname(kestrune.__file__), "kestrune.pyi")

pytestmark = pytest.mark.skipif(not os.path.exists(STUB), reason="module installed without its stub")


@pytest.fixture
def stub_dir(tmp_path):
    shutil.copy(STUB, tmp_path / "kestrune.pyi")
    return tmp_path


def run_mypy(stub_dir, *args):
    env = dict(os.environ, MYPYPATH=str(stub_dir))
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env,
                          cwd=stub_dir, timeout=300)


def test_stubtest_finds_the_stub_complete(stub_dir):
    allowlist = os.path.join(os.path.dirname(__file__), "stubtest-allowlist.txt")
    result = run_mypy(stub_dir, "mypy.stubtest", "kestrune", "--allowlist", allowlist)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_checks_calls_against_the_stub(stub_dir):
    (stub_dir / "use.py").write_text(textwrap.dedent("""
        import numpy as np
        import kestrune

        g = kestrune.Graph(10, directed=True)
        batch = kestrune.UpdateBatch()
        batch.add(0, 1, timestamp=3)
        g.apply(batch)
        hops: list[int] = kestrune.IncrementalBFS(g, 0).distances
        ranks: list[float] = kestrune.IncrementalPageRank(g).values
        report: kestrune.PageRankValidation = kestrune.IncrementalPageRank(g).validate_against_full()
        w: int | None = kestrune.WeightedGraph().weight(0, 1)
        h = kestrune.from_numpy_edges(np.zeros((0, 2), dtype=np.uint32))
        size: int = h.vertex_count
    """))
    (stub_dir / "misuse.py").write_text(textwrap.dedent("""
        import kestrune

        g = kestrune.Graph()
        g.add_edge(u=0, v=1)
        name: str = kestrune.IncrementalBFS(g, 0).distances
    """))
    good = run_mypy(stub_dir, "mypy", "--strict", "use.py")
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run_mypy(stub_dir, "mypy", "misuse.py")
    assert bad.returncode == 1
    error_lines = {line.split(":")[1] for line in bad.stdout.splitlines() if ": error:" in line}
    assert error_lines == {"5", "6"}, bad.stdout
