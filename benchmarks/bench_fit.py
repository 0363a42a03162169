#!/usr/bin/env python
"""Time Vandrel's sparse Bayesian fits against scikit-learn peers, side by side.

Every figure printed here is measured in the same run, on the same machine and
on the same data, so the ratios are meaningful even though absolute times on a
shared two-core machine are noisy. This is a benchmark, never a test: it
asserts nothing and must never gate CI.

The problems are in ``problems.py``, the methods (Vandrel and its peers) in
``peers.py`` and the tables in ``report.py``; this file times the fits (and
their peak memory in child processes) and runs the whole. Run
``python benchmarks/bench_fit.py --help`` for the options and
``benchmarks/README.md`` for the meaning of every column.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import multiprocessing as mp
import os
import resource
import statistics
import sys
import tempfile
import time
import traceback
from dataclasses import asdict
from pathlib import Path
from typing import Any, Callable

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import (
    CLOCKS,
    Method,
    fit_clock,
    load_bindings,
    methods_for,
    run_fit,
    score,
    set_clock,
)
from problems import Problem, families
from report import (
    Record,
    environment,
    family_table,
    fmt_seconds,
    make_plot,
    print_environment,
    summary_table,
)

RESULTS_DIR = Path(__file__).resolve().parent / "results"

# A fit slower than this is timed once (its own first run) instead of
# warm-up + median of repeats: warm-up effects are negligible at that length
# and repeating it would blow the time budget.
SLOW_FIT_SECONDS = 2.0


# ---------------------------------------------------------------------------
# Peak memory of one fit, in a fresh child process
# ---------------------------------------------------------------------------


def _maxrss_bytes() -> int:
    # ru_maxrss is in kilobytes on Linux.
    return int(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) * 1024


def _memory_child(conn, key, likelihood, use_bias, paths, needs, verbose, blas_threads, clock):
    try:
        set_clock(clock)
        if blas_threads:
            from threadpoolctl import threadpool_limits

            load_bindings()
            threadpool_limits(blas_threads)
        # Load only what the fit reads; the high-water mark is taken after
        # that, so the difference is the memory the fit itself claims
        # (its copies of the inputs included).
        arrays = {name: np.load(paths[name]) for name in needs}
        gc.collect()
        base = _maxrss_bytes()
        dt, fitted, extra = run_fit(key, likelihood, use_bias, arrays, verbose=verbose)
        peak = _maxrss_bytes()
        for name, p in paths.items():
            if name not in arrays:
                arrays[name] = np.load(p)
        err = score(key, likelihood, use_bias, fitted, arrays)
        conn.send(
            {
                "ok": True,
                "seconds": dt,
                "peak_delta": peak - base,
                "baseline": base,
                "extra": extra,
                "test_error": err,
            }
        )
    except BaseException as exc:
        conn.send(
            {"ok": False, "error": f"{type(exc).__name__}: {exc}", "trace": traceback.format_exc()}
        )
    finally:
        conn.close()


def mp_context():
    try:
        ctx = mp.get_context("forkserver")
        # Children fork from a server that has already imported the heavy
        # modules but holds none of the benchmark's arrays.
        ctx.set_forkserver_preload(
            ["numpy", "sklearn.linear_model", "sklearn.svm", "vandrel._lumora_bindings"]
        )
        return ctx
    except ValueError:
        return mp.get_context("spawn")


def measure_in_child(
    ctx, key, likelihood, use_bias, paths, needs, verbose, timeout, blas_threads, clock
):
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(
        target=_memory_child,
        args=(child, key, likelihood, use_bias, paths, needs, verbose, blas_threads, clock),
    )
    proc.start()
    child.close()
    try:
        if parent.poll(timeout):
            msg = parent.recv()
        else:
            proc.kill()
            msg = {"ok": False, "error": f"timed out after {timeout:.0f} s"}
    except EOFError:
        msg = {"ok": False, "error": f"child died (exit code {proc.exitcode})"}
    proc.join(10)
    if proc.is_alive():
        proc.kill()
        proc.join()
    parent.close()
    return msg


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------


def core_blas_path() -> str | None:
    """File of the BLAS that the compiled core links (not numpy's or scipy's)."""
    try:
        from threadpoolctl import threadpool_info

        load_bindings()
        for d in threadpool_info():
            fp = d.get("filepath") or ""
            if d.get("user_api") == "blas" and "site-packages" not in fp:
                return fp
    except Exception:
        pass
    return None


_GEMV_CACHE: dict[str, Any] = {}


def gemv_t_function() -> tuple[Callable[[np.ndarray, np.ndarray, np.ndarray], None], str]:
    """y = Bᵀv on a column-major B, through the core's BLAS when it can be found.

    The core's products go through the system OpenBLAS, which may differ in
    version and kernels from the copy numpy bundles, so the floor is measured
    with the library the core actually calls.
    """
    if "fn" in _GEMV_CACHE:
        return _GEMV_CACHE["fn"], _GEMV_CACHE["name"]
    path = core_blas_path()
    fn, name = None, "numpy"
    if path:
        try:
            import ctypes

            lib = ctypes.CDLL(path)
            gemv = lib.cblas_dgemv
            dp = ctypes.POINTER(ctypes.c_double)
            gemv.argtypes = [
                ctypes.c_int,
                ctypes.c_int,
                ctypes.c_int,
                ctypes.c_int,
                ctypes.c_double,
                dp,
                ctypes.c_int,
                dp,
                ctypes.c_int,
                ctypes.c_double,
                dp,
                ctypes.c_int,
            ]
            gemv.restype = None
            col_major, trans = 102, 112

            def fn(Bf: np.ndarray, v: np.ndarray, out: np.ndarray) -> None:
                n, k = Bf.shape
                gemv(
                    col_major,
                    trans,
                    n,
                    k,
                    1.0,
                    Bf.ctypes.data_as(dp),
                    n,
                    v.ctypes.data_as(dp),
                    1,
                    0.0,
                    out.ctypes.data_as(dp),
                    1,
                )

            name = os.path.basename(path)
        except Exception:
            fn = None
    if fn is None:

        def fn(Bf: np.ndarray, v: np.ndarray, out: np.ndarray) -> None:
            np.dot(Bf.T, v, out=out)

    _GEMV_CACHE.update(fn=fn, name=name)
    return fn, name


def transposed_pass_seconds(B: np.ndarray, budget: float = 0.3) -> float:
    """Fastest observed time of one Bᵀv over a column-major copy of B.

    The fastest pass, not the median, because this is a floor: what the
    machine can do when nothing else gets in the way.
    """
    gemv_t, _ = gemv_t_function()
    Bf = np.asfortranarray(B)
    v = np.random.default_rng(0).standard_normal(B.shape[0])
    out = np.empty(B.shape[1])
    gemv_t(Bf, v, out)
    if not np.allclose(out, Bf.T @ v):
        raise RuntimeError("BLAS gemv check failed")
    # Passes over a small basis take less than the CPU clock's tick, so each
    # sample times a batch of passes that lasts at least a millisecond.
    batch = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(batch):
            gemv_t(Bf, v, out)
        if time.perf_counter() - t0 >= 1e-3:
            break
        batch *= 2
    samples = []
    t_end = time.perf_counter() + budget
    while len(samples) < 20 or (time.perf_counter() < t_end and len(samples) < 5000):
        t0 = fit_clock()
        for _ in range(batch):
            gemv_t(Bf, v, out)
        samples.append((fit_clock() - t0) / batch)
    positive = [t for t in samples if t > 0.0]
    return min(positive) if positive else float("nan")


def bound_ratio(v: Record, pass_seconds: float) -> float | None:
    """Vandrel's time over its streaming bound, in passes of Bᵀv over the basis.

    Any fit streams the basis to copy and scale it, for its column norms and
    for Bᵀt (3 passes). A Gaussian fit adds one pass per added function (Bᵀb
    for the new column); a Bernoulli fit one per iteration (its rebuild
    recomputes the factors of every candidate).
    """
    steps = v.added if v.likelihood == "gaussian" else v.n_iter
    if steps is None or not v.seconds:
        return None
    return v.seconds / ((3 + steps) * pass_seconds)


def predict_seconds(
    history: list[tuple[float, float]], scale: float, default_exponent: float
) -> tuple[float | None, float]:
    """Extrapolate a fit time to `scale` from the sizes measured so far.

    Uses the local exponent of the last two measured sizes when both took long
    enough to be trustworthy (≥ 50 ms), else the method's default exponent.
    """
    if not history:
        return None, default_exponent
    s1, t1 = history[-1]
    p = default_exponent
    if len(history) >= 2:
        s0, t0 = history[-2]
        if t0 >= 0.05 and t1 > 0 and s1 > s0:
            p = min(4.0, max(1.0, math.log(t1 / t0) / math.log(s1 / s0)))
    return t1 * (scale / s1) ** p, p


def bench_method(
    prob: Problem, meth: Method, args, ctx, paths, limit: float, history: list[tuple[float, float]]
) -> Record:
    rec = Record(
        prob.family,
        prob.likelihood,
        prob.size_label,
        prob.n,
        prob.k,
        meth.key,
        meth.label,
        prob.basis_bytes / 2**20,
    )
    est, p = predict_seconds(history, prob.scale, meth.default_exponent)
    if est is not None and est > limit:
        rec.status = "skipped"
        rec.note = (
            f"skipped: one fit estimated at {est:.0f} s (> {limit:.0f} s limit), "
            f"from the previous size with time ∝ size^{p:.1f}"
        )
        return rec

    is_vandrel = meth.key == "vandrel"
    child_seconds = None
    extra: dict[str, Any] = {}
    if not args.no_memory:
        msg = measure_in_child(
            ctx,
            meth.key,
            prob.likelihood,
            prob.use_bias,
            paths,
            meth.needs,
            is_vandrel,
            timeout=max(120.0, 3.0 * limit),
            blas_threads=args.blas_threads,
            clock=args.clock,
        )
        if not msg["ok"]:
            rec.status = "error"
            rec.note = "memory child: " + msg["error"]
            return rec
        rec.peak_mb = msg["peak_delta"] / 2**20
        child_seconds = msg["seconds"]
        child_error = msg["test_error"]
        extra.update(msg["extra"])

    fitted = None
    times: list[float] = []
    try:
        if child_seconds is not None and child_seconds > SLOW_FIT_SECONDS:
            # A slow fit: its run in the child is the measurement (and the
            # child scored it); fitting it again here would double the cost.
            # For Vandrel that run was verbose, which adds one printed line
            # per ten iterations: nothing next to seconds of work.
            times = [child_seconds]
            rec.test_error = child_error
            rec.note = "1 run (slow fit, timed in the memory child)"
        else:
            dt, fitted, ex = run_fit(
                meth.key,
                prob.likelihood,
                prob.use_bias,
                prob.arrays,
                verbose=is_vandrel and "added" not in extra,
            )
            for k_, v_ in ex.items():
                extra.setdefault(k_, v_)
            if dt > SLOW_FIT_SECONDS:
                times = [dt]
                rec.note = "1 run (slow fit)"
            else:
                for _ in range(args.repeats):
                    dt, fitted, ex = run_fit(meth.key, prob.likelihood, prob.use_bias, prob.arrays)
                    times.append(dt)
                    extra["decrease_warnings"] = ex.get("decrease_warnings")
    except Exception as exc:
        rec.status = "error"
        rec.note = f"{type(exc).__name__}: {exc}"
        return rec

    rec.all_seconds = times
    rec.runs = len(times)
    rec.seconds = statistics.median(times)
    rec.n_iter = extra.get("n_iter")
    rec.M = extra.get("M")
    rec.fit_status = extra.get("status")
    rec.added = extra.get("added")
    rec.deleted = extra.get("deleted")
    rec.reestimated = extra.get("reestimated")
    rec.decrease_warnings = extra.get("decrease_warnings")
    rec.mode_searches = extra.get("mode_searches")
    rec.lbfgs_mode_searches = extra.get("lbfgs_mode_searches")
    if fitted is not None:
        rec.test_error = score(meth.key, prob.likelihood, prob.use_bias, fitted, prob.arrays)
    history.append((prob.scale, rec.seconds))
    return rec


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--quick", action="store_true", help="small sizes, ~30 s in all")
    g.add_argument("--full", action="store_true", help="sizes up to N, K = 5000 (long)")
    ap.add_argument(
        "--repeats",
        type=int,
        default=3,
        help="timed repeats after one warm-up (median reported); default 3",
    )
    ap.add_argument(
        "--peer-limit",
        type=float,
        default=None,
        help="skip a fit whose estimated time exceeds this many seconds "
        "(default 60; 10 with --quick; Vandrel gets 5x this)",
    )
    ap.add_argument(
        "--families",
        default=None,
        help="comma-separated subset of the families in problems.py: "
        + ",".join(f.name for f in families("default")),
    )
    ap.add_argument(
        "--blas-threads",
        type=int,
        default=1,
        metavar="T",
        help="cap every BLAS/OpenMP thread pool, the core's included, at T "
        "threads (threadpoolctl); 0 leaves them as found. Default 1: "
        "see benchmarks/README.md for why",
    )
    ap.add_argument(
        "--clock",
        choices=sorted(CLOCKS),
        default="wall",
        help="time fits by wall clock (default) or by the process's CPU time; "
        "cpu is steadier on a busy machine, meaningful with --blas-threads 1",
    )
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-memory child processes")
    ap.add_argument(
        "--plot",
        nargs="?",
        const="",
        default=None,
        metavar="PNG",
        help="save a log-log plot of time vs size (default under benchmarks/results/)",
    )
    ap.add_argument(
        "--json",
        nargs="?",
        const="",
        default=None,
        metavar="PATH",
        help="write every record as JSON (default under benchmarks/results/)",
    )
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args(argv)

    mode = "quick" if args.quick else "full" if args.full else "default"
    limit = args.peer_limit if args.peer_limit is not None else (10.0 if args.quick else 60.0)
    fams = families(mode)
    if args.families:
        wanted = set(args.families.split(","))
        unknown = wanted - {f.name for f in fams}
        if unknown:
            ap.error(f"unknown families: {', '.join(sorted(unknown))}")
        fams = [f for f in fams if f.name in wanted]

    t_start = time.perf_counter()
    set_clock(args.clock)
    limiter = None
    if args.blas_threads:
        from threadpoolctl import threadpool_limits

        load_bindings()
        limiter = threadpool_limits(args.blas_threads)  # held for the whole run
    env = environment()
    env["blas_threads_cap"] = args.blas_threads
    env["clock"] = args.clock
    env["gemv_library"] = gemv_t_function()[1]
    env["mode"] = mode
    print(
        f"Vandrel fit benchmark, mode={mode}, repeats={args.repeats}, "
        f"peer limit={limit:.0f} s, memory={'off' if args.no_memory else 'on'}, "
        f"BLAS threads={'as found' if not args.blas_threads else args.blas_threads}, "
        f"clock={args.clock}\n"
    )
    print_environment(env)
    ctx = mp_context()
    all_recs: list[Record] = []
    family_texts: list[str] = []

    with tempfile.TemporaryDirectory(prefix="vandrel-bench-") as tmpdir:
        for fam in fams:
            history: dict[str, list[tuple[float, float]]] = {}
            recs: list[Record] = []
            print(f"== {fam.name} ({fam.likelihood}) ==", flush=True)
            for i, size in enumerate(fam.sizes):
                prob = fam.build(size, args.seed + 1000 * i)
                paths = {}
                for name, arr in prob.arrays.items():
                    p = os.path.join(tmpdir, f"{name}.npy")
                    np.save(p, np.ascontiguousarray(arr))
                    paths[name] = p
                if i == 0:
                    print(f"   {prob.note}", flush=True)
                case_recs = []
                for meth in methods_for(fam.likelihood):
                    if not all(name in prob.arrays for name in meth.needs):
                        continue
                    lim = limit * (5.0 if meth.key == "vandrel" else 1.0)
                    rec = bench_method(
                        prob, meth, args, ctx, paths, lim, history.setdefault(meth.key, [])
                    )
                    case_recs.append(rec)
                    print(
                        f"   {prob.size_label:>10s} {meth.label:14s} "
                        f"{fmt_seconds(rec.seconds) if rec.status == 'ok' else rec.status}",
                        flush=True,
                    )
                v = case_recs[0]
                if v.status == "ok":
                    for r in case_recs[1:]:
                        if r.status == "ok" and v.seconds:
                            r.ratio_to_vandrel = r.seconds / v.seconds
                    pass_s = transposed_pass_seconds(prob.arrays["B"])
                    v.pass_ms = pass_s * 1e3
                    v.bandwidth_ratio = bound_ratio(v, pass_s)
                recs.extend(case_recs)
                del prob
                gc.collect()
            all_recs.extend(recs)
            text = f"== {fam.name} ({fam.likelihood}) ==\n" + family_table(recs, fam.likelihood)
            family_texts.append(text)
            print("\n" + text + "\n", flush=True)

    print("=" * 78)
    print("Per-family tables")
    print("=" * 78)
    for text in family_texts:
        print(text + "\n")
    print("=" * 78)
    print("Summary: Vandrel fit time; peer/Vandrel time ratios (> 1: Vandrel faster);")
    print("V/BW bound = Vandrel time / ((3 + additions) x one B^T v pass) for Gaussian")
    print("fits, / ((3 + iterations) x one pass) for Bernoulli fits; additions counted")
    print("from the core's own 'Action summary' line of a verbose fit, the pass being")
    print(f"the fastest of many B^T v through {env['gemv_library']}")
    print("=" * 78)
    print(summary_table(all_recs))
    elapsed = time.perf_counter() - t_start
    env["loadavg_end"] = os.getloadavg()
    print(
        f"\nTotal wall time {elapsed:.0f} s; load average at start "
        f"{env['loadavg_start'][0]:.2f}, at end {env['loadavg_end'][0]:.2f} "
        f"(other work on the machine makes timings noisy)."
    )

    stamp = time.strftime("%Y%m%d-%H%M%S")
    if args.plot is not None:
        path = Path(args.plot) if args.plot else RESULTS_DIR / f"bench_fit-{mode}-{stamp}.png"
        msg = make_plot(all_recs, path)
        print(msg or f"plot written to {path}")
    if args.json is not None:
        path = Path(args.json) if args.json else RESULTS_DIR / f"bench_fit-{mode}-{stamp}.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(
            json.dumps(
                {
                    "environment": env,
                    "elapsed_seconds": elapsed,
                    "records": [asdict(r) for r in all_recs],
                },
                indent=1,
                default=str,
            )
        )
        print(f"JSON written to {path}")
    del limiter
    return 0


if __name__ == "__main__":
    sys.exit(main())
