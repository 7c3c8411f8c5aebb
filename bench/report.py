"""The comparison suite's report: bench/results/latest.md and latest.png from the results of a run.

`bench.suite` measures and fills a results dict (one record per graph, also saved as latest.json);
this module only reads it.
"""
from __future__ import annotations

import platform

import numpy as np

from bench.analytics import ANALYTICS
from bench.analytics.base import KINDS, PAGERANK_L1_TOL, PAGERANK_LINF_TOL

TITLES = {key: analytic.title for key, analytic in ANALYTICS.items()}


def fmt_time(seconds):
    if seconds is None:
        return "–"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def fmt_ratio(peer, ours):
    if peer is None or ours is None or ours <= 0:
        return "–"
    r = peer / ours
    text = f"{r:.3g}×" if r < 1000 else f"{r:,.0f}×"
    return f"**{text}**" if r < 1 else text


def best_peer(entry):
    peers = entry.get("peers", {})
    if not peers:
        return None, None
    name = min(peers, key=lambda k: peers[k]["time"])
    return name, peers[name]["time"]


def section(title, text, header):
    """A report section's heading and explanation, and the head of its table."""
    return [f"## {title}", "", text, "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]


HEADLINE_TEXT = ("Per analytic: Kestrune's `apply` of one mixed batch of 100 records against the fastest peer "
                 "recomputation, and against the batch of 10K.")
HEADLINE_HEADER = ["graph", "analytic", "apply, 100", "apply, 10K", "fastest peer recompute", "ratio, 100",
                   "ratio, 10K"]
# The README's copy of the headline stands between these two lines.
README_START = "<!-- headline from make bench: start -->"
README_END = "<!-- headline from make bench: end -->"


def headline_rows(runs):
    rows = []
    for run in runs:
        for analytic, entry in run["analytics"].items():
            name, t = best_peer(entry)
            a100, a10k = entry["ours"].get("mixed/100"), entry["ours"].get("mixed/10000")
            rows.append(f"| {run['label']} | {TITLES[analytic]} | {fmt_time(a100)} | {fmt_time(a10k)} | "
                        f"{name or '–'} {fmt_time(t)} | {fmt_ratio(t, a100)} | {fmt_ratio(t, a10k)} |")
    return rows


def write_readme_headline(path, results):
    """Replaces the headline between the README's markers with this run's; False where the README
    has no markers (it is then left as it is)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start, end = text.find(README_START), text.find(README_END)
    if start < 0 or end < start:
        return False
    block = [
        README_START,
        f"- Date: {results['date']}",
        f"- Machine: {results['machine']}",
        "- Ratios are peer time / Kestrune time: above 1 Kestrune is faster, **bold** where the peer is "
        "faster. Kestrune runs on the calling thread alone; networkit uses all cores.",
        "",
        HEADLINE_TEXT,
        "",
        "| " + " | ".join(HEADLINE_HEADER) + " |",
        "|" + "---|" * len(HEADLINE_HEADER),
        *headline_rows(results["runs"]),
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write(text[:start] + "\n".join(block) + "\n" + text[end:])
    return True


def write_markdown(path, results, peers, args, elapsed, png_name):
    runs = results["runs"]
    peer_names = [p.name for p in peers]
    lines = [
        "# Kestrune against the libraries users would pick instead",
        "",
        f"- Date: {results['date']}",
        f"- Machine: {results['machine']}",
        f"- Python {platform.python_version()}, NumPy {np.__version__}; peers: "
        + (", ".join(f"{p.name} {p.version}" for p in peers) or "none"),
        f"- Command: `{results['command']}` ({elapsed / 60:.1f} min)",
        "- Graphs: seeded R-MAT (a=0.57, b=0.19, c=0.19, edge factor 16), self-loops and repeated edges "
        "dropped (the simple graph); every library gets the same edges and the same batches.",
        "- Ratios are peer time / Kestrune time: above 1 Kestrune is faster, **bold** where the peer is faster. "
        "Times are medians (each batch of a kind and size is one run; a recomputation runs up to "
        f"{args.reps} times, fewer once it has taken {args.budget:.0f} s). Kestrune runs on the calling "
        "thread alone; networkit uses all cores.",
        "- Batches: insertions are new edges whose endpoints follow the degree distribution, removals are "
        "random existing edges; a mixed batch holds half of each.",
        "",
    ]
    for run in runs:
        for line in run["skipped"]:
            lines.append(f"- {run['label']}: {line}")
    if any(run["skipped"] for run in runs):
        lines.append("")

    # Headline.
    lines += section("Headline", HEADLINE_TEXT, HEADLINE_HEADER)
    lines += headline_rows(runs)
    lines.append("")

    # 1. Ingest.
    ingest_libs = ["kestrune"] + [n for n in peer_names if n != "scipy"]
    lines += section("1. Ingest from an edge array",
                     "Building the simple graph from the raw R-MAT array (repeats included): `from_numpy_edges`; "
                     "igraph `Graph(edges)` + `simplify`; networkit `addEdges` + `removeMultiEdges`; networkx "
                     "`add_edges_from`. Memory: peak resident memory that the build added, per input edge "
                     "(held afterwards in brackets).",
                     ["graph", "edges"] + ingest_libs)
    for run in runs:
        ing = run["ingest"]
        ours = ing.get("kestrune", {}).get("median")
        cells = []
        for lib in ingest_libs:
            r = ing.get(lib)
            if r is None:
                cells.append("–")
                continue
            speed = fmt_time(r["median"]) if lib == "kestrune" else f"{fmt_time(r['median'])} ({fmt_ratio(r['median'], ours)})"
            cells.append(f"{speed}; {r['peak_bytes_per_edge']:.0f} B/edge ({r['held_bytes_per_edge']:.0f})")
        raw_edges = 16 << run["scale"]
        lines.append(f"| {run['label']} | {raw_edges:,} | " + " | ".join(cells) + " |")
    lines.append("")

    # 2. Updates.
    update_libs = [n for n in peer_names if n != "scipy"]
    lines += section("2. Update throughput",
                     "Time per batch of `Graph.apply` (the batch built beforehand; its build time from Python "
                     "is listed), against igraph `add_edges`/`delete_edges(get_eids)`, networkit "
                     "`GraphUpdater.update(events)` and networkx `add_edges_from`/`remove_edges_from` (a peer "
                     "whose updates passed the run's update budget is timed on the batches before that; "
                     "'–' where it had none of a kind).",
                     ["graph", "batch", "Kestrune", "records/s", "UpdateBatch build"] + update_libs)
    for run in runs:
        ours = run["updates"].get("kestrune", {})
        for key, t in ours.items():
            kind, size = key.split("/")
            cells = [fmt_ratio(run["updates"].get(lib, {}).get(key), t) for lib in update_libs]
            lines.append(f"| {run['label']} | {kind} {int(size):,} | {fmt_time(t)} | {int(size) / t:,.0f} | "
                         f"{fmt_time(run['batch_build'].get(key))} | " + " | ".join(cells) + " |")
    lines.append("")

    # 3. Analytics.
    lines += ["## 3. Analytics: repair per batch against recomputation", "",
              "`apply` time per batch; ratios are each peer's full recomputation on the same graph "
              "divided by that time, and networkit's dynamic algorithm per batch (graph update included, "
              "as in `apply`; networkit's dynamic components take the events one by one, since its batch update "
              "fails on large mixed batches; its dynamic BFS and Dijkstra document updates for insertions only and are "
              "timed on insertion batches alone; every dynamic answer is checked against networkit's recomputation "
              "after each batch, and a dynamic algorithm that passed the run's budget, checked between batches or "
              "with one call past twice the budget abandoned, is timed on the batches before that) divided by it. "
              "'Kestrune full' is the analytic's own full computation "
              "(its constructor) on the graph before the batches, as the peers' recomputations are; "
              "'full after' is the same computation on the graph the batches left, whose lists hold the "
              "batches' changes as delta entries until maintenance folds them (what recomputing after a "
              "batch costs instead of applying it).", ""]
    for analytic in ANALYTICS:
        present = [run for run in runs if analytic in run["analytics"]]
        if not present:
            continue
        recompute_peers = [n for n in peer_names if any(n in run["analytics"][analytic].get("peers", {}) for run in present)]
        dynamic_peers = [n for n in peer_names if any(n in run["analytics"][analytic].get("dynamic", {}) for run in present)]
        lines += [f"### {TITLES[analytic]}", "",
                  "| graph | batch | Kestrune apply | Kestrune full | full after | " +
                  " | ".join(f"{n} recompute" for n in recompute_peers) +
                  "".join(f" | {n} dynamic" for n in dynamic_peers) + " |",
                  "|---|---|---|---|---|" + "---|" * (len(recompute_peers) + len(dynamic_peers))]
        for run in present:
            entry = run["analytics"][analytic]
            lines.append(f"| {run['label']} | (recompute time) | | {fmt_time(entry['ours_full'])} | "
                         f"{fmt_time(entry.get('ours_full_after'))} | " +
                         " | ".join(fmt_time(entry.get("peers", {}).get(n, {}).get("time")) for n in recompute_peers) +
                         "".join(" | " for _ in dynamic_peers) + " |")
            for key, t in entry["ours"].items():
                kind, size = key.split("/")
                cells = [fmt_ratio(entry["ours_full"], t), fmt_ratio(entry.get("ours_full_after"), t)]
                cells += [fmt_ratio(entry.get("peers", {}).get(n, {}).get("time"), t) for n in recompute_peers]
                cells += [fmt_ratio(entry.get("dynamic", {}).get(n, {}).get(key), t) for n in dynamic_peers]
                lines.append(f"| {run['label']} | {kind} {int(size):,} | {fmt_time(t)} | " + " | ".join(cells) + " |")
        lines.append("")

    # Where a peer wins.
    losses = []
    for run in runs:
        for analytic, entry in run["analytics"].items():
            for key, t in entry["ours"].items():
                for n, p in entry.get("peers", {}).items():
                    if p["time"] < t:
                        losses.append(f"{run['label']} {TITLES[analytic]} {key}: {n} recompute {fmt_time(p['time'])} "
                                      f"< apply {fmt_time(t)}")
                for n, d in entry.get("dynamic", {}).items():
                    if key in d and d[key] < t:
                        losses.append(f"{run['label']} {TITLES[analytic]} {key}: {n} dynamic {fmt_time(d[key])} "
                                      f"< apply {fmt_time(t)}")
        for key, t in run["updates"].get("kestrune", {}).items():
            for n in update_libs:
                other = run["updates"].get(n, {}).get(key)
                if other is not None and other < t:
                    losses.append(f"{run['label']} Graph.apply {key}: {n} {fmt_time(other)} < {fmt_time(t)}")
        ing = run["ingest"]
        if "kestrune" in ing:
            for n in ingest_libs[1:]:
                if n in ing and ing[n]["median"] < ing["kestrune"]["median"]:
                    losses.append(f"{run['label']} ingest: {n} {fmt_time(ing[n]['median'])} < "
                                  f"{fmt_time(ing['kestrune']['median'])}")
    lines += ["## Where a peer is faster", ""]
    lines += [f"- {line}" for line in losses] or ["- nowhere in this run"]
    lines.append("")

    # 4. Correctness.
    lines += section("4. Correctness of what was timed",
                     "After the timed batches, each maintained result against a fresh recomputation by a peer on "
                     f"the graph the batches produced (components as partitions; PageRank within L1 "
                     f"{PAGERANK_L1_TOL:g} and L∞ {PAGERANK_LINF_TOL:g}, the module's own validation tolerances). "
                     "Before that, every peer's recomputation was compared in the same way with Kestrune's result on "
                     "the initial graph, and every networkit dynamic answer with networkit's recomputation after each "
                     "batch; a peer whose answer differed is named at the top and its time left out.",
                     ["graph", "result", "reference", "check", "detail"])
    for run in runs:
        for key, check in run["checks"].items():
            title = "graph store" if key == "graph" else TITLES[key]
            verdict = {True: "passed", False: "**FAILED**", None: "not checked"}[check["passed"]]
            lines.append(f"| {run['label']} | {title} | {check['reference']} | {verdict} | {check['detail']} |")
    lines += ["", f"![per-batch time against batch size]({png_name})", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def write_plot(path, results):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as exc:
        print(f"no plot: matplotlib cannot be imported ({type(exc).__name__}: {exc})", flush=True)
        return False
    runs = results["runs"]
    analytics = [a for a in ANALYTICS if any(a in run["analytics"] for run in runs)]
    if not analytics or not runs:
        return False
    fig, axes = plt.subplots(len(analytics), len(runs), figsize=(4.2 * len(runs), 3.2 * len(analytics)),
                             squeeze=False)
    colours = {"igraph": "tab:green", "networkit": "tab:purple", "networkx": "tab:red", "scipy": "tab:brown"}
    styles = {"insert": "o-", "delete": "s-", "mixed": "^-"}
    for row, analytic in enumerate(analytics):
        for col, run in enumerate(runs):
            ax = axes[row][col]
            entry = run["analytics"].get(analytic)
            ax.set_title(f"{TITLES[analytic]}, {run['label']}", fontsize=9)
            ax.set_xscale("log")
            ax.set_yscale("log")
            if entry is None:
                ax.text(0.5, 0.5, "not measured", ha="center", va="center", transform=ax.transAxes)
                ax.set_axis_off()
                continue
            for kind in KINDS:
                points = sorted((int(k.split("/")[1]), v) for k, v in entry["ours"].items() if k.startswith(kind + "/"))
                if points:
                    ax.plot(*zip(*points), styles[kind], color="tab:blue", label=f"Kestrune apply, {kind}",
                            alpha=0.9 if kind == "mixed" else 0.5, markersize=4)
            for name, dyn in entry.get("dynamic", {}).items():
                points = sorted((int(k.split("/")[1]), v) for k, v in dyn.items() if k.startswith("mixed/"))
                if points:
                    ax.plot(*zip(*points), "^--", color=colours.get(name, "gray"), label=f"{name} dynamic, mixed",
                            markersize=4)
            ax.axhline(entry["ours_full"], color="tab:blue", linestyle=":", label="Kestrune full")
            for name, p in entry.get("peers", {}).items():
                ax.axhline(p["time"], color=colours.get(name, "gray"), linestyle="-", linewidth=1,
                           label=f"{name} recompute")
            ax.set_xlabel("batch size (records)", fontsize=8)
            ax.set_ylabel("seconds per batch", fontsize=8)
            ax.tick_params(labelsize=7)
            ax.legend(fontsize=6, loc="best")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return True

