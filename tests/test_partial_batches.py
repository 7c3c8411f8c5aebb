"""A graph batch that fails part-way keeps the records before the failure and skips the version
step. For every analytic over that graph this is a change made behind its back, exactly as if
the surviving records had been applied by a batch that succeeded: its results must not depend on
how the change got there.

Each stream runs twice: on graph A the outside batches end in a record whose id cannot be held
(MemoryError); twin graph B receives only the records before it, in a batch that succeeds.
The analytic's own batches go to both, and every result is compared after every batch.
"""
from __future__ import annotations

import random

import pytest

import kestrune

HUGE = 2**32 - 2  # asks for far more memory than any machine has


def unweighted_batch(records):
    batch = kestrune.UpdateBatch()
    for insert, u, v in records:
        (batch.add if insert else batch.remove)(u, v)
    return batch


def weighted_batch(records):
    batch = kestrune.WeightedUpdateBatch()
    for insert, u, v, w in records:
        if insert:
            batch.add(u, v, w)
        else:
            batch.remove(u, v)
    return batch


def random_records(rng, n, count, weighted):
    out = []
    for _ in range(count):
        u, v = rng.randrange(n), rng.randrange(n)
        insert = rng.random() < 0.6
        out.append((insert, u, v, rng.randrange(1, 9)) if weighted else (insert, u, v))
    return out


# What each analytic shows to a caller; everything is compared exactly (PageRank to the bit).
def observe_bfs(a, g):
    return a.distances


def observe_components(a, g):
    return [a.component(v) for v in range(g.vertex_count)], a.last_repaired_vertices


def observe_kcore(a, g):
    return a.core, a.last_repaired_vertices


def observe_triangles(a, g):
    return a.value()


def observe_pagerank(a, g):
    return (a.values, a.last_repaired_vertices, a.last_repair_iterations, a.last_residual_l1,
            a.last_residual_linf, a.last_full_recompute_converged)


def observe_sssp(a, g):
    return a.distances


ANALYTICS = {
    "bfs": (lambda g: kestrune.IncrementalBFS(g, 0), observe_bfs, False),
    "components": (kestrune.IncrementalComponents, observe_components, False),
    "kcore": (kestrune.IncrementalKCore, observe_kcore, False),
    "triangles": (kestrune.IncrementalTriangleCount, observe_triangles, False),
    "pagerank": (kestrune.IncrementalPageRank, observe_pagerank, False),
    "sssp": (lambda g: kestrune.IncrementalWeightedSSSP(g, 0), observe_sssp, True),
}


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("name", list(ANALYTICS))
def test_failed_outside_batches_count_as_changes_behind_the_back(name, directed):
    make, observe, weighted = ANALYTICS[name]
    to_batch = weighted_batch if weighted else unweighted_batch
    graph_class = kestrune.WeightedGraph if weighted else kestrune.Graph
    failing_record = (True, 0, HUGE, 1) if weighted else (True, 0, HUGE)
    for seed in range(4):
        rng = random.Random(seed)
        n = 8 + 2 * seed
        start = to_batch(random_records(rng, n, 3 * n, weighted))
        ga, gb = graph_class(n, directed), graph_class(n, directed)
        ga.apply(start)
        gb.apply(start)
        a, b = make(ga), make(gb)
        failures = 0
        for step in range(40):
            where = (seed, step)
            if step % 3 == 1:
                # The outside batch: on A it fails at its last record, on B it stops before it.
                prefix = random_records(rng, n, rng.randrange(0, 4), weighted)
                with pytest.raises(MemoryError):
                    ga.apply(to_batch(prefix + [failing_record]))
                gb.apply(to_batch(prefix))
                failures += 1
                assert ga.vertex_count == gb.vertex_count, where
            own = to_batch(random_records(rng, n, rng.randrange(1, 5), weighted))
            a.apply(own)
            b.apply(own)
            assert observe(a, ga) == observe(b, gb), where
        assert failures > 0
        if hasattr(a, "recompute"):
            a.recompute()
            b.recompute()
            fresh = make(ga)
            assert observe(a, ga) == observe(b, gb) == observe(fresh, ga), seed


def test_core_numbers_follow_a_failed_batch_as_written():
    # The self-loops of the failed batch stay; the analytic's next batch re-peels the endpoints'
    # component, which now counts them.
    g = kestrune.Graph()
    g.add_edge(0, 1)
    k = kestrune.IncrementalKCore(g)
    with pytest.raises(MemoryError):
        g.apply(unweighted_batch([(True, 0, 0), (True, 1, 1), (True, 0, HUGE)]))
    assert g.neighbors(0) == [0, 1]
    k.apply(unweighted_batch([(True, 0, 1), (False, 0, 1), (True, 0, 1)]))
    assert k.core == [2, 2]
    assert k.last_repaired_vertices == 2
