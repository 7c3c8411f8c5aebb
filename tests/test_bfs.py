import gc
import random

import networkx as nx
import pytest

import kestrune
from graph_helpers import batch_of, graph_of, path, apply_to_model

U = 2**32 - 1


def test_python_surface():
    g = graph_of(path(2))
    bfs = kestrune.IncrementalBFS(graph=g, source=0)
    first, second = bfs.distances, bfs.distances
    assert first == second == [0, 1] and first is not second
    first.append(7)
    assert bfs.distances == [0, 1]
    assert kestrune.IncrementalBFS.unreachable == bfs.unreachable == U
    with pytest.raises(TypeError):
        bfs.apply(batch=batch_of(("+", 1, 2)))
    with pytest.raises(TypeError):
        bfs.apply(None)
    with pytest.raises(TypeError):
        kestrune.IncrementalBFS(g, -1)
    for target in (bfs, kestrune.IncrementalBFS):
        with pytest.raises(AttributeError):
            target.unreachable = 0
    with pytest.raises(AttributeError):
        bfs.distances = []
    assert bfs.recompute() is None and bfs.apply(kestrune.UpdateBatch()) is None
    assert g.version == 1


def test_keeps_its_graph_alive():
    g = graph_of(path(3))
    bfs = kestrune.IncrementalBFS(g, 2)
    del g
    gc.collect()
    bfs.apply(batch_of(("+", 0, 3)))
    assert bfs.distances == [2, 1, 0, 3]


# Ten vertices before the batch allow three invalidated vertices before a full search; the
# distances are the same on both sides of that limit.
@pytest.mark.parametrize("directed, vertices, initial, source, records, distances", [
    (False, 0, path(10), 0, [("-", 6, 7)], [0, 1, 2, 3, 4, 5, 6, U, U, U]),
    (False, 0, path(10), 0, [("-", 5, 6)], [0, 1, 2, 3, 4, 5, U, U, U, U]),
    (True, 0, path(10), 0, [("-", 5, 6), ("+", 0, 7)], [0, 1, 2, 3, 4, 5, U, 1, 2, 3]),
    # The only shortest-path edge into the subtree {2, 3, 4} goes; the route 0-5-6-7-3 remains.
    (False, 12, [(0, 1), (1, 2), (2, 3), (2, 4), (0, 5), (5, 6), (6, 7), (7, 3)], 0, [("-", 1, 2)],
     [0, 1, 5, 4, 6, 1, 2, 3, U, U, U, U]),
    (False, 0, [(0, 1), (0, 2), (1, 3), (2, 3)], 0, [("-", 1, 3)], [0, 1, 1, 2]),
    # 2..5 lose their parents, and the inserted edge gives 3 a shorter route than before.
    (False, 12, path(6), 0, [("-", 1, 2), ("+", 0, 3)], [0, 1, 2, 1, 2, 3] + [U] * 6),
    # The last update of an edge decides; both orientations of an undirected edge are one edge.
    (False, 0, path(4), 0, [("+", 2, 3), ("-", 3, 2)], [0, 1, 2, U]),
    (False, 0, path(4), 0, [("+", 0, 3), ("-", 0, 3)], [0, 1, 2, 3]),
    (False, 0, path(4), 0, [("-", 2, 3), ("+", 3, 2)], [0, 1, 2, 3]),
    (True, 0, path(4), 0, [("-", 3, 2)], [0, 1, 2, 3]),
    (True, 0, path(3) + [(5, 6)], 0, [("+", 2, 0), ("+", 1, 1), ("+", 6, 7), ("-", 5, 9)], [0, 1, 2] + [U] * 7),
    (True, 0, path(3), 0, [("+", 1, 4), ("+", 4, 6)], [0, 1, 2, U, 2, U, 3]),
    # A source beyond the range appears when a batch grows the graph past it.
    (False, 3, [(0, 1)], 5, [("+", 5, 1), ("+", 3, 4)], [2, 1, U, U, U, 0]),
    (True, 3, [(0, 1)], 3, [("+", 3, 0)], [1, 2, U, 0]),
])
def test_edge_cases(directed, vertices, initial, source, records, distances):
    g = graph_of(initial, directed, vertices)
    bfs = kestrune.IncrementalBFS(g, source)
    version = g.version
    bfs.apply(batch_of(*records))
    assert g.version == version + 1
    assert bfs.distances == distances
    assert len(bfs.distances) == g.vertex_count
    bfs.recompute()
    assert bfs.distances == distances


def test_source_beyond_range_until_growth():
    g = kestrune.Graph(2)
    bfs = kestrune.IncrementalBFS(g, 2**32 - 1)
    assert bfs.distances == [U, U]
    bfs.apply(batch_of(("+", 0, 1)))
    assert bfs.distances == [U, U]


def test_empty_batch_and_outside_changes():
    g = graph_of(path(3))
    bfs = kestrune.IncrementalBFS(g, 0)
    bfs.apply(kestrune.UpdateBatch())
    assert (g.version, bfs.distances) == (1, [0, 1, 2])
    g.apply(batch_of(("-", 1, 2), ("+", 2, 4)))  # unnoticed until recompute
    assert bfs.distances == [0, 1, 2]
    bfs.recompute()
    assert bfs.distances == [0, 1, U, U, U]


def nx_graph(directed, n):
    h = nx.DiGraph() if directed else nx.Graph()
    h.add_nodes_from(range(n))
    return h


def random_batch(rng, h, n):
    """Insertions, removals of present and absent edges, repeats, contradictions, self-loops and
    ids that grow the graph."""
    records = []
    for _ in range(rng.randrange(12)):
        span = n + (3 if rng.random() < 0.1 else 0)
        u, v = rng.randrange(span), rng.randrange(span)
        if rng.random() < 0.1:
            v = u
        if rng.random() < 0.35:
            present = list(h.successors(u) if h.is_directed() else h.neighbors(u)) if u in h else []
            if present:
                v = rng.choice(present)
            records.append(("-", u, v))
        else:
            records.append(("+", u, v))
        if rng.random() < 0.15:
            records.append(("-", v, u))
        if rng.random() < 0.1:
            records.append(rng.choice(records))
    return records


@pytest.mark.parametrize("directed", [False, True])
def test_random_streams_match_networkx(directed):
    for seed in range(40):
        rng = random.Random(seed)
        n = rng.randrange(8, 40)
        h = nx_graph(directed, n)
        initial = [("+", rng.randrange(n), rng.randrange(n)) for _ in range(2 * n)]
        g = kestrune.Graph(n, directed)
        g.apply(batch_of(*initial))
        apply_to_model(h, initial)
        source = rng.randrange(n + 3)
        bfs = kestrune.IncrementalBFS(g, source)
        for step in range(25):
            records = random_batch(rng, h, h.number_of_nodes())
            version = g.version
            bfs.apply(batch_of(*records))
            apply_to_model(h, records)
            reach = nx.single_source_shortest_path_length(h, source) if source in h else {}
            expected = [reach.get(x, U) for x in range(h.number_of_nodes())]
            assert bfs.distances == expected, (seed, step, records)
            assert g.version == version + (1 if records else 0)
            assert g.vertex_count == h.number_of_nodes()


# A graph batch that fails part-way (MemoryError at an id that cannot be held) keeps its earlier
# records: for the analytic that is a change behind its back, after which it repairs its stale
# distances exactly as written, even where a repair of distances known to be current would have
# given way to a full search. recompute() brings it back in line.
@pytest.mark.parametrize("directed", [False, True])
def test_failed_graph_batch_is_a_change_behind_the_back(directed):
    chain = 6000
    g = graph_of(path(chain + 1) + [(0, chain + 1 + i) for i in range(2000)], directed)
    bfs = kestrune.IncrementalBFS(g, 0)
    version = g.version
    with pytest.raises(MemoryError):
        g.apply(batch_of(("-", 5000, 5001), ("+", 0, 2**32 - 2)))
    assert g.version == version and 5001 not in g.neighbors(5000)
    # A shortcut that lowers 4991 vertices of the chain.
    bfs.apply(batch_of(("+", 0, 10)))
    distances = bfs.distances
    assert distances[10] == 1 and distances[5000] == 4991
    assert distances[5001:chain + 1] == list(range(5001, chain + 1))   # stale, as written
    bfs.recompute()
    assert bfs.distances[5000] == 4991 and bfs.distances[5001:chain + 1] == [U] * (chain - 5000)
