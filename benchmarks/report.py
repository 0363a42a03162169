"""Reporting: the record of one fit, the per-family and summary tables, the
environment block and the time-against-size plot.
"""

from __future__ import annotations

import math
import os
import platform
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from peers import load_bindings


@dataclass
class Record:
    family: str
    likelihood: str
    size: str
    n: int
    k: int
    method: str
    label: str
    basis_mb: float
    status: str = "ok"  # ok | skipped | error
    note: str = ""
    seconds: float | None = None
    runs: int = 0
    all_seconds: list[float] = field(default_factory=list)
    n_iter: int | None = None
    M: int | None = None
    test_error: float | None = None
    peak_mb: float | None = None
    fit_status: int | None = None
    added: int | None = None
    deleted: int | None = None
    reestimated: int | None = None
    decrease_warnings: int | None = None
    mode_searches: int | None = None
    lbfgs_mode_searches: int | None = None
    pass_ms: float | None = None
    bandwidth_ratio: float | None = None
    ratio_to_vandrel: float | None = None


def fmt(v, pattern: str, none: str = "-") -> str:
    if v is None or (isinstance(v, float) and not math.isfinite(v)):
        return none
    return format(v, pattern)


def fmt_seconds(s: float | None) -> str:
    if s is None:
        return "-"
    if s < 1e-3:
        return f"{s * 1e6:.0f}us"
    if s < 1.0:
        return f"{s * 1e3:.1f}ms"
    return f"{s:.2f}s"


def table(headers: list[str], rows: list[list[str]]) -> str:
    widths = [
        max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)
    ]
    line = "  ".join(h.rjust(w) for h, w in zip(headers, widths))
    out = [line, "  ".join("-" * w for w in widths)]
    for r in rows:
        out.append("  ".join(c.rjust(w) for c, w in zip(r, widths)))
    return "\n".join(out)


def family_table(recs: list[Record], likelihood: str) -> str:
    gaussian = likelihood == "gaussian"
    err_head = "test NRMSE" if gaussian else "test err"
    headers = [
        "N x K",
        "basis MB",
        "method",
        "time",
        "runs",
        "peer/V",
        "iters",
        "M",
        err_head,
        "peak MB",
        "adds",
        "BtV pass",
        "BW ratio",
    ]
    if not gaussian:
        headers.append("L-BFGS")
    rows, notes = [], []
    for r in recs:
        row = [r.size, f"{r.basis_mb:.1f}", r.label]
        if r.status != "ok":
            row += [r.status] + ["-"] * (len(headers) - 4)
            notes.append(f"  {r.size} {r.label}: {r.note}")
        else:
            err = (
                fmt(r.test_error, ".4f")
                if gaussian
                else fmt(None if r.test_error is None else 100 * r.test_error, ".1f", "-")
                + ("%" if r.test_error is not None else "")
            )
            row += [
                fmt_seconds(r.seconds),
                str(r.runs),
                fmt(r.ratio_to_vandrel, ".2f") if r.method != "vandrel" else "1",
                fmt(r.n_iter, "d"),
                fmt(r.M, "d"),
                err,
                fmt(r.peak_mb, ".1f"),
            ]
            if r.method == "vandrel":
                row += [
                    fmt(r.added, "d"),
                    fmt_seconds(r.pass_ms / 1e3) if r.pass_ms else "-",
                    fmt(r.bandwidth_ratio, ".1f"),
                ]
                if not gaussian:
                    row.append(
                        f"{r.lbfgs_mode_searches}/{r.mode_searches}"
                        if r.mode_searches is not None
                        else "-"
                    )
            else:
                row += [""] * (len(headers) - len(row))
            if r.method == "vandrel" and r.fit_status == 1:
                notes.append(
                    f"  {r.size} Vandrel: status 1 (iteration cap reached or no relevant function)"
                )
            if r.decrease_warnings:
                notes.append(
                    f"  {r.size} Vandrel: {r.decrease_warnings} "
                    "likelihood-decrease warning(s) printed by the core"
                )
            if r.note:
                notes.append(f"  {r.size} {r.label}: {r.note}")
        rows.append(row)
    text = table(headers, rows)
    if notes:
        text += "\nNotes:\n" + "\n".join(notes)
    return text


def summary_table(all_recs: list[Record]) -> str:
    by_case: dict[tuple[str, str], dict[str, Record]] = {}
    for r in all_recs:
        by_case.setdefault((r.family, r.size), {})[r.method] = r
    peer_cols = [
        ("rvr_raw", "RVR(X)/V"),
        ("ard", "ARD/V"),
        ("svr", "SVR/V"),
        ("svr_pre", "SVRpre/V"),
        ("krr", "KRR/V"),
        ("gpr", "GPR/V"),
        ("rvc_raw", "RVC(X)/V"),
        ("logreg_l1", "LogRegL1/V"),
        ("svc", "SVC/V"),
        ("gpc", "GPC/V"),
    ]
    headers = [
        "family",
        "N x K",
        "Vandrel",
        *[h for _, h in peer_cols],
        "SVR/RVR(X)",
        "V/BW bound",
        "V peak MB",
        "basis MB",
    ]
    rows = []
    for (fam, size), recs in by_case.items():
        v = recs.get("vandrel")
        row = [
            fam,
            size,
            fmt_seconds(v.seconds) if v and v.status == "ok" else (v.status if v else "-"),
        ]
        for key, _ in peer_cols:
            r = recs.get(key)
            if r is None:
                row.append("")
            elif r.status == "skipped":
                row.append("skip")
            elif r.status != "ok":
                row.append("err")
            else:
                row.append(fmt(r.ratio_to_vandrel, ".2f"))
        # From raw inputs, as a user fits: > 1 means RVR (kernel + fit) beats SVR.
        raw, svr = recs.get("rvr_raw"), recs.get("svr")
        if raw and svr and raw.status == "ok" and svr.status == "ok" and raw.seconds:
            row.append(fmt(svr.seconds / raw.seconds, ".2f"))
        else:
            row.append("")
        row.append(fmt(v.bandwidth_ratio, ".1f") if v else "-")
        row.append(fmt(v.peak_mb, ".1f") if v else "-")
        row.append(f"{next(iter(recs.values())).basis_mb:.1f}")
        rows.append(row)
    return table(headers, rows)


def environment() -> dict[str, Any]:
    import scipy
    import sklearn

    env: dict[str, Any] = {
        "python": platform.python_version(),
        "platform": platform.platform(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "scikit-learn": sklearn.__version__,
        "cpu_count": os.cpu_count(),
        "cpus_usable": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "loadavg_start": os.getloadavg(),
        "OPENBLAS_CORETYPE": os.environ.get("OPENBLAS_CORETYPE"),
        "OPENBLAS_NUM_THREADS": os.environ.get("OPENBLAS_NUM_THREADS"),
        "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS"),
    }
    try:
        from importlib.metadata import version

        env["vandrel"] = version("vandrel")
    except Exception:
        env["vandrel"] = "unknown"
    try:
        from threadpoolctl import threadpool_info

        load_bindings()  # so that the core's BLAS shows up too
        env["threadpools"] = [
            {
                k: d.get(k)
                for k in (
                    "user_api",
                    "internal_api",
                    "version",
                    "num_threads",
                    "threading_layer",
                    "architecture",
                    "filepath",
                )
            }
            for d in threadpool_info()
        ]
    except Exception as exc:
        env["threadpools"] = f"threadpoolctl unavailable ({exc})"
    return env


def print_environment(env: dict[str, Any]) -> None:
    print("Environment")
    for k in (
        "python",
        "platform",
        "numpy",
        "scipy",
        "scikit-learn",
        "vandrel",
        "cpu_count",
        "cpus_usable",
        "loadavg_start",
        "OPENBLAS_CORETYPE",
        "OPENBLAS_NUM_THREADS",
        "OMP_NUM_THREADS",
        "blas_threads_cap",
        "gemv_library",
    ):
        print(f"  {k:22s} {env.get(k)}")
    pools = env.get("threadpools")
    if isinstance(pools, list):
        for d in pools:
            print(
                f"  {d['user_api']}: {d['internal_api']} {d['version']} ({d['architecture']}, "
                f"{d['threading_layer']}): {d['num_threads']} threads  {d['filepath']}"
            )
    else:
        print(f"  BLAS threads: {pools}")
    print()


def make_plot(all_recs: list[Record], path: Path) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except Exception as exc:
        return f"no plot: matplotlib does not import ({exc})"
    fams = list(dict.fromkeys(r.family for r in all_recs))
    ncols = min(3, len(fams))
    nrows = -(-len(fams) // ncols)
    fig, axes = plt.subplots(nrows, ncols, figsize=(4.6 * ncols, 3.9 * nrows), squeeze=False)
    for ax in axes.flat[len(fams) :]:
        ax.set_visible(False)
    for ax, fam in zip(axes.flat, fams):
        recs = [r for r in all_recs if r.family == fam and r.status == "ok"]
        for label in dict.fromkeys(r.label for r in recs):
            pts = sorted((max(r.n, r.k), r.seconds) for r in recs if r.label == label)
            xs, ys = zip(*pts)
            ax.plot(
                xs,
                ys,
                "o-" if label == "Vandrel" else "s--",
                label=label,
                lw=2.5 if label == "Vandrel" else 1.2,
            )
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_title(fam)
        ax.set_xlabel("max(N, K)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    for row in axes:
        row[0].set_ylabel("fit time (s)")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return None
