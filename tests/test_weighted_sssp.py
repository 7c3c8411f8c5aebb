import gc
import random

import networkx as nx
import pytest

import kestrune
from graph_helpers import weighted_batch

SSSP = kestrune.IncrementalWeightedSSSP
U = 2**62 - 1
MAX64 = 2**64 - 1


PATH_01_12 = [("+", 0, 1, 5), ("+", 1, 2, 5)]


@pytest.mark.parametrize("directed, initial, source, steps", [
    # Repair to a shorter path, then a weight increase that recomputes.
    (False, PATH_01_12, 0, [([("+", 0, 2, 3)], [0, 5, 3]), ([("~", 0, 2, 20)], [0, 5, 10])]),
    # Removal of an absent edge and an add with the stored weight change nothing.
    (False, PATH_01_12, 0, [([("-", 0, 2)], [0, 5, 10]), ([("+", 1, 2, 5)], [0, 5, 10]), ([], [0, 5, 10])]),
    # The source appears once an edge names it; a new vertex nobody leads to stays unreachable.
    (True, [], 0, [([], []), ([("+", 0, 1, 4)], [0, 4]), ([("+", 3, 2, 1)], [0, 4, U, U])]),
    (False, [("+", 1, 2, 1)], 5, [([("+", 2, 3, 1)], [U] * 4), ([("+", 5, 3, 2)], [U, 4, 3, 2, U, 0])]),
    # An edge towards the source on a directed graph leaves it at 0.
    (True, PATH_01_12, 0, [([("+", 2, 0, 0)], [0, 5, 10])]),
    # Sums that reach 2**62 - 1 are no path; 0 weights are paths of length 0.
    (True, [], 0, [([("+", 0, 1, U - 1), ("+", 0, 2, U), ("+", 0, 3, MAX64), ("+", 1, 4, 0), ("+", 1, 5, 1)],
                    [0, U - 1, U, U, U - 1, U])]),
    (False, [("+", 0, 1, U), ("+", 0, 2, MAX64)], 0, [([("~", 0, 1, U - 1)], [0, U - 1, U]),
                                                       ([("~", 0, 2, 0)], [0, U - 1, 0])]),
    # Weight changes of a path edge in both directions, and its removal.
    (False, PATH_01_12, 2, [([("~", 1, 0, 1)], [6, 5, 0]), ([("~", 0, 1, 7)], [12, 5, 0]), ([("-", 2, 1)], [U, U, 0])]),
    # A new edge set to 1 and then to 100 in one batch: the later weight is the one the graph keeps.
    (False, PATH_01_12, 0, [([("+", 0, 2, 1), ("+", 0, 2, 100)], [0, 5, 10])]),
    (True, PATH_01_12, 0, [([("+", 0, 2, 1), ("~", 0, 2, 100)], [0, 5, 10])]),
    (False, PATH_01_12, 0, [([("+", 0, 2, 1), ("~", 2, 0, 8)], [0, 5, 8])]),
])
def test_sssp_edge_cases(directed, initial, source, steps):
    g = kestrune.WeightedGraph(directed=directed)
    g.apply(weighted_batch(*initial))
    sssp = SSSP(g, source)
    for records, expected in steps:
        sssp.apply(weighted_batch(*records))
        assert sssp.distances == expected
        sssp.recompute()
        assert sssp.distances == expected


# A change made to the graph behind the analytic's back shows which path a batch took: the repair
# path only extends and repairs from its own records, the full path sees every edge.
@pytest.mark.parametrize("records, full", [
    ([], False),
    ([("+", 1, 2, 5)], False),
    ([("+", 1, 2, 4), ("+", 5, 6, 1)], False),
    ([("+", 0, 2, 1), ("+", 0, 2, 100)], False),
    ([("-", 7, 8)], True),
    ([("+", 5, 6, 1), ("~", 1, 2, 6)], True),
    ([("+", 5, 6, 1), ("-", 5, 6), ("+", 5, 6, 1)], True),
])
def test_removals_and_weight_increases_take_the_full_path(records, full):
    g = kestrune.WeightedGraph()
    g.apply(weighted_batch(*PATH_01_12))
    sssp = SSSP(g, 0)
    g.apply(weighted_batch(("+", 0, 3, 1)))
    sssp.apply(weighted_batch(*records))
    if full:
        assert sssp.distances == SSSP(g, 0).distances
    else:
        assert sssp.distances[3] == U
    assert len(sssp.distances) == g.vertex_count


def test_binding_surface():
    g = kestrune.WeightedGraph()
    sssp = SSSP(graph=g, source=0)
    assert SSSP.unreachable == sssp.unreachable == U
    with pytest.raises(AttributeError):
        sssp.unreachable = 1
    with pytest.raises(AttributeError):
        sssp.distances = []
    batch = weighted_batch(("+", 0, 1, 2))
    with pytest.raises(TypeError):
        sssp.apply(batch=batch)
    for bad in (lambda: sssp.apply(None), lambda: sssp.apply(kestrune.UpdateBatch()), lambda: SSSP(None, 0),
                lambda: SSSP(kestrune.Graph(), 0), lambda: SSSP(g, -1), lambda: SSSP(g, 2**32), lambda: SSSP(g)):
        with pytest.raises(TypeError):
            bad()
    sssp.apply(batch)
    first, second = sssp.distances, sssp.distances
    assert first == second == [0, 2] and first is not second
    first[1] = 7
    assert sssp.distances == [0, 2]


def test_analytic_keeps_its_graph_alive():
    g = kestrune.WeightedGraph()
    sssp = SSSP(g, 1)
    del g
    gc.collect()
    sssp.apply(weighted_batch(("+", 1, 2, 3)))
    assert sssp.distances == [U, 0, 3]


def nx_distances(model, n, source):
    model.add_nodes_from(range(n))
    lengths = nx.single_source_dijkstra_path_length(model, source) if source < n else {}
    return [lengths.get(v, U) for v in range(n)]


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_streams_match_dijkstra(directed, seed):
    rng = random.Random(seed)
    g = kestrune.WeightedGraph(directed=directed)
    model = nx.DiGraph() if directed else nx.Graph()
    n, source = 0, 2
    sssp = SSSP(g, source)
    for step in range(150):
        ids = 12 + 2 * step  # the graph keeps growing, so new vertices and the late source occur
        kind = rng.random()
        records = []
        for _ in range(rng.choice((1, 3, 10, 40))):
            existing = list(model.edges) if model.number_of_edges() else []
            if existing and kind < 0.25:  # raise, lower or remove existing edges
                u, v = rng.choice(existing)
                w = model[u][v]["weight"]
                records.append(rng.choice([("-", u, v), ("~", u, v, w + rng.randint(1, 9)),
                                           ("~", v, u, w // 2) if not directed else ("~", u, v, w // 2)]))
            elif existing and kind < 0.6:  # only lower or keep weights, or insert
                u, v = rng.choice(existing)
                records.append(("~", u, v, rng.randint(0, model[u][v]["weight"])))
            else:
                records.append(("+", rng.randrange(ids), rng.randrange(ids), rng.randint(0, 30)))
        for op, u, v, *w in records:
            n = max(n, u + 1, v + 1)
            if op == "-":
                if model.has_edge(u, v):
                    model.remove_edge(u, v)
            else:
                model.add_edge(u, v, weight=w[0])
        sssp.apply(weighted_batch(*records))
        assert g.vertex_count == n
        assert sssp.distances == nx_distances(model, n, source), f"step {step}"


# A weighted batch that fails part-way keeps its earlier records: a change behind the analytic's
# back, after which an insert-only batch is repaired from its own records on the stale distances,
# as written, however far the repair spreads. recompute() brings the distances back in line.
@pytest.mark.parametrize("directed", [False, True])
def test_failed_graph_batch_is_a_change_behind_the_back(directed):
    chain = 6000
    g = kestrune.WeightedGraph(directed=directed)
    g.apply(weighted_batch(*[("+", v, v + 1, 1) for v in range(chain)]))
    sssp = SSSP(g, 0)
    version = g.version
    with pytest.raises(MemoryError):
        g.apply(weighted_batch(("-", 5000, 5001), ("+", 0, 2**32 - 2, 1)))
    assert g.version == version and g.weight(5000, 5001) is None
    sssp.apply(weighted_batch(("+", 0, 10, 1)))
    distances = sssp.distances
    assert distances[10] == 1 and distances[5000] == 4991
    assert distances[5001:] == list(range(5001, chain + 1))   # stale, as written
    sssp.recompute()
    assert sssp.distances[5001:] == [U] * (chain - 5000)
