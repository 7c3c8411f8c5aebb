"""Many graphs over Ray shards, streamed in lockstep with the same graphs and analytics built in
this process: results, figures, restarts from the journal, Parquet loading and the errors.

One local Ray cluster (2 CPUs, every process on 127.0.0.1) serves the whole module."""
from __future__ import annotations

import os

import numpy as np
import pytest

ray = pytest.importorskip("ray", reason="ray is not importable: install the cluster extra (pip install .[cluster])")
pa = pytest.importorskip("pyarrow")
import pyarrow.compute as pc  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import kestrune  # noqa: E402
import kestrune_cluster as kc  # noqa: E402
from kestrune_cluster.journal import Records  # noqa: E402

UNWEIGHTED_KINDS = {
    "bfs": lambda g: kestrune.IncrementalBFS(g, 0),
    "components": kestrune.IncrementalComponents,
    "kcore": kestrune.IncrementalKCore,
    "triangles": kestrune.IncrementalTriangleCount,
    "pagerank": lambda g: kestrune.IncrementalPageRank(g, 0.9),
}
ATTACH_ARGS = {"bfs": {"source": 0}, "pagerank": {"damping": 0.9}}


@pytest.fixture(scope="session")
def local_ray():
    kc.start_local_ray(num_cpus=2)
    yield
    ray.shutdown()


@pytest.fixture
def cluster_factory(local_ray):
    made = []

    def make(*args, **kwargs):
        kwargs.setdefault("shard_cpus", 0.5)  # room for two clusters of two shards on 2 CPUs
        cluster = kc.Cluster(*args, **kwargs)
        made.append(cluster)
        return cluster

    yield make
    for cluster in made:
        cluster.close()


def kill(handle, restart):
    """Kills a shard's process and waits until the kill has landed: until the shard answers from
    a new process (restart) or no longer answers at all."""
    import time

    pid = ray.get(handle.describe.remote())["pid"]
    ray.kill(handle, no_restart=not restart)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if ray.get(handle.describe.remote(), timeout=30)["pid"] != pid:
                return
        except ray.exceptions.RayActorError:
            if not restart:
                return
        time.sleep(0.05)
    raise AssertionError("the shard was not killed within a minute")


# --- in-process twins -----------------------------------------------------------------------

def twin_result(kind, analytic, graph):
    if kind in ("bfs", "sssp"):
        return np.array(analytic.distances, dtype=np.uint64)
    if kind == "components":
        return np.array([analytic.component(x) for x in range(graph.vertex_count)], dtype=np.uint64)
    if kind == "kcore":
        return np.array(analytic.core, dtype=np.uint64)
    if kind == "triangles":
        return np.array(analytic.value(), dtype=np.uint64)
    return np.array(analytic.values, dtype=np.float64)


class Twin:
    """One graph as the caller would keep it in-process: each analytic on its own graph built
    from the same edges, and a set model of the edges."""

    def __init__(self, edges, directed, weights=None, kinds=()):
        self.directed = directed
        self.weighted = weights is not None
        self.model = {}
        self.analytics = {}
        self.build = lambda: self._graph_from(edges, weights)
        for a, b, w in zip(edges[:, 0].tolist(), edges[:, 1].tolist(),
                           weights.tolist() if self.weighted else [0] * len(edges)):
            self.model[self.key(a, b)] = w
        self.plain = self.build()
        self.vertex_count = self.plain.vertex_count
        for name, make in kinds:
            graph = self.build()
            self.analytics[name] = (graph, make(graph))

    def key(self, a, b):
        return (a, b) if self.directed else (min(a, b), max(a, b))

    def _graph_from(self, edges, weights):
        if weights is None:
            return kestrune.from_numpy_edges(edges.astype(np.uint32), directed=self.directed)
        graph = kestrune.WeightedGraph(0, self.directed)
        batch = kestrune.WeightedUpdateBatch()
        for a, b, w in zip(edges[:, 0].tolist(), edges[:, 1].tolist(), weights.tolist()):
            batch.add(a, b, w)
        graph.apply(batch)
        return graph

    def apply(self, u, v, insert, weight=None):
        batch = kestrune.WeightedUpdateBatch() if self.weighted else kestrune.UpdateBatch()
        for i, (a, b, keep) in enumerate(zip(u.tolist(), v.tolist(), insert.tolist())):
            if keep:
                if self.weighted:
                    batch.add(a, b, int(weight[i]))
                else:
                    batch.add(a, b)
                self.model[self.key(a, b)] = int(weight[i]) if self.weighted else 0
            else:
                batch.remove(a, b)
                self.model.pop(self.key(a, b), None)
        for graph, analytic in self.analytics.values():
            analytic.apply(batch)
        self.plain.apply(batch)
        self.vertex_count = max([self.vertex_count] + [x + 1 for x in u.tolist() + v.tolist()])

    def fresh(self, name, make):
        """Attaches `make` on a new graph holding the current edges (as a late attachment does)."""
        edges = np.array(sorted(self.model), dtype=np.uint32).reshape(-1, 2)
        graph = kestrune.from_numpy_edges(edges, directed=self.directed)
        if graph.vertex_count < self.vertex_count:
            graph.remove_edge(self.vertex_count - 1, self.vertex_count - 1)
        self.analytics[name] = (graph, make(graph))

    def result(self, name, kind):
        graph, analytic = self.analytics[name]
        return twin_result(kind, analytic, graph)


def random_graph(rng, vertices, edges):
    return rng.integers(0, vertices, size=(edges, 2)).astype(np.uint32)


def random_batch(rng, twin, vertices, size, weighted=False):
    """Half insertions of random pairs (ids up to vertices + 2, so the graph grows), half removals
    of edges the graph holds (in either orientation), shuffled."""
    present = list(twin.model)
    removals = [present[i] for i in rng.choice(len(present), size=min(size // 2, len(present)), replace=False)]
    inserts = rng.integers(0, vertices + 2, size=(size - len(removals), 2)).tolist()
    rows = [(a, b, True) for a, b in inserts] + [(b, a, False) if rng.random() < 0.5 else (a, b, False)
                                                 for a, b in removals]
    order = rng.permutation(len(rows))
    u = np.array([rows[i][0] for i in order], dtype=np.int64)
    v = np.array([rows[i][1] for i in order], dtype=np.int64)
    insert = np.array([rows[i][2] for i in order], dtype=np.bool_)
    if weighted:
        return kc.Batch(u, v, insert, rng.integers(1, 20, size=len(u)))
    return kc.Batch(u, v, insert)


def check_equal(cluster, twins, names_kinds):
    for name, kind in names_kinds:
        got = cluster.results(list(twins), name)
        for graph, twin in twins.items():
            mine = got[graph]
            expected = twin.result(name, kind)
            assert mine.shape == expected.shape, (graph, name)
            assert np.array_equal(mine.astype(expected.dtype), expected), (graph, name)
    figures = cluster.figures(list(twins))
    for graph, twin in twins.items():
        assert figures[graph] == (twin.plain.vertex_count, twin.plain.version, len(twin.model)), graph


# --- lockstep streams -----------------------------------------------------------------------

def test_unweighted_graphs_stream_in_lockstep_with_in_process_twins(cluster_factory):
    rng = np.random.default_rng(7)
    cluster = cluster_factory(2)
    twins, edges = {}, {}
    for i in range(24):
        name = f"tenant-{i}"
        directed = i % 3 == 0
        edges[name] = random_graph(rng, 30 + i, 60 + 3 * i)
        kinds = [(k, UNWEIGHTED_KINDS[k]) for k in ("bfs", "components", "triangles", "pagerank")]
        twins[name] = Twin(edges[name], directed, kinds=kinds)
    for directed in (False, True):
        cluster.create_graphs({n: e for n, e in edges.items() if twins[n].directed == directed}, directed=directed)
    assert {cluster.shard_of(n) for n in twins} == {0, 1}
    for kind in ("bfs", "components", "triangles", "pagerank"):
        cluster.attach(list(twins), kind, **ATTACH_ARGS.get(kind, {}))
    names_kinds = [(k, k) for k in ("bfs", "components", "triangles", "pagerank")]
    check_equal(cluster, twins, names_kinds)
    for round_ in range(6):
        if round_ == 2:  # attached late: built on the graph as it is now
            cluster.attach(list(twins), "kcore", name="cores")
            for twin in twins.values():
                twin.fresh("cores", kestrune.IncrementalKCore)
            names_kinds.append(("cores", "kcore"))
        batches = {n: random_batch(rng, twin, 30, int(rng.integers(0, 25))) for n, twin in twins.items()}
        report = cluster.apply(batches)
        assert report.graphs == len(twins) and report.records == sum(len(b.u) for b in batches.values())
        assert set(report.shards) == {0, 1}
        for name, batch in batches.items():
            twins[name].apply(np.asarray(batch.u), np.asarray(batch.v), np.asarray(batch.insert))
        check_equal(cluster, twins, names_kinds)


def test_weighted_graphs_stream_in_lockstep_with_in_process_twins(cluster_factory):
    rng = np.random.default_rng(11)
    cluster = cluster_factory(2)
    twins, sources = {}, {}
    for i in range(16):
        name = f"roads-{i}"
        directed = i % 2 == 1
        edges = random_graph(rng, 25, 70)
        weights = rng.integers(1, 50, size=len(edges))
        kinds = [("near", lambda g: kestrune.IncrementalWeightedSSSP(g, 0)),
                 ("far", lambda g: kestrune.IncrementalWeightedSSSP(g, 7))]
        twins[name] = Twin(edges, directed, weights, kinds)
        sources[name] = (edges, weights)
    for directed in (False, True):
        cluster.create_graphs({n: s for n, s in sources.items() if twins[n].directed == directed},
                              directed=directed, weighted=True)
    cluster.attach(list(twins), "sssp", name="near", source=0)
    cluster.attach(list(twins), "sssp", name="far", source=7)
    for _ in range(5):
        batches = {n: random_batch(rng, twin, 25, 16, weighted=True) for n, twin in twins.items()}
        cluster.apply(batches)
        for name, b in batches.items():
            twins[name].apply(np.asarray(b.u), np.asarray(b.v), np.asarray(b.insert), np.asarray(b.weight))
        check_equal(cluster, twins, [("near", "sssp"), ("far", "sssp")])


# --- restarts and durability ----------------------------------------------------------------

def test_a_killed_shard_comes_back_with_every_result_and_the_stream_goes_on(cluster_factory, tmp_path):
    rng = np.random.default_rng(3)
    cluster = cluster_factory(2, tmp_path / "store", max_restarts=2)
    kinds = [("bfs", UNWEIGHTED_KINDS["bfs"]), ("pagerank", UNWEIGHTED_KINDS["pagerank"]),
             ("components", UNWEIGHTED_KINDS["components"])]
    twins = {}
    for i in range(12):
        edges = random_graph(rng, 40, 90)
        twins[f"g{i}"] = Twin(edges, False, kinds=kinds)
        cluster.create_graph(f"g{i}", edges=edges)
    for kind, _ in kinds:
        cluster.attach(list(twins), kind, **ATTACH_ARGS.get(kind, {}))
    names_kinds = [(k, k) for k, _ in kinds]

    def stream(rounds):
        for _ in range(rounds):
            batches = {n: random_batch(rng, t, 40, 20) for n, t in twins.items()}
            cluster.apply(batches)
            for name, b in batches.items():
                twins[name].apply(np.asarray(b.u), np.asarray(b.v), np.asarray(b.insert))

    stream(2)
    cluster.attach(list(twins), "kcore", name="cores")  # attached mid-stream: replayed at that point
    for twin in twins.values():
        twin.fresh("cores", kestrune.IncrementalKCore)
    names_kinds.append(("cores", "kcore"))
    stream(1)
    before = {d["index"]: d for d in cluster.describe()}
    kill(cluster.shard_handles[0], restart=True)
    check_equal(cluster, twins, names_kinds)  # served by the restarted shard, rebuilt from its journal
    after = {d["index"]: d for d in cluster.describe()}
    assert after[0]["pid"] != before[0]["pid"] and after[0]["incarnation"] == 1
    assert after[0]["replayed_events"] > 0 and after[1]["pid"] == before[1]["pid"]
    stream(3)
    check_equal(cluster, twins, names_kinds)


def test_a_restarted_shard_takes_a_retried_batch_once(tmp_path):
    """A call whose batch was journaled but whose answer never arrived is sent again after the
    restart: graphs that hold it already are left alone, the rest apply it."""
    rng = np.random.default_rng(5)
    edges = {n: random_graph(rng, 20, 40) for n in ("a", "b")}
    twins = {n: Twin(e, False, kinds=[("pagerank", UNWEIGHTED_KINDS["pagerank"])]) for n, e in edges.items()}
    shard = kc.ShardCore(0, str(tmp_path))
    plans = [{"graph": n, "directed": False, "weighted": False, "vertices": 0, "id_limit": 2**32, "source": "arrays"}
             for n in edges]
    joined = np.concatenate(list(edges.values()))
    offsets = [0, len(edges["a"]), len(joined)]
    assert shard.create(plans, Records(joined[:, 0], joined[:, 1], np.ones(len(joined), bool),
                                       np.zeros(len(joined), np.uint64)), offsets) == {}
    shard.attach(["a", "b"], "pagerank", "pagerank", {"damping": 0.9})
    batch = random_batch(rng, twins["a"], 20, 12)
    u, v, ins = (np.asarray(x) for x in batch[:3])
    # Only "a" receives the batch before the "crash".
    assert shard.apply(["a"], [0], [0, len(u)], u.astype(np.uint32), v.astype(np.uint32), ins, None)["status"] == {
        "a": "applied"}
    restarted = kc.ShardCore(0, str(tmp_path))
    both = np.concatenate([u, u]).astype(np.uint32), np.concatenate([v, v]).astype(np.uint32)
    answer = restarted.apply(["a", "b"], [0, 0], [0, len(u), 2 * len(u)], *both, np.concatenate([ins, ins]), None)
    assert answer["status"] == {"a": "already", "b": "applied"}
    for name, twin in twins.items():
        twin.apply(u, v, ins)
        assert np.array_equal(restarted.results([name], "pagerank")[0], twin.result("pagerank", "pagerank"))
    stale = restarted.apply(["a"], [5], [0, len(u)], *(x[:len(u)] for x in both), ins, None)["status"]["a"]
    assert "out of step" in stale


def test_failures_inside_a_shard_take_the_batch_back_from_the_graphs_they_hit(tmp_path, monkeypatch):
    """A graph whose apply raises, and every graph of a call whose journal write fails, are
    rebuilt from the journal without the batch and say so; the others keep it, and a restart
    rebuilds the same state."""
    rng = np.random.default_rng(8)
    edges = {n: random_graph(rng, 25, 50) for n in ("a", "b", "c")}
    twins = {n: Twin(e, False, kinds=[("pagerank", UNWEIGHTED_KINDS["pagerank"])]) for n, e in edges.items()}
    shard = kc.ShardCore(0, str(tmp_path))
    joined = np.concatenate(list(edges.values()))
    shard.create([{"graph": n, "directed": False, "weighted": False, "vertices": 0, "id_limit": 2**32,
                   "source": "arrays"} for n in edges],
                 Records(joined[:, 0], joined[:, 1], np.ones(len(joined), bool), np.zeros(len(joined), np.uint64)),
                 [0, 50, 100, 150])
    shard.attach(list(edges), "pagerank", "pagerank", {"damping": 0.9})
    seqs = {n: 0 for n in edges}

    def send(names, failing_graph=None, failing_journal=False):
        batch = random_batch(rng, twins["a"], 25, 10)
        u, v, ins = (np.asarray(x) for x in batch[:3])
        k = len(names)
        with monkeypatch.context() as patch:
            if failing_graph:
                original = kc.shard.GraphState.apply

                def apply(state, b):
                    if state.name == failing_graph:
                        original(state, b)  # the graph changes, then the failure
                        raise MemoryError("no room")
                    original(state, b)
                patch.setattr(kc.shard.GraphState, "apply", apply)
            if failing_journal:
                def write(*args):
                    raise OSError("disk full")
                patch.setattr(shard._journal, "write", write)
            answer = shard.apply(names, [seqs[n] for n in names], [i * len(u) for i in range(k + 1)],
                                 np.tile(u, k).astype(np.uint32), np.tile(v, k).astype(np.uint32), np.tile(ins, k),
                                 None)["status"]
        for name in names:
            if answer[name] == "applied":
                twins[name].apply(u, v, ins)
                seqs[name] += 1
        return answer

    assert send(["a", "b", "c"], failing_graph="b") == {"a": "applied", "b": "MemoryError: no room", "c": "applied"}
    journal_lost = send(["a", "c"], failing_journal=True)
    assert all("journal could not be written (OSError: disk full); the batch was taken back" in journal_lost[n]
               for n in ("a", "c"))
    assert send(["a", "b", "c"]) == {n: "applied" for n in edges}
    for current in (shard, kc.ShardCore(0, str(tmp_path))):
        assert {n: g["batches"] for n, g in current.describe()["graphs"].items()} == seqs
        for name, twin in twins.items():
            assert np.array_equal(current.results([name], "pagerank")[0], twin.result("pagerank", "pagerank")), name


def test_a_journal_cut_short_rebuilds_up_to_its_last_complete_batch(tmp_path):
    rng = np.random.default_rng(9)
    edges = random_graph(rng, 30, 60)
    twin = Twin(edges, True, kinds=[("bfs", UNWEIGHTED_KINDS["bfs"])])
    shard = kc.ShardCore(1, str(tmp_path))
    shard.create([{"graph": "g", "directed": True, "weighted": False, "vertices": 0, "id_limit": 2**32,
                   "source": "arrays"}],
                 Records(edges[:, 0], edges[:, 1], np.ones(len(edges), bool), np.zeros(len(edges), np.uint64)),
                 [0, len(edges)])
    shard.attach(["g"], "bfs", "bfs", {"source": 0})
    for seq in range(4):
        b = random_batch(rng, twin, 30, 10)
        u, v, ins = (np.asarray(x) for x in b[:3])
        shard.apply(["g"], [seq], [0, len(u)], u.astype(np.uint32), v.astype(np.uint32), ins, None)
        if seq < 3:
            twin.apply(u, v, ins)
    segment = shard._journal.path  # the last event is cut short by a crash: never acknowledged
    os.truncate(segment, os.path.getsize(segment) - 12)
    rebuilt = kc.ShardCore(1, str(tmp_path))
    assert rebuilt.describe()["graphs"]["g"]["batches"] == 3
    assert np.array_equal(rebuilt.results(["g"], "bfs")[0].astype(np.uint64), twin.result("bfs", "bfs"))
    assert rebuilt.figures(["g"]) == [(twin.plain.vertex_count, twin.plain.version, len(twin.model))]


def test_a_cluster_resumes_from_its_storage(cluster_factory, tmp_path):
    rng = np.random.default_rng(4)
    first = cluster_factory(2, tmp_path)
    graphs = {f"day-{i}": random_graph(rng, 20, 50) for i in range(6)}
    first.create_graphs(graphs)
    first.attach(list(graphs), "kcore")
    first.attach(list(graphs), "triangles")
    first.detach("day-1", "kcore")  # day-1's graph is driven by its triangle counter from here on
    first.drop("day-5")
    del graphs["day-5"]
    first.apply({n: kc.Batch([0, 1, 0], [5, 6, 7], [True, False, True]) for n in graphs})
    cores = first.results([n for n in graphs if n != "day-1"], "kcore")
    triangles = first.results(list(graphs), "triangles")
    figures = first.figures(list(graphs))
    first.close()
    with pytest.raises(kc.ClusterError, match="resume=True"):
        kc.Cluster(2, tmp_path)
    with pytest.raises(kc.ClusterError, match="of 2 shards, not 3"):
        kc.Cluster(3, tmp_path, resume=True)
    again = cluster_factory(2, tmp_path, resume=True)
    assert sorted(again.graphs()) == sorted(graphs)
    assert again.analytics("day-0") == {"kcore": "kcore", "triangles": "triangles"}
    assert again.analytics("day-1") == {"triangles": "triangles"}
    assert all(np.array_equal(again.results(list(cores), "kcore")[n], cores[n]) for n in cores)
    assert all(int(again.results(list(graphs), "triangles")[n]) == int(triangles[n]) for n in graphs)
    assert again.figures(list(graphs)) == figures
    again.apply({"day-1": kc.Batch([2], [3], [True])})  # the batch counts carried over: no "out of step"
    assert again.figures("day-1").version == figures["day-1"].version + 1


# --- Parquet --------------------------------------------------------------------------------

def test_graphs_load_on_their_shard_from_a_parquet_dataset(cluster_factory, tmp_path):
    rng = np.random.default_rng(12)
    dataset = tmp_path / "edges"
    dataset.mkdir()
    parts = []
    for part in range(3):  # one dataset, three files, rows of several graphs mixed
        n = 200
        table = pa.table({"merchant": rng.choice(["m1", "m2", "m3"], size=n), "a": rng.integers(0, 40, n),
                          "b": rng.integers(0, 40, n), "amount": rng.integers(1, 100, n)})
        pq.write_table(table, dataset / f"part-{part}.parquet")
        parts.append(table)
    everything = pa.concat_tables(parts)
    cluster = cluster_factory(2, tmp_path / "store")
    for merchant in ("m1", "m2", "m3"):
        cluster.load_parquet(merchant, dataset, src="a", dst="b", where={"merchant": merchant})
    cluster.load_parquet("m1-weighted", dataset, src="a", dst="b", weight="amount", where={"merchant": "m1"},
                         directed=True)
    cluster.attach(["m1", "m2", "m3"], "triangles")
    cluster.attach(["m1", "m2", "m3"], "components")
    cluster.attach("m1-weighted", "sssp", source=0)
    for merchant in ("m1", "m2", "m3"):
        rows = everything.filter(pc.equal(everything.column("merchant"), merchant))
        graph = kestrune.from_arrow_table(rows, "a", "b")
        expected_triangles = kestrune.IncrementalTriangleCount(graph).value()
        assert int(cluster.results(merchant, "triangles")) == expected_triangles
        labels = kestrune.IncrementalComponents(kestrune.from_arrow_table(rows, "a", "b"))
        assert np.array_equal(cluster.results(merchant, "components"),
                              [labels.component(x) for x in range(graph.vertex_count)])
        assert cluster.figures(merchant)[:2] == (graph.vertex_count, graph.version)
    rows = everything.filter(pc.equal(everything.column("merchant"), "m1"))
    twin = Twin(np.column_stack([rows.column("a").to_numpy(), rows.column("b").to_numpy()]), True,
                rows.column("amount").to_numpy(), [("sssp", lambda g: kestrune.IncrementalWeightedSSSP(g, 0))])
    assert np.array_equal(cluster.results("m1-weighted", "sssp"), twin.result("sssp", "sssp"))
    with pytest.raises(kc.OperationError, match="m4"):
        cluster.load_parquet("m4", tmp_path / "missing")
    assert "m4" not in cluster


def test_a_graph_whose_source_changed_fails_alone_and_says_so(cluster_factory, tmp_path):
    """After a restart, a graph whose Parquet source no longer gives the rows it was built from is
    unavailable; a batch for it and for other graphs reaches the others and names what failed."""
    source = tmp_path / "edges.parquet"
    pq.write_table(pa.table({"src": [0, 1, 2], "dst": [1, 2, 0]}), source)
    cluster = cluster_factory(2, tmp_path / "store")
    cluster.load_parquet("loaded", source)
    shard = cluster.shard_of("loaded")
    others = [n for n in (f"o{i}" for i in range(40)) if cluster.shard_of(n) == shard][:2] + \
             [n for n in (f"o{i}" for i in range(40)) if cluster.shard_of(n) != shard][:2]
    cluster.create_graphs(others)
    pq.write_table(pa.table({"src": [0, 1, 2, 3], "dst": [1, 2, 0, 0]}), source)
    kill(cluster.shard_handles[shard], restart=True)
    batch = kc.Batch([0], [1], [True])
    with pytest.raises(kc.PartialApplyError) as caught:
        cluster.apply({n: batch for n in ["loaded"] + others})
    assert sorted(caught.value.applied) == sorted(others) and list(caught.value.failed) == ["loaded"]
    assert "now gives 4 rows" in caught.value.failed["loaded"] and "'loaded'" in str(caught.value)
    assert all(f.version == 1 and f.edge_count == 1 for f in cluster.figures(others).values())
    with pytest.raises(kc.GraphUnavailableError, match="now gives 4 rows"):
        cluster.figures("loaded")


# --- errors ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def small(local_ray):
    cluster = kc.Cluster(2, shard_cpus=0.5)
    cluster.create_graphs(["u1", "u2"], id_limit=1000)
    cluster.create_graph("w1", weighted=True, edges=[[0, 1]], weights=[4])
    cluster.attach(["u1", "u2"], "bfs", source=0)
    yield cluster
    cluster.close()


B = kc.Batch
ERROR_CASES = [
    ("unknown graph", lambda c: c.apply({"u1": B([0], [1], [True]), "nope": B([0], [1], [True])}),
     kc.UnknownGraphError, "unknown graph: 'nope'"),
    ("mismatched lengths", lambda c: c.apply({"u1": B([0], [1], [True]), "u2": B([0, 1], [1], [True, True])}),
     kc.BatchError, r"graph 'u2': mismatched array lengths \(u 2, v 1, insert 2\)"),
    ("negative id", lambda c: c.apply({"u1": B([0], [1], [True]), "u2": B([-1], [1], [True])}),
     kc.BatchError, r"id -1 in u is out of range \(0 to 999\)"),
    ("id past the graph's limit", lambda c: c.apply({"u1": B([0], [1], [True]), "u2": B([0], [1000], [True])}),
     kc.BatchError, r"graph 'u2': id 1000 in v is out of range"),
    ("id past 32 bits", lambda c: c.apply({"w1": B([2**32], [1], [True], [1])}),
     kc.BatchError, r"id 4294967296 in u is out of range \(0 to 4294967295\)"),
    ("float ids", lambda c: c.apply({"u1": B([0.0], [1.0], [True])}), kc.BatchError, "must hold integer ids"),
    ("insert flags not boolean", lambda c: c.apply({"u1": B([0], [1], [2])}), kc.BatchError, "insert must hold"),
    ("weights missing", lambda c: c.apply({"u1": B([0], [1], [True]), "w1": B([0], [1], [True])}),
     kc.BatchError, "graph 'w1' is weighted: its batch needs weights"),
    ("weights not expected", lambda c: c.apply({"u1": B([0], [1], [True], [3])}),
     kc.BatchError, "graph 'u1' is unweighted"),
    ("negative weight", lambda c: c.apply({"w1": B([0], [1], [True], [-3])}), kc.BatchError, "weight -3 is negative"),
    ("two-dimensional ids", lambda c: c.apply({"u1": B([[0]], [[1]], [[True]])}), kc.BatchError, "one-dimensional"),
    ("results of an unknown graph", lambda c: c.results(["u1", "zz"], "bfs"), kc.UnknownGraphError, "'zz'"),
    ("analytic not attached", lambda c: c.results(["u1", "w1"], "bfs"), kc.AnalyticNotAttachedError,
     "analytic 'bfs' is not attached to 'w1'"),
    ("figures of an unknown graph", lambda c: c.figures("zz"), kc.UnknownGraphError, "unknown graph: 'zz'"),
    ("sssp on an unweighted graph", lambda c: c.attach(["u1"], "sssp", source=0), ValueError, "weighted graphs only"),
    ("unknown kind", lambda c: c.attach("u1", "betweenness"), ValueError, "unknown analytic kind 'betweenness'"),
    ("missing source", lambda c: c.attach("u1", "bfs", name="b2"), TypeError, "needs the argument source"),
    ("unexpected argument", lambda c: c.attach("u1", "kcore", source=3), TypeError, "takes no argument source"),
    ("analytic name taken", lambda c: c.attach("u1", "bfs", source=2), kc.GraphExistsError, "'bfs' is attached"),
    ("graph exists", lambda c: c.create_graph("u1"), kc.GraphExistsError, "'u1'"),
    ("edges of the wrong shape", lambda c: c.create_graph("new", edges=[1, 2, 3]), kc.BatchError, r"\(N, 2\)"),
]


@pytest.mark.parametrize("case", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_refused_calls_say_why_and_change_nothing(small, case):
    _, call, error, message = case
    before = small.figures(small.graphs())
    with pytest.raises(error, match=message):
        call(small)
    assert small.figures(small.graphs()) == before
    assert "new" not in small
    small.apply({"u1": B([], [], [])})  # the batch counts are still in step with the shards


def test_a_shard_lost_past_its_restarts_is_named_and_nothing_is_applied_half(cluster_factory):
    cluster = cluster_factory(2)  # no storage: a shard that dies is lost
    names = [f"g{i}" for i in range(10)]
    cluster.create_graphs(names)
    lost = cluster.shard_of("g0")
    kill(cluster.shard_handles[lost], restart=False)
    on_lost = [n for n in names if cluster.shard_of(n) == lost]
    alive = [n for n in names if cluster.shard_of(n) != lost]
    with pytest.raises(kc.ShardLostError) as caught:
        cluster.figures(on_lost)
    assert caught.value.shard == lost and f"shard {lost} is lost" in str(caught.value)
    with pytest.raises(kc.ShardLostError, match="'g0'"):  # refused before any shard receives anything
        cluster.apply({n: B([0], [1], [True]) for n in names})
    assert all(f.version == 0 for f in cluster.figures(alive).values())
    cluster.apply({n: B([0], [1], [True]) for n in alive})
    assert all(f.edge_count == 1 for f in cluster.figures(alive).values())


# --- loopback --------------------------------------------------------------------------------

def test_every_ray_process_binds_and_talks_on_loopback_only(local_ray):
    import psutil

    me = psutil.Process()
    processes = [me] + me.children(recursive=True)
    seen = 0
    for process in processes:
        try:
            connections = process.net_connections(kind="inet")
        except (psutil.NoSuchProcess, psutil.AccessDenied):
            continue
        for c in connections:
            seen += 1
            for address in (c.laddr, c.raddr):
                if address:
                    assert address.ip in ("127.0.0.1", "::ffff:127.0.0.1", "::1"), (process.name(), c)
    assert seen > 0


# The example starts a Ray cluster of its own beside the tests' one; under the sanitizer runtimes
# (preloaded into every Ray process) that start-up outlasts Ray's own time limit. The shards run
# the sanitized module in every other test here.
@pytest.mark.skipif(os.environ.get("KESTRUNE_SANITIZED") == "1",
                    reason="a second Ray cluster does not start in time under the sanitizer runtimes")
def test_the_cluster_example_streams_and_passes_its_final_check(tmp_path):
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run(
        [sys.executable, os.path.join(root, "examples", "cluster_streams.py"), "--graphs", "40", "--rounds", "3",
         "--batch-size", "30", "--people", "60", "--storage", str(tmp_path / "journal")],
        capture_output=True, text=True, timeout=300, cwd=root,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")]))))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "final check passed" in proc.stdout
    assert "3/3 rounds" in proc.stderr
    assert (tmp_path / "journal" / "shard-0000").is_dir()
