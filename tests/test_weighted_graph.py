import subprocess
import sys
import textwrap

import pytest

import kestrune
from graph_helpers import weighted_batch

MAX64 = 2**64 - 1


def views(g):
    return {u: g.neighbors(u) for u in range(g.vertex_count) if g.neighbors(u)}


@pytest.mark.parametrize("directed, vertices, steps, vertex_count, version, expected", [
    (False, 0, [], 0, 0, {}),
    (True, 4, [[]], 4, 0, {}),
    (False, 0, [[("+", 2, 7, 4)]], 8, 1, {2: [(7, 4)], 7: [(2, 4)]}),
    (False, 0, [[("+", 2, 7, 4)], [("-", 7, 2)]], 8, 2, {}),
    (True, 0, [[("+", 2, 7, 4)]], 8, 1, {2: [(7, 4)]}),
    (True, 0, [[("+", 2, 7, 4)], [("-", 7, 2)]], 8, 2, {2: [(7, 4)]}),
    (False, 0, [[("+", 3, 3, 9)]], 4, 1, {3: [(3, 9)]}),
    (False, 0, [[("-", 10, 20)]], 21, 1, {}),
    (True, 0, [[("+", 0, 1, 5), ("~", 0, 1, 3)]], 2, 1, {0: [(1, 3)]}),
    (True, 0, [[("~", 0, 1, 3), ("+", 0, 1, 5)]], 2, 1, {0: [(1, 5)]}),
    (False, 0, [[("+", 0, 1, 5), ("-", 1, 0), ("~", 1, 0, 2)]], 2, 1, {0: [(1, 2)], 1: [(0, 2)]}),
    (True, 0, [[("+", 0, 9, 1), ("+", 0, 2, 2), ("+", 0, 5, 3)]], 10, 1, {0: [(2, 2), (5, 3), (9, 1)]}),
    (True, 0, [[("+", 0, 1, 0), ("+", 0, 2, MAX64)]], 3, 1, {0: [(1, 0), (2, MAX64)]}),
    (False, 2, [[("+", 0, 1, 5)], [("+", 0, 1, 5)]], 2, 2, {0: [(1, 5)], 1: [(0, 5)]}),
])
def test_weighted_graph_edge_cases(directed, vertices, steps, vertex_count, version, expected):
    g = kestrune.WeightedGraph(vertices, directed)
    for step in steps:
        g.apply(weighted_batch(*step))
    assert g.directed is directed
    assert g.vertex_count == vertex_count
    assert g.version == version
    assert views(g) == expected
    for u, edges in expected.items():
        for v, w in edges:
            assert g.weight(u, v) == w
    assert g.weight(vertex_count + 5, 0) is None
    assert g.neighbors(vertex_count + 5) == []


def test_weighted_graph_defaults_and_reads():
    g = kestrune.WeightedGraph()
    assert (g.vertex_count, g.version, g.directed) == (0, 0, False)
    g.apply(weighted_batch(("+", 1, 0, 6)))
    assert g.weight(0, 1) == 6 and g.weight(0, 2) is None
    first, second = g.neighbors(0), g.neighbors(0)
    assert first == second == [(1, 6)] and first is not second
    assert type(first[0]) is tuple
    first.append((9, 9))
    assert g.neighbors(0) == [(1, 6)]


def test_one_batch_applies_to_several_graphs():
    batch = weighted_batch(("+", 0, 1, 2), ("+", 1, 2, 3))
    a, b = kestrune.WeightedGraph(), kestrune.WeightedGraph(directed=True)
    for g in (a, b, a):
        g.apply(batch)
    assert (a.version, b.version) == (2, 1)
    assert views(a) == {0: [(1, 2)], 1: [(0, 2), (2, 3)], 2: [(1, 3)]}
    assert views(b) == {0: [(1, 2)], 1: [(2, 3)]}


def test_batch_methods_take_keywords_and_defaults():
    batch = kestrune.WeightedUpdateBatch()
    batch.add(u=0, v=1, weight=4)
    batch.update(u=1, v=2, weight=5, timestamp=7)
    batch.remove(u=0, v=1, timestamp=MAX64)
    g = kestrune.WeightedGraph(directed=True)
    g.apply(batch)
    assert views(g) == {1: [(2, 5)]}


@pytest.mark.parametrize("call", [
    lambda g, b: g.apply(batch=b),
    lambda g, b: g.weight(u=0, v=1),
    lambda g, b: g.neighbors(u=0),
    lambda g, b: g.apply(None),
    lambda g, b: g.apply(kestrune.UpdateBatch()),
    lambda g, b: g.weight(-1, 0),
    lambda g, b: g.neighbors(2**32),
    lambda g, b: g.neighbors(1.0),
    lambda g, b: b.add(0, 1, -1),
    lambda g, b: b.add(0, 1, 2**64),
    lambda g, b: b.update(0, 1, 1.5),
    lambda g, b: b.remove(0, 2**32),
    lambda g, b: kestrune.WeightedGraph(vertices=-1),
    lambda g, b: kestrune.WeightedGraph(vertices=2.0),
])
def test_refused_arguments_raise_type_error(call):
    g, b = kestrune.WeightedGraph(), kestrune.WeightedUpdateBatch()
    with pytest.raises(TypeError):
        call(g, b)
    assert g.version == 0


@pytest.mark.parametrize("attribute", ["version", "vertex_count", "directed"])
def test_properties_are_read_only(attribute):
    with pytest.raises(AttributeError):
        setattr(kestrune.WeightedGraph(), attribute, 1)


MEMORY_SCRIPT = textwrap.dedent("""
    import kestrune
    g = kestrune.WeightedGraph()
    sssp = kestrune.IncrementalWeightedSSSP(g, 0)
    batch = kestrune.WeightedUpdateBatch()
    batch.add(0, 1, 3)
    batch.add(0, 2**32 - 1, 1)
    for call in (lambda: kestrune.WeightedGraph(vertices=2**40), lambda: g.apply(batch), lambda: sssp.apply(batch)):
        try:
            call()
        except MemoryError:
            print("MemoryError")
    # The record before the failing one stayed applied; the version was not increased.
    print(g.neighbors(0), g.neighbors(1), g.version, g.vertex_count, sssp.distances)
""")


def test_vertex_ranges_beyond_memory_raise_memory_error():
    result = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == [
        "MemoryError", "MemoryError", "MemoryError", "[(1, 3)] [(0, 3)] 0 2 []", "",
    ]
