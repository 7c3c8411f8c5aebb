"""Hostile arguments to every callable give a clear Python exception and leave the objects usable."""
import math

import numpy as np
import pytest

import kestrune

NAN, INF = float("nan"), float("inf")


@pytest.fixture
def world():
    g = kestrune.Graph(4)
    g.add_edge(0, 1)
    d = kestrune.Graph(4, directed=True)
    d.add_edge(1, 2)
    wg = kestrune.WeightedGraph(3)
    wb = kestrune.WeightedUpdateBatch()
    wb.add(0, 1, 5)
    wg.apply(wb)
    batch = kestrune.UpdateBatch()
    batch.add(1, 2)
    return {
        "g": g, "d": d, "wg": wg, "batch": batch, "wbatch": wb,
        "bfs": kestrune.IncrementalBFS(g, 0),
        "cc": kestrune.IncrementalComponents(g),
        "tri": kestrune.IncrementalTriangleCount(g),
        "core": kestrune.IncrementalKCore(d),
        "pr": kestrune.IncrementalPageRank(d),
        "sssp": kestrune.IncrementalWeightedSSSP(wg, 0),
    }


NOT_AN_ID = [1.0, NAN, INF, -1, 2**32, 2**100, "1", None, [1], np.float64(1.0), 1 + 0j]
NOT_A_COUNT = [1.5, NAN, -INF, -1, 2**64, "3", None]

CALLS = (
    [(f"batch.add(id={x!r})", lambda w, x=x: w["batch"].add(0, x)) for x in NOT_AN_ID]
    + [(f"batch.remove(timestamp={x!r})", lambda w, x=x: w["batch"].remove(0, 1, x)) for x in NOT_A_COUNT]
    + [(f"Graph(vertices={x!r})", lambda w, x=x: kestrune.Graph(x)) for x in NOT_A_COUNT]
    + [(f"Graph.add_edge({x!r})", lambda w, x=x: w["g"].add_edge(x, 0)) for x in NOT_AN_ID]
    + [(f"Graph.neighbors({x!r})", lambda w, x=x: w["g"].neighbors(x)) for x in NOT_AN_ID]
    + [
        ("Graph.apply(weighted batch)", lambda w: w["g"].apply(w["wbatch"])),
        ("Graph.apply(list)", lambda w: w["g"].apply([(0, 1)])),
        ("Graph(directed='yes')", lambda w: kestrune.Graph(0, "yes")),
        ("IncrementalBFS(None, 0)", lambda w: kestrune.IncrementalBFS(None, 0)),
        ("IncrementalBFS(weighted graph)", lambda w: kestrune.IncrementalBFS(w["wg"], 0)),
        ("IncrementalBFS.apply(None)", lambda w: w["bfs"].apply(None)),
        ("IncrementalComponents(batch)", lambda w: kestrune.IncrementalComponents(w["batch"])),
        ("IncrementalTriangleCount(graph=...)", lambda w: kestrune.IncrementalTriangleCount(graph=w["g"])),
        ("IncrementalKCore.apply(batch=...)", lambda w: w["core"].apply(batch=w["batch"])),
        ("PageRankValidation()", lambda w: kestrune.PageRankValidation()),
        ("IncrementalPageRank(damping='x')", lambda w: kestrune.IncrementalPageRank(w["d"], "x")),
        ("IncrementalWeightedSSSP(Graph)", lambda w: kestrune.IncrementalWeightedSSSP(w["g"], 0)),
        ("WeightedGraph.apply(UpdateBatch)", lambda w: w["wg"].apply(w["batch"])),
        ("WeightedGraph.weight(u=0, v=1)", lambda w: w["wg"].weight(u=0, v=1)),
        ("from_numpy_edges(strings)", lambda w: kestrune.from_numpy_edges(np.array([["a", "b"]], dtype=object))),
        ("from_numpy_edges(None)", lambda w: kestrune.from_numpy_edges(None)),
        ("from_arrow_table(table, src=1)", lambda w: kestrune.from_arrow_table({}, src=1)),
    ]
    + [(f"IncrementalBFS(source={x!r})", lambda w, x=x: kestrune.IncrementalBFS(w["g"], x)) for x in NOT_AN_ID]
    + [(f"component({x!r})", lambda w, x=x: w["cc"].component(x)) for x in NOT_AN_ID]
    + [(f"pagerank.apply(local_iterations={x!r})", lambda w, x=x: w["pr"].apply(w["batch"], x)) for x in NOT_A_COUNT]
    + [(f"pagerank.recompute(max_iterations={x!r})", lambda w, x=x: w["pr"].recompute(x)) for x in NOT_A_COUNT]
    + [(f"validate_against_full({x!r})", lambda w, x=x: w["pr"].validate_against_full(x)) for x in NOT_A_COUNT]
    + [(f"weighted add(weight={x!r})", lambda w, x=x: w["wbatch"].add(0, 1, x)) for x in NOT_A_COUNT]
    + [(f"IncrementalWeightedSSSP(source={x!r})", lambda w, x=x: kestrune.IncrementalWeightedSSSP(w["wg"], x))
       for x in NOT_AN_ID]
)


def assert_usable(w):
    g = w["g"]
    g.apply(w["batch"])
    assert g.neighbors(1) == [0, 2]
    assert w["bfs"].distances[:2] == [0, 1]
    w["bfs"].apply(w["batch"])
    w["cc"].apply(w["batch"])
    assert w["cc"].component(0) == w["cc"].component(2)
    assert w["tri"].value() == 0
    w["core"].apply(w["batch"])
    w["pr"].apply(w["batch"])
    assert math.isclose(sum(w["pr"].values), 1.0)
    w["sssp"].apply(w["wbatch"])
    assert w["sssp"].distances == [0, 5, kestrune.IncrementalWeightedSSSP.unreachable]
    assert w["wg"].weight(0, 1) == 5


@pytest.mark.parametrize("name, call", CALLS, ids=[name for name, _ in CALLS])
def test_argument_that_does_not_convert_raises_type_error(world, name, call):
    with pytest.raises(TypeError):
        call(world)
    assert_usable(world)


IMPORTER_ERRORS = [
    ("to_numpy raises", lambda: kestrune.from_arrow_columns(Raising(), [0]), KeyError),
    ("to_numpy returns nonsense", lambda: kestrune.from_arrow_columns(Column({"a": 1}), Column([0])), Exception),
    ("to_numpy returns 2-D", lambda: kestrune.from_arrow_columns(Column([[0, 1]]), Column([[1, 2]])), ValueError),
    ("to_numpy returns strings", lambda: kestrune.from_arrow_columns(Column(["x"]), Column(["y"])), ValueError),
    ("column raises", lambda: kestrune.from_arrow_table(Raising()), KeyError),
    ("shape not a sequence", lambda: kestrune.from_scipy_csr(Csr(shape=5)), TypeError),
    ("shape of floats", lambda: kestrune.from_scipy_csr(Csr(shape=(1.5, 1.5))), RuntimeError),
    ("shape of NaN", lambda: kestrune.from_scipy_csr(Csr(shape=(NAN, NAN))), RuntimeError),
    ("shape too large", lambda: kestrune.from_scipy_csr(Csr(shape=(2**70, 2**70))), RuntimeError),
    ("indptr 2-D", lambda: kestrune.from_scipy_csr(Csr(shape=(1, 1), indptr=[[0, 0]])), ValueError),
    ("indptr strings", lambda: kestrune.from_scipy_csr(Csr(shape=(1, 1), indptr=["a", "b"])), ValueError),
    ("negative shape", lambda: kestrune.from_scipy_csr(Csr(shape=(-1, -1), indptr=[])), ValueError),
    ("edge array 3-D", lambda: kestrune.from_numpy_edges(np.zeros((1, 2, 2))), ValueError),
]


class Raising:
    """A column and a table whose methods raise."""

    def to_numpy(self, zero_copy_only=True):
        raise KeyError("to_numpy")

    def column(self, name):
        raise KeyError(name)


class Column:
    def __init__(self, result):
        self.result = result

    def to_numpy(self, zero_copy_only=True):
        return self.result


class Csr:
    def __init__(self, shape, indptr=(0, 0), indices=()):
        self.shape, self.indptr, self.indices = shape, indptr, indices


@pytest.mark.parametrize("name, call, error", IMPORTER_ERRORS, ids=[c[0] for c in IMPORTER_ERRORS])
def test_importer_inputs_that_raise_or_return_nonsense(world, name, call, error):
    with pytest.raises(error):
        call()
    assert_usable(world)


def test_nan_and_infinite_floats_where_floats_are_accepted(world):
    pr = kestrune.IncrementalPageRank(world["d"], NAN)
    assert pr.last_full_recompute_converged is False
    assert all(math.isnan(x) for x in pr.values)
    report = pr.validate_against_full(500, NAN, INF, INF)
    assert report.within_tolerance is False
    world["pr"].apply(world["batch"], 24, NAN, INF)
    world["pr"].recompute(10, -INF)
    assert world["pr"].last_full_recompute_converged is False
    assert_usable(world)
