"""Graphs built from NumPy edge arrays, SciPy CSR matrices and Arrow columns and tables."""
import random

import numpy as np
import pyarrow as pa
import pytest
import scipy.sparse as sp

import kestrune

SHAPE = "edge array must have shape (N, 2)"
NOT_CSR = "expected a SciPy CSR-like object with indptr, indices, and shape"
NOT_SQUARE = "CSR graph matrix must be square"
NEGATIVE = "CSR graph matrix must have non-negative shape"
INDPTR_LENGTH = "invalid CSR indptr length"
OFFSETS = "invalid CSR offsets"
OUT_OF_RANGE = "CSR contains out-of-range vertex id"
NOT_COLUMN = "expected an Arrow-like column exposing to_numpy()"
NOT_TABLE = "expected an Arrow-like table exposing column(name)"
LENGTHS = "Arrow source and destination columns must have equal length"
NOT_AN_ARRAY = "cannot create a pybind11::array_t from a nullptr"
TOP = 2**32 - 1


def ndim_message(n):
    return f"array has incorrect number of dimensions: {n}; expected 1"


def views(g):
    return {u: g.neighbors(u) for u in range(g.vertex_count) if g.neighbors(u)}


def check(g, vertex_count, version, expected):
    assert (g.vertex_count, g.version, views(g)) == (vertex_count, version, expected)


class Csr:
    """A CSR-like object carrying only the attributes it is given."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class Column:
    """A column whose to_numpy returns a fixed result and logs each call with its arguments."""

    def __init__(self, result, log=None, name="column"):
        self.result, self.log, self.name = result, log if log is not None else [], name

    def to_numpy(self, *args, **kwargs):
        self.log.append(("to_numpy", self.name, args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Table:
    """A table handing out the columns it holds, logging each lookup."""

    def __init__(self, columns, log=None):
        self.columns, self.log = columns, log if log is not None else []

    def column(self, name):
        self.log.append(("column", name))
        if isinstance(self.columns, BaseException):
            raise self.columns
        return self.columns[name]


class Marker(Exception):
    pass


# ---------------------------------------------------------------------------------------- NumPy

ROWS = np.array([[0, 1], [1, 2]], dtype=np.uint32)


@pytest.mark.parametrize("edges, directed, vertex_count, version, expected", [
    (np.zeros((0, 2), dtype=np.uint32), False, 0, 0, {}),
    (np.array([[5, 5]], dtype=np.uint32), False, 6, 1, {5: [5]}),
    (np.array([[5, 5]], dtype=np.uint32), True, 6, 1, {5: [5]}),
    (np.array([[0, 1], [0, 1]], dtype=np.uint32), False, 2, 1, {0: [1], 1: [0]}),
    (np.array([[0, 1], [1, 0]], dtype=np.uint32), False, 2, 1, {0: [1], 1: [0]}),
    (np.array([[0, 1], [1, 0]], dtype=np.uint32), True, 2, 1, {0: [1], 1: [0]}),
    (np.array([[0, 1]], dtype=np.uint32), True, 2, 1, {0: [1]}),
    ([[0, 1], [1, 2]], False, 3, 1, {0: [1], 1: [0, 2], 2: [1]}),
    (ROWS.astype(np.int64), True, 3, 1, {0: [1], 1: [2]}),
    (ROWS.astype(np.float64), True, 3, 1, {0: [1], 1: [2]}),
    (ROWS[:, ::-1], True, 3, 1, {1: [0], 2: [1]}),
    (np.array([[0, 1], [7, 7], [1, 2]], dtype=np.uint32)[::2], True, 3, 1, {0: [1], 1: [2]}),
    (np.asfortranarray(np.array([[4, 0], [0, 2]], dtype=np.uint32)), True, 5, 1, {0: [2], 4: [0]}),
    (np.array([[-2**32 + 3, 2**32 + 1]], dtype=np.int64), True, 4, 1, {3: [1]}),
], ids=["empty", "loop", "loop-directed", "repeat", "reverse", "reverse-directed", "directed", "list",
        "int64", "float64", "swapped-view", "strided-view", "fortran", "int64-wraps"])
def test_numpy_edges(edges, directed, vertex_count, version, expected):
    check(kestrune.from_numpy_edges(edges, directed=directed), vertex_count, version, expected)


@pytest.mark.parametrize("edges", [
    np.zeros(4, dtype=np.uint32), np.zeros((3, 3), dtype=np.uint32), np.zeros((1, 2, 2)), np.zeros(0),
    np.zeros((0, 3)), np.zeros((2, 0)), [[0, 1, 2]], 5,
], ids=["1-D", "N-by-3", "3-D", "empty-1-D", "0-by-3", "2-by-0", "list-of-triples", "scalar"])
def test_numpy_edges_refuses_other_shapes(edges):
    with pytest.raises(ValueError, match=r"^edge array must have shape \(N, 2\)$"):
        kestrune.from_numpy_edges(edges)


# ---------------------------------------------------------------------------------------- SciPy

CSR_KINDS = [sp.csr_matrix, sp.csr_array]


def scipy_csr(kind, n, entries, data=None):
    rows = [r for r, _ in entries]
    cols = [c for _, c in entries]
    data = np.ones(len(entries)) if data is None else np.asarray(data, dtype=float)
    return kind((data, (rows, cols)), shape=(n, n))


@pytest.mark.parametrize("kind", CSR_KINDS, ids=["csr_matrix", "csr_array"])
@pytest.mark.parametrize("n, entries, data, directed, version, expected", [
    (0, [], None, False, 0, {}),
    (3, [], None, False, 0, {}),
    (3, [], None, True, 0, {}),
    (2, [(0, 1), (1, 0)], None, False, 1, {0: [1], 1: [0]}),
    (2, [(0, 1), (1, 0)], None, True, 1, {0: [1], 1: [0]}),
    (3, [(2, 0)], None, False, 0, {}),
    (3, [(2, 0)], None, True, 1, {2: [0]}),
    (3, [(1, 1), (0, 2)], [0.0, 0.0], False, 1, {0: [2], 1: [1], 2: [0]}),
    (4, [(3, 1), (1, 3), (0, 3), (2, 2)], None, True, 1, {0: [3], 1: [3], 2: [2], 3: [1]}),
], ids=["0x0", "empty", "empty-directed", "symmetric", "symmetric-directed", "lower-only",
        "lower-only-directed", "explicit-zeros", "directed"])
def test_scipy_csr(kind, n, entries, data, directed, version, expected):
    csr = scipy_csr(kind, n, entries, data)
    check(kestrune.from_scipy_csr(csr, directed), n, version, expected)


@pytest.mark.parametrize("csr, directed, version, expected", [
    # Repeated entries in one row leave one edge.
    (Csr(shape=(3, 3), indptr=[0, 3, 3, 3], indices=[2, 2, 1]), True, 1, {0: [1, 2]}),
    # Only the ranges named by consecutive offsets are read.
    (Csr(shape=(2, 2), indptr=[2, 3, 4], indices=[9, -5, 1, 0, 77]), True, 1, {0: [1], 1: [0]}),
    # Any sequence serves as shape; any integer-like entries as its dimensions.
    (Csr(shape=[np.int64(2), 2], indptr=(0, 1, 1), indices=np.array([1], dtype=np.uint8)), False, 1,
     {0: [1], 1: [0]}),
    # indices is converted but not read for a 0 x 0 matrix.
    (Csr(shape=(0, 0), indptr=[5], indices=[-1, 99]), False, 0, {}),
], ids=["repeated", "offsets-not-from-zero", "list-shape", "0x0-unread-indices"])
def test_scipy_csr_like_objects(csr, directed, version, expected):
    g = kestrune.from_scipy_csr(csr, directed=directed)
    check(g, csr.shape[0], version, expected)


@pytest.mark.parametrize("csr, directed, message", [
    ([[0, 1], [1, 0]], False, NOT_CSR),
    (Csr(indptr=[0], indices=[]), False, NOT_CSR),
    (Csr(shape=(0, 0), indices=[]), False, NOT_CSR),
    (Csr(shape=(0, 0), indptr=[0]), False, NOT_CSR),
    (sp.csr_matrix((2, 3)), False, NOT_SQUARE),
    (Csr(shape=(2, 2, 2), indptr=[0, 0, 0], indices=[]), False, NOT_SQUARE),
    (Csr(shape=(), indptr=[0], indices=[]), False, NOT_SQUARE),
    # The shape is judged before indptr and indices are looked at.
    (Csr(shape=(2, 3), indptr=[["x"]], indices=None), False, NOT_SQUARE),
    (Csr(shape=(-1, -1), indptr=[], indices=[]), False, NEGATIVE),
    (Csr(shape=(-3, -3), indptr=[[0]], indices=[[0]]), False, NEGATIVE),
    (Csr(shape=(2, 2), indptr=[0, 0], indices=[]), False, INDPTR_LENGTH),
    (Csr(shape=(2, 2), indptr=[0, 0, 0, 0], indices=[]), False, INDPTR_LENGTH),
    (Csr(shape=(2, 2), indptr=[0, 2, 1], indices=[0, 1]), False, OFFSETS),
    (Csr(shape=(2, 2), indptr=[0, 1, 3], indices=[0, 1]), False, OFFSETS),
    (Csr(shape=(2, 2), indptr=[-1, 0, 0], indices=[0]), False, OFFSETS),
    (Csr(shape=(2, 2), indptr=[0, 1, 1], indices=[2]), True, OUT_OF_RANGE),
    (Csr(shape=(2, 2), indptr=[0, 0, 1], indices=[-1]), False, OUT_OF_RANGE),
    (Csr(shape=(2, 2), indptr=np.array([0, 0, 1], np.int32), indices=np.array([2**32], np.uint64)), False,
     OUT_OF_RANGE),
    # Rows are checked in order: the first row's bad entry wins over the second row's bad offsets ...
    (Csr(shape=(2, 2), indptr=[0, 1, 0], indices=[5]), False, OUT_OF_RANGE),
    # ... and the first row's bad offsets over a later row's bad entry.
    (Csr(shape=(3, 3), indptr=[0, 2, 3, 3], indices=[0]), False, OFFSETS),
    (Csr(shape=(2, 2), indptr=[[0, 0, 0]], indices=[0]), False, ndim_message(2)),
    (Csr(shape=(2, 2), indptr=[[[0]]], indices=[[0]]), False, ndim_message(3)),
    (Csr(shape=(2, 2), indptr=[0, 0, 0], indices=[[0]]), False, ndim_message(2)),
    (Csr(shape=(2, 2), indptr=[0, 0], indices=5), False, ndim_message(0)),
], ids=["list", "no-shape", "no-indptr", "no-indices", "2x3", "three-dims", "no-dims", "shape-first",
        "negative", "negative-before-conversion", "short-indptr", "long-indptr", "decreasing-offsets",
        "offset-past-indices", "negative-offset", "column-n", "negative-column-below-diagonal",
        "column-2**32", "row-order-entry-first", "row-order-offsets-first", "indptr-2-D",
        "indptr-dims-first", "indices-2-D", "indices-0-D"])
def test_scipy_csr_refusals(csr, directed, message):
    with pytest.raises(ValueError) as caught:
        kestrune.from_scipy_csr(csr, directed)
    assert str(caught.value) == message


@pytest.mark.parametrize("csr, error", [
    (Csr(shape=5, indptr=[0], indices=[]), TypeError),
    (Csr(shape=(1.0, 1.0), indptr=[0, 0], indices=[]), RuntimeError),
    (Csr(shape=(2**63, 2**63), indptr=[0], indices=[]), RuntimeError),
    (Csr(shape=(1, 1), indptr=["a", "b"], indices=[]), ValueError),
], ids=["shape-not-a-sequence", "float-shape", "shape-beyond-int64", "indptr-not-numeric"])
def test_scipy_csr_conversion_errors_propagate(csr, error):
    with pytest.raises(error):
        kestrune.from_scipy_csr(csr)


def test_scipy_csr_attribute_errors_propagate_unchanged():
    class Failing:
        indices = []
        shape = (1, 1)

        @property
        def indptr(self):
            if self.reads:
                raise Marker("indptr")
            self.reads += 1
            return [0, 0]

        reads = 0

    with pytest.raises(Marker, match="indptr"):
        kestrune.from_scipy_csr(Failing())


# ---------------------------------------------------------------------------------------- Arrow

def arrow_inputs(src, dst, kind):
    if kind == "array":
        return pa.array(src, pa.uint32()), pa.array(dst, pa.uint32())
    if kind == "chunked":
        return (pa.chunked_array([src[:1], src[1:]], pa.int64()) if src else pa.chunked_array([], pa.int64()),
                pa.chunked_array([dst[:2], dst[2:]], pa.int32()) if dst else pa.chunked_array([], pa.int32()))
    return Column(np.array(src, dtype=np.int64)), Column(list(dst))


@pytest.mark.parametrize("kind", ["array", "chunked", "duck"])
@pytest.mark.parametrize("src, dst, directed, vertex_count, version, expected", [
    ([], [], False, 0, 0, {}),
    ([0, 1, 1], [1, 2, 2], False, 3, 1, {0: [1], 1: [0, 2], 2: [1]}),
    ([0, 1, 4], [1, 0, 4], False, 5, 1, {0: [1], 1: [0], 4: [4]}),
    ([0, 1, 4], [1, 0, 4], True, 5, 1, {0: [1], 1: [0], 4: [4]}),
    ([3, 3, 0], [0, 2, 3], True, 4, 1, {0: [3], 3: [0, 2]}),
], ids=["empty", "repeat", "reverse-and-loop", "directed-loop", "directed"])
def test_arrow_columns(kind, src, dst, directed, vertex_count, version, expected):
    s, d = arrow_inputs(src, dst, kind)
    check(kestrune.from_arrow_columns(s, d, directed), vertex_count, version, expected)
    table = pa.table({"src": pa.array(src, pa.uint32()), "dst": pa.array(dst, pa.uint32())})
    check(kestrune.from_arrow_table(table, directed=directed), vertex_count, version, expected)
    renamed = pa.table({"to": pa.array(dst, pa.int64()), "from": pa.array(src, pa.int64())})
    check(kestrune.from_arrow_table(renamed, src="from", dst="to", directed=directed), vertex_count, version,
          expected)


def test_arrow_table_with_chunked_columns():
    table = pa.concat_tables([pa.table({"src": [0, 1], "dst": [1, 2]}), pa.table({"src": [2], "dst": [0]})])
    assert table.column("src").num_chunks == 2
    check(kestrune.from_arrow_table(table, directed=True), 3, 1, {0: [1], 1: [2], 2: [0]})


@pytest.mark.parametrize("call, message", [
    (lambda: kestrune.from_arrow_columns([0, 1], Column([1, 2])), NOT_COLUMN),
    (lambda: kestrune.from_arrow_columns(Column([0, 1]), np.array([1, 2])), NOT_COLUMN),
    (lambda: kestrune.from_arrow_table({"src": pa.array([0]), "dst": pa.array([1])}), NOT_TABLE),
    (lambda: kestrune.from_arrow_columns(pa.array([0, 1, 2]), pa.array([1, 2])), LENGTHS),
    (lambda: kestrune.from_arrow_columns(Column(np.zeros(3)), Column(np.zeros(0))), LENGTHS),
    (lambda: kestrune.from_arrow_columns(Column([[0, 1]]), Column([1, 2])), ndim_message(2)),
    (lambda: kestrune.from_arrow_columns(Column([0, 1, 2]), Column([[1, 2]])), ndim_message(2)),
    (lambda: kestrune.from_arrow_columns(Column(np.zeros((1, 1, 1))), Column([[1, 2]])), ndim_message(3)),
    (lambda: kestrune.from_arrow_columns(Column(7), Column([7])), ndim_message(0)),
    (lambda: kestrune.from_arrow_columns(Column([[0, 1], [2]]), Column([0])), NOT_AN_ARRAY),
], ids=["src-list", "dst-ndarray", "dict-table", "lengths", "empty-dst", "src-2-D", "dst-2-D-lengths-later",
        "src-dims-first", "0-D", "ragged"])
def test_arrow_refusals(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message


def test_arrow_call_order_and_arguments():
    log = []
    table = Table({"a": Column([0, 1], log, "a"), "b": Column([1, 2], log, "b")}, log)
    check(kestrune.from_arrow_table(table, "a", "b", True), 3, 1, {0: [1], 1: [2]})
    assert log == [("column", "a"), ("column", "b"),
                   ("to_numpy", "a", (), {"zero_copy_only": False}), ("to_numpy", "b", (), {"zero_copy_only": False})]


@pytest.mark.parametrize("make, log_after", [
    # Only the destination lacks to_numpy: the source was already converted once.
    (lambda log: Table({"src": Column([0], log, "src"), "dst": [1]}, log),
     [("column", "src"), ("column", "dst"), ("to_numpy", "src", (), {"zero_copy_only": False})]),
    # Both lookups come before any conversion.
    (lambda log: Table({"src": [0], "dst": Column([1], log, "dst")}, log), [("column", "src"), ("column", "dst")]),
], ids=["dst-without-to_numpy", "src-without-to_numpy"])
def test_arrow_column_without_to_numpy_is_found_in_order(make, log_after):
    log = []
    with pytest.raises(ValueError, match=r"^expected an Arrow-like column exposing to_numpy\(\)$"):
        kestrune.from_arrow_table(make(log))
    assert log == log_after


@pytest.mark.parametrize("call", [
    lambda e: kestrune.from_arrow_columns(Column(e), Column([0])),
    lambda e: kestrune.from_arrow_columns(Column([0]), Column(e)),
    lambda e: kestrune.from_arrow_table(Table(e)),
    lambda e: kestrune.from_arrow_table(Table({"src": Column([0]), "dst": Column(e)})),
], ids=["src-to_numpy", "dst-to_numpy", "column", "table-dst-to_numpy"])
def test_arrow_exceptions_of_the_objects_propagate_unchanged(call):
    error = Marker("from the column")
    with pytest.raises(Marker) as caught:
        call(error)
    assert caught.value is error


def test_arrow_table_missing_column_keeps_pyarrow_error():
    table = pa.table({"src": [0], "dst": [1]})
    with pytest.raises(KeyError):
        kestrune.from_arrow_table(table, dst="target")


@pytest.mark.parametrize("call", [
    lambda: kestrune.from_numpy_edges(np.array([[0, -1]], dtype=np.int64)),
    lambda: kestrune.from_numpy_edges(np.tile(np.array([[TOP, 0]], dtype=np.uint32), (5000, 1)), True),
    lambda: kestrune.from_arrow_columns(pa.array([0, TOP], pa.uint32()), pa.array([1, 2])),
    lambda: kestrune.from_arrow_table(pa.table({"src": pa.array([TOP - 1] * 3000, pa.uint32()), "dst": [0] * 3000})),
], ids=["numpy-wrapped", "numpy-bulk", "arrow-columns", "arrow-table"])
def test_id_near_the_top_of_the_range_raises_memory_error(call):
    with pytest.raises(MemoryError):
        call()
    check(kestrune.from_numpy_edges([[0, 1]]), 2, 1, {0: [1], 1: [0]})


# ------------------------------------------------------------------------------- all importers

@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed, edges, vertices", [(1, 300, 40), (2, 5000, 300), (3, 3000, 2**16 + 10)])
def test_all_importers_agree_with_applying_a_batch(seed, edges, vertices, directed):
    rng = np.random.default_rng(seed)
    pairs = rng.integers(0, vertices, size=(edges, 2), dtype=np.uint32)
    pairs[: edges // 10, 1] = pairs[: edges // 10, 0]  # some self-loops
    pairs[edges // 10: edges // 5] = pairs[edges // 5: 3 * edges // 10, ::-1]  # some reverses
    n = int(pairs.max()) + 1

    reference = kestrune.Graph(0, directed)
    batch = kestrune.UpdateBatch()
    for u, v in pairs.tolist():
        batch.add(u, v)
    reference.apply(batch)

    rows, cols = pairs[:, 0], pairs[:, 1]
    if not directed:  # an undirected import reads only the entries on or above the diagonal
        rows, cols = np.concatenate([rows, cols]), np.concatenate([cols, rows])
    csr = sp.csr_array((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    table = pa.table({"u": pa.array(pairs[:, 0]), "v": pa.array(pairs[:, 1])})
    graphs = {
        "numpy": kestrune.from_numpy_edges(pairs, directed),
        "scipy": kestrune.from_scipy_csr(csr, directed),
        "columns": kestrune.from_arrow_columns(table.column("u"), table.column("v"), directed),
        "table": kestrune.from_arrow_table(table, "u", "v", directed),
    }

    # A later batch must behave the same on every graph.
    follow_up = kestrune.UpdateBatch()
    for u, v in rng.integers(0, n, size=(400, 2)).tolist():
        follow_up.add(u, v)
    for u, v in pairs[rng.choice(edges, 400)].tolist():
        follow_up.remove(u, v)

    for step in range(2):
        expected = [reference.neighbors(u) for u in range(n)]
        for name, g in graphs.items():
            assert (g.vertex_count, g.version) == (n, 1 + step), name
            assert [g.neighbors(u) for u in range(n)] == expected, name
            g.apply(follow_up)
        reference.apply(follow_up)
