import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import leak_check  # noqa: E402
import pytest  # noqa: E402


@pytest.mark.skipif(os.environ.get("KESTRUNE_SANITIZED") == "1",
                    reason="under AddressSanitizer freed memory stays resident in its quarantine")
def test_memory_stays_flat_over_build_apply_drop_cycles():
    # A graph, six analytics and a few batches per cycle: a leak of any of them would add tens
    # of MiB over these cycles.
    before, after = leak_check.run(cycles=4000)
    assert after - before < 4 * 1024, (before, after)
