"""Small builders shared by the Python tests."""
import kestrune


def batch_of(*records):
    """An UpdateBatch of ("+", u, v) insertions and ("-", u, v) removals, in order."""
    batch = kestrune.UpdateBatch()
    for op, u, v in records:
        (batch.add if op == "+" else batch.remove)(u, v)
    return batch


def graph_of(edges, directed=False, vertices=0):
    g = kestrune.Graph(vertices, directed)
    g.apply(batch_of(*[("+", u, v) for u, v in edges]))
    return g


def path(n):
    return [(i, i + 1) for i in range(n - 1)]


def weighted_batch(*records):
    """A WeightedUpdateBatch of ("+", u, v, w) adds, ("~", u, v, w) updates and ("-", u, v) removals."""
    batch = kestrune.WeightedUpdateBatch()
    for op, *args in records:
        {"+": batch.add, "~": batch.update, "-": batch.remove}[op](*args)
    return batch


def apply_to_model(h, records):
    """Applies ("+"/"-", u, v) records to a networkx graph the way a batch changes a Graph."""
    for op, u, v in records:
        h.add_nodes_from(range(h.number_of_nodes(), max(u, v) + 1))
        if op == "+":
            h.add_edge(u, v)
        elif h.has_edge(u, v):
            h.remove_edge(u, v)
