"""A few seconds of the differential stress run, with fixed seeds so that a failure replays."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import stress  # noqa: E402


def test_stress_slice(capsys):
    count = stress.run(seconds=4, master_seed=20261215)
    assert count > 0


def test_oracles_agree_with_hand_computed_values():
    model = stress.Model(5, directed=False)
    model.apply([(True, 0, 1), (True, 1, 2), (True, 2, 0), (True, 2, 3), (True, 4, 4)])
    assert stress.bfs_oracle(model, 3) == [2, 2, 1, 0, stress.UNREACHABLE_BFS]
    assert stress.components_oracle(model) == [[0, 1, 2, 3], [4]]
    assert stress.triangles_oracle(model) == 1
    assert stress.core_oracle(model) == [2, 2, 2, 1, 1]
    directed = stress.Model(3, directed=True)
    directed.apply([(True, 0, 1), (True, 1, 0), (True, 1, 2)])
    assert stress.core_oracle(directed) == [2, 2, 1]
    assert stress.sssp_oracle(3, {(0, 1): 5, (1, 2): 2**62 - 6}, 0) == [0, 5, 2**62 - 1]
