import gc
import random
import struct

import pytest

import kestrune
from graph_helpers import batch_of


def graph_of(n, edges, directed=True):
    g = kestrune.Graph(n, directed)
    if edges:
        g.apply(batch_of(*[("+", u, v) for u, v in edges]))
    return g


def bits(values):
    return [struct.pack("<d", x) for x in values]


def stats(pr):
    return (pr.last_repaired_vertices, pr.last_repair_iterations, pr.last_residual_l1, pr.last_residual_linf,
            pr.last_full_recompute_converged)


RING10 = [(i, (i + 1) % 10) for i in range(10)]


@pytest.mark.parametrize("n, edges, values, iterations", [
    (0, [], [], 0),
    (1, [], [1.0], 1),
    (3, [], [1 / 3] * 3, 1),
    (2, [(0, 1), (1, 0)], [0.5, 0.5], 1),
])
def test_construction_runs_a_full_solve(n, edges, values, iterations):
    pr = kestrune.IncrementalPageRank(graph_of(n, edges))
    assert pr.values == pytest.approx(values, abs=1e-15)
    assert stats(pr) == (n, iterations, 0.0, 0.0, True)


def test_recompute_arguments():
    g = graph_of(5, [(0, 1), (1, 2), (2, 0), (2, 3)])
    pr = kestrune.IncrementalPageRank(g)
    pr.recompute(max_iterations=0)
    assert pr.values == [0.2] * 5
    assert stats(pr) == (5, 0, 0.0, 0.0, False)

    pr.recompute(3, 1e-12)
    assert pr.last_repair_iterations == 3 and not pr.last_full_recompute_converged
    assert pr.last_residual_linf > 1e-12

    # The test is inclusive, so a tolerance of 0 is met only by an iteration that changes nothing.
    pr.recompute()
    needed, residual = pr.last_repair_iterations, pr.last_residual_linf
    assert pr.last_full_recompute_converged and 0.0 < residual <= 1e-12
    pr.recompute(needed, residual)
    assert pr.last_full_recompute_converged and pr.last_repair_iterations == needed
    pr.recompute(needed, 0.0)
    assert not pr.last_full_recompute_converged
    pr.recompute(10000, 0.0)
    assert pr.last_full_recompute_converged == (pr.last_residual_linf == 0.0)


@pytest.mark.parametrize("damping", [float("nan"), float("inf")])
def test_values_that_are_not_numbers_never_count_as_converged(damping):
    pr = kestrune.IncrementalPageRank(graph_of(3, [(0, 1), (1, 2)]), damping)
    assert pr.last_repair_iterations == 200
    assert not pr.last_full_recompute_converged


def test_empty_batch_zeroes_statistics_and_touches_nothing():
    g = graph_of(4, [(0, 1), (1, 2), (2, 0)])
    pr = kestrune.IncrementalPageRank(g)
    before, version = pr.values, g.version
    pr.apply(kestrune.UpdateBatch(), local_iterations=0, tol=float("nan"), full_fallback_fraction=0.0)
    assert stats(pr) == (0, 0, 0.0, 0.0, True)
    assert bits(pr.values) == bits(before)
    assert g.version == version


# On a 10-vertex ring every record (u, v) seeds u, v and u's out-neighbours.
FIVE_SEEDS = [("+", 0, 2), ("+", 2, 4)]  # {0, 1, 2} and {2, 3, 4}
SIX_SEEDS = [("+", 0, 2), ("+", 3, 5)]  # {0, 1, 2} and {3, 4, 5}


@pytest.mark.parametrize("fraction, records, full", [
    (0.6, FIVE_SEEDS, False),
    (0.6, SIX_SEEDS, True),
    (0.65, FIVE_SEEDS, False),
    (0.65, SIX_SEEDS, True),
    (0.7, SIX_SEEDS, False),
    (0.0, [("-", 0, 5)], True),
    (float("nan"), [("-", 0, 5)], True),
    (-1.0, [("-", 0, 5)], True),
    (float("inf"), [("+", i, j) for i in range(10) for j in range(10)], False),
])
def test_seed_count_against_fallback_limit(fraction, records, full):
    g = graph_of(10, RING10)
    pr = kestrune.IncrementalPageRank(g)
    before = pr.values
    pr.apply(batch_of(*records), local_iterations=0, full_fallback_fraction=fraction)
    if full:
        assert stats(pr)[0] == 10 and pr.last_repair_iterations > 0 and pr.last_full_recompute_converged
        assert bits(pr.values) == bits(kestrune.IncrementalPageRank(g).values)
    else:
        seeds = {x for _, u, v in records for x in (u, v, (u + 1) % 10)} | {v for _, u, v in records}
        assert stats(pr) == (len(seeds), 0, 0.0, 0.0, False)
        assert bits(pr.values) == bits(before)


@pytest.mark.parametrize("fraction, full", [(1.99, True), (2.0, False)])
def test_one_vertex_graph_falls_back_below_fraction_two(fraction, full):
    pr = kestrune.IncrementalPageRank(graph_of(1, [(0, 0)]))
    pr.apply(batch_of(("+", 0, 0)), full_fallback_fraction=fraction)
    assert pr.last_full_recompute_converged == full
    assert pr.last_repaired_vertices == 1


# Batches that change whether a recorded endpoint has out-edges, and some that do not. The graph is
# a ring of 20 and vertices 20 and 21 (directed: 0 -> 20 and 21 -> 0, so 20 is dangling; undirected:
# isolated); with a damping close to 1 no solve of 200 iterations on the changed graph meets 1e-12.
@pytest.mark.parametrize("directed, records, full", [
    (True, [("+", 20, 5)], True),                 # out of a dangling vertex
    (True, [("-", 21, 0)], True),                 # 21 loses its only out-edge
    (True, [("+", 23, 0)], True),                 # new vertex 23 gets an out-edge
    (True, [("+", 0, 23)], False),                # new vertex 23 only receives an edge
    (True, [("+", 20, 5), ("-", 20, 5)], False),  # no net change for 20
    (False, [("+", 0, 23)], True),                # new vertex touched on an undirected graph
    (False, [("+", 0, 20)], True),                # isolated 20 gains a neighbour
    (False, [("-", 0, 20)], False),               # a no-op removal
])
def test_dangling_transition_forces_a_full_solve(directed, records, full):
    ring = [(i, (i + 1) % 20) for i in range(20)]
    g = graph_of(22, ring + [(0, 20), (21, 0)] if directed else ring, directed)
    pr = kestrune.IncrementalPageRank(g, damping=0.99999)
    pr.apply(batch_of(*records), local_iterations=1, tol=1.0, full_fallback_fraction=float("inf"))
    if full:
        fresh = kestrune.IncrementalPageRank(g, damping=0.99999)
        assert stats(pr) == stats(fresh) == (g.vertex_count, 200, fresh.last_residual_l1,
                                             fresh.last_residual_linf, False)
        assert bits(pr.values) == bits(fresh.values)
    else:
        assert pr.last_repair_iterations == 1 and pr.last_repaired_vertices < g.vertex_count


def test_local_iterations_zero_keeps_values_and_fills_new_vertices():
    g = graph_of(10, RING10)
    pr = kestrune.IncrementalPageRank(g)
    before = pr.values
    pr.apply(batch_of(("+", 0, 13)), local_iterations=0, full_fallback_fraction=1.0)
    assert bits(pr.values[:10]) == bits(before)
    assert pr.values[10:] == [1 / 14] * 4
    assert stats(pr) == (3, 0, 0.0, 0.0, False)  # seeds 0, 13 and 1


def test_local_repair_statistics():
    g = graph_of(10, RING10 + [(0, 5), (5, 0)])
    pr = kestrune.IncrementalPageRank(g)
    pr.apply(batch_of(("+", 4, 7)), local_iterations=24, tol=1e-9, full_fallback_fraction=10.0)
    assert not pr.last_full_recompute_converged
    assert pr.last_repaired_vertices == 10
    assert pr.last_repair_iterations == 24
    assert 0.0 < pr.last_residual_linf <= pr.last_residual_l1


def test_vertices_created_between_old_range_and_endpoint_keep_their_start_value():
    g = graph_of(10, RING10)
    pr = kestrune.IncrementalPageRank(g)
    version = g.version
    # A loose tolerance keeps the new dangling endpoint 15 from forcing a full solve.
    pr.apply(batch_of(("+", 4, 15)), tol=0.5, full_fallback_fraction=1.0)
    assert g.version == version + 1
    assert stats(pr)[:2] == (3, 1)  # seeds 4, 15 and 5
    assert pr.values[10:15] == [1 / 16] * 5
    assert pr.values[15] != 1 / 16


def test_no_op_removals_still_repair_locally():
    g = graph_of(10, RING10)
    pr = kestrune.IncrementalPageRank(g)
    version = g.version
    pr.apply(batch_of(("-", 0, 5), ("-", 5, 0)))
    assert g.version == version + 1
    assert pr.last_repaired_vertices == 4  # 0, 5 and their out-neighbours 1, 6
    assert pr.last_repair_iterations == 1 and pr.last_residual_linf <= 1e-9


@pytest.mark.parametrize("tol, full", [(1e-9, True), (1.0, False)])
def test_repair_moving_a_dangling_value_beyond_tol_falls_back(tol, full):
    g = graph_of(4, [(0, 1), (1, 2), (2, 0), (0, 3)])  # 3 is dangling
    pr = kestrune.IncrementalPageRank(g)
    pr.apply(batch_of(("+", 1, 3)), tol=tol, full_fallback_fraction=10.0)
    assert (pr.last_repaired_vertices == 4 and pr.last_full_recompute_converged) == full
    if not full:
        assert stats(pr)[:2] == (3, 1)  # seeds 1, 3 and 2; nothing moved by more than 1.0


def test_same_edge_set_gives_the_same_bits_whatever_the_update_order():
    rng = random.Random(5)
    edges = {(rng.randrange(60), rng.randrange(60)) for _ in range(300)}
    extra = [(rng.randrange(60), rng.randrange(60)) for _ in range(200)]
    order_a = [("+", u, v) for u, v in sorted(edges)]
    order_b = [("+", u, v) for u, v in extra] + [("+", u, v) for u, v in edges]
    order_b += [("-", u, v) for u, v in extra if (u, v) not in edges]
    rng.shuffle(order_b)
    order_b += [("-", u, v) for u, v in extra if (u, v) not in edges] + [("+", u, v) for u, v in edges]
    g_a = kestrune.Graph(60, directed=True)
    g_a.apply(batch_of(*order_a))
    g_b = kestrune.Graph(60, directed=True)
    pr_b = kestrune.IncrementalPageRank(g_b)
    for start in range(0, len(order_b), 50):
        pr_b.apply(batch_of(*order_b[start:start + 50]))
    g_b.compact()
    pr_a = kestrune.IncrementalPageRank(g_a)
    pr_b.recompute()
    assert g_a.vertex_count == g_b.vertex_count
    assert bits(pr_a.values) == bits(pr_b.values)
    assert stats(pr_a) == stats(pr_b)


def test_binding_surface():
    g = graph_of(3, [(0, 1), (1, 2)])
    pr = kestrune.IncrementalPageRank(graph=g, damping=0.5)
    pr.apply(batch=batch_of(("+", 2, 0)), local_iterations=3, tol=0.1, full_fallback_fraction=0.2)
    pr.recompute(max_iterations=10, tol=1e-3)
    pr.apply(batch_of(("+", 1, 0)), 1, 0, 1)  # ints convert to the float parameters
    first = pr.values
    first[0] = 99.0
    assert pr.values != first
    with pytest.raises(AttributeError):
        pr.values = []
    with pytest.raises(AttributeError):
        pr.last_repaired_vertices = 0
    del g
    gc.collect()
    pr.recompute()  # the graph is still alive
    assert len(pr.values) == 3


@pytest.mark.parametrize("call", [
    lambda pr: pr.apply(kestrune.UpdateBatch(), local_iterations=-1),
    lambda pr: pr.apply(kestrune.UpdateBatch(), local_iterations=1.0),
    lambda pr: pr.apply(None),
    lambda pr: pr.recompute(max_iterations=2**64),
    lambda pr: pr.recompute(5.0),
    lambda pr: pr.recompute(tol="x"),
    lambda pr: kestrune.IncrementalPageRank(None),
    lambda pr: kestrune.IncrementalPageRank(kestrune.Graph(), damping=None),
])
def test_refuses_arguments_that_do_not_convert(call):
    pr = kestrune.IncrementalPageRank(kestrune.Graph(2))
    with pytest.raises(TypeError):
        call(pr)


@pytest.fixture
def interrupt_soon():
    """Raises KeyboardInterrupt from a timer signal a few milliseconds into the next long call."""
    import signal

    def handler(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)

    def arm(seconds=0.005):
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("directed", [True, False])
def test_interrupted_solves_and_repairs_leave_the_analytic_usable(interrupt_soon, directed):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(5)
    n = 150_000
    edges = rng.integers(0, n, size=(1_500_000, 2), dtype=np.uint32)
    g = kestrune.from_numpy_edges(edges, directed=directed)
    pr = kestrune.IncrementalPageRank(g)
    uninterrupted = bits(pr.values)
    want_stats = stats(pr)

    # Armed inside the block: on a busy machine the timer may fire before the call starts, and the
    # interruption must still land where it is expected.
    with pytest.raises(KeyboardInterrupt):
        interrupt_soon()
        pr.recompute(max_iterations=100_000, tol=0.0)
    pr.recompute()
    assert bits(pr.values) == uninterrupted and stats(pr) == want_stats

    # A repair that reaches far (a tolerance of 0 and no fallback limit), interrupted: the batch is
    # in the graph, the values may be stale, and the next recompute is a plain full solve.
    hub = int(np.bincount(edges[:, 1]).argmax())
    sources = [u for u in range(200) if g.neighbors(u) and u != hub]
    batch = kestrune.UpdateBatch()
    for u in sources:
        batch.add(u, hub)
    with pytest.raises(KeyboardInterrupt):
        interrupt_soon()
        pr.apply(batch, local_iterations=100_000, tol=0.0, full_fallback_fraction=float("inf"))
    pr.recompute()
    fresh = kestrune.IncrementalPageRank(g)
    assert bits(pr.values) == bits(fresh.values) and stats(pr) == stats(fresh)
    # Later repairs start from clean scratch state: the same batch again changes nothing in the
    # graph and repairs exactly as on the fresh analytic.
    again = kestrune.UpdateBatch()
    again.add(sources[0], hub)
    pr.apply(again)
    fresh.apply(again)
    assert bits(pr.values) == bits(fresh.values) and stats(pr) == stats(fresh)
