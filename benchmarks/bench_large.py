#!/usr/bin/env python
"""Fits beyond the usual sizes: a million rows in memory, and 2·10⁷ rows with Dask.

Three cases, each fit in a fresh child process that first builds its own data
(block by block, so that building it leaves no temporary larger than a
block), then records its peak resident memory before and after the fit:

* ``ard``: ARD linear regression on N = 10⁶ rows with K = 100 and K = 1000
  AR(1)-correlated features (ρ = 0.7, 5 % of the weights non-zero), Vandrel's
  ARDRegressor against scikit-learn's ARDRegression and BayesianRidge. A peer
  whose copies of X cannot fit in the machine's memory runs on the first
  rows only (the table says how many).
* ``dask``: ARDRegressor on N = 2·10⁷ rows, K = 50, as Dask arrays whose
  blocks are generated on the workers of a local cluster (two worker
  processes, one thread each) and never gathered: the 8 GB X exists only a
  block at a time. Reports the time of the fit next to one bare pass that
  only generates the blocks, and the peak memory of the client and of every
  worker.
* ``rvr``: RVR(n_basis=1000) on N = 10⁶ samples of Friedman's first function
  on [0, 1]⁵ with N(0, 1) noise, against SVR on a subset and Nystroem(1000
  components) + BayesianRidge, scored on 10⁴ test points against the
  noise-free function.

Times are CPU seconds of the fitting process (one BLAS thread; scikit-learn's
and the core's pools capped by threadpoolctl) and wall seconds; the Dask case
reports wall time, since its work runs in the worker processes. This is a
benchmark, never a test: it asserts nothing, and it needs several GB of
memory and tens of minutes (``--quick`` divides the sizes by 10).
"""

from __future__ import annotations

import argparse
import gc
import json
import multiprocessing as mp
import os
import resource
import sys
import time
import traceback
from pathlib import Path
from typing import Any, Callable

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# Importable by the Dask workers, which generate the blocks themselves.
from problems import friedman1_5, linear_block, true_weights

RESULTS_DIR = Path(__file__).resolve().parent / "results"
N_TEST = 10_000
# Rows per generated block: 16 MB of a 1000-column X.
GEN_ROWS = 2_000


def maxrss() -> int:
    return int(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) * 1024


def mb(nbytes: float) -> str:
    return f"{nbytes / 2**20:,.0f}"


# ---------------------------------------------------------------------------
# Data, block by block
# ---------------------------------------------------------------------------


def linear_data(n: int, k: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    X = np.empty((n, k))
    y = np.empty(n)
    for index, start in enumerate(range(0, n, GEN_ROWS)):
        stop = min(n, start + GEN_ROWS)
        X[start:stop], y[start:stop] = linear_block(index, stop - start, k, seed)
    return X, y


def friedman_data(n: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.uniform(0.0, 1.0, (n, 5))
    return X, friedman1_5(X) + rng.standard_normal(n)


# ---------------------------------------------------------------------------
# One fit in a child process
# ---------------------------------------------------------------------------


def measured_fit(fit: Callable[[], Any]) -> dict[str, Any]:
    gc.collect()
    base = maxrss()
    cpu, wall = time.process_time(), time.perf_counter()
    model = fit()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    return {"model": model, "cpu": cpu, "wall": wall, "peak": maxrss() - base, "base": base}


def in_child(function: Callable[..., dict[str, Any]], *args: Any, timeout: float) -> dict[str, Any]:
    ctx = mp.get_context("spawn")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_child_main, args=(child, function, args))
    proc.start()
    child.close()
    try:
        msg = (
            parent.recv() if parent.poll(timeout) else {"error": f"timed out after {timeout:.0f} s"}
        )
    except EOFError:
        msg = {"error": f"child died (exit code {proc.exitcode}; out of memory?)"}
    proc.join(10)
    if proc.is_alive():
        proc.kill()
        proc.join()
    return msg


def _child_main(conn, function, args) -> None:
    try:
        from threadpoolctl import threadpool_limits

        import vandrel  # noqa: F401 - so that the core's BLAS is capped too

        threadpool_limits(1)
        conn.send(function(*args))
    except BaseException as exc:
        conn.send({"error": f"{type(exc).__name__}: {exc}", "trace": traceback.format_exc()})
    finally:
        conn.close()


def _linear_scores(coef: np.ndarray, k: int, seed: int) -> dict[str, Any]:
    w = true_weights(k, seed)
    Xt, _ = linear_block(10**9, N_TEST, k, seed)
    ft = Xt @ w
    return {
        "coef_error": float(np.linalg.norm(coef - w) / np.linalg.norm(w)),
        "test_nrmse": float(np.sqrt(np.mean((Xt @ (coef - w)) ** 2)) / np.std(ft)),
        "support_found": int(np.sum((np.abs(coef) > 0) & (w != 0))),
        "support_true": int(np.sum(w != 0)),
        "kept": int(np.sum(np.abs(coef) > 0)),
    }


def ard_case(method: str, n: int, k: int, seed: int) -> dict[str, Any]:
    from sklearn.linear_model import ARDRegression, BayesianRidge

    from vandrel import ARDRegressor

    X, y = linear_data(n, k, seed)
    model = {
        "vandrel": ARDRegressor,
        "ARDRegression": ARDRegression,
        "BayesianRidge": BayesianRidge,
    }[method]()
    out = measured_fit(lambda: model.fit(X, y))
    fitted = out.pop("model")
    out.update(_linear_scores(np.asarray(fitted.coef_), k, seed))
    out["n_iter"] = int(getattr(fitted, "n_iter_", 0))
    out["X_bytes"] = X.nbytes
    return out


def rvr_case(method: str, n: int, seed: int, n_basis: int) -> dict[str, Any]:
    from sklearn.kernel_approximation import Nystroem
    from sklearn.linear_model import BayesianRidge
    from sklearn.pipeline import make_pipeline
    from sklearn.svm import SVR

    from vandrel import RVR

    gamma = 2.0  # RBF width 0.5, as the rbf-5d family of bench_fit
    X, y = friedman_data(n, seed)
    Xt = np.random.default_rng([seed, 1]).uniform(0.0, 1.0, (N_TEST, 5))
    if method == "vandrel":
        model = RVR(gamma=gamma, n_basis=n_basis, random_state=seed)
    elif method == "SVR":
        # C on the scale of y (std about 5): the default C = 1 underfits.
        model = SVR(gamma=gamma, C=10.0)
    else:
        model = make_pipeline(
            Nystroem(gamma=gamma, n_components=n_basis, random_state=seed), BayesianRidge()
        )
    out = measured_fit(lambda: model.fit(X, y))
    fitted = out.pop("model")
    ft = friedman1_5(Xt)
    out["test_nrmse"] = float(np.sqrt(np.mean((fitted.predict(Xt) - ft) ** 2)) / np.std(ft))
    if method == "vandrel":
        out["kept"] = len(fitted.relevant_indices_)
        out["n_iter"] = fitted.n_iter_
    elif method == "SVR":
        out["kept"] = len(fitted.support_)
    return out


def dask_case(n: int, k: int, seed: int, block_rows: int, repeats: int) -> dict[str, Any]:
    import dask
    import dask.array as da
    import distributed

    from vandrel import ARDRegressor

    def worker_stats() -> dict[str, float]:
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return {"peak": usage.ru_maxrss * 1024.0, "cpu": usage.ru_utime + usage.ru_stime}

    n_blocks = -(-n // block_rows)
    sizes = [min(block_rows, n - i * block_rows) for i in range(n_blocks)]
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            scheduler_port=0,
            dashboard_address=":0",
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        # Each block of X and y comes from one task, on the worker that runs it.
        pieces = [
            dask.delayed(linear_block, pure=True)(i, rows, k, seed) for i, rows in enumerate(sizes)
        ]
        X = da.concatenate(
            [da.from_delayed(p[0], (rows, k), np.float64) for p, rows in zip(pieces, sizes)]
        )
        y = da.concatenate(
            [da.from_delayed(p[1], (rows,), np.float64) for p, rows in zip(pieces, sizes)]
        )

        def cpu_since(before: dict[str, Any]) -> float:
            now = client.run(worker_stats)
            return sum(w["cpu"] - before[a]["cpu"] for a, w in now.items())

        # Rounds of a bare pass and a fit one after the other, so that both
        # meet the same load; the ratio is taken within each round.
        passes, fits, ratios = [], [], []
        for _ in range(repeats):
            before = client.run(worker_stats)
            start = time.perf_counter()
            dask.compute(X.sum(), y.sum())
            passes.append((time.perf_counter() - start, cpu_since(before)))
            before = client.run(worker_stats)
            out = measured_fit(lambda: ARDRegressor().fit(X, y))
            fitted = out.pop("model")
            fits.append((out["wall"], cpu_since(before)))
            ratios.append(fits[-1][1] / passes[-1][1])
        workers = client.run(worker_stats)
        start = time.perf_counter()
        predicted = fitted.predict(X[: N_TEST * 10])
        residual = float(da.sqrt(da.mean((predicted - y[: N_TEST * 10]) ** 2)).compute())
        predict_pass = time.perf_counter() - start
    out.update(_linear_scores(fitted.coef_, k, seed))
    out.update(
        repeats=repeats,
        wall=float(np.median([f[0] for f in fits])),
        wall_range=(min(f[0] for f in fits), max(f[0] for f in fits)),
        worker_cpu=float(np.median([f[1] for f in fits])),
        worker_cpu_range=(min(f[1] for f in fits), max(f[1] for f in fits)),
        bare_pass=float(np.median([p[0] for p in passes])),
        bare_pass_range=(min(p[0] for p in passes), max(p[0] for p in passes)),
        bare_cpu=float(np.median([p[1] for p in passes])),
        bare_cpu_range=(min(p[1] for p in passes), max(p[1] for p in passes)),
        ratio=float(np.median(ratios)),
        ratio_range=(min(ratios), max(ratios)),
        predict_wall=predict_pass,
        predict_rmse=residual,
        blocks=n_blocks,
        X_bytes=n * k * 8,
        block_bytes=block_rows * k * 8,
        worker_peaks=[w["peak"] for w in workers.values()],
        client_peak=maxrss(),
    )
    return out


# ---------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------


def progress(r: dict[str, Any]) -> str:
    return r["error"] if "error" in r else f"{r['cpu']:.1f} s CPU, peak +{mb(r['peak'])} MB"


def ratio_cell(r: dict[str, Any]) -> str:
    """Peer CPU over Vandrel's at the full N, median and range over the rounds; ≈ when
    the peer ran on fewer rows and its time is scaled up linearly (its cost per
    iteration is linear in N)."""
    if "ratio" not in r:
        return ""
    factor = r["n"] / r["rows"]
    lo, hi = r.get("ratio_range", (r["ratio"], r["ratio"]))
    scaled = {**r, "ratio": r["ratio"] * factor, "ratio_range": (lo * factor, hi * factor)}
    return f"{'≈' if r['rows'] < r['n'] else ''}{spread(scaled, 'ratio')}"


def print_ard(rows: list[dict[str, Any]]) -> None:
    print("\n### ARD linear regression, in memory (medians of interleaved rounds, range)\n")
    print(
        "| N | K | method | rows fitted | CPU s | wall s | CPU / Vandrel's | peak MB over X | "
        "iters | kept (true found/of) | coef rel. error |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        if "error" in r:
            print(f"| {r['n']:,} | {r['k']} | {r['method']} | {r['rows']:,} | {r['error']} |")
            continue
        print(
            f"| {r['n']:,} | {r['k']} | {r['method']} | {r['rows']:,} | {spread(r, 'cpu')} | "
            f"{spread(r, 'wall')} | {ratio_cell(r)} | {mb(r['peak'])} | {r['n_iter']} | "
            f"{r['kept']} ({r['support_found']}/{r['support_true']}) | {r['coef_error']:.2e} |"
        )


def print_rvr(rows: list[dict[str, Any]]) -> None:
    print("\n### RVR with 1000 centres against SVR and Nystroem + BayesianRidge\n")
    print(
        "| method | rows fitted | CPU s | wall s | CPU / Vandrel's | peak MB | kept | test NRMSE |"
    )
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        if "error" in r:
            print(f"| {r['method']} | {r['rows']:,} | {r['error']} |")
            continue
        print(
            f"| {r['method']} | {r['rows']:,} | {spread(r, 'cpu')} | {spread(r, 'wall')} | "
            f"{spread(r, 'ratio', 2)} | {mb(r['peak'])} | {r.get('kept', '')} | "
            f"{r['test_nrmse']:.4f} |"
        )


def print_dask(r: dict[str, Any]) -> None:
    print(
        "\n### ARDRegressor on a Dask array, two local worker processes "
        "(medians of interleaved rounds, range)\n"
    )
    if "error" in r:
        print(f"failed: {r['error']}")
        return
    print(
        "| N | K | X (never held) | blocks | fit: wall s, workers' CPU s | bare pass: wall s, "
        "workers' CPU s | fit / pass (CPU) | client peak MB | worker peak MB | "
        "kept (true found/of) | coef rel. error |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    print(
        f"| {r['n']:,} | {r['k']} | {mb(r['X_bytes'])} MB | {r['blocks']} of "
        f"{mb(r['block_bytes'])} MB | {spread(r, 'wall')}, {spread(r, 'worker_cpu')} | "
        f"{spread(r, 'bare_pass')}, {spread(r, 'bare_cpu')} | {spread(r, 'ratio', 2)} | "
        f"{mb(r['client_peak'])} (fit: +{mb(r['peak'])}) | "
        f"{' / '.join(mb(p) for p in r['worker_peaks'])} | "
        f"{r['kept']} ({r['support_found']}/{r['support_true']}) | {r['coef_error']:.2e} |"
    )
    print(
        f"\nPrediction of the first {N_TEST * 10:,} rows as a Dask array and its RMSE against "
        f"y: {r['predict_wall']:.1f} s wall, RMSE {r['predict_rmse']:.3f} (noise sd 1)."
    )


def against_vandrel(
    function: Callable[..., dict[str, Any]],
    plan: list[tuple[str, int]],
    args: tuple[Any, ...],
    label: str,
    timeout: float,
    repeats: int,
) -> list[dict[str, Any]]:
    """``function(method, rows, *args)`` in a child for each (method, rows) of
    the plan, ``repeats`` rounds of the whole plan one after another, so that
    every method meets the same changes of the machine's load. Each result is
    the first round's, with the medians and ranges over the rounds of the CPU
    and wall times and of the peer's CPU over Vandrel's in the same round."""
    rounds: list[list[dict[str, Any]]] = []
    for round_ in range(repeats):
        results = []
        vandrel_cpu = None
        for method, used in plan:
            r = in_child(function, method, used, *args, timeout=timeout)
            # Vandrel fits every row: its count is the N of the comparison.
            r.update(method=method, rows=used, n=plan[0][1])
            if method == "vandrel" and "error" not in r:
                vandrel_cpu = r["cpu"]
            r["vandrel_cpu"] = vandrel_cpu
            results.append(r)
            print(f"  {label} {method} N={used} (round {round_ + 1}): {progress(r)}", flush=True)
        rounds.append(results)
    return [_summary([rs[k] for rs in rounds]) for k in range(len(plan))]


def _summary(runs: list[dict[str, Any]]) -> dict[str, Any]:
    """The runs of one method: the first one's figures, with medians and ranges over all."""
    done = [r for r in runs if "error" not in r]
    if not done:
        return runs[0]
    out = dict(done[0])
    out["repeats"] = len(done)
    for key in ("cpu", "wall", "peak"):
        values = [r[key] for r in done]
        out[key], out[f"{key}_range"] = float(np.median(values)), (min(values), max(values))
    ratios = [r["cpu"] / r["vandrel_cpu"] for r in done if r.get("vandrel_cpu")]
    if ratios:
        out["ratio"], out["ratio_range"] = float(np.median(ratios)), (min(ratios), max(ratios))
    return out


def spread(r: dict[str, Any], key: str, digits: int = 1) -> str:
    """A median with its range over the repeats: ``m (lo–hi)``."""
    if key not in r:
        return ""
    lo, hi = r.get(f"{key}_range", (r[key], r[key]))
    if r.get("repeats", 1) < 2:
        return f"{r[key]:.{digits}f}"
    return f"{r[key]:.{digits}f} ({lo:.{digits}f}–{hi:.{digits}f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", default="ard,rvr,dask", help="some of ard,rvr,dask")
    parser.add_argument(
        "--ks", default="100,1000", help="the ard case's numbers of features (default 100,1000)"
    )
    parser.add_argument("--quick", action="store_true", help="every N divided by 10")
    parser.add_argument(
        "--divide", type=int, default=None, help="every N divided by this (overrides --quick)"
    )
    parser.add_argument(
        "--repeats", type=int, default=3, help="interleaved rounds of every fit (default 3)"
    )
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--memory-gb",
        type=float,
        default=12.0,
        help="memory a peer's fit may use (default 12); above, it gets fewer rows",
    )
    parser.add_argument("--timeout", type=float, default=3600.0, help="per fit, seconds")
    parser.add_argument("--json", nargs="?", const="", default=None, metavar="PATH")
    args = parser.parse_args()
    div = args.divide or (10 if args.quick else 1)
    cases = args.cases.split(",")
    budget = args.memory_gb * 2**30
    record: dict[str, Any] = {"args": vars(args)}
    print(f"bench_large: load average {os.getloadavg()}, {os.cpu_count()} CPUs", flush=True)

    if "ard" in cases:
        rows = []
        n = 1_000_000 // div
        for k in (int(k) for k in args.ks.split(",")):
            x_bytes = n * k * 8
            # The peers hold X, a centred copy and a product or SVD factor of
            # the same size: about 3 X beyond X itself.
            plan = [
                (
                    method,
                    n
                    if method == "vandrel" or 4 * x_bytes <= budget
                    else int(budget / (4 * k * 8)) // 10_000 * 10_000,
                )
                for method in ("vandrel", "ARDRegression", "BayesianRidge")
            ]
            for r in against_vandrel(
                ard_case, plan, (k, args.seed), f"ard K={k}", args.timeout, args.repeats
            ):
                r.update(n=n, k=k)
                rows.append(r)
        record["ard"] = rows
        print_ard(rows)

    if "rvr" in cases:
        n = 1_000_000 // div
        plan = [("vandrel", n), ("SVR", 20_000 // div), ("Nystroem+BayesianRidge", 200_000 // div)]
        rows = against_vandrel(rvr_case, plan, (args.seed, 1000), "rvr", args.timeout, args.repeats)
        record["rvr"] = rows
        print_rvr(rows)

    if "dask" in cases:
        n, k = 20_000_000 // div, 50
        r = in_child(
            dask_case, n, k, args.seed, max(1, 250_000 // div), args.repeats, timeout=args.timeout
        )
        r.update(n=n, k=k)
        record["dask"] = r
        print_dask(r)

    if args.json is not None:
        path = (
            Path(args.json)
            if args.json
            else RESULTS_DIR / f"bench_large-{time.strftime('%Y%m%d-%H%M%S')}.json"
        )
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(record, indent=1, default=float))
        print(f"\nwrote {path}")


if __name__ == "__main__":
    main()
