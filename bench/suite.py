"""Kestrune against the libraries a user would pick instead, in one run.

    .venv/bin/python bench/suite.py            # R-MAT scales 16 and 18, undirected and directed
    .venv/bin/python bench/suite.py --full     # adds scale 20 (about 1M vertices, 16M edges)

For every seeded R-MAT graph (Graph500 parameters, edge factor 16) it measures

1. ingest: `from_numpy_edges` against igraph, networkit and networkx building the same simple graph
   from the same array, each in a process of its own, with the peak resident memory per input edge;
2. update throughput: `Graph.apply` against each peer's own way of changing its graph, per batch of
   1, 100 and 10K insertions, removals or both;
3. every analytic: `apply` per batch against each peer's full recomputation of the same analytic on
   the same graph, and against networkit's dynamic algorithms where it has them;
4. correctness: after the timed batches, every maintained result against a fresh recomputation by a
   peer on the graph that the batches produced (PageRank within a tolerance).

Every time is the median of several runs (each batch of a kind and size is one run). Results go to
bench/results/latest.json, and through report.py to bench/results/latest.md (ratios peer time / our
time: above 1 means Kestrune is faster) and bench/results/latest.png. An analytic whose class the
module does not have yet, and a peer that cannot be imported, are skipped with a line saying so.
"""
from __future__ import annotations

import argparse
import datetime
import gc
import itertools
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kestrune  # noqa: E402
import peers as peer_lib  # noqa: E402
import workload as wl  # noqa: E402
from graphs import rmat_edges  # noqa: E402
from report import KINDS, PAGERANK_L1_TOL, PAGERANK_LINF_TOL, TITLES, fmt_time, write_markdown, write_plot  # noqa: E402

ANALYTICS = peer_lib.ANALYTICS
CLASSES = {
    "bfs": ("IncrementalBFS",),
    "components": ("IncrementalComponents",),
    "kcore": ("IncrementalKCore",),
    "triangles": ("IncrementalTriangleCount",),
    "pagerank": ("IncrementalPageRank",),
    "sssp": ("IncrementalWeightedSSSP", "WeightedGraph", "WeightedUpdateBatch"),
}
# On a directed graph both keep a count of their own (out-view peeling; an order-dependent sum)
# that no peer computes, so they are measured on undirected graphs only.
UNDIRECTED_ONLY = ("kcore", "triangles")
SIZES = (1, 100, 10_000)
BATCHES_PER_SIZE = {1: 12, 100: 6, 10_000: 3}
REFERENCE_ORDER = ("igraph", "networkit", "scipy", "networkx")
SEED = 1


def log(message):
    print(message, flush=True)


def missing_classes(analytic):
    return [name for name in CLASSES[analytic] if not hasattr(kestrune, name)]


def graph_label(scale, directed):
    return f"s{scale} {'dir' if directed else 'undir'}"


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        cores = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        cores = str(os.cpu_count())
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
        mem = f", {kib / 2**20:.0f} GiB RAM"
    except (OSError, ValueError, IndexError):
        pass
    return f"{model}, nproc {cores}{mem}, {platform.system()} {platform.release()}"


# ---------------------------------------------------------------------------------------------
# The module's side


def ours_graph(analytic, edges, weights, n, directed):
    if analytic == "sssp":
        return wl.weighted_graph(kestrune, edges, weights, n, directed)
    graph = kestrune.from_numpy_edges(edges, directed)
    return graph


def ours_analytic(analytic, graph, source):
    if analytic == "bfs":
        return kestrune.IncrementalBFS(graph, source)
    if analytic == "components":
        return kestrune.IncrementalComponents(graph)
    if analytic == "kcore":
        return kestrune.IncrementalKCore(graph)
    if analytic == "triangles":
        return kestrune.IncrementalTriangleCount(graph)
    if analytic == "pagerank":
        return kestrune.IncrementalPageRank(graph)
    if analytic == "sssp":
        return kestrune.IncrementalWeightedSSSP(graph, source)
    raise KeyError(analytic)


def ours_result(analytic, obj, n):
    if analytic in ("bfs", "sssp"):
        return np.asarray(obj.distances, dtype=np.uint32 if analytic == "bfs" else np.uint64)
    if analytic == "components":
        component = obj.component
        return np.fromiter((component(v) for v in range(n)), dtype=np.int64, count=n)
    if analytic == "kcore":
        return np.asarray(obj.core, dtype=np.int64)
    if analytic == "triangles":
        return obj.value()
    if analytic == "pagerank":
        return np.asarray(obj.values, dtype=np.float64)
    raise KeyError(analytic)


def per_config(batches, times):
    """Median per-batch time for each (kind, size)."""
    out = {}
    for kind in KINDS:
        for size in SIZES:
            sample = [t for b, t in zip(batches, times) if b.kind == kind and b.size == size]
            if sample:
                out[f"{kind}/{size}"] = float(np.median(sample))
    return out


def compare(analytic, ours, reference):
    """(passed, detail) for one maintained result against a peer's recomputation."""
    if analytic == "triangles":
        return ours == reference, f"{ours:,} vs {reference:,}"
    if len(ours) != len(reference):
        return False, f"{len(ours)} values vs {len(reference)}"
    if analytic == "components":
        ok = wl.same_partition(ours, reference)
        return ok, f"{wl.count_distinct(reference):,} components" + ("" if ok else ", partitions differ")
    if analytic == "pagerank":
        diff = np.abs(ours - reference)
        l1, linf = float(diff.sum()), float(diff.max()) if len(diff) else 0.0
        ok = l1 <= PAGERANK_L1_TOL and linf <= PAGERANK_LINF_TOL
        return ok, f"L1 {l1:.2e}, L∞ {linf:.2e}"
    wrong = int(np.count_nonzero(np.asarray(ours) != np.asarray(reference)))
    return wrong == 0, ("all equal" if wrong == 0 else f"{wrong:,} differ")


# ---------------------------------------------------------------------------------------------
# One graph: all four measurements


def measure_ingest(raw, directed, peers, args, scale):
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "edges.npy")
        np.save(path, raw)
        libraries = ["kestrune"] + [p.name for p in peers if p.name != "scipy"]
        for library in libraries:
            if library == "networkx" and scale > args.networkx_max_scale:
                log(f"  ingest {library}: skipped above scale {args.networkx_max_scale} (--networkx-max-scale)")
                continue
            env = dict(os.environ)
            proc = subprocess.run(
                [sys.executable, os.path.join(HERE, "ingest_probe.py"), library, path, "1" if directed else "0",
                 str(args.reps), str(args.budget)], capture_output=True, text=True, env=env)
            lines = proc.stdout.strip().splitlines()
            if proc.returncode != 0 or not lines:
                log(f"  ingest {library}: failed ({proc.stderr.strip().splitlines()[-1:] or proc.returncode})")
                continue
            result = json.loads(lines[-1])
            if "error" in result:
                log(f"  ingest {library}: skipped ({result['error']})")
                continue
            result["median"] = float(np.median(result["times"]))
            out[library] = result
            log(f"  ingest {library:9s} {fmt_time(result['median']):>9s} ({len(result['times'])} runs), "
                f"peak {result['peak_bytes_per_edge']:.0f} B/edge, held {result['held_bytes_per_edge']:.0f} B/edge")
    return out


def run_graph(scale, directed, peers, args):
    label = graph_label(scale, directed)
    log(f"== R-MAT scale {scale}, {'directed' if directed else 'undirected'} ==")
    record = {"scale": scale, "directed": directed, "label": label, "ingest": {}, "updates": {},
              "analytics": {}, "checks": {}, "skipped": []}
    raw = rmat_edges(scale, seed=SEED)
    record["ingest"] = measure_ingest(raw, directed, peers, args, scale)

    edges = wl.clean_edges(raw, directed)
    del raw
    n = int(edges.max()) + 1
    weights = wl.edge_weights(len(edges), SEED + 1)
    source = wl.hub_vertex(edges if directed else np.concatenate([edges, edges[:, ::-1]]), n)
    plan = [(kind, size, BATCHES_PER_SIZE[size]) for size in args.sizes for kind in KINDS]
    stream = wl.make_stream(edges, directed, plan, seed=SEED + 2 + scale + (100 if directed else 0))
    final, final_weights = wl.final_edges(edges, weights, directed, stream)
    record.update(vertices=n, edges=len(edges), final_edges=len(final), source=source,
                  records=sum(b.size for b in stream))
    log(f"  {n:,} vertices, {len(edges):,} edges (simple graph), {len(stream)} batches, "
        f"{record['records']:,} records; source vertex {source}")

    # Batches in the module's form, built before any timing; their build time is reported.
    build_times = []
    batches = []
    for b in stream:
        start = time.perf_counter()
        batches.append(wl.update_batch(kestrune, b))
        build_times.append(time.perf_counter() - start)
    record["batch_build"] = per_config(stream, build_times)
    weighted_batches = None
    if not missing_classes("sssp"):
        weighted_batches = [wl.weighted_update_batch(kestrune, b) for b in stream]

    # 2. Update throughput, ours.
    graph = kestrune.from_numpy_edges(edges, directed)
    times = []
    for batch in batches:
        start = time.perf_counter()
        graph.apply(batch)
        times.append(time.perf_counter() - start)
    record["updates"]["kestrune"] = per_config(stream, times)
    record["checks"]["graph"] = check_graph(graph, final, n, directed)
    del graph
    log(f"  Graph.apply per batch: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in record["updates"]["kestrune"].items()))

    # 3. Analytics, ours.
    ours_results = {}
    active = []
    for analytic in ANALYTICS:
        missing = missing_classes(analytic)
        if missing:
            line = f"{TITLES[analytic]}: skipped, kestrune has no {', '.join(missing)} yet"
            log("  " + line)
            record["skipped"].append(line)
            continue
        if directed and analytic in UNDIRECTED_ONLY:
            line = f"{TITLES[analytic]}: undirected graphs only (no peer computes the module's directed count)"
            log("  " + line)
            record["skipped"].append(line)
            continue
        active.append(analytic)
        entry = record["analytics"].setdefault(analytic, {})
        graph = ours_graph(analytic, edges, weights, n, directed)
        full, runs = wl.median_time(lambda: ours_analytic(analytic, graph, source), args.reps, args.budget)
        entry["ours_full"] = full
        obj = ours_analytic(analytic, graph, source)
        feed = weighted_batches if analytic == "sssp" else batches
        times = []
        for batch in feed:
            start = time.perf_counter()
            obj.apply(batch)
            times.append(time.perf_counter() - start)
        entry["ours"] = per_config(stream, times)
        ours_results[analytic] = ours_result(analytic, obj, n)
        if analytic == "pagerank":   # a fresh solve on the same graph, to tell model from drift
            ours_results["pagerank_fresh"] = ours_result(analytic, ours_analytic(analytic, graph, source), n)
        del obj, graph
        gc.collect()
        log(f"  {TITLES[analytic]}: full {fmt_time(full)}; apply per batch " +
            ", ".join(f"{k} {fmt_time(v)}" for k, v in entry["ours"].items()))

    # Peers: recomputation, their update paths, networkit's dynamic algorithms.
    for peer in peers:
        if peer.name == "networkx" and scale > args.networkx_max_scale:
            log(f"  {peer.name}: skipped above scale {args.networkx_max_scale} (--networkx-max-scale)")
            continue
        run_peer(peer, record, active, edges, weights, n, directed, source, stream, args)

    # 4. Correctness of what was timed.
    for analytic in active:
        reference_peer = next((p for name in REFERENCE_ORDER for p in peers
                               if p.name == name and analytic in p.analytics), None)
        if reference_peer is None:
            record["checks"][analytic] = {"passed": None, "reference": "none", "detail": "no peer available"}
            continue
        g = reference_peer.build(final, n, directed, final_weights if analytic == "sssp" else None)
        reference = peer_lib.normalise(analytic, getattr(reference_peer, "reference", reference_peer.run)(analytic, g, directed, source)())
        del g
        passed, detail = compare(analytic, ours_results[analytic], reference)
        if analytic == "pagerank":
            _, fresh = compare(analytic, ours_results["pagerank_fresh"], reference)
            detail += f" (a fresh solve on the same graph: {fresh})"
        record["checks"][analytic] = {"passed": bool(passed), "reference": reference_peer.name, "detail": detail}
        log(f"  check {TITLES[analytic]} against {reference_peer.name}: {'passed' if passed else 'FAILED'} ({detail})")
    return record


def check_graph(graph, final, n, directed):
    """Whether the graph's neighbour lists are exactly the expected edges."""
    if directed:
        src, dst = final[:, 0], final[:, 1]
    else:
        src = np.concatenate([final[:, 0], final[:, 1]])
        dst = np.concatenate([final[:, 1], final[:, 0]])
    order = np.lexsort((dst, src))
    expected = dst[order]
    counts = np.bincount(src, minlength=n)
    lists = [graph.neighbors(u) for u in range(n)]
    got = np.fromiter(itertools.chain.from_iterable(lists), dtype=np.uint32)
    ok = graph.vertex_count == n and np.array_equal(got, expected) and \
        np.array_equal(np.fromiter(map(len, lists), dtype=np.int64, count=n), counts)
    log(f"  check graph store against the expected edge set: {'passed' if ok else 'FAILED'}")
    return {"passed": bool(ok), "reference": "edge set", "detail": f"{len(final):,} edges"}


def run_peer(peer, record, active, edges, weights, n, directed, source, stream, args):
    name = peer.name
    start = time.perf_counter()
    try:
        shared = name in ("igraph", "networkx")
        wanted = [a for a in active if a in peer.analytics]
        graph = peer.build(edges, n, directed, weights if shared and "sssp" in wanted else None)
        weighted = graph if shared else (peer.build(edges, n, directed, weights) if "sssp" in wanted else None)
    except Exception as exc:
        log(f"  {name}: cannot build the graph ({type(exc).__name__}: {exc}); skipped")
        return
    log(f"  {name}: graph built in {fmt_time(time.perf_counter() - start)}")
    for analytic in wanted:
        g = weighted if analytic == "sssp" else graph
        try:
            fn = peer.run(analytic, g, directed, source)
            t, runs = wl.median_time(fn, args.reps, args.budget)
        except Exception as exc:
            log(f"  {name} {TITLES[analytic]}: failed ({type(exc).__name__}: {exc})")
            continue
        record["analytics"][analytic].setdefault("peers", {})[name] = {"time": t, "runs": runs}
        log(f"  {name} {TITLES[analytic]}: recompute {fmt_time(t)} ({runs} runs)")
    if weighted is not None and weighted is not graph:
        del weighted
    if hasattr(peer, "update"):
        times = []
        try:
            for b in stream:
                prepared = peer.prepare_update(b)
                t0 = time.perf_counter()
                peer.update(graph, prepared)
                times.append(time.perf_counter() - t0)
            record["updates"][name] = per_config(stream, times)
            log(f"  {name} updates per batch: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in record["updates"][name].items()))
        except Exception as exc:
            log(f"  {name} updates: failed ({type(exc).__name__}: {exc})")
    del graph
    gc.collect()
    for analytic in getattr(peer, "dynamic", ()):
        if analytic not in active:
            continue
        try:
            g = peer.build(edges, n, directed, weights if analytic == "sssp" else None)
            algo = peer.dynamic_algorithm(analytic, g, directed, source)
            times = []
            for b in stream:
                events = peer.events(b)
                t0 = time.perf_counter()
                peer.dynamic_update(g, algo, events)
                times.append(time.perf_counter() - t0)
        except Exception as exc:
            log(f"  {name} dynamic {TITLES[analytic]}: failed ({type(exc).__name__}: {exc})")
            continue
        record["analytics"][analytic].setdefault("dynamic", {})[name] = per_config(stream, times)
        log(f"  {name} dynamic {TITLES[analytic]} per batch: " +
            ", ".join(f"{k} {fmt_time(v)}" for k, v in record["analytics"][analytic]["dynamic"][name].items()))
        del algo, g
        gc.collect()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", help="add scale 20 (16M edges; takes long)")
    parser.add_argument("--scales", type=int, nargs="+", help="R-MAT scales (default 16 18, plus 20 with --full)")
    parser.add_argument("--directions", choices=("both", "undirected", "directed"), default="both")
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES), choices=SIZES,
                        help="batch sizes to stream")
    parser.add_argument("--reps", type=int, default=3, help="runs per recomputation and ingest (median)")
    parser.add_argument("--budget", type=float, default=20.0,
                        help="seconds after which a measurement stops repeating (at least one run)")
    parser.add_argument("--networkx-max-scale", type=int, default=18,
                        help="largest scale at which networkx is measured (it needs ~1 KB per edge)")
    parser.add_argument("--out", default=os.path.join(HERE, "results"), help="output directory")
    args = parser.parse_args()
    scales = args.scales or ([16, 18, 20] if args.full else [16, 18])
    directions = {"both": (False, True), "undirected": (False,), "directed": (True,)}[args.directions]

    started = time.perf_counter()
    peers = peer_lib.load_peers(log)
    results = {
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "machine": machine_line(),
        "command": " ".join([os.path.relpath(sys.argv[0])] + sys.argv[1:]),
        "peers": {p.name: p.version for p in peers},
        "runs": [],
    }
    log(f"machine: {results['machine']}")
    for analytic in ANALYTICS:
        missing = missing_classes(analytic)
        if missing:
            log(f"{TITLES[analytic]}: will be skipped, kestrune has no {', '.join(missing)}")
    for scale in scales:
        for directed in directions:
            results["runs"].append(run_graph(scale, directed, peers, args))
            gc.collect()
    elapsed = time.perf_counter() - started
    os.makedirs(args.out, exist_ok=True)
    png = os.path.join(args.out, "latest.png")
    have_png = write_plot(png, results)
    write_markdown(os.path.join(args.out, "latest.md"), results, peers, args, elapsed,
                   "latest.png" if have_png else "(no plot)")
    with open(os.path.join(args.out, "latest.json"), "w") as f:
        json.dump(results, f, indent=1)
    failed = [f"{run['label']} {key}" for run in results["runs"] for key, c in run["checks"].items() if c["passed"] is False]
    log(f"wrote {os.path.join(args.out, 'latest.md')} and latest.png in {elapsed / 60:.1f} min")
    if failed:
        log("correctness checks FAILED: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
