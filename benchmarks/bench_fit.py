#!/usr/bin/env python
"""Time Vandrel's sparse Bayesian fits against scikit-learn peers, side by side.

Every figure printed here is measured in the same run, on the same machine and
on the same data, so the ratios are meaningful even though absolute times on a
shared two-core machine are noisy. This is a benchmark, never a test: it
asserts nothing and must never gate CI.

Problem families
----------------
Gaussian likelihood (regression):

* ``sinc-1d``   noisy sinc on [-10, 10], RBF kernel basis (K = N), with bias.
* ``rbf-5d``    Friedman's first function restricted to 5 inputs, RBF kernel
                basis (K = N), with bias.
* ``lin-tall``   sparse linear model with AR(1)-correlated features, N = 2K.
* ``lin-wide``   the same with K = 2N (more candidate features than rows).

Bernoulli likelihood (classification):

* ``ripley-2d`` two-class mixture of Gaussians in 2-D (Ripley's layout), RBF
                kernel basis (K = N), with bias.

Peers
-----
Gaussian: ``ARDRegression`` on the same basis; ``SVR`` with its default RBF
kernel on the raw inputs; ``SVR(kernel="precomputed")`` on the same kernel
matrix (for the linear families that matrix is the linear Gram matrix X Xᵀ).
Bernoulli: L1-penalised ``LogisticRegression`` (liblinear) on the same basis;
``SVC`` with its default RBF kernel on the raw inputs.

Run ``python benchmarks/bench_fit.py --help`` for the options and
``benchmarks/README.md`` for the meaning of every column.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import importlib.util
import json
import math
import multiprocessing as mp
import os
import platform
import re
import resource
import statistics
import sys
import tempfile
import time
import traceback
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np

RESULTS_DIR = Path(__file__).resolve().parent / "results"

# A fit slower than this is timed once (its own first run) instead of
# warm-up + median of repeats: warm-up effects are negligible at that length
# and repeating it would blow the time budget.
SLOW_FIT_SECONDS = 2.0

# The clock of every fit and pass: wall time by default; the process's CPU
# time (all its threads) on request, which a loaded machine disturbs less.
CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}
_clock_name = "wall"


def set_clock(name: str) -> None:
    global _clock_name
    _clock_name = name


def fit_clock() -> float:
    return CLOCKS[_clock_name]()


# ---------------------------------------------------------------------------
# The compiled core
# ---------------------------------------------------------------------------


def load_bindings():
    """Import the compiled module, bypassing the package if it fails to import.

    The Python package around the extension is under active development; a
    benchmark of the core should not depend on every estimator module of the
    package importing cleanly, so fall back to loading the shared object by
    path.
    """
    try:
        from vandrel import _lumora_bindings as mod

        return mod
    except Exception:  # noqa: BLE001 - any import failure of the package
        found = importlib.util.find_spec("vandrel")
        if found is None or not found.submodule_search_locations:
            raise
        pkg_dir = Path(list(found.submodule_search_locations)[0])
        candidates = sorted(pkg_dir.glob("_lumora_bindings*.so"))
        if not candidates:
            raise
        mspec = importlib.util.spec_from_file_location(
            "vandrel._lumora_bindings", candidates[0]
        )
        mod = importlib.util.module_from_spec(mspec)
        mspec.loader.exec_module(mod)
        return mod


@contextlib.contextmanager
def capture_fd1():
    """Redirect the C-level standard output (fd 1) into a buffer.

    The core writes its progress lines (and its likelihood-decrease warning,
    which is printed even when not verbose) with printf, below Python's
    sys.stdout, so only redirecting the file descriptor catches them.
    """
    sys.stdout.flush()
    saved = os.dup(1)
    buf: dict[str, str] = {"text": ""}
    with tempfile.TemporaryFile(mode="w+b") as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            yield buf
        finally:
            # The C library buffers stdout when it is not a terminal; flush it
            # before the descriptor goes back, or the lines land on the console.
            try:
                import ctypes

                ctypes.CDLL(None).fflush(None)
            except Exception:  # noqa: BLE001 - best effort only
                pass
            os.dup2(saved, 1)
            os.close(saved)
            tmp.seek(0)
            buf["text"] = tmp.read().decode("utf-8", "replace")


ACTION_SUMMARY = re.compile(
    r"Action summary: Added (-?\d+), Deleted (-?\d+), Re-estimated (-?\d+)"
)


def parse_action_summary(text: str) -> dict[str, int] | None:
    m = ACTION_SUMMARY.search(text)
    if not m:
        return None
    return {"added": int(m[1]), "deleted": int(m[2]), "reestimated": int(m[3])}


# ---------------------------------------------------------------------------
# Problems
# ---------------------------------------------------------------------------


def rbf_kernel(a: np.ndarray, b: np.ndarray, width: float) -> np.ndarray:
    """exp(-|a_i - b_j|² / (2 width²)) built from the expansion of the square.

    Avoids the N × K × D broadcast temporary of the direct difference, so the
    memory high-water mark of building the inputs stays close to the result.
    """
    a = np.atleast_2d(a.T).T if a.ndim == 1 else a
    b = np.atleast_2d(b.T).T if b.ndim == 1 else b
    d2 = a @ b.T
    d2 *= -2.0
    d2 += np.einsum("ij,ij->i", a, a)[:, None]
    d2 += np.einsum("ij,ij->i", b, b)[None, :]
    np.maximum(d2, 0.0, out=d2)
    d2 *= -0.5 / width**2
    np.exp(d2, out=d2)
    return d2


@dataclass
class Problem:
    """One case: training basis and raw inputs, test data, and metadata."""

    family: str
    likelihood: str  # "gaussian" or "bernoulli"
    n: int
    k: int
    use_bias: bool
    arrays: dict[str, np.ndarray]
    note: str = ""

    @property
    def size_label(self) -> str:
        return f"{self.n}x{self.k}"

    @property
    def scale(self) -> float:
        # Within a family N and K grow in a fixed ratio, so one number orders
        # the cases; used to extrapolate fit times to the next size.
        return float(max(self.n, self.k))

    @property
    def basis_bytes(self) -> int:
        return int(self.arrays["B"].nbytes)


N_TEST = 1000


def make_sinc(n: int, seed: int) -> Problem:
    rng = np.random.default_rng(seed)
    x = rng.uniform(-10.0, 10.0, n)
    y = np.sinc(x / np.pi) + 0.1 * rng.standard_normal(n)
    xt = np.linspace(-10.0, 10.0, N_TEST)
    width = 1.5
    B = rbf_kernel(x[:, None], x[:, None], width)
    Bt = rbf_kernel(xt[:, None], x[:, None], width)
    return Problem(
        "sinc-1d", "gaussian", n, n, True,
        dict(B=B, y=y, Bt=Bt, ft=np.sinc(xt / np.pi), X=x[:, None], Xt=xt[:, None],
             P=B, Pt=Bt, G=np.array(0.5 / width**2)),
        "y = sin(x)/x + N(0, 0.1²), x ~ U(-10, 10); RBF width 1.5; bias column",
    )


def friedman1_5(x: np.ndarray) -> np.ndarray:
    return (10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2
            + 10.0 * x[:, 3] + 5.0 * x[:, 4])


def make_rbf5d(n: int, seed: int) -> Problem:
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 5))
    y = friedman1_5(x) + rng.standard_normal(n)
    xt = rng.uniform(0.0, 1.0, (N_TEST, 5))
    width = 0.5
    B = rbf_kernel(x, x, width)
    Bt = rbf_kernel(xt, x, width)
    return Problem(
        "rbf-5d", "gaussian", n, n, True,
        dict(B=B, y=y, Bt=Bt, ft=friedman1_5(xt), X=x, Xt=xt, P=B, Pt=Bt,
             G=np.array(0.5 / width**2)),
        "Friedman #1 on 5 inputs in [0,1]^5 + N(0, 1); RBF width 0.5; bias column",
    )


def correlated_features(rng: np.random.Generator, n: int, k: int, rho: float) -> np.ndarray:
    """Rows with AR(1) correlation corr(x_i, x_j) = rho^|i - j|, unit variance."""
    z = rng.standard_normal((n, k))
    x = np.empty_like(z)
    x[:, 0] = z[:, 0]
    c = math.sqrt(1.0 - rho * rho)
    for j in range(1, k):
        x[:, j] = rho * x[:, j - 1] + c * z[:, j]
    return x


def make_linear(n: int, k: int, seed: int, family: str) -> Problem:
    rng = np.random.default_rng(seed)
    rho = 0.7
    x = correlated_features(rng, n, k, rho)
    xt = correlated_features(rng, N_TEST, k, rho)
    w = np.zeros(k)
    n_true = max(5, k // 20)
    support = rng.choice(k, n_true, replace=False)
    w[support] = rng.choice([-1.0, 1.0], n_true) * rng.uniform(1.0, 3.0, n_true)
    y = x @ w + rng.standard_normal(n)
    return Problem(
        family, "gaussian", n, k, False,
        dict(B=x, y=y, Bt=xt, ft=xt @ w, X=x, Xt=xt, P=x @ x.T, Pt=xt @ x.T),
        f"y = Xw + N(0, 1); AR(1) features rho={rho}; {n_true} of {k} weights "
        "non-zero; no bias; SVR-pre uses the linear Gram matrix X Xᵀ",
    )


def ripley_like(rng: np.random.Generator, n: int) -> tuple[np.ndarray, np.ndarray]:
    """Two classes, each an equal mixture of two isotropic Gaussians (sd 0.2)."""
    centres = np.array([[-0.3, 0.7], [0.4, 0.7], [-0.7, 0.3], [0.3, 0.3]])
    comp = rng.integers(0, 4, n)
    x = centres[comp] + 0.2 * rng.standard_normal((n, 2))
    y = (comp >= 2).astype(float)
    return x, y


def make_ripley(n: int, seed: int) -> Problem:
    rng = np.random.default_rng(seed)
    x, y = ripley_like(rng, n)
    xt, yt = ripley_like(rng, 2 * N_TEST)
    width = 0.5
    B = rbf_kernel(x, x, width)
    Bt = rbf_kernel(xt, x, width)
    return Problem(
        "ripley-2d", "bernoulli", n, n, True,
        dict(B=B, y=y, Bt=Bt, ft=yt, X=x, Xt=xt),
        "2-D two-class Gaussian mixture (overlapping classes); RBF width 0.5; bias column",
    )


@dataclass
class Family:
    name: str
    likelihood: str
    sizes: list[Any]
    build: Callable[[Any, int], Problem]


def families(mode: str) -> list[Family]:
    if mode == "quick":
        kern, kern5, lin, bern = [100, 300, 600], [100, 300], [100, 300], [100, 300, 600]
    elif mode == "full":
        kern = [100, 200, 500, 1000, 2000, 3000, 5000]
        kern5 = [100, 200, 500, 1000, 2000, 3000, 5000]
        lin = [100, 250, 500, 1000, 2000, 2500]
        bern = [100, 200, 500, 1000, 2000, 3000, 5000]
    else:
        kern = [100, 200, 500, 1000, 2000]
        kern5 = [100, 200, 500, 1000, 2000]
        lin = [100, 250, 500, 1000, 2000]
        bern = [100, 200, 500, 1000, 2000]
    return [
        Family("sinc-1d", "gaussian", kern, lambda n, s: make_sinc(n, s)),
        Family("rbf-5d", "gaussian", kern5, lambda n, s: make_rbf5d(n, s)),
        Family("lin-tall", "gaussian", lin, lambda k, s: make_linear(2 * k, k, s, "lin-tall")),
        Family("lin-wide", "gaussian", lin, lambda n, s: make_linear(n, 2 * n, s, "lin-wide")),
        Family("ripley-2d", "bernoulli", bern, lambda n, s: make_ripley(n, s)),
    ]


# ---------------------------------------------------------------------------
# Methods: each fit is timed alone; prediction and scoring happen afterwards
# ---------------------------------------------------------------------------


def _sklearn_version() -> tuple[int, int]:
    import sklearn

    parts = sklearn.__version__.split(".")
    return int(parts[0]), int(re.match(r"\d+", parts[1])[0])


def l1_logistic():
    from sklearn.linear_model import LogisticRegression

    # scikit-learn 1.8 deprecated `penalty` in favour of l1_ratio (1 = lasso).
    if _sklearn_version() >= (1, 8):
        return LogisticRegression(l1_ratio=1.0, solver="liblinear")
    return LogisticRegression(penalty="l1", solver="liblinear")


def _sigmoid(a: np.ndarray) -> np.ndarray:
    return 0.5 * (1.0 + np.tanh(0.5 * a))


def _with_bias(B: np.ndarray, use_bias: bool) -> np.ndarray:
    return np.hstack([B, np.ones((B.shape[0], 1))]) if use_bias else B


@dataclass
class Method:
    key: str
    label: str
    likelihood: str
    needs: tuple[str, ...]  # arrays used for the fit (loaded by the memory child)
    default_exponent: float  # cost ∝ scale^p, used before two sizes are measured
    is_peer: bool = True


METHODS = [
    Method("vandrel", "Vandrel", "gaussian", ("B", "y"), 2.0, is_peer=False),
    # The user's path: vandrel.RVR on the raw inputs, kernel computation included
    # (kernel problems only, where "G" holds the RBF kernel's gamma).
    Method("rvr_raw", "RVR(X)", "gaussian", ("X", "y", "G"), 2.0),
    Method("ard", "ARDRegression", "gaussian", ("B", "y"), 3.0),
    Method("svr", "SVR(rbf)", "gaussian", ("X", "y"), 2.0),
    Method("svr_pre", "SVR(precomp)", "gaussian", ("P", "y"), 2.0),
    Method("vandrel", "Vandrel", "bernoulli", ("B", "y"), 3.0, is_peer=False),
    Method("logreg_l1", "LogReg-L1", "bernoulli", ("B", "y"), 2.0),
    Method("svc", "SVC(rbf)", "bernoulli", ("X", "y"), 2.0),
]


def methods_for(likelihood: str) -> list[Method]:
    return [m for m in METHODS if m.likelihood == likelihood]


def run_fit(key: str, likelihood: str, use_bias: bool, arrays: dict[str, np.ndarray],
            verbose: bool = False) -> tuple[float, Any, dict[str, Any]]:
    """Fit once; return (seconds, fitted object or result, extra figures).

    Only the fit call itself is inside the timer.
    """
    extra: dict[str, Any] = {}
    y = arrays["y"]
    if key == "vandrel":
        lb = load_bindings()
        lik = lb.Likelihood.Gaussian if likelihood == "gaussian" else lb.Likelihood.Bernoulli
        est = lb.Lumora(likelihood=lik, iterations=1000, use_bias=use_bias, verbose=verbose)
        B = arrays["B"]
        with capture_fd1() as out:
            t0 = fit_clock()
            res = est.inference(B, y)
            dt = fit_clock() - t0
        text = out["text"]
        extra["decrease_warnings"] = text.count("WARNING: decrease in log likelihood")
        counts = parse_action_summary(text)
        if counts:
            extra.update(counts)
        extra["n_iter"] = int(res["n_iter"])
        extra["status"] = int(res["status"])
        extra["M"] = int(len(res["relevant_idx"]))
        return dt, res, extra
    if key == "rvr_raw":
        from vandrel import RVR

        gamma = float(np.asarray(arrays["G"]).reshape(-1)[0])
        model = RVR(kernel="rbf", gamma=gamma, fit_intercept=use_bias)
        data = arrays["X"]
    elif key == "ard":
        from sklearn.linear_model import ARDRegression

        model = ARDRegression(fit_intercept=use_bias)
        data = arrays["B"]
    elif key == "svr":
        from sklearn.svm import SVR

        model, data = SVR(), arrays["X"]
    elif key == "svr_pre":
        from sklearn.svm import SVR

        model, data = SVR(kernel="precomputed"), arrays["P"]
    elif key == "logreg_l1":
        model, data = l1_logistic(), arrays["B"]
    elif key == "svc":
        from sklearn.svm import SVC

        model, data = SVC(), arrays["X"]
    else:
        raise KeyError(key)
    t0 = fit_clock()
    model.fit(data, y)
    dt = fit_clock() - t0
    if key == "rvr_raw":
        extra["M"] = int(len(model.relevant_indices_)) + int(use_bias)
        extra["n_iter"] = int(model.n_iter_)
    elif key == "ard":
        extra["M"] = int(np.count_nonzero(model.coef_))
        extra["n_iter"] = getattr(model, "n_iter_", None)
    elif key == "logreg_l1":
        extra["M"] = int(np.count_nonzero(model.coef_))
        n_it = getattr(model, "n_iter_", None)
        extra["n_iter"] = int(np.max(n_it)) if n_it is not None else None
    else:
        extra["M"] = int(len(model.support_))
        extra["n_iter"] = int(np.max(model.n_iter_)) if hasattr(model, "n_iter_") else None
    return dt, model, extra


def score(key: str, likelihood: str, use_bias: bool, fitted: Any,
          arrays: dict[str, np.ndarray]) -> float:
    """Test error: NRMSE against the noise-free function, or 1 - accuracy."""
    if key == "vandrel":
        Bt = _with_bias(arrays["Bt"], use_bias)
        idx = fitted["relevant_idx"]
        f = Bt[:, idx] @ fitted["mean"] if len(idx) else np.zeros(Bt.shape[0])
        pred = f if likelihood == "gaussian" else (_sigmoid(f) > 0.5).astype(float)
    elif key in ("ard", "logreg_l1"):
        pred = fitted.predict(arrays["Bt"])
    elif key in ("svr", "svc", "rvr_raw"):
        pred = fitted.predict(arrays["Xt"])
    elif key == "svr_pre":
        pred = fitted.predict(arrays["Pt"])
    else:
        raise KeyError(key)
    ft = arrays["ft"]
    if likelihood == "gaussian":
        return float(np.sqrt(np.mean((pred - ft) ** 2)) / np.std(ft))
    return float(np.mean(pred != ft))


# ---------------------------------------------------------------------------
# Peak memory of one fit, in a fresh child process
# ---------------------------------------------------------------------------


def _maxrss_bytes() -> int:
    # ru_maxrss is in kilobytes on Linux.
    return int(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) * 1024


def _memory_child(conn, key, likelihood, use_bias, paths, needs, verbose, blas_threads,
                  clock):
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
        conn.send({"ok": True, "seconds": dt, "peak_delta": peak - base,
                   "baseline": base, "extra": extra, "test_error": err})
    except BaseException as exc:  # noqa: BLE001 - report anything to the parent
        conn.send({"ok": False, "error": f"{type(exc).__name__}: {exc}",
                   "trace": traceback.format_exc()})
    finally:
        conn.close()


def mp_context():
    try:
        ctx = mp.get_context("forkserver")
        # Children fork from a server that has already imported the heavy
        # modules but holds none of the benchmark's arrays.
        ctx.set_forkserver_preload(["numpy", "sklearn.linear_model", "sklearn.svm",
                                    "vandrel._lumora_bindings"])
        return ctx
    except ValueError:
        return mp.get_context("spawn")


def measure_in_child(ctx, key, likelihood, use_bias, paths, needs, verbose, timeout,
                     blas_threads, clock):
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_memory_child,
                       args=(child, key, likelihood, use_bias, paths, needs, verbose,
                             blas_threads, clock))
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
    except Exception:  # noqa: BLE001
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
            gemv.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                             ctypes.c_double, dp, ctypes.c_int, dp, ctypes.c_int,
                             ctypes.c_double, dp, ctypes.c_int]
            gemv.restype = None
            col_major, trans = 102, 112

            def fn(Bf: np.ndarray, v: np.ndarray, out: np.ndarray) -> None:
                n, k = Bf.shape
                gemv(col_major, trans, n, k, 1.0, Bf.ctypes.data_as(dp), n,
                     v.ctypes.data_as(dp), 1, 0.0, out.ctypes.data_as(dp), 1)

            name = os.path.basename(path)
        except Exception:  # noqa: BLE001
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
    samples = []
    t_end = time.perf_counter() + budget
    while len(samples) < 20 or (time.perf_counter() < t_end and len(samples) < 5000):
        t0 = fit_clock()
        gemv_t(Bf, v, out)
        samples.append(fit_clock() - t0)
    return min(samples)


def predict_seconds(history: list[tuple[float, float]], scale: float,
                    default_exponent: float) -> tuple[float | None, float]:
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
    pass_ms: float | None = None
    bandwidth_ratio: float | None = None
    ratio_to_vandrel: float | None = None


def bench_method(prob: Problem, meth: Method, args, ctx, paths, limit: float,
                 history: list[tuple[float, float]]) -> Record:
    rec = Record(prob.family, prob.likelihood, prob.size_label, prob.n, prob.k,
                 meth.key, meth.label, prob.basis_bytes / 2**20)
    est, p = predict_seconds(history, prob.scale, meth.default_exponent)
    if est is not None and est > limit:
        rec.status = "skipped"
        rec.note = (f"skipped: one fit estimated at {est:.0f} s (> {limit:.0f} s limit), "
                    f"from the previous size with time ∝ size^{p:.1f}")
        return rec

    is_vandrel = meth.key == "vandrel"
    child_seconds = None
    extra: dict[str, Any] = {}
    if not args.no_memory:
        msg = measure_in_child(ctx, meth.key, prob.likelihood, prob.use_bias,
                               paths, meth.needs, is_vandrel,
                               timeout=max(120.0, 3.0 * limit),
                               blas_threads=args.blas_threads, clock=args.clock)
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
            dt, fitted, ex = run_fit(meth.key, prob.likelihood, prob.use_bias, prob.arrays,
                                     verbose=is_vandrel and "added" not in extra)
            for k_, v_ in ex.items():
                extra.setdefault(k_, v_)
            if dt > SLOW_FIT_SECONDS:
                times = [dt]
                rec.note = "1 run (slow fit)"
            else:
                for _ in range(args.repeats):
                    dt, fitted, ex = run_fit(meth.key, prob.likelihood, prob.use_bias,
                                             prob.arrays)
                    times.append(dt)
                    extra["decrease_warnings"] = ex.get("decrease_warnings")
    except Exception as exc:  # noqa: BLE001 - a failing fit is a result too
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
    if fitted is not None:
        rec.test_error = score(meth.key, prob.likelihood, prob.use_bias, fitted, prob.arrays)
    history.append((prob.scale, rec.seconds))
    return rec


# ---------------------------------------------------------------------------
# Reporting
# ---------------------------------------------------------------------------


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
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
              for i, h in enumerate(headers)]
    line = "  ".join(h.rjust(w) for h, w in zip(headers, widths))
    out = [line, "  ".join("-" * w for w in widths)]
    for r in rows:
        out.append("  ".join(c.rjust(w) for c, w in zip(r, widths)))
    return "\n".join(out)


def family_table(recs: list[Record], likelihood: str) -> str:
    err_head = "test NRMSE" if likelihood == "gaussian" else "test err"
    headers = ["N x K", "basis MB", "method", "time", "runs", "peer/V", "iters",
               "M", err_head, "peak MB"]
    if likelihood == "gaussian":
        headers += ["adds", "BtV pass", "BW ratio"]
    rows, notes = [], []
    for r in recs:
        row = [r.size, f"{r.basis_mb:.1f}", r.label]
        if r.status != "ok":
            row += [r.status] + ["-"] * (len(headers) - 4)
            notes.append(f"  {r.size} {r.label}: {r.note}")
        else:
            err = fmt(r.test_error, ".4f") if likelihood == "gaussian" else fmt(
                None if r.test_error is None else 100 * r.test_error, ".1f", "-") + (
                "%" if r.test_error is not None else "")
            row += [fmt_seconds(r.seconds), str(r.runs),
                    fmt(r.ratio_to_vandrel, ".2f") if r.method != "vandrel" else "1",
                    fmt(r.n_iter, "d"), fmt(r.M, "d"), err, fmt(r.peak_mb, ".1f")]
            if likelihood == "gaussian":
                if r.method == "vandrel":
                    row += [fmt(r.added, "d"),
                            fmt_seconds(r.pass_ms / 1e3) if r.pass_ms else "-",
                            fmt(r.bandwidth_ratio, ".1f")]
                else:
                    row += ["", "", ""]
            if r.method == "vandrel" and r.fit_status == 1:
                notes.append(f"  {r.size} Vandrel: status 1 (iteration cap reached "
                             "or no relevant function)")
            if r.decrease_warnings:
                notes.append(f"  {r.size} Vandrel: {r.decrease_warnings} "
                             "likelihood-decrease warning(s) printed by the core")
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
    peer_cols = [("rvr_raw", "RVR(X)/V"), ("ard", "ARD/V"), ("svr", "SVR/V"), ("svr_pre", "SVRpre/V"),
                 ("logreg_l1", "LogRegL1/V"), ("svc", "SVC/V")]
    headers = ["family", "N x K", "Vandrel", *[h for _, h in peer_cols], "SVR/RVR(X)",
               "V/BW bound", "V peak MB", "basis MB"]
    rows = []
    for (fam, size), recs in by_case.items():
        v = recs.get("vandrel")
        row = [fam, size, fmt_seconds(v.seconds) if v and v.status == "ok" else
               (v.status if v else "-")]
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
    except Exception:  # noqa: BLE001
        env["vandrel"] = "unknown"
    try:
        from threadpoolctl import threadpool_info

        load_bindings()  # so that the core's BLAS shows up too
        env["threadpools"] = [
            {k: d.get(k) for k in ("user_api", "internal_api", "version", "num_threads",
                                   "threading_layer", "architecture", "filepath")}
            for d in threadpool_info()
        ]
    except Exception as exc:  # noqa: BLE001
        env["threadpools"] = f"threadpoolctl unavailable ({exc})"
    return env


def print_environment(env: dict[str, Any]) -> None:
    print("Environment")
    for k in ("python", "platform", "numpy", "scipy", "scikit-learn", "vandrel",
              "cpu_count", "cpus_usable", "loadavg_start", "OPENBLAS_CORETYPE",
              "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "blas_threads_cap",
              "gemv_library"):
        print(f"  {k:22s} {env.get(k)}")
    pools = env.get("threadpools")
    if isinstance(pools, list):
        for d in pools:
            print(f"  {d['user_api']}: {d['internal_api']} {d['version']} ({d['architecture']}, "
                  f"{d['threading_layer']}): {d['num_threads']} threads  {d['filepath']}")
    else:
        print(f"  BLAS threads: {pools}")
    print()


def make_plot(all_recs: list[Record], path: Path) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except Exception as exc:  # noqa: BLE001
        return f"no plot: matplotlib does not import ({exc})"
    fams = list(dict.fromkeys(r.family for r in all_recs))
    ncols = min(3, len(fams))
    nrows = -(-len(fams) // ncols)
    fig, axes = plt.subplots(nrows, ncols, figsize=(4.6 * ncols, 3.9 * nrows), squeeze=False)
    for ax in axes.flat[len(fams):]:
        ax.set_visible(False)
    for ax, fam in zip(axes.flat, fams):
        recs = [r for r in all_recs if r.family == fam and r.status == "ok"]
        for label in dict.fromkeys(r.label for r in recs):
            pts = sorted((max(r.n, r.k), r.seconds) for r in recs if r.label == label)
            xs, ys = zip(*pts)
            ax.plot(xs, ys, "o-" if label == "Vandrel" else "s--", label=label,
                    lw=2.5 if label == "Vandrel" else 1.2)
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


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--quick", action="store_true", help="small sizes, ~30 s in all")
    g.add_argument("--full", action="store_true", help="sizes up to N, K = 5000 (long)")
    ap.add_argument("--repeats", type=int, default=3,
                    help="timed repeats after one warm-up (median reported); default 3")
    ap.add_argument("--peer-limit", type=float, default=None,
                    help="skip a fit whose estimated time exceeds this many seconds "
                         "(default 60; 10 with --quick; Vandrel gets 5x this)")
    ap.add_argument("--families", default=None,
                    help="comma-separated subset of: sinc-1d,rbf-5d,lin-tall,lin-wide,ripley-2d")
    ap.add_argument("--blas-threads", type=int, default=1, metavar="T",
                    help="cap every BLAS/OpenMP thread pool, the core's included, at T "
                         "threads (threadpoolctl); 0 leaves them as found. Default 1: "
                         "see benchmarks/README.md for why")
    ap.add_argument("--clock", choices=sorted(CLOCKS), default="wall",
                    help="time fits by wall clock (default) or by the process's CPU time; "
                         "cpu is steadier on a busy machine, meaningful with --blas-threads 1")
    ap.add_argument("--no-memory", action="store_true",
                    help="skip the peak-memory child processes")
    ap.add_argument("--plot", nargs="?", const="", default=None, metavar="PNG",
                    help="save a log-log plot of time vs size (default under benchmarks/results/)")
    ap.add_argument("--json", nargs="?", const="", default=None, metavar="PATH",
                    help="write every record as JSON (default under benchmarks/results/)")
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
    print(f"Vandrel fit benchmark, mode={mode}, repeats={args.repeats}, "
          f"peer limit={limit:.0f} s, memory={'off' if args.no_memory else 'on'}, "
          f"BLAS threads={'as found' if not args.blas_threads else args.blas_threads}, "
          f"clock={args.clock}\n")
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
                    rec = bench_method(prob, meth, args, ctx, paths, lim,
                                       history.setdefault(meth.key, []))
                    case_recs.append(rec)
                    print(f"   {prob.size_label:>10s} {meth.label:14s} "
                          f"{fmt_seconds(rec.seconds) if rec.status == 'ok' else rec.status}",
                          flush=True)
                v = case_recs[0]
                if v.status == "ok":
                    for r in case_recs[1:]:
                        if r.status == "ok" and v.seconds:
                            r.ratio_to_vandrel = r.seconds / v.seconds
                    if fam.likelihood == "gaussian":
                        pass_s = transposed_pass_seconds(prob.arrays["B"])
                        v.pass_ms = pass_s * 1e3
                        adds = v.added if v.added is not None else None
                        if adds is not None:
                            v.bandwidth_ratio = v.seconds / ((1 + adds) * pass_s)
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
    print("V/BW bound = Vandrel time / ((1 + additions) x one B^T v pass), additions")
    print("counted from the core's own 'Action summary' line of a verbose fit, the")
    print(f"pass being the fastest of many B^T v through {env['gemv_library']}")
    print("=" * 78)
    print(summary_table(all_recs))
    elapsed = time.perf_counter() - t_start
    env["loadavg_end"] = os.getloadavg()
    print(f"\nTotal wall time {elapsed:.0f} s; load average at start "
          f"{env['loadavg_start'][0]:.2f}, at end {env['loadavg_end'][0]:.2f} "
          f"(other work on the machine makes timings noisy).")

    stamp = time.strftime("%Y%m%d-%H%M%S")
    if args.plot is not None:
        path = Path(args.plot) if args.plot else RESULTS_DIR / f"bench_fit-{mode}-{stamp}.png"
        msg = make_plot(all_recs, path)
        print(msg or f"plot written to {path}")
    if args.json is not None:
        path = Path(args.json) if args.json else RESULTS_DIR / f"bench_fit-{mode}-{stamp}.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"environment": env, "elapsed_seconds": elapsed,
                                    "records": [asdict(r) for r in all_recs]}, indent=1,
                                   default=str))
        print(f"JSON written to {path}")
    del limiter
    return 0


if __name__ == "__main__":
    sys.exit(main())
