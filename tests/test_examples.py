"""The streaming demo runs end to end on a small graph and its final check passes."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_streaming_demo_small_scale_passes_final_check():
    proc = subprocess.run(
        [sys.executable, "-m", "examples.streaming_demo", "--scale", "10", "--batches", "6"],
        cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "final check passed" in proc.stdout
    assert "6/6 batches" in proc.stderr
    table = [line for line in proc.stdout.splitlines() if line.strip()[:1].isdigit() and "/" in line]
    assert len(table) == 6
