import gc
import random

import networkx as nx
import pytest

import kestrune
from graph_helpers import batch_of, graph_of


def clique(n):
    return [(a, b) for a in range(n) for b in range(a + 1, n)]


def nx_cores(g, directed):
    """Core numbers by networkx; on a directed graph they are those of the total degree."""
    h = nx.DiGraph() if directed else nx.Graph()
    h.add_nodes_from(range(g.vertex_count))
    h.add_edges_from((u, v) for u in range(g.vertex_count) for v in g.neighbors(u))
    cores = nx.core_number(h)
    return [cores[x] for x in range(g.vertex_count)]


def test_python_surface():
    g = graph_of([(0, 1)])
    k = kestrune.IncrementalKCore(graph=g)
    first, second = k.core, k.core
    assert first == second == [1, 1] and first is not second
    first.append(7)
    assert k.core == [1, 1]
    assert k.last_repaired_vertices == 2
    with pytest.raises(TypeError):
        k.apply(batch=batch_of(("+", 1, 2)))
    with pytest.raises(TypeError):
        k.apply(None)
    with pytest.raises(AttributeError):
        k.core = []
    with pytest.raises(AttributeError):
        k.last_repaired_vertices = 0
    assert g.version == 1


def test_keeps_its_graph_alive():
    g = graph_of(clique(3))
    k = kestrune.IncrementalKCore(g)
    del g
    gc.collect()
    k.apply(batch_of(("+", 0, 3)))
    assert k.core == [2, 2, 2, 1]


@pytest.mark.parametrize("directed, vertices, initial, records, core, repaired", [
    (False, 5, [], [("+", 0, 1)], [1, 1, 0, 0, 0], 2),
    (False, 0, clique(3), [("+", 3, 0)], [2, 2, 2, 1], 4),
    (False, 0, clique(5), [("+", 0, 5)], [4, 4, 4, 4, 4, 1], 6),
    (False, 0, [], [("+", 0, 0)], [1], 1),
    # A present edge changes nothing but re-peels its component only.
    (False, 0, clique(4) + [(4, 5)], [("+", 2, 1)], [3, 3, 3, 3, 1, 1], 4),
    (False, 0, clique(3) + [(3, 4)], [("-", 3, 4)], [2, 2, 2, 0, 0], 2),
    # Vertices that only come into being stay 0 and are not re-peeled.
    (False, 0, [(0, 1), (1, 2)], [("+", 2, 6), ("-", 9, 9)], [1, 1, 1, 0, 0, 0, 1, 0, 0, 0], 5),
    (False, 3, [(0, 1)], [], [1, 1, 0], 0),
    # Directed: total degree, with a reciprocal pair twice and a self-loop once; always in full.
    (True, 3, [(0, 1)], [("+", 1, 0)], [2, 2, 0], 3),
    (True, 2, [], [("+", 1, 1)], [0, 1], 2),
    (True, 0, [(0, 1), (1, 2), (2, 0)], [("+", 3, 0), ("+", 0, 0)], [2, 2, 2, 1], 4),
])
def test_edge_cases(directed, vertices, initial, records, core, repaired):
    g = graph_of(initial, directed, vertices)
    k = kestrune.IncrementalKCore(g)
    assert k.last_repaired_vertices == g.vertex_count
    version = g.version
    k.apply(batch_of(*records))
    assert g.version == version + (1 if records else 0)
    assert k.core == core
    assert k.last_repaired_vertices == repaired


def test_outside_changes_wait_for_apply_or_recompute():
    g = kestrune.Graph()
    k = kestrune.IncrementalKCore(g)
    k.recompute()
    assert (k.core, k.last_repaired_vertices) == ([], 0)
    g.apply(batch_of(*[("+", u, v) for u, v in clique(4)]))
    assert k.core == []
    k.apply(batch_of(("+", 3, 4)))
    assert k.core == [3, 3, 3, 3, 1]
    g.add_edge(7, 8)
    assert len(k.core) == 5
    k.recompute()
    assert k.core == [3, 3, 3, 3, 1, 0, 0, 1, 1]
    assert k.last_repaired_vertices == 9


def nx_graph(g):
    h = nx.Graph()
    h.add_nodes_from(range(g.vertex_count))
    h.add_edges_from((u, v) for u in range(g.vertex_count) for v in g.neighbors(u))
    return h


def touched(before, after, records):
    """Vertices of the components, before or after the batch, that hold an endpoint of a record."""
    seen = set()
    for h in (before, after):
        for _, u, v in records:
            for x in (u, v):
                if x in h and x not in seen:
                    seen |= nx.node_connected_component(h, x)
    return len(seen)


@pytest.mark.parametrize("directed", [False, True])
def test_random_streams_match_networkx(directed):
    for seed in range(6):
        rng = random.Random(seed)
        span = 10 + 3 * seed
        g = kestrune.Graph(0, directed)
        k = kestrune.IncrementalKCore(g)
        for step in range(50):
            records = []
            for _ in range(rng.randrange(0, 7)):
                u, v = rng.sample(range(span), 2)  # no self-loops: networkx refuses them
                records.append(("+" if rng.random() < 0.65 else "-", u, v))
            behind = step % 17 == 16
            if behind:
                g.add_edge(*rng.sample(range(span), 2))  # the analytic does not see this change
            before = None if directed else nx_graph(g)
            k.apply(batch_of(*records))
            if records:
                expected = g.vertex_count if directed else touched(before, nx_graph(g), records)
                assert k.last_repaired_vertices == expected, (seed, records)
            if behind:
                k.recompute()
            assert k.core == nx_cores(g, directed), (seed, records)


@pytest.mark.parametrize("size", [40, 400])
def test_large_batches_around_hubs_match_networkx(size):
    """Batches of many records around a few hubs, each mixing insertions, removals of present
    edges and edges in and out again: repaired level by level in bulk, or peeled whole when the
    repair would cost more; either way the core numbers and the repaired count are the re-peel's."""
    rng = random.Random(size)
    span, hubs = 120, 8

    def vertex():
        return rng.randrange(hubs) if rng.random() < 0.4 else rng.randrange(span)

    g = kestrune.Graph()
    k = kestrune.IncrementalKCore(g)
    for step in range(12):
        records = []
        for _ in range(size):
            u, v = vertex(), vertex()
            if u == v:
                continue
            roll = rng.random()
            if roll < 0.3 and g.neighbors(u):
                records.append(("-", u, rng.choice(g.neighbors(u))))
            elif roll < 0.4:
                records += [("+", u, v), ("-", v, u)]
            else:
                records.append(("+", u, v))
        before = nx_graph(g)
        k.apply(batch_of(*records))
        assert k.core == nx_cores(g, False), step
        assert k.last_repaired_vertices == touched(before, nx_graph(g), records), step
