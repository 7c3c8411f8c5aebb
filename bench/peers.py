"""The libraries a user would pick instead, behind one small interface.

Each peer builds its own graph from a clean edge array (and weights) and, where it has a mutable
graph, applies a `StreamBatch` in its own way. What each peer recomputes for an analytic is listed
in that analytic's module (bench/analytics/), which names the peer's documented call. Every call
stays within what the library documents: igraph `Graph(n, edges)`, `simplify`, `add_edges`,
`delete_edges(get_eids(...))`; networkit `Graph.addEdges` with index arrays, `removeMultiEdges`,
`GraphUpdater.update(events)` and the dynamic algorithms' `update`/`updateBatch` after the graph
changed; networkx `add_edges_from`, `remove_edges_from`; scipy `csr_matrix` and `csgraph`.
"""
from __future__ import annotations

import importlib

import numpy as np


def load(name):
    """(module, None), or (None, reason) for a peer that cannot be imported."""
    try:
        return importlib.import_module(name), None
    except Exception as exc:  # an absent or broken peer is skipped, never fatal
        return None, f"{type(exc).__name__}: {exc}"


def added_and_removed(batch):
    """A `StreamBatch`'s insertions and removals as two lists of (u, v) pairs."""
    ins = batch.insert
    return (list(zip(batch.u[ins].tolist(), batch.v[ins].tolist())),
            list(zip(batch.u[~ins].tolist(), batch.v[~ins].tolist())))


class Peer:
    """A library behind the common interface: its module is kept as `self.<alias>` (peer.nk, ...)."""
    name = alias = ""
    count_method = ""   # the graph's method that counts its edges

    def __init__(self, module):
        setattr(self, self.alias, module)
        self.version = module.__version__

    def edge_count(self, g) -> int:
        return getattr(g, self.count_method)()


class IGraphPeer(Peer):
    name, alias, count_method = "igraph", "ig", "ecount"

    def build(self, edges, n, directed, weights=None):
        g = self.ig.Graph(n=n, edges=edges, directed=directed)
        if weights is not None:
            g.es["weight"] = weights.astype(np.float64)
        return g

    def ingest(self, raw_edges, n, directed):
        g = self.ig.Graph(n=n, edges=raw_edges, directed=directed)
        g.simplify(multiple=True, loops=False)
        return g


    prepare_update = staticmethod(added_and_removed)

    def update(self, g, prepared):
        added, removed = prepared
        if removed:
            g.delete_edges(g.get_eids(removed))
        if added:
            g.add_edges(added)


class NetworKitPeer(Peer):
    name, alias, count_method = "networkit", "nk", "numberOfEdges"

    def __init__(self, module):
        super().__init__(module)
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


    def events(self, batch):
        ev = self.nk.dynamics.GraphEvent
        kind = self.nk.dynamics.GraphEventType
        return [ev(kind.EDGE_ADDITION, u, v, float(w)) if ins else ev(kind.EDGE_REMOVAL, u, v, 0.0)
                for u, v, ins, w in batch.records()]

    prepare_update = events

    def update(self, g, events):
        self.nk.dynamics.GraphUpdater(g).update(events)

    def batch_dynamic(self, g, algo, result: str):
        """(update, result) of a dynamic algorithm fed whole batches: the graph changes, then
        `updateBatch`; `result` names the method that reads its answer."""
        algo.run()

        def update(events):
            self.nk.dynamics.GraphUpdater(g).update(events)
            algo.updateBatch(events)
        return update, getattr(algo, result)

    def event_dynamic(self, g, algo, result: str):
        """(update, result) of a dynamic algorithm fed one event at a time, each after its own graph change."""
        algo.run()
        updater = self.nk.dynamics.GraphUpdater(g)

        def update(events):
            for event in events:
                updater.update([event])
                algo.update(event)
        return update, getattr(algo, result)


class NetworkXPeer(Peer):
    name, alias, count_method = "networkx", "nx", "number_of_edges"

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


    prepare_update = staticmethod(added_and_removed)

    def update(self, g, prepared):
        added, removed = prepared
        g.remove_edges_from(removed)
        g.add_edges_from(added)


class SciPyPeer(Peer):
    """scipy.sparse.csgraph over a CSR matrix. A CSR matrix is rebuilt rather than changed, so
    this peer has no update path."""
    name, alias = "scipy", "scipy"

    def __init__(self, module):
        super().__init__(module)
        import scipy.sparse
        import scipy.sparse.csgraph
        self.sp = scipy.sparse
        self.csgraph = scipy.sparse.csgraph

    def build(self, edges, n, directed, weights=None):
        data = np.ones(len(edges)) if weights is None else weights.astype(np.float64)
        u, v = edges[:, 0], edges[:, 1]
        if not directed:
            u, v, data = np.concatenate([u, v]), np.concatenate([v, u]), np.concatenate([data, data])
        return self.sp.csr_matrix((data, (u, v)), shape=(n, n))


PEER_CLASSES = {"igraph": IGraphPeer, "networkit": NetworKitPeer, "networkx": NetworkXPeer, "scipy": SciPyPeer}


def load_peer(name):
    """(peer, None), or (None, reason) where its library cannot be imported."""
    module, error = load(name)
    return (PEER_CLASSES[name](module), None) if module is not None else (None, error)


def load_peers(log=print):
    """The peers that import, in a fixed order; a clear line for each one that does not."""
    peers = []
    for name in PEER_CLASSES:
        peer, error = load_peer(name)
        if peer is None:
            log(f"skipping peer {name}: it cannot be imported ({error})")
            continue
        peers.append(peer)
    return peers
