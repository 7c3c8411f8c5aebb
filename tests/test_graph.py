import random
import subprocess
import sys
import textwrap

import pytest

import kestrune
from graph_helpers import batch_of


def views(g):
    return {u: g.neighbors(u) for u in range(g.vertex_count) if g.neighbors(u)}


@pytest.mark.parametrize("directed, vertices, steps, vertex_count, version, expected", [
    (False, 0, [], 0, 0, {}),
    (False, 5, [], 5, 0, {}),
    (False, 0, [[("+", 2, 7)]], 8, 1, {2: [7], 7: [2]}),
    (True, 0, [[("+", 2, 7)]], 8, 1, {2: [7]}),
    (False, 0, [[("+", 3, 3)]], 4, 1, {3: [3]}),
    (True, 0, [[("+", 3, 3)]], 4, 1, {3: [3]}),
    (False, 0, [[("+", 0, 1)], [("+", 0, 1)]], 2, 2, {0: [1], 1: [0]}),
    (False, 0, [[("-", 5, 9)]], 10, 1, {}),
    (False, 0, [[]], 0, 0, {}),
    (False, 0, [[("+", 0, 1), ("-", 0, 1)]], 2, 1, {}),
    (True, 0, [[("-", 0, 1), ("+", 0, 1)]], 2, 1, {0: [1]}),
    (False, 0, [[("+", 0, 5), ("+", 0, 1), ("+", 0, 3)]], 6, 1, {0: [1, 3, 5], 1: [0], 3: [0], 5: [0]}),
    (False, 0, [[("+", 1, 0), ("-", 0, 1)], [("+", 1, 2)]], 3, 2, {1: [2], 2: [1]}),
    (True, 3, [[("+", 0, 1), ("+", 1, 0)], [("-", 1, 0)]], 3, 2, {0: [1]}),
])
def test_graph_edge_cases(directed, vertices, steps, vertex_count, version, expected):
    g = kestrune.Graph(vertices, directed)
    for step in steps:
        g.apply(batch_of(*step))
    assert g.vertex_count == vertex_count
    assert g.version == version
    assert views(g) == expected
    assert g.neighbors(vertex_count + 100) == []
    g.compact()
    assert g.version == version
    assert views(g) == expected


def test_add_and_remove_edge_count_as_batches():
    g = kestrune.Graph()
    g.add_edge(0, 1)
    g.remove_edge(0, 1)
    g.remove_edge(0, 1)
    assert g.version == 3
    assert views(g) == {}


def test_one_batch_applies_to_several_graphs():
    batch = batch_of(("+", 0, 1), ("+", 1, 2), ("-", 0, 1))
    first, second = kestrune.Graph(), kestrune.Graph(10)
    first.apply(batch)
    second.apply(batch)
    first.apply(batch)
    assert views(first) == views(second) == {1: [2], 2: [1]}
    assert (first.version, second.version) == (2, 1)


@pytest.mark.parametrize("directed", [False, True])
def test_random_batches_match_a_set_model(directed):
    rng = random.Random(20261215 + directed)
    g = kestrune.Graph(directed=directed)
    edges = set()
    n = 2000
    # Small batches, then batches large enough to fold hubs and compact the pools, then removals.
    plan = [(50, 0.8)] * 20 + [(70000, 0.9), (3000, 0.5), (90000, 0.6), (40000, 0.1), (20, 0.5)]
    for round_, (size, insert_share) in enumerate(plan):
        batch = kestrune.UpdateBatch()
        for _ in range(size):
            u = rng.randrange(n) if rng.random() < 0.7 else rng.randrange(4)
            v = rng.randrange(n)
            key = (u, v) if directed else (min(u, v), max(u, v))
            if rng.random() < insert_share:
                batch.add(u, v)
                edges.add(key)
            else:
                batch.remove(u, v)
                edges.discard(key)
        g.apply(batch)
        if round_ == len(plan) - 2:
            g.compact()
        expected = {}
        for u, v in edges:
            expected.setdefault(u, set()).add(v)
            if not directed:
                expected.setdefault(v, set()).add(u)
        assert views(g) == {u: sorted(vs) for u, vs in expected.items()}
        assert g.version == round_ + 1


MEMORY_SCRIPT = textwrap.dedent("""
    import kestrune
    g = kestrune.Graph()
    batch = kestrune.UpdateBatch()
    batch.add(0, 1)
    batch.add(0, 2**32 - 1)
    for call in (lambda: kestrune.Graph(vertices=2**40), lambda: g.add_edge(0, 2**32 - 1), lambda: g.apply(batch)):
        try:
            call()
        except MemoryError:
            print("MemoryError")
    # The record before the failing one stayed applied; version and maintenance were skipped.
    print(g.neighbors(0), g.neighbors(1), g.version, g.vertex_count)
    g.add_edge(1, 2)
    print(g.neighbors(1), g.version)
""")


def test_vertex_ranges_beyond_memory_raise_memory_error():
    result = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == [
        "MemoryError", "MemoryError", "MemoryError", "[1] [0] 0 2", "[0, 2] 1", "",
    ]
