"""Weighted shortest paths under streams that remove edges and raise weights, against peers.

    python -m bench sssp-dynamic [--scale 20] [--edge-factor 16] [--repeats 3] [--directed]
                                 [--kinds mixed,increase,insert] [--sizes 1,100,10000] [--cpu-time]

Builds a weighted R-MAT graph over 2**scale vertices (duplicate edges dropped, self-loops dropped,
random weights 1..1000), attaches an IncrementalWeightedSSSP at the highest-degree vertex, and feeds
batches of three kinds: "mixed" (half removals of existing edges, half insertions of new edges),
"increase" (existing edges raised by 1..1000) and "insert" (new edges only). For every batch it
times

- kestrune: IncrementalWeightedSSSP.apply (graph change and distance repair),
- kestrune recompute(): one full computation on the same graph,
- scipy: csgraph.dijkstra on a CSR matrix of the current graph (building the matrix is excluded),
- networkit Dijkstra: a run on a networkit graph changed by the same batch (the change excluded),
- networkit DynDijkstra: GraphUpdater.update plus updateBatch with the same events, on insert
  batches only (its documentation promises updates after edge insertions; --dyn-kinds widens that),

and then checks every system's distances against kestrune's recompute() on the current graph. A
system with a wrong answer is reported as WRONG with the number of wrong distances, not as a time.
Times are the minimum over the repetitions (each repetition is a fresh batch), since the machine
is shared; --cpu-time measures CPU time instead of wall time.
"""
from __future__ import annotations

import collections
import time

import numpy as np

import kestrune
from bench import workload
from bench.analytics.base import SSSP_UNREACHABLE, distances
from bench.harness import arguments, timed
from bench.peers import load_peer

U = SSSP_UNREACHABLE


def as_distances(values):
    return distances(values, U, np.int64)


class EdgeState:
    """The current edge set as sorted keys (u << 32 | v, u < v when undirected) with weights."""

    def __init__(self, u, v, w, n, directed):
        self.n, self.directed = n, directed
        self.keys = self.key(u, v)
        order = np.argsort(self.keys)
        self.keys, self.w = self.keys[order], w[order]

    def key(self, u, v):
        u, v = u.astype(np.uint64), v.astype(np.uint64)
        if not self.directed:
            u, v = np.minimum(u, v), np.maximum(u, v)
        return (u << np.uint64(32)) | v

    @staticmethod
    def split(keys):
        return (keys >> np.uint64(32)).astype(np.int64), (keys & np.uint64(0xFFFFFFFF)).astype(np.int64)

    def pairs(self, keys=None):
        return self.split(self.keys if keys is None else keys)

    def existing(self, rng, count):
        # Distinct positions without permuting every edge (rng.choice without replacement does).
        picked = np.unique(rng.integers(0, len(self.keys), size=2 * count + 8))
        return rng.permutation(picked)[:count]

    def new_pairs(self, rng, count):
        u = rng.integers(0, self.n, size=2 * count + 8)
        v = rng.integers(0, self.n, size=2 * count + 8)
        keep = u != v
        keys = np.unique(self.key(u[keep], v[keep]))
        at = np.searchsorted(self.keys, keys)
        at[at == len(self.keys)] = 0
        keys = keys[self.keys[at] != keys]
        keys = rng.permutation(keys)[:count]
        return self.pairs(keys)

    def change(self, removed_idx, raised_idx, raised_w, new_u, new_v, new_w):
        w = self.w.copy()
        w[raised_idx] = raised_w
        keep = np.ones(len(self.keys), dtype=bool)
        keep[removed_idx] = False
        keys = np.concatenate([self.keys[keep], self.key(new_u, new_v)])
        w = np.concatenate([w[keep], new_w])
        order = np.argsort(keys, kind="stable")
        self.keys, self.w = keys[order], w[order]

    def csr(self, sp):
        u, v = self.pairs()
        data = self.w.astype(np.float64)
        if not self.directed:
            u, v, data = np.concatenate([u, v]), np.concatenate([v, u]), np.concatenate([data, data])
        return sp.csr_matrix((data, (u, v)), shape=(self.n, self.n))


def make_batch(state, rng, kind, size):
    """The batch as (kestrune batch, networkit events, state change)."""
    removed = raised = np.empty(0, dtype=np.int64)
    raised_w = np.empty(0, dtype=np.int64)
    new_u = new_v = new_w = np.empty(0, dtype=np.int64)
    if kind == "mixed":
        removed = state.existing(rng, size // 2 if size > 1 else int(rng.integers(0, 2)))
        new_u, new_v = state.new_pairs(rng, size - len(removed))
    elif kind == "increase":
        raised = state.existing(rng, size)
        raised_w = state.w[raised] + rng.integers(1, 1001, size=size)
    else:
        new_u, new_v = state.new_pairs(rng, size)
    new_w = rng.integers(1, 1001, size=len(new_u))
    batch = kestrune.WeightedUpdateBatch()
    ru, rv = state.pairs(state.keys[removed])
    collections.deque(map(batch.remove, ru.tolist(), rv.tolist()), maxlen=0)
    iu, iv = state.pairs(state.keys[raised])
    collections.deque(map(batch.update, iu.tolist(), iv.tolist(), raised_w.tolist()), maxlen=0)
    collections.deque(map(batch.add, new_u.tolist(), new_v.tolist(), new_w.tolist()), maxlen=0)
    events = (list(zip(ru.tolist(), rv.tolist())), list(zip(iu.tolist(), iv.tolist(), raised_w.tolist())),
              list(zip(new_u.tolist(), new_v.tolist(), new_w.tolist())))
    return batch, events, (removed, raised, raised_w, new_u, new_v, new_w)


def nk_events(nk, events):
    ev, kind = nk.dynamics.GraphEvent, nk.dynamics.GraphEventType
    removed, raised, added = events
    return ([ev(kind.EDGE_REMOVAL, u, v, 0.0) for u, v in removed]
            + [ev(kind.EDGE_WEIGHT_UPDATE, u, v, float(w)) for u, v, w in raised]
            + [ev(kind.EDGE_ADDITION, u, v, float(w)) for u, v, w in added])


def main(argv=None):
    parser = arguments(__doc__, repeats=3, edge_factor=16, directed=True)
    parser.add_argument("--kinds", default="mixed,increase,insert")
    parser.add_argument("--sizes", default="1,100,10000")
    parser.add_argument("--dyn-kinds", default="insert",
                        help="batch kinds fed to networkit's DynDijkstra (its documentation promises updates "
                             "after insertions; a mixed batch of 10K ran for over 20 minutes in its updateBatch "
                             "at scale 20)")
    parser.add_argument("--cpu-time", action="store_true",
                        help="time with the process's CPU clock (on a loaded machine); networkit's threads add up")
    args = parser.parse_args(argv)
    clock = time.process_time if args.cpu_time else time.perf_counter
    rng = np.random.default_rng(7)
    nk = sp = csgraph = None
    peer, error = load_peer("networkit")
    if peer is None:
        print(f"networkit: skipped ({error})")
    else:
        nk = peer.nk
    peer, error = load_peer("scipy")
    if peer is None:
        print(f"scipy: skipped ({error})")
    else:
        sp, csgraph = peer.sp, peer.csgraph

    n = 1 << args.scale
    raw = workload.rmat_edges(args.scale, edge_factor=args.edge_factor, seed=3)
    raw = raw[raw[:, 0] != raw[:, 1]]
    probe = EdgeState(raw[:, 0], raw[:, 1], np.zeros(len(raw), dtype=np.int64), n, args.directed)
    keys = np.unique(probe.keys)
    del raw, probe
    state = EdgeState(*EdgeState.split(keys), rng.integers(1, 1001, size=len(keys)), n, args.directed)
    del keys
    u, v = state.pairs()

    g = kestrune.WeightedGraph(n, args.directed)
    chunk = 1 << 21
    build = 0.0
    for batch in workload.weighted_batches(u, v, state.w, chunk):
        build += timed(lambda: g.apply(batch), clock)[0]
    del batch
    print(f"graph: R-MAT scale {args.scale}, {n} vertices, {len(u)} weighted edges, directed={args.directed}, "
          f"WeightedGraph.apply of the edges in batches of {chunk}: {build:.2f} s")
    source = int(np.bincount(np.concatenate([u, v]) if not args.directed else u, minlength=n).argmax())
    sssp = kestrune.IncrementalWeightedSSSP(g, source)
    print(f"source {source}: {int(np.sum(np.asarray(sssp.distances) != U))} vertices reached")
    ng = dyn = None
    if nk is not None:
        ng = nk.Graph(n, weighted=True, directed=args.directed)
        ng.addEdges((state.w.astype(np.float64), (u, v)))
        dyn = nk.distance.DynDijkstra(ng, source)
        dyn.run()
    del u, v

    best = collections.defaultdict(lambda: float("inf"))
    wrong = collections.defaultdict(int)
    recompute_times = []
    for kind in args.kinds.split(","):
        for size in map(int, args.sizes.split(",")):
            for _ in range(args.repeats):
                batch, events, change = make_batch(state, rng, kind, size)
                state.change(*change)
                t, _ = timed(lambda: sssp.apply(batch), clock)
                best[("kestrune apply", kind, size)] = min(best[("kestrune apply", kind, size)], t)
                got = np.asarray(sssp.distances, dtype=np.int64)
                t, _ = timed(sssp.recompute, clock)
                recompute_times.append(t)
                want = np.asarray(sssp.distances, dtype=np.int64)
                wrong[("kestrune apply", kind, size)] += int(np.sum(got != want))
                if sp is not None:
                    a = state.csr(sp)
                    t, d = timed(lambda: csgraph.dijkstra(a, directed=True, indices=source), clock)
                    del a
                    best[("scipy dijkstra", kind, size)] = min(best[("scipy dijkstra", kind, size)], t)
                    wrong[("scipy dijkstra", kind, size)] += int(np.sum(as_distances(d) != want))
                if nk is not None:
                    evs = nk_events(nk, events)
                    t_graph, _ = timed(lambda: nk.dynamics.GraphUpdater(ng).update(evs), clock)
                    if kind in args.dyn_kinds.split(","):
                        t_dyn, _ = timed(lambda: dyn.updateBatch(evs), clock)
                        best[("networkit DynDijkstra", kind, size)] = min(
                            best[("networkit DynDijkstra", kind, size)], t_graph + t_dyn)
                        wrong[("networkit DynDijkstra", kind, size)] += int(
                            np.sum(as_distances(dyn.getDistances()) != want))
                    algo = nk.distance.Dijkstra(ng, source, storePaths=False)
                    t, _ = timed(algo.run, clock)
                    best[("networkit Dijkstra", kind, size)] = min(best[("networkit Dijkstra", kind, size)], t)
                    wrong[("networkit Dijkstra", kind, size)] += int(np.sum(as_distances(algo.getDistances()) != want))
                    # DynDijkstra is re-run from scratch so that its next batch starts from
                    # correct distances (its time above is for this batch alone).
                    dyn = nk.distance.DynDijkstra(ng, source)
                    dyn.run()
            shown = ", ".join(
                f"{system} " + (f"WRONG ({wrong[(system, kind, size)]})" if wrong[(system, kind, size)]
                                else f"{best[(system, kind, size)] * 1e3:.1f} ms")
                for system in ("kestrune apply", "scipy dijkstra", "networkit DynDijkstra") if (system, kind, size) in best)
            print(f"  {kind} {size}: {shown}", flush=True)
    recompute = min(recompute_times)
    print(f"kestrune recompute(): min {recompute * 1e3:.1f} ms over {len(recompute_times)} runs")
    print(f"{'system':24} {'batch':10} {'size':>6}  {'min time':>12}  {'vs scipy':>9}")
    for kind in args.kinds.split(","):
        for size in map(int, args.sizes.split(",")):
            ref = best.get(("scipy dijkstra", kind, size))
            for system in ("kestrune apply", "scipy dijkstra", "networkit Dijkstra", "networkit DynDijkstra"):
                key = (system, kind, size)
                if key not in best:
                    continue
                if wrong[key]:
                    shown = f"WRONG ({wrong[key]} wrong distances over {args.repeats} batches)"
                    print(f"{system:24} {kind:10} {size:6}  {shown}")
                    continue
                ratio = f"{ref / best[key]:8.1f}x" if ref and ref != float("inf") else ""
                print(f"{system:24} {kind:10} {size:6}  {best[key] * 1e3:9.3f} ms  {ratio}")
    return 1 if any(count for (system, _, _), count in wrong.items() if system == "kestrune apply") else 0


if __name__ == "__main__":
    raise SystemExit(main())
