import gc
import random

import networkx as nx
import pytest

import kestrune
from graph_helpers import batch_of, graph_of


def nx_triangles(g):
    """Triangles of the simple undirected graph underlying g, by networkx."""
    h = nx.Graph()
    h.add_nodes_from(range(g.vertex_count))
    h.add_edges_from((u, v) for u in range(g.vertex_count) for v in g.neighbors(u) if u != v)
    return sum(nx.triangles(h).values()) // 3


K4 = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


def test_python_surface():
    g = kestrune.Graph()
    t = kestrune.IncrementalTriangleCount(g)
    assert t.value() == 0
    with pytest.raises(TypeError):
        kestrune.IncrementalTriangleCount(graph=g)
    with pytest.raises(TypeError):
        kestrune.IncrementalTriangleCount(None)
    with pytest.raises(TypeError):
        t.apply(batch=kestrune.UpdateBatch())
    with pytest.raises(TypeError):
        t.apply(None)
    assert type(t.value()) is int


def test_keeps_its_graph_alive():
    g = graph_of([(0, 1), (1, 2)])
    t = kestrune.IncrementalTriangleCount(g)
    del g
    gc.collect()
    t.apply(batch_of(("+", 2, 0)))
    assert t.value() == 1


@pytest.mark.parametrize("directed, initial, batches, values", [
    (False, [], [[], [("+", 0, 1)]], [0, 0, 0]),
    (False, [(0, 1), (1, 2), (2, 0)], [[("-", 1, 2)], [("+", 2, 1)]], [1, 0, 1]),
    (False, K4, [[("-", 0, 1)], [("-", 3, 2)]], [4, 2, 0]),
    # One edge between two vertices with three common neighbours.
    (False, [(0, 2), (0, 3), (0, 4), (1, 2), (1, 3), (1, 4)], [[("+", 1, 0)], [("-", 0, 1)]], [0, 3, 0]),
    # Repeated and cancelling records in one batch.
    (False, [(0, 2), (1, 2)], [[("+", 0, 1), ("+", 1, 0)], [("-", 0, 1), ("+", 0, 1), ("-", 1, 0)], [("+", 0, 1), ("-", 0, 1)]],
     [0, 1, 0, 0]),
    # Self-loops are not edges of the counted graph.
    (False, [(0, 0), (0, 1), (1, 2)], [[("+", 2, 2), ("+", 2, 0)], [("-", 0, 0), ("-", 0, 1)]], [0, 1, 0]),
    # Directions are ignored and a reciprocal pair is one edge.
    (True, [(0, 1), (0, 2), (1, 2)], [[("+", 2, 1)], [("-", 1, 2)], [("-", 2, 1)], [("+", 2, 1), ("+", 1, 2)]], [1, 1, 1, 0, 1]),
    (True, [(0, 1), (1, 2), (2, 0), (0, 0)], [[("-", 0, 0), ("+", 1, 0)], [("-", 0, 1)], [("-", 1, 0)]], [1, 1, 1, 0]),
])
def test_edge_cases(directed, initial, batches, values):
    g = graph_of(initial, directed)
    t = kestrune.IncrementalTriangleCount(g)
    seen = [t.value()]
    for records in batches:
        version = g.version
        t.apply(batch_of(*records))
        assert g.version == version + (1 if records else 0)
        seen.append(t.value())
        assert t.value() == kestrune.IncrementalTriangleCount(g).value() == nx_triangles(g)
    assert seen == values


@pytest.mark.parametrize("seed", range(4))
def test_k4_in_any_insertion_order(seed):
    rng = random.Random(seed)
    edges = [(v, u) if rng.random() < 0.5 else (u, v) for u, v in rng.sample(K4, len(K4))]
    one_by_one, together = kestrune.Graph(), kestrune.Graph()
    a, b = kestrune.IncrementalTriangleCount(one_by_one), kestrune.IncrementalTriangleCount(together)
    for u, v in edges:
        a.apply(batch_of(("+", u, v)))
    b.apply(batch_of(*[("+", u, v) for u, v in edges]))
    assert (a.value(), b.value()) == (4, 4)
    assert (one_by_one.version, together.version) == (6, 1)


def test_removal_after_changes_behind_its_back_stops_at_zero():
    g = kestrune.Graph()
    t = kestrune.IncrementalTriangleCount(g)
    for u, v in [(0, 1), (1, 2), (2, 0)]:
        g.add_edge(u, v)
    assert t.value() == 0
    t.apply(batch_of(("-", 0, 1)))
    assert t.value() == 0
    # A batch the graph has already seen changes nothing.
    batch = batch_of(("+", 0, 1), ("-", 1, 2))
    g.apply(batch)
    t.apply(batch)
    assert t.value() == 0


@pytest.mark.parametrize("directed", [False, True])
def test_random_streams_match_networkx(directed):
    for seed in range(6):
        rng = random.Random(seed)
        span = 8 + 2 * seed
        # Odd seeds start dense, so that endpoints of similar degree are common.
        g = graph_of([(rng.randrange(span), rng.randrange(span)) for _ in range(span * span // 2 * (seed % 2))], directed)
        t = kestrune.IncrementalTriangleCount(g)
        for _ in range(60):
            records = []
            for _ in range(rng.randrange(0, 10)):
                u = rng.randrange(span)
                v = u if rng.random() < 0.05 else rng.randrange(span)
                records.append(("+" if rng.random() < 0.55 else "-", u, v))
            t.apply(batch_of(*records))
            assert t.value() == nx_triangles(g), (seed, records)
        assert kestrune.IncrementalTriangleCount(g).value() == t.value()


@pytest.mark.parametrize("directed", [False, True])
def test_construction_matches_networkx_on_random_graphs(directed):
    rng = random.Random(11)
    for _ in range(5):
        g = graph_of([(rng.randrange(60), rng.randrange(60)) for _ in range(600)], directed)
        assert kestrune.IncrementalTriangleCount(g).value() == nx_triangles(g)
