import pytest

import kestrune

CLASSES = [
    "UpdateBatch", "Graph", "PageRankValidation", "IncrementalTriangleCount", "IncrementalBFS",
    "IncrementalComponents", "IncrementalKCore", "IncrementalPageRank", "WeightedUpdateBatch",
    "WeightedGraph", "IncrementalWeightedSSSP",
]
FUNCTIONS = ["from_numpy_edges", "from_scipy_csr", "from_arrow_columns", "from_arrow_table"]


def test_docstring_and_surface():
    assert kestrune.__doc__ == "Kestrune CPU-native dynamic graph analytics bindings"
    for name in CLASSES:
        assert isinstance(getattr(kestrune, name), type), name
    for name in FUNCTIONS:
        assert callable(getattr(kestrune, name)), name
    # Classes are registered in this order, so their definitions appear in it too.
    registered = [name for name in vars(kestrune) if name in CLASSES + FUNCTIONS]
    assert registered == CLASSES + FUNCTIONS


def edges_of(batch, directed=True):
    g = kestrune.Graph(directed=directed)
    g.apply(batch)
    return {u: g.neighbors(u) for u in range(g.vertex_count) if g.neighbors(u)}


@pytest.mark.parametrize("call", [
    lambda b: b.add(0, 2**32),
    lambda b: b.add(-1, 0),
    lambda b: b.add(0, 1.0),
    lambda b: b.add(None, 1),
    lambda b: b.remove(0, 1, timestamp=-1),
    lambda b: b.remove(0, 1, timestamp=2**64),
    lambda b: b.add(0, 1, 2, 3),
    lambda b: b.add(0),
])
def test_update_batch_refuses_what_does_not_convert(call):
    batch = kestrune.UpdateBatch()
    with pytest.raises(TypeError):
        call(batch)
    assert edges_of(batch) == {}  # nothing was appended


def test_update_batch_conversions_and_keywords():
    batch = kestrune.UpdateBatch()
    batch.add(u=1, v=2, timestamp=3)
    batch.add(True, 3)
    batch.add(4, 4)
    batch.add(v=9, u=0, timestamp=2**64 - 1)
    batch.remove(v=9, u=0)
    kestrune.UpdateBatch().add(0, 2**32 - 1)  # the largest id is accepted (applying it needs ~256 GiB)
    g = kestrune.Graph(directed=True)
    g.apply(batch)
    assert g.neighbors(1) == [2, 3]
    assert g.neighbors(4) == [4]
    assert g.neighbors(0) == []


@pytest.mark.parametrize("call, error", [
    (lambda: kestrune.Graph().add_edge(u=0, v=1), TypeError),
    (lambda: kestrune.Graph().neighbors(-1), TypeError),
    (lambda: kestrune.Graph().neighbors(2**32), TypeError),
    (lambda: kestrune.Graph().neighbors(1.0), TypeError),
    (lambda: kestrune.Graph(vertices=3.0), TypeError),
    (lambda: kestrune.Graph(vertices=-1), TypeError),
    (lambda: kestrune.Graph().apply(None), TypeError),
    (lambda: kestrune.Graph().apply(batch=kestrune.UpdateBatch()), TypeError),
    (lambda: setattr(kestrune.Graph(), "version", 5), AttributeError),
    (lambda: setattr(kestrune.Graph(), "vertex_count", 5), AttributeError),
    (lambda: kestrune.Graph().directed, AttributeError),
])
def test_graph_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_graph_bool_and_index_conversions():
    g = kestrune.Graph(3, 1)  # the integer 1 converts to a directed graph
    g.add_edge(True, 2)
    assert g.neighbors(True) == [2]
    assert g.neighbors(2) == []
    assert kestrune.Graph(2, None).vertex_count == 2
