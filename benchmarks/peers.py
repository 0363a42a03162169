"""The methods: Vandrel's core and the peers it is timed against.

`METHODS` lists them; `run_fit` fits one method once (only the fit call is
timed) and `score` computes its test error. To add a peer: a `Method` line,
a branch in `run_fit` that builds the model and picks its input array, and
one in `score` for its prediction.
"""

from __future__ import annotations

import contextlib
import importlib.util
import math
import os
import re
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

# The clock of every fit and pass: wall time by default; the process's CPU
# time (all its threads) on request, which a loaded machine disturbs less.
CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}
_clock_name = "wall"


def set_clock(name: str) -> None:
    global _clock_name
    _clock_name = name


def fit_clock() -> float:
    return CLOCKS[_clock_name]()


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
    except Exception:
        found = importlib.util.find_spec("vandrel")
        if found is None or not found.submodule_search_locations:
            raise
        pkg_dir = Path(list(found.submodule_search_locations)[0])
        candidates = sorted(pkg_dir.glob("_lumora_bindings*.so"))
        if not candidates:
            raise
        mspec = importlib.util.spec_from_file_location("vandrel._lumora_bindings", candidates[0])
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
            except Exception:
                pass
            os.dup2(saved, 1)
            os.close(saved)
            tmp.seek(0)
            buf["text"] = tmp.read().decode("utf-8", "replace")


ACTION_SUMMARY = re.compile(r"Action summary: Added (-?\d+), Deleted (-?\d+), Re-estimated (-?\d+)")


def parse_action_summary(text: str) -> dict[str, int] | None:
    m = ACTION_SUMMARY.search(text)
    if not m:
        return None
    return {"added": int(m[1]), "deleted": int(m[2]), "reestimated": int(m[3])}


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


# Vandrel first in each likelihood: the peers' ratios are taken against it.
METHODS = [
    Method("vandrel", "Vandrel", "gaussian", ("B", "y"), 2.0, is_peer=False),
    # The user's path: vandrel.RVR on the raw inputs, kernel computation included
    # (kernel problems only, where "G" holds the RBF kernel's gamma).
    Method("rvr_raw", "RVR(X)", "gaussian", ("X", "y", "G"), 2.0),
    Method("ard", "ARDRegression", "gaussian", ("B", "y"), 3.0),
    Method("svr", "SVR(rbf)", "gaussian", ("X", "y"), 2.0),
    Method("svr_pre", "SVR(precomp)", "gaussian", ("P", "y"), 2.0),
    Method("krr", "KernelRidge", "gaussian", ("P", "y"), 3.0),
    Method("gpr", "GPRegressor", "gaussian", ("X", "y", "G"), 3.0),
    Method("vandrel", "Vandrel", "bernoulli", ("B", "y"), 3.0, is_peer=False),
    Method("rvc_raw", "RVC(X)", "bernoulli", ("X", "y", "G"), 3.0),
    Method("logreg_l1", "LogReg-L1", "bernoulli", ("B", "y"), 2.0),
    Method("svc", "SVC(rbf)", "bernoulli", ("X", "y"), 2.0),
    Method("gpc", "GPClassifier", "bernoulli", ("X", "y", "G"), 3.0),
]


def methods_for(likelihood: str) -> list[Method]:
    return [m for m in METHODS if m.likelihood == likelihood]


def run_fit(
    key: str, likelihood: str, use_bias: bool, arrays: dict[str, np.ndarray], verbose: bool = False
) -> tuple[float, Any, dict[str, Any]]:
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
        if likelihood == "bernoulli":
            extra["mode_searches"] = getattr(est, "mode_searches", None)
            extra["lbfgs_mode_searches"] = getattr(est, "lbfgs_mode_searches", None)
        return dt, res, extra
    gamma = float(np.asarray(arrays["G"]).reshape(-1)[0]) if "G" in arrays else None
    if key == "rvr_raw":
        from vandrel import RVR

        model = RVR(kernel="rbf", gamma=gamma, fit_intercept=use_bias)
        data = arrays["X"]
    elif key == "rvc_raw":
        from vandrel import RVC

        model = RVC(kernel="rbf", gamma=gamma, fit_intercept=use_bias)
        data = arrays["X"]
    elif key == "krr":
        from sklearn.kernel_ridge import KernelRidge

        model, data = KernelRidge(kernel="precomputed"), arrays["P"]
    elif key == "gpr":
        from sklearn.gaussian_process import GaussianProcessRegressor
        from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel

        # The problem's RBF width as the starting length scale; amplitude and
        # noise level are fitted by maximising the marginal likelihood.
        kernel = ConstantKernel() * RBF(math.sqrt(0.5 / gamma)) + WhiteKernel()
        model = GaussianProcessRegressor(kernel=kernel, normalize_y=True)
        data = arrays["X"]
    elif key == "gpc":
        from sklearn.gaussian_process import GaussianProcessClassifier
        from sklearn.gaussian_process.kernels import RBF, ConstantKernel

        kernel = ConstantKernel() * RBF(math.sqrt(0.5 / gamma))
        model, data = GaussianProcessClassifier(kernel=kernel), arrays["X"]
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
    if key in ("rvr_raw", "rvc_raw"):
        extra["M"] = int(len(model.relevant_indices_)) + int(use_bias)
        extra["n_iter"] = int(np.max(model.n_iter_))
    elif key in ("krr", "gpr", "gpc"):
        extra["M"] = int(arrays["y"].shape[0])  # every training point
        extra["n_iter"] = None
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


def score(
    key: str, likelihood: str, use_bias: bool, fitted: Any, arrays: dict[str, np.ndarray]
) -> float:
    """Test error: NRMSE against the noise-free function, or 1 - accuracy."""
    if key == "vandrel":
        Bt = _with_bias(arrays["Bt"], use_bias)
        idx = fitted["relevant_idx"]
        f = Bt[:, idx] @ fitted["mean"] if len(idx) else np.zeros(Bt.shape[0])
        pred = f if likelihood == "gaussian" else (_sigmoid(f) > 0.5).astype(float)
    elif key in ("ard", "logreg_l1"):
        pred = fitted.predict(arrays["Bt"])
    elif key in ("svr", "svc", "rvr_raw", "rvc_raw", "gpr", "gpc"):
        pred = fitted.predict(arrays["Xt"])
    elif key in ("svr_pre", "krr"):
        pred = fitted.predict(arrays["Pt"])
    else:
        raise KeyError(key)
    ft = arrays["ft"]
    if likelihood == "gaussian":
        return float(np.sqrt(np.mean((pred - ft) ** 2)) / np.std(ft))
    return float(np.mean(pred != ft))
