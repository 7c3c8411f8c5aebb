import math
import random
import struct

import networkx as nx
import pytest

import kestrune
from graph_helpers import batch_of

FIELDS = [
    "l1_error", "linf_error", "local_residual_l1", "local_residual_linf", "reference_residual_l1",
    "reference_residual_linf", "reference_iterations", "reference_converged", "within_tolerance",
    "fallback_applied",
]
INF = float("inf")
NAN = float("nan")


def random_graph(seed, n, m, directed, isolated=0):
    rng = random.Random(seed)
    g = kestrune.Graph(n, directed)
    ids = n - isolated
    g.apply(batch_of(*[("+", rng.randrange(ids), rng.randrange(ids)) for _ in range(m)]))
    return g


def edges(g):
    return [(u, v) for u in range(g.vertex_count) for v in g.neighbors(u)]


def bits(values):
    return [struct.pack("<d", x) for x in values]


def record(v):
    return {name: getattr(v, name) for name in FIELDS}


@pytest.mark.parametrize("directed, n, m, damping", [
    (True, 40, 60, 0.85),    # sparse: many dangling vertices
    (True, 200, 800, 0.85),
    (True, 100, 300, 0.5),
    (False, 60, 50, 0.85),   # isolated vertices are dangling
    (False, 150, 400, 0.9),
])
def test_converged_solve_matches_networkx(directed, n, m, damping):
    g = random_graph(n + m, n, m, directed, isolated=3)
    G = nx.DiGraph() if directed else nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from(edges(g))
    pr = kestrune.IncrementalPageRank(g, damping)
    pr.recompute(2000, 1e-15)
    want = nx.pagerank(G, alpha=damping, tol=1e-14, max_iter=10000)
    assert pr.values == pytest.approx([want[v] for v in range(n)], abs=1e-9, rel=0)


def test_record_surface():
    assert [name for name in vars(kestrune.PageRankValidation) if name in FIELDS] == FIELDS
    with pytest.raises(TypeError):
        kestrune.PageRankValidation()
    pr = kestrune.IncrementalPageRank(kestrune.Graph(3))
    rec = pr.validate_against_full()
    for name in FIELDS:
        with pytest.raises(AttributeError):
            setattr(rec, name, getattr(rec, name))
    assert pr.validate_against_full() is not rec
    assert isinstance(rec.reference_iterations, int) and isinstance(rec.l1_error, float)


def test_exact_zeros_right_after_a_full_solve():
    g = random_graph(3, 80, 200, True)
    pr = kestrune.IncrementalPageRank(g)
    pr.recompute(500, 1e-12)
    rec = pr.validate_against_full()
    assert (rec.l1_error, rec.linf_error) == (0.0, 0.0)
    assert (rec.reference_residual_l1, rec.reference_residual_linf) == (pr.last_residual_l1, pr.last_residual_linf)
    assert (rec.local_residual_l1, rec.local_residual_linf) == (pr.last_residual_l1, pr.last_residual_linf)
    assert rec.reference_iterations == pr.last_repair_iterations
    assert rec.within_tolerance == rec.reference_converged is True
    assert not rec.fallback_applied


def test_empty_graph():
    rec = kestrune.IncrementalPageRank(kestrune.Graph()).validate_against_full()
    assert record(rec) == dict(zip(FIELDS, [0.0] * 6 + [0, True, True, False]))


@pytest.mark.parametrize("l1_tolerance, linf_tolerance, within", [
    (NAN, 1.0, False),
    (1.0, NAN, False),
    (0.0, 0.0, False),
    (1.0, 1.0, True),
])
def test_tolerances(l1_tolerance, linf_tolerance, within):
    pr = kestrune.IncrementalPageRank(random_graph(4, 30, 60, True))
    pr.apply(batch_of(("+", 1, 2), ("-", 3, 4)), local_iterations=1, tol=0.0, full_fallback_fraction=INF)
    rec = pr.validate_against_full(l1_tolerance=l1_tolerance, linf_tolerance=linf_tolerance)
    assert rec.l1_error > 0.0 and rec.reference_converged
    assert rec.within_tolerance is within


def test_reference_without_iterations_is_the_uniform_vector():
    g = random_graph(5, 20, 40, False)
    pr = kestrune.IncrementalPageRank(g)
    rec = pr.validate_against_full(reference_max_iterations=0, l1_tolerance=INF, linf_tolerance=INF)
    assert (rec.reference_iterations, rec.reference_converged, rec.within_tolerance) == (0, False, False)
    rec = pr.apply_validated(kestrune.UpdateBatch(), reference_max_iterations=0)
    assert rec.fallback_applied and not rec.within_tolerance
    assert pr.values == [1 / 20] * 20
    assert (pr.last_repaired_vertices, pr.last_repair_iterations, pr.last_full_recompute_converged) == (20, 0, False)


def test_growth_behind_the_analytics_back():
    g = random_graph(6, 20, 40, True)
    pr = kestrune.IncrementalPageRank(g)
    before = pr.values
    g.add_edge(3, 24)
    rec = pr.validate_against_full()
    assert (rec.l1_error, rec.linf_error, rec.within_tolerance) == (INF, INF, False)
    assert pr.validate_against_full(l1_tolerance=INF, linf_tolerance=INF).within_tolerance
    assert pr.values == before
    rec = pr.apply_validated(kestrune.UpdateBatch())
    assert rec.fallback_applied and rec.l1_error == INF
    assert len(pr.values) == 25 and pr.last_repaired_vertices == 25 and pr.last_full_recompute_converged
    reference = kestrune.IncrementalPageRank(g)
    reference.recompute(500, 1e-12)
    assert bits(pr.values) == bits(reference.values)


def clusters(seed, count, size, m, directed=True):
    """`count` disjoint rings of `size` vertices with `m` random chords each."""
    rng = random.Random(seed)
    g = kestrune.Graph(count * size, directed)
    g.apply(batch_of(*[("+", c * size + i, c * size + (i + 1) % size) for c in range(count) for i in range(size)]))
    g.apply(batch_of(*[("+", c * size + rng.randrange(size), c * size + rng.randrange(size))
                       for c in range(count) for _ in range(m)]))
    return g


def test_passing_validation_leaves_the_state_of_apply():
    # A change inside one cluster stays there, so the batch is repaired locally.
    g_a, g_b = clusters(7, 30, 10, 20), clusters(7, 30, 10, 20)
    u, w = [x for x in range(10) if len(g_a.neighbors(x)) >= 2][:2]
    records = [("+", u, 2), ("-", w, g_a.neighbors(w)[0]), ("+", w, u)]
    pr_a, pr_b = kestrune.IncrementalPageRank(g_a), kestrune.IncrementalPageRank(g_b)
    pr_a.apply(batch_of(*records), 64, 1e-10, 0.95)
    rec = pr_b.apply_validated(batch_of(*records))
    assert rec.within_tolerance and not rec.fallback_applied
    assert 0.0 < rec.l1_error <= 1e-6 and rec.linf_error <= rec.l1_error
    assert (rec.local_residual_l1, rec.local_residual_linf) == (pr_a.last_residual_l1, pr_a.last_residual_linf)
    assert bits(pr_a.values) == bits(pr_b.values)
    assert pr_a.last_repaired_vertices == pr_b.last_repaired_vertices < 300
    assert pr_a.last_repair_iterations == pr_b.last_repair_iterations


def test_failing_validation_reports_the_state_before_the_fallback():
    g = random_graph(8, 300, 1200, True)
    pr = kestrune.IncrementalPageRank(g)
    rec = pr.apply_validated(batch_of(("+", 1, 2)), local_iterations=1, local_tol=0.0, l1_tolerance=0.0)
    assert rec.fallback_applied and not rec.within_tolerance and rec.l1_error > 0.0
    assert rec.local_residual_l1 > 0.0 and pr.last_residual_l1 == rec.reference_residual_l1
    assert pr.last_repair_iterations == rec.reference_iterations and pr.last_repaired_vertices == 300
    assert pr.validate_against_full().l1_error == 0.0


@pytest.mark.parametrize("seed, make, min_local", [
    (11, lambda: random_graph(11, 120, 360, True), 1),
    (12, lambda: clusters(12, 12, 10, 15, directed=False), 10),
    (13, lambda: clusters(13, 12, 10, 15), 10),
])
def test_random_streams_stay_within_tolerance_or_fall_back(seed, make, min_local):
    rng = random.Random(seed)
    g = make()
    n = g.vertex_count
    pr = kestrune.IncrementalPageRank(g)
    local = 0
    for _ in range(40):
        # Mostly changes inside one block of ten ids; now and then one that creates vertices.
        block = 10 * rng.randrange(n // 10)
        records = [(rng.choice("++-"), block + rng.randrange(10), block + rng.randrange(10))
                   for _ in range(rng.randrange(1, 4))]
        if rng.random() < 0.1:
            records.append(("+", rng.randrange(n), g.vertex_count + rng.randrange(3)))
        rec = pr.apply_validated(batch_of(*records))
        reference = kestrune.IncrementalPageRank(g)
        reference.recompute(500, 1e-12)
        assert len(pr.values) == g.vertex_count
        if rec.fallback_applied:
            assert bits(pr.values) == bits(reference.values)
        else:
            assert rec.within_tolerance
            diffs = [abs(a - b) for a, b in zip(pr.values, reference.values)]
            assert math.fsum(diffs) <= 1e-6 and max(diffs) <= 1e-7
            local += pr.last_repaired_vertices < g.vertex_count
    assert local >= min_local
