"""Kestrune against the libraries a user would pick instead, in one run.

    python -m bench suite            # R-MAT scales 16 and 18, undirected and directed
    python -m bench suite --full     # adds scale 20 (about 1M vertices, 16M edges)
    python -m bench suite --quick    # scale 12 only, few batches: a check that the suite runs

For every seeded R-MAT graph (Graph500 parameters, edge factor 16) it measures

1. ingest: `from_numpy_edges` against igraph, networkit and networkx building the same simple graph
   from the same array, each in a process of its own, with the peak resident memory per input edge;
2. update throughput: `Graph.apply` against each peer's own way of changing its graph, per batch of
   1, 100 and 10K insertions, removals or both;
3. every analytic: `apply` per batch against each peer's full recomputation of the same analytic on
   the same graph, and against networkit's dynamic algorithms where it has them;
4. correctness: after the timed batches, every maintained result against a fresh recomputation by a
   peer on the graph that the batches produced (PageRank within a tolerance).

What is measured of each analytic, and by which call of each peer, is its table in
bench/analytics/. Every time is the median of several runs (each batch of a kind and size is one
run), and a peer's time counts only where its answer agrees. Results go to
bench/results/latest.json, and through bench/report.py to bench/results/latest.md (ratios peer time
/ our time: above 1 means Kestrune is faster) and bench/results/latest.png. An analytic whose class
the module does not have yet, and a peer that cannot be imported, are skipped with a line saying so.
"""
from __future__ import annotations

import argparse
import datetime
import gc
import itertools
import json
import multiprocessing
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

import kestrune
from bench import RESULTS, ROOT
from bench import workload as wl
from bench.analytics import ANALYTICS
from bench.harness import median_time
from bench.peers import load_peer, load_peers
from bench.report import KINDS, TITLES, fmt_time, write_markdown, write_plot, write_readme_headline

SIZES = (1, 100, 10_000)
BATCHES_PER_SIZE = {1: 12, 100: 6, 10_000: 3}
REFERENCE_ORDER = ("igraph", "networkit", "scipy", "networkx")
SEED = 1
# --quick: the smallest run that goes through every step.
QUICK_SCALE = 12
QUICK_BATCHES = {1: 2, 100: 2, 10_000: 1}


def log(message):
    print(message, flush=True)


def missing_classes(analytic):
    return [name for name in ANALYTICS[analytic].classes if not hasattr(kestrune, name)]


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
    if ANALYTICS[analytic].weighted:
        return wl.weighted_graph(edges, weights, n, directed)
    return kestrune.from_numpy_edges(edges, directed)


def per_config(batches, times):
    """Median per-batch time for each (kind, size)."""
    out = {}
    for kind in KINDS:
        for size in SIZES:
            sample = [t for b, t in zip(batches, times) if b.kind == kind and b.size == size]
            if sample:
                out[f"{kind}/{size}"] = float(np.median(sample))
    return out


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
                [sys.executable, "-m", "bench.probes.ingest", library, path, "1" if directed else "0",
                 str(args.reps), str(args.budget)], capture_output=True, text=True, env=env, cwd=ROOT)
            lines = proc.stdout.strip().splitlines()
            if proc.returncode != 0 or not lines:
                log(f"  ingest {library}: failed ({proc.stderr.strip().splitlines()[-1:] or proc.returncode})")
                continue
            result = json.loads(lines[-1])
            if "error" in result:
                log(f"  ingest {library}: skipped ({result['error']})")
                continue
            if not result["same_edges"]:
                log(f"  ingest {library}: its graph does not hold the array's distinct edges; its time is left out")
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
    raw = wl.rmat_edges(scale, seed=SEED)
    record["ingest"] = measure_ingest(raw, directed, peers, args, scale)

    edges = wl.clean_edges(raw, directed)
    del raw
    n = int(edges.max()) + 1
    weights = wl.edge_weights(len(edges), SEED + 1)
    source = wl.hub_vertex(edges if directed else np.concatenate([edges, edges[:, ::-1]]), n)
    per_size = QUICK_BATCHES if args.quick else BATCHES_PER_SIZE
    plan = [(kind, size, per_size[size]) for size in args.sizes for kind in KINDS]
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
        batches.append(wl.update_batch(b))
        build_times.append(time.perf_counter() - start)
    record["batch_build"] = per_config(stream, build_times)
    weighted_batches = None
    if not missing_classes("sssp"):
        weighted_batches = [wl.weighted_update_batch(b) for b in stream]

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
    log("  Graph.apply per batch: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in record["updates"]["kestrune"].items()))

    # 3. Analytics, ours.
    ours_results = {}
    ours_initial = {}   # on the graph before the batches, for the peers' recomputations
    active = []
    for analytic in ANALYTICS:
        missing = missing_classes(analytic)
        if missing:
            line = f"{TITLES[analytic]}: skipped, kestrune has no {', '.join(missing)} yet"
            log("  " + line)
            record["skipped"].append(line)
            continue
        table = ANALYTICS[analytic]
        if directed and table.undirected_only:
            line = f"{TITLES[analytic]}: undirected graphs only (no peer computes the module's directed count)"
            log("  " + line)
            record["skipped"].append(line)
            continue
        active.append(analytic)
        entry = record["analytics"].setdefault(analytic, {})
        graph = ours_graph(analytic, edges, weights, n, directed)
        full, runs = median_time(lambda g=graph: table.construct(g, source), args.reps, args.budget)
        entry["ours_full"] = full
        obj = table.construct(graph, source)
        ours_initial[analytic] = table.read(obj, n)
        feed = weighted_batches if table.weighted else batches
        times = []
        for batch in feed:
            start = time.perf_counter()
            obj.apply(batch)
            times.append(time.perf_counter() - start)
        entry["ours"] = per_config(stream, times)
        ours_results[analytic] = table.read(obj, n)
        # The same full computation on the graph the batches left, whose views carry their
        # changes as deltas until maintenance folds them: what recomputing after a batch costs.
        entry["ours_full_after"], _ = median_time(lambda g=graph: table.construct(g, source), args.reps, args.budget)
        if analytic == "pagerank":   # a fresh solve on the same graph, to tell model from drift
            ours_results["pagerank_fresh"] = table.read(table.construct(graph, source), n)
        del obj, graph
        gc.collect()
        log(f"  {TITLES[analytic]}: full {fmt_time(full)} (after the batches {fmt_time(entry['ours_full_after'])}); apply per batch " +
            ", ".join(f"{k} {fmt_time(v)}" for k, v in entry["ours"].items()))

    # Peers: recomputation, their update paths, networkit's dynamic algorithms.
    for peer in peers:
        if peer.name == "networkx" and scale > args.networkx_max_scale:
            log(f"  {peer.name}: skipped above scale {args.networkx_max_scale} (--networkx-max-scale)")
            continue
        run_peer(peer, record, active, ours_initial, edges, weights, n, directed, source, stream, args)

    # 4. Correctness of what was timed.
    for analytic in active:
        table = ANALYTICS[analytic]
        reference_peer = next((p for name in REFERENCE_ORDER for p in peers
                               if p.name == name and name in table.recompute), None)
        if reference_peer is None:
            record["checks"][analytic] = {"passed": None, "reference": "none", "detail": "no peer available"}
            continue
        g = reference_peer.build(final, n, directed, final_weights if table.weighted else None)
        recompute = table.reference.get(reference_peer.name, table.recompute[reference_peer.name])
        reference = table.normalise(recompute(reference_peer, g, directed, source)())
        del g
        passed, detail = table.compare(ours_results[analytic], reference)
        if analytic == "pagerank":
            _, fresh = table.compare(ours_results["pagerank_fresh"], reference)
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


def wrong_answer(record, line):
    """A peer's answer that differs: its time is left out of the report, and the report says why."""
    log("  " + line)
    record["skipped"].append(line)


def run_peer(peer, record, active, ours_initial, edges, weights, n, directed, source, stream, args):
    name = peer.name
    start = time.perf_counter()
    try:
        # igraph and networkx keep weights beside an unweighted analytic's graph; the others need a second graph.
        shared = name in ("igraph", "networkx")
        wanted = [a for a in active if name in ANALYTICS[a].recompute]
        need_weights = any(ANALYTICS[a].weighted for a in wanted)
        graph = peer.build(edges, n, directed, weights if shared and need_weights else None)
        weighted = graph if shared else (peer.build(edges, n, directed, weights) if need_weights else None)
    except Exception as exc:
        log(f"  {name}: cannot build the graph ({type(exc).__name__}: {exc}); skipped")
        return
    log(f"  {name}: graph built in {fmt_time(time.perf_counter() - start)}")
    for analytic in wanted:
        table = ANALYTICS[analytic]
        g = weighted if table.weighted else graph
        answer = []
        try:
            fn = table.recompute[name](peer, g, directed, source)
            t, runs = median_time(lambda: answer.append(fn()), args.reps, args.budget)
        except Exception as exc:
            log(f"  {name} {TITLES[analytic]}: failed ({type(exc).__name__}: {exc})")
            continue
        ok, detail = table.compare(ours_initial[analytic], table.normalise(answer[-1]))
        if not ok:
            wrong_answer(record, f"{name} recompute of {TITLES[analytic]}: its answer differs from Kestrune's "
                                 f"({detail}); its time is left out")
            continue
        record["analytics"][analytic].setdefault("peers", {})[name] = {"time": t, "runs": runs}
        log(f"  {name} {TITLES[analytic]}: recompute {fmt_time(t)} ({runs} runs)")
    if weighted is not None and weighted is not graph:
        del weighted
    if hasattr(peer, "update"):
        # The peer's graph is dropped after this stream, so it may stop early: once its updates took
        # --update-budget seconds, the batches timed so far stand for the rest.
        times = []
        try:
            for b in stream:
                prepared = peer.prepare_update(b)
                t0 = time.perf_counter()
                peer.update(graph, prepared)
                times.append(time.perf_counter() - t0)
                if sum(times) >= args.update_budget and len(times) < len(stream):
                    log(f"  {name} updates: stopped after {len(times)} of {len(stream)} batches "
                        f"({fmt_time(sum(times))}, --update-budget)")
                    break
            record["updates"][name] = per_config(stream, times)
            log(f"  {name} updates per batch: " + ", ".join(f"{k} {fmt_time(v)}" for k, v in record["updates"][name].items()))
        except Exception as exc:
            log(f"  {name} updates: failed ({type(exc).__name__}: {exc})")
    del graph
    gc.collect()
    for analytic in active:
        table = ANALYTICS[analytic]
        if name in table.dynamic:
            run_dynamic(peer, table, table.dynamic[name], record, edges, weights, n, directed, source, stream,
                        args.dynamic_budget)


def run_dynamic(peer, table, dynamic, record, edges, weights, n, directed, source, stream, budget):
    """A peer's dynamic algorithm over the stream, in a process of its own (see `_dynamic_walk`).
    Its walk stops between batches once it took `budget` seconds, and a single call of the peer that
    is still running at twice the budget is abandoned with its process: the batches timed and
    checked before it stand."""
    name, title = peer.name, table.title
    context = multiprocessing.get_context("spawn")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=_dynamic_walk, daemon=True,
                            args=(name, table.key, edges, weights, n, directed, source, stream, budget, sender))
    started = time.perf_counter()
    child.start()
    sender.close()
    times, timed_batches, wrong, failure, finished = [], [], [], None, False
    deadline = started + 2 * budget
    try:
        while not finished:
            if not receiver.poll(max(0.0, deadline - time.perf_counter())):
                log(f"  {name} dynamic {title}: its process still ran at {fmt_time(time.perf_counter() - started)} "
                    f"(twice --dynamic-budget); stopped after {len(times)} of {len(stream)} batches")
                break
            message = receiver.recv()
            if message[0] == "timed":
                _, index, t, detail = message
                times.append(t)
                timed_batches.append(stream[index])
                if detail is not None:
                    wrong.append(detail)
            elif message[0] == "stopped":
                log(f"  {name} dynamic {title}: stopped after {message[1]} of {len(stream)} batches "
                    f"({fmt_time(time.perf_counter() - started)}, --dynamic-budget)")
                finished = True
            elif message[0] == "failed":
                failure, finished = message[1], True
            else:
                finished = True
    except EOFError:
        failure = f"its process ended with exit code {child.exitcode}" if not child.is_alive() else "its pipe closed"
    finally:
        if child.is_alive():
            child.kill()
        child.join()
        receiver.close()
    if failure is not None:
        log(f"  {name} dynamic {title}: failed ({failure})")
        return
    if wrong:
        wrong_answer(record, f"{name} dynamic {title}: answers differ from its own recomputation after "
                             f"{len(wrong)} of {len(times)} batches ({wrong[0]}); its times are left out")
        return
    if not times:
        log(f"  {name} dynamic {title}: no batch finished")
        return
    record["analytics"][table.key].setdefault("dynamic", {})[name] = per_config(timed_batches, times)
    log(f"  {name} dynamic {title} per batch ({', '.join(dynamic.kinds)} batches; answers checked): " +
        ", ".join(f"{k} {fmt_time(v)}" for k, v in record["analytics"][table.key]["dynamic"][name].items()))


def _dynamic_walk(name, key, edges, weights, n, directed, source, stream, budget, sender):
    """Runs in its own process: batches of the kinds the dynamic algorithm handles are timed and
    its answer after each is checked against the peer's own recomputation on the same graph; the
    other batches change its graph untimed, and it starts again from a full run. Sends ("timed",
    batch index, seconds, None or what differed) per timed batch, then ("stopped", batches fed)
    once the walk took `budget` seconds, ("done",) or ("failed", reason)."""
    started = time.perf_counter()
    try:
        peer, error = load_peer(name)
        if peer is None:
            raise RuntimeError(error)
        table = ANALYTICS[key]
        dynamic = table.dynamic[name]
        g = peer.build(edges, n, directed, weights if table.weighted else None)
        update, result = dynamic.make(peer, g, directed, source)
        recompute = table.recompute[name](peer, g, directed, source)
        for index, b in enumerate(stream):
            if index and time.perf_counter() - started >= budget:
                sender.send(("stopped", index))
                return
            events = peer.events(b)
            if b.kind not in dynamic.kinds:
                peer.update(g, events)
                update, result = dynamic.make(peer, g, directed, source)
                continue
            t0 = time.perf_counter()
            update(events)
            t = time.perf_counter() - t0
            ok, detail = table.compare(table.normalise(result()), table.normalise(recompute()))
            sender.send(("timed", index, t, None if ok else f"{b.kind}/{b.size}: {detail}"))
        sender.send(("done",))
    except Exception as exc:
        sender.send(("failed", f"{type(exc).__name__}: {exc}"))
    finally:
        sender.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true", help="add scale 20 (16M edges; takes long)")
    parser.add_argument("--quick", action="store_true",
                        help=f"scale {QUICK_SCALE} only, one run per measurement and a few batches per size, "
                             "written to build/bench-quick unless --out says otherwise: shows that every step runs")
    parser.add_argument("--scales", type=int, nargs="+", help="R-MAT scales (default 16 18, plus 20 with --full)")
    parser.add_argument("--directions", choices=("both", "undirected", "directed"), default="both")
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES), choices=SIZES,
                        help="batch sizes to stream")
    parser.add_argument("--reps", type=int, default=3, help="runs per recomputation and ingest (median)")
    parser.add_argument("--budget", type=float, default=20.0,
                        help="seconds after which a measurement stops repeating (at least one run)")
    parser.add_argument("--update-budget", type=float, default=60.0,
                        help="seconds of a peer's graph updates after which its remaining batches are left untimed")
    parser.add_argument("--dynamic-budget", type=float, default=300.0,
                        help="seconds after which a peer's dynamic algorithm is fed no more batches "
                             "(checked between batches; a call still running at twice this is abandoned)")
    parser.add_argument("--networkx-max-scale", type=int, default=18,
                        help="largest scale at which networkx is measured (it needs ~1 KB per edge)")
    parser.add_argument("--out", help="output directory (default bench/results)")
    args = parser.parse_args(argv)
    if args.quick:
        args.reps, args.budget = 1, min(args.budget, 2.0)
        args.out = args.out or os.path.join(ROOT, "build", "bench-quick")
        scales = args.scales or [QUICK_SCALE]
    else:
        scales = args.scales or ([16, 18, 20] if args.full else [16, 18])
    args.out = args.out or RESULTS
    directions = {"both": (False, True), "undirected": (False,), "directed": (True,)}[args.directions]

    started = time.perf_counter()
    peers = load_peers(log)
    results = {
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "machine": machine_line(),
        "command": " ".join(["python -m bench suite"] + (sys.argv[1:] if argv is None else list(argv))),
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
    if os.path.abspath(args.out) == os.path.abspath(RESULTS):
        readme = os.path.join(ROOT, "README.md")
        if write_readme_headline(readme, results):
            log(f"wrote the headline table into {readme}")
    failed = [f"{run['label']} {key}" for run in results["runs"] for key, c in run["checks"].items() if c["passed"] is False]
    log(f"wrote {os.path.join(args.out, 'latest.md')} and latest.png in {elapsed / 60:.1f} min")
    if failed:
        log("correctness checks FAILED: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
