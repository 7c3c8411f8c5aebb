"""The libraries a user would pick instead, behind one small interface.

Each peer builds its own graph from a clean edge array (and weights), recomputes every analytic it
offers from scratch, applies a `StreamBatch` in its own way where it has a mutable graph, and
returns results in one normal form so that they can be compared with the module's:

- bfs, sssp: a NumPy array of distances with the module's unreachable value where no path exists;
- components: one label per vertex (any labelling; compared as partitions);
- kcore: core numbers; triangles: an int; pagerank: a float array.
"""
from __future__ import annotations

import importlib

import numpy as np

BFS_UNREACHABLE = 4294967295
SSSP_UNREACHABLE = (1 << 62) - 1
PAGERANK_DAMPING = 0.85
PAGERANK_TOL = 1e-9      # the default `tol` of IncrementalPageRank.apply

ANALYTICS = ("bfs", "components", "kcore", "triangles", "pagerank", "sssp")


def _distances(values, unreachable, dtype):
    arr = np.asarray(values, dtype=np.float64)
    out = np.full(len(arr), unreachable, dtype=dtype)
    finite = np.isfinite(arr) & (arr < 1e300)
    out[finite] = arr[finite].astype(dtype)
    return out


def _load(name):
    try:
        return importlib.import_module(name), None
    except Exception as exc:  # an absent or broken peer is skipped, never fatal
        return None, f"{type(exc).__name__}: {exc}"


class IGraphPeer:
    name = "igraph"
    analytics = ANALYTICS

    def __init__(self, module):
        self.ig = module
        self.version = module.__version__

    def build(self, edges, n, directed, weights=None):
        g = self.ig.Graph(n=n, edges=edges, directed=directed)
        if weights is not None:
            g.es["weight"] = weights.astype(np.float64)
        return g

    def ingest(self, raw_edges, n, directed):
        g = self.ig.Graph(n=n, edges=raw_edges, directed=directed)
        g.simplify(multiple=True, loops=False)
        return g

    def run(self, analytic, g, directed, source):
        if analytic == "bfs":
            return lambda: g.distances(source, mode="out")[0]
        if analytic == "components":
            return lambda: g.connected_components(mode="weak").membership
        if analytic == "kcore":
            return lambda: g.coreness(mode="all")
        if analytic == "triangles":
            def triangles():
                local = np.asarray(g.transitivity_local_undirected(mode="zero"))
                deg = np.asarray(g.degree(), dtype=np.float64)
                return int(np.rint(local * deg * (deg - 1) / 2).sum()) // 3
            return triangles
        if analytic == "pagerank":   # ARPACK: faster here than the default PRPACK, same vector
            return lambda: g.pagerank(damping=PAGERANK_DAMPING, directed=directed, implementation="arpack")
        if analytic == "sssp":
            return lambda: g.distances(source, weights="weight", mode="out")[0]
        raise KeyError(analytic)

    def reference(self, analytic, g, directed, source):
        """The recomputation that a check compares against: PageRank by PRPACK, a direct solver."""
        if analytic == "pagerank":
            return lambda: g.pagerank(damping=PAGERANK_DAMPING, directed=directed, implementation="prpack")
        return self.run(analytic, g, directed, source)

    def prepare_update(self, batch):
        ins = batch.insert
        return (np.stack([batch.u[ins], batch.v[ins]], 1).tolist(),
                np.stack([batch.u[~ins], batch.v[~ins]], 1).tolist())

    def update(self, g, prepared):
        added, removed = prepared
        if removed:
            g.delete_edges(g.get_eids(removed))
        if added:
            g.add_edges(added)


class NetworKitPeer:
    name = "networkit"
    analytics = ANALYTICS

    def __init__(self, module):
        self.nk = module
        self.version = module.__version__
        module.engineering.setLogLevel("ERROR")

    def build(self, edges, n, directed, weights=None):
        g = self.nk.Graph(n, weighted=weights is not None, directed=directed)
        u = edges[:, 0].astype(np.int64)
        v = edges[:, 1].astype(np.int64)
        if weights is None:
            g.addEdges((u, v))
        else:
            g.addEdges((weights.astype(np.float64), (u, v)))
        return g

    def ingest(self, raw_edges, n, directed):
        g = self.nk.Graph(n, directed=directed)
        g.addEdges((raw_edges[:, 0].astype(np.int64), raw_edges[:, 1].astype(np.int64)))
        g.removeMultiEdges()
        return g

    def run(self, analytic, g, directed, source):
        nk = self.nk
        if analytic == "bfs":
            def bfs():
                algo = nk.distance.BFS(g, source, storePaths=False)
                algo.run()
                return algo.getDistances()
            return bfs
        if analytic == "components":
            def components():
                cls = nk.components.WeaklyConnectedComponents if directed else nk.components.ConnectedComponents
                algo = cls(g)
                algo.run()
                return algo.getPartition().getVector()
            return components
        if analytic == "kcore":
            def kcore():
                algo = nk.centrality.CoreDecomposition(g)
                algo.run()
                return algo.scores()
            return kcore
        if analytic == "triangles":
            def triangles():
                g.indexEdges()
                algo = nk.sparsification.TriangleEdgeScore(g)
                algo.run()
                return int(round(sum(algo.scores()))) // 3
            return triangles
        if analytic == "pagerank":
            def pagerank():
                algo = nk.centrality.PageRank(g, PAGERANK_DAMPING, PAGERANK_TOL,
                                              distributeSinks=nk.centrality.SinkHandling.DistributeSinks)
                algo.run()
                return algo.scores()
            return pagerank
        if analytic == "sssp":
            def sssp():
                algo = nk.distance.Dijkstra(g, source, storePaths=False)
                algo.run()
                return algo.getDistances()
            return sssp
        raise KeyError(analytic)

    def events(self, batch):
        ev = self.nk.dynamics.GraphEvent
        kind = self.nk.dynamics.GraphEventType
        return [ev(kind.EDGE_ADDITION, u, v, float(w)) if ins else ev(kind.EDGE_REMOVAL, u, v, 0.0)
                for u, v, ins, w in batch.records()]

    prepare_update = events

    def update(self, g, events):
        self.nk.dynamics.GraphUpdater(g).update(events)

    # networkit's own dynamic algorithms, for the analytics it has them for.
    dynamic = ("bfs", "components", "sssp")

    def dynamic_algorithm(self, analytic, g, directed, source):
        nk = self.nk
        if analytic == "bfs":
            algo = nk.distance.DynBFS(g, source)
        elif analytic == "components":
            g.indexEdges()
            cls = nk.components.DynWeaklyConnectedComponents if directed else nk.components.DynConnectedComponents
            algo = cls(g)
        elif analytic == "sssp":
            algo = nk.distance.DynDijkstra(g, source)
        else:
            raise KeyError(analytic)
        algo.run()
        return algo

    def dynamic_update(self, g, algo, events):
        updater = self.nk.dynamics.GraphUpdater(g)
        if isinstance(algo, (self.nk.components.DynConnectedComponents,
                             self.nk.components.DynWeaklyConnectedComponents)):
            # Its updateBatch fails on large mixed batches (unordered_map::at); event by event,
            # each after its graph change, it stays correct.
            for event in events:
                updater.update([event])
                algo.update(event)
            return
        updater.update(events)
        algo.updateBatch(events)


class NetworkXPeer:
    name = "networkx"
    analytics = ANALYTICS

    def __init__(self, module):
        self.nx = module
        self.version = module.__version__

    def build(self, edges, n, directed, weights=None):
        g = self.nx.DiGraph() if directed else self.nx.Graph()
        g.add_nodes_from(range(n))
        if weights is None:
            g.add_edges_from(edges.tolist())
        else:
            g.add_weighted_edges_from(zip(edges[:, 0].tolist(), edges[:, 1].tolist(), weights.tolist()))
        return g

    def ingest(self, raw_edges, n, directed):
        return self.build(raw_edges, n, directed)

    def run(self, analytic, g, directed, source):
        nx = self.nx
        if analytic == "bfs":
            def bfs():
                dist = nx.single_source_shortest_path_length(g, source)
                out = np.full(g.number_of_nodes(), BFS_UNREACHABLE, dtype=np.uint32)
                out[np.fromiter(dist.keys(), dtype=np.int64)] = np.fromiter(dist.values(), dtype=np.int64)
                return out
            return bfs
        if analytic == "components":
            def components():
                parts = nx.weakly_connected_components(g) if directed else nx.connected_components(g)
                label = np.empty(g.number_of_nodes(), dtype=np.int64)
                for index, part in enumerate(parts):
                    label[np.fromiter(part, dtype=np.int64)] = index
                return label
            return components
        if analytic == "kcore":
            def kcore():
                core = nx.core_number(g)
                out = np.zeros(g.number_of_nodes(), dtype=np.int64)
                out[np.fromiter(core.keys(), dtype=np.int64)] = np.fromiter(core.values(), dtype=np.int64)
                return out
            return kcore
        if analytic == "triangles":
            return lambda: sum(nx.triangles(g).values()) // 3
        if analytic == "pagerank":
            def pagerank():
                pr = nx.pagerank(g, alpha=PAGERANK_DAMPING, tol=PAGERANK_TOL, weight=None, max_iter=1000)
                out = np.zeros(g.number_of_nodes())
                out[np.fromiter(pr.keys(), dtype=np.int64)] = np.fromiter(pr.values(), dtype=np.float64)
                return out
            return pagerank
        if analytic == "sssp":
            def sssp():
                dist = nx.single_source_dijkstra_path_length(g, source, weight="weight")
                out = np.full(g.number_of_nodes(), SSSP_UNREACHABLE, dtype=np.uint64)
                out[np.fromiter(dist.keys(), dtype=np.int64)] = np.fromiter(dist.values(), dtype=np.int64)
                return out
            return sssp
        raise KeyError(analytic)

    def prepare_update(self, batch):
        ins = batch.insert
        return (list(zip(batch.u[ins].tolist(), batch.v[ins].tolist())),
                list(zip(batch.u[~ins].tolist(), batch.v[~ins].tolist())))

    def update(self, g, prepared):
        added, removed = prepared
        g.remove_edges_from(removed)
        g.add_edges_from(added)


class SciPyPeer:
    """scipy.sparse.csgraph over a CSR matrix; PageRank as a power iteration on the same matrix.
    A CSR matrix is rebuilt rather than changed, so this peer has no update path."""
    name = "scipy"
    analytics = ("bfs", "components", "pagerank", "sssp")

    def __init__(self, module):
        import scipy.sparse
        import scipy.sparse.csgraph
        self.sp = scipy.sparse
        self.csgraph = scipy.sparse.csgraph
        self.version = module.__version__

    def build(self, edges, n, directed, weights=None):
        data = np.ones(len(edges)) if weights is None else weights.astype(np.float64)
        u, v = edges[:, 0], edges[:, 1]
        if not directed:
            u, v, data = np.concatenate([u, v]), np.concatenate([v, u]), np.concatenate([data, data])
        return self.sp.csr_matrix((data, (u, v)), shape=(n, n))

    def run(self, analytic, a, directed, source):
        cs = self.csgraph
        if analytic == "bfs":
            return lambda: cs.shortest_path(a, method="D", unweighted=True, indices=source)
        if analytic == "components":
            return lambda: cs.connected_components(a, directed=True, connection="weak")[1]
        if analytic == "pagerank":
            return lambda: self._pagerank(a)
        if analytic == "sssp":
            return lambda: cs.dijkstra(a, directed=True, indices=source)
        raise KeyError(analytic)

    def _pagerank(self, a):
        n = a.shape[0]
        out_degree = np.diff(a.indptr).astype(np.float64)
        dangling = out_degree == 0
        inv = np.divide(1.0, out_degree, out=np.zeros(n), where=~dangling)
        pattern = a.copy()
        pattern.data = np.ones_like(pattern.data)
        transposed = pattern.T.tocsr()
        p = np.full(n, 1.0 / n)
        for _ in range(1000):
            base = (1.0 - PAGERANK_DAMPING) / n + PAGERANK_DAMPING * p[dangling].sum() / n
            nxt = PAGERANK_DAMPING * (transposed @ (p * inv)) + base
            done = np.abs(nxt - p).max() <= PAGERANK_TOL
            p = nxt
            if done:
                break
        return p


PEER_CLASSES = (("igraph", "igraph", IGraphPeer), ("networkit", "networkit", NetworKitPeer),
                ("networkx", "networkx", NetworkXPeer), ("scipy", "scipy", SciPyPeer))


def load_peers(log=print):
    """The peers that import, in a fixed order; a clear line for each one that does not."""
    peers = []
    for name, module_name, cls in PEER_CLASSES:
        module, error = _load(module_name)
        if module is None:
            log(f"skipping peer {name}: it cannot be imported ({error})")
            continue
        peers.append(cls(module))
    return peers


def normalise(analytic, value):
    """A peer's result in the normal form described at the top of this module."""
    if analytic == "bfs":
        return _distances(value, BFS_UNREACHABLE, np.uint32)
    if analytic == "sssp":
        return _distances(value, SSSP_UNREACHABLE, np.uint64)
    if analytic in ("components", "kcore"):
        return np.asarray(value).astype(np.int64)
    if analytic == "triangles":
        return int(value)
    if analytic == "pagerank":
        return np.asarray(value, dtype=np.float64)
    raise KeyError(analytic)
