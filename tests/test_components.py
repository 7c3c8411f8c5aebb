import gc
import os
import random
import subprocess
import sys
import textwrap

import networkx as nx
import pytest

import kestrune
from graph_helpers import batch_of, graph_of, path, apply_to_model


def labels(cc, n):
    return [cc.component(v) for v in range(n)]


def partition(labelling):
    groups = {}
    for v, label in enumerate(labelling):
        groups.setdefault(label, set()).add(v)
    return sorted(sorted(group) for group in groups.values())


def test_python_surface():
    g = graph_of(path(3))
    cc = kestrune.IncrementalComponents(graph=g)
    assert labels(cc, 3) == [0, 0, 0]
    assert cc.last_repaired_vertices == 3
    with pytest.raises(TypeError):
        cc.component(v=0)
    with pytest.raises(TypeError):
        cc.apply(batch=batch_of(("-", 0, 1)))
    with pytest.raises(TypeError):
        cc.component(-1)
    with pytest.raises(AttributeError):
        cc.last_repaired_vertices = 0
    assert cc.apply(kestrune.UpdateBatch()) is None
    assert cc.last_repaired_vertices == 0 and g.version == 1


def test_keeps_its_graph_alive():
    g = graph_of(path(2))
    cc = kestrune.IncrementalComponents(g)
    del g
    gc.collect()
    cc.apply(batch_of(("-", 0, 1), ("+", 1, 2)))
    assert partition(labels(cc, 3)) == [[0], [1, 2]]


@pytest.mark.parametrize("directed, vertices, initial, records, expected, repaired", [
    (False, 4, [], [], [0, 1, 2, 3], 0),
    (False, 0, [], [], [], 0),
    # Equal ranks: the root of the record's u stays the root.
    (False, 4, [], [("+", 2, 1)], [0, 2, 2, 3], 0),
    (False, 4, path(2), [("+", 3, 1)], [0, 0, 2, 0], 0),
    # A bridge splits its component; every vertex of the component is rebuilt.
    (False, 0, path(4), [("-", 1, 2)], [0, 0, 2, 2], 4),
    (False, 5, path(4) + [(3, 0)], [("-", 0, 1)], [1, 1, 1, 1, 4], 4),
    # A removal of an absent edge still rebuilds the components of both endpoints.
    (False, 5, [(0, 1), (2, 3)], [("-", 1, 3)], [0, 0, 2, 2, 4], 4),
    (False, 0, path(3), [("-", 1, 2), ("+", 2, 1)], [0, 0, 0], 3),
    # An insertion that a later record of the batch undoes joins nothing.
    (False, 3, [], [("+", 0, 1), ("-", 0, 1)], [0, 1, 2], 2),
    (False, 3, [], [("+", 1, 0), ("-", 0, 1)], [0, 1, 2], 2),
    (False, 2, [], [("+", 1, 5), ("-", 5, 1)], [0, 1, 2, 3, 4, 5], 0),
    (True, 3, [], [("+", 0, 1), ("-", 1, 0)], [0, 0, 2], 2),
    # Weak components on a directed graph.
    (True, 3, [], [("+", 2, 0)], [2, 1, 2], 0),
    (True, 0, path(3), [("-", 2, 1)], [0, 0, 0], 3),
    (True, 0, [(0, 1), (2, 1)], [("-", 0, 1)], [0, 2, 2], 3),
    # New vertices are their own components unless joined; a self-loop joins nothing; a removal
    # naming an id beyond the old range marks nothing.
    (False, 0, path(2), [("+", 3, 3), ("+", 4, 1), ("-", 7, 0)], [0, 0, 2, 3, 0, 5, 6, 7], 0),
])
def test_edge_cases(directed, vertices, initial, records, expected, repaired):
    g = graph_of(initial, directed, vertices)
    cc = kestrune.IncrementalComponents(g)
    assert cc.last_repaired_vertices == g.vertex_count
    version = g.version
    cc.apply(batch_of(*records))
    assert g.version == version + (1 if records else 0)
    assert labels(cc, g.vertex_count) == expected
    assert cc.last_repaired_vertices == repaired


def test_ids_without_an_entry_are_their_own_component():
    g = kestrune.Graph(3)
    cc = kestrune.IncrementalComponents(g)
    assert [cc.component(v) for v in (3, 10, 2**32 - 1)] == [3, 10, 2**32 - 1]
    g.add_edge(5, 6)  # not through the analytic: unnoticed
    assert cc.component(6) == 6
    cc.apply(batch_of(("+", 6, 0)))
    assert labels(cc, 7) == [6, 1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("behind_its_back, expected", [
    # Only the analytic changed the graph: 2-3 closes the cycle, so all stay together.
    (False, [0, 0, 0, 0]),
    # 1-2 went behind its back: the removal of 2-3 then cuts 2 off.
    (True, [0, 0, 2, 0]),
])
def test_removal_rebuilds_from_the_graph_as_it_is(behind_its_back, expected):
    g = graph_of(path(4) + [(3, 0)])
    cc = kestrune.IncrementalComponents(g)
    if behind_its_back:
        g.remove_edge(1, 2)
    cc.apply(batch_of(("-", 2, 3)))
    assert labels(cc, 4) == expected
    assert cc.last_repaired_vertices == 4


def test_rebuilt_roots_merge_by_the_tie_rule():
    g = graph_of(path(4))
    cc = kestrune.IncrementalComponents(g)
    cc.apply(batch_of(("-", 1, 2)))
    assert labels(cc, 4) == [0, 0, 2, 2]
    cc.apply(batch_of(("+", 3, 0)))
    assert labels(cc, 4) == [2, 2, 2, 2]


def nx_partition(h):
    parts = nx.weakly_connected_components(h) if h.is_directed() else nx.connected_components(h)
    return sorted(sorted(p) for p in parts)


@pytest.mark.parametrize("directed", [False, True])
def test_random_streams_match_networkx(directed):
    for seed in range(30):
        rng = random.Random(1000 + seed)
        n = rng.randrange(4, 40)
        h = nx.DiGraph() if directed else nx.Graph()
        h.add_nodes_from(range(n))
        initial = [("+", rng.randrange(n), rng.randrange(n)) for _ in range(n)]
        g = kestrune.Graph(n, directed)
        g.apply(batch_of(*initial))
        apply_to_model(h, initial)
        cc = kestrune.IncrementalComponents(g)
        for step in range(25):
            n = h.number_of_nodes()
            records = []
            for _ in range(rng.randrange(10)):
                span = n + (3 if rng.random() < 0.1 else 0)
                u, v = rng.randrange(span), rng.randrange(span)
                if rng.random() < 0.1:
                    v = u
                if rng.random() < 0.5:
                    present = list(h.adj[u]) if u in h else []
                    records.append(("-", u, rng.choice(present) if present else v))
                else:
                    records.append(("+", u, v))
                if rng.random() < 0.2:
                    records.append(("-", *rng.sample([u, v], 2)))
                if rng.random() < 0.1:
                    records.append(rng.choice(records))
            version = g.version
            cc.apply(batch_of(*records))
            apply_to_model(h, records)
            assert g.version == version + (1 if records else 0)
            assert partition(labels(cc, g.vertex_count)) == nx_partition(h), (seed, step, records)


class WrittenComponents:
    """The labelling exactly as written: a disjoint-set forest rebuilt over every component a
    removal touches, then the batch's insertions united in order; it reads its own graph."""

    def __init__(self, g):
        self.g = g
        self.parent, self.rank = [], []
        self.grow()
        i = 0
        while i < g.vertex_count:
            for d in g.neighbors(i):
                self.unite(i, d)
            i += 1
        self.last_repaired_vertices = g.vertex_count

    def grow(self):
        while len(self.parent) < self.g.vertex_count:
            self.parent.append(len(self.parent))
            self.rank.append(0)

    def find(self, v):
        root = v
        while self.parent[root] != root:
            root = self.parent[root]
        while self.parent[v] != root:
            self.parent[v], v = root, self.parent[v]
        return root

    def unite(self, a, b):
        self.grow()
        ra, rb = self.find(a), self.find(b)
        if ra == rb:
            return
        if self.rank[ra] < self.rank[rb]:
            ra, rb = rb, ra
        self.parent[rb] = ra
        if self.rank[ra] == self.rank[rb]:
            self.rank[ra] += 1

    def component(self, v):
        return self.find(v) if v < len(self.parent) else v

    def apply(self, records):
        n = len(self.parent)
        touched = {self.find(x) for op, u, v in records if op == "-" and u < n and v < n for x in (u, v)}
        marked = [bool(touched) and self.find(i) in touched for i in range(n)]
        self.last_repaired_vertices = sum(marked)
        self.g.apply(batch_of(*records))
        self.grow()
        if touched:
            for i in range(n):
                if marked[i]:
                    self.parent[i], self.rank[i] = i, 0
            for j in range(n):
                if marked[j]:
                    for p in self.g.neighbors(j):
                        if p < n and marked[p]:
                            self.unite(j, p)
        for op, u, v in records:
            if op == "+" and u < self.g.vertex_count and v in self.g.neighbors(u):
                self.unite(u, v)


HUGE_ID_SCRIPT = textwrap.dedent("""
    import random, sys
    sys.path.insert(0, {tests!r})
    import kestrune
    from graph_helpers import batch_of
    from test_components import WrittenComponents

    HUGE = 2**32 - 2
    for directed in (False, True):
        rng = random.Random(5 + directed)
        g, tg = kestrune.Graph(0, directed), kestrune.Graph(0, directed)
        initial = [("+", rng.randrange(60), rng.randrange(60)) for _ in range(90)]
        for x in (g, tg):
            x.apply(batch_of(*initial))
        cc, ref = kestrune.IncrementalComponents(g), WrittenComponents(tg)

        def records(k):
            n = g.vertex_count
            out = []
            for _ in range(k):
                u = rng.randrange(n + 2)
                view = g.neighbors(u) if u < n else []
                if view and rng.random() < 0.5:
                    out.append(("-", u, rng.choice(view)))
                else:
                    out.append(("+", u, rng.randrange(n + 2)))
            return out

        def both(call):
            outcome = []
            for x in (g, tg):
                try:
                    call(x)
                    outcome.append("ok")
                except MemoryError:
                    outcome.append("MemoryError")
            return outcome

        for step in range(60):
            kind = step % 6
            failing = records(3) + [("+", 0, HUGE)] + records(2)
            if kind == 1:  # behind its back, a batch that fails part-way
                assert both(lambda x: x.apply(batch_of(*failing))) == ["MemoryError"] * 2
            elif kind == 3:  # behind its back, a batch that goes through
                other = records(4)
                both(lambda x: x.apply(batch_of(*other)))
            elif kind == 5:  # through the analytic, a batch that fails part-way
                outcome = []
                for call in (lambda: cc.apply(batch_of(*failing)), lambda: ref.apply(failing)):
                    try:
                        call()
                        outcome.append("ok")
                    except MemoryError:
                        outcome.append("MemoryError")
                assert outcome == ["MemoryError"] * 2, outcome
                assert cc.last_repaired_vertices == ref.last_repaired_vertices, (directed, step)
            batch = records(rng.randrange(1, 7))
            cc.apply(batch_of(*batch))
            ref.apply(batch)
            assert g.version == tg.version and g.vertex_count == tg.vertex_count
            assert cc.last_repaired_vertices == ref.last_repaired_vertices, (directed, step, batch)
            labels = [cc.component(v) for v in range(g.vertex_count + 2)]
            assert labels == [ref.component(v) for v in range(g.vertex_count + 2)], (directed, step, batch)
    print("same")
""")


def test_changes_behind_its_back_and_failed_batches_keep_the_written_labels():
    # A batch that runs out of memory part-way (at an id near 2**32) keeps its earlier records,
    # whether another object applied it or the analytic itself; every later batch gives the
    # labels and repair counts of the written algorithm run beside it on a twin graph.
    script = HUGE_ID_SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["same"]
