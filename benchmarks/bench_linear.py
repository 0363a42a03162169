#!/usr/bin/env python
"""ARDRegressor as a drop-in linear model at scale: sparsity, streams, sparse X.

Three cases, each in a fresh child process that builds its own data and
records its peak resident memory before and after the fit (CPU seconds with
one BLAS thread):

* ``threshold``: the features kept by ARDRegressor with the default
  ``threshold_lambda=1e4`` and with ``np.inf`` (what the evidence alone
  keeps), against the true ones and scikit-learn's ARDRegression, with the
  R² on 10⁵ test rows: N = 2·10⁵, K = 20 with 3 true features, and
  N = 10⁶, K = 100 with 10 (standard normal X, unit noise, weights of
  magnitude 1 to 3).
* ``stream``: ``partial_fit`` over a stream of 10⁷ rows (K = 20, 3 true
  features, columns offset by 1000) generated batch by batch of 10⁵ rows, so
  that no more than a batch exists at a time; the peak memory against that of
  one batch, and the final model against the truth.
* ``sparse``: a text-like problem, N = 10⁵ documents, K = 2000 words, 0.5 %
  of the entries nonzero (counts, ten words a document), 20 words carry y;
  the peak memory of the fit of the CSR matrix against the 1.5 GB its dense
  copy would take.
* ``sparse-wide``: the same at K = 10⁴ words and 0.1 % nonzero (ten words a
  document), the issue's problem. The core holds the 0.8 GB Gram matrix once,
  but the exact schedule keeps about a third of the 10⁴ words in the model
  (the evidence alone cannot rule out a word whose noise correlation with y
  exceeds its share, about 32 % of them; threshold_lambda prunes them after
  the fit), and re-estimating the noise every fifth iteration recomputes the
  factors of every candidate, K·M² work each time. The full fit would take
  thousands of such iterations, so this case stops after ``--wide-iterations``
  and reports the memory, the time to the first iteration (the statistics
  and the check of the Gram matrix) and the time per iteration split between
  the noise-update iterations and the others.

A benchmark, never a test: it asserts nothing. ``--quick`` divides the sizes
by 10.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings
from typing import Any

import numpy as np
from sklearn.exceptions import ConvergenceWarning

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_large import in_child


def _status(field: str) -> int:
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith(field))
    return int(line.split()[1]) * 1024


def resident() -> int:
    """The resident memory of this process now, in bytes; its peak starts again from here."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    return _status("VmRSS:")


def peak() -> int:
    """The peak resident memory since the last ``resident()``, in bytes (Linux)."""
    return _status("VmHWM:")


def problem(
    n: int, k: int, n_true: int, seed: int, offset: float = 0.0, block: int = 0
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Rows of block ``block``; the weights depend on ``seed`` only."""
    rng = np.random.default_rng([seed, n, block])
    X = rng.standard_normal((n, k)) + offset
    w = np.zeros(k)
    signs = np.random.default_rng(seed).choice([-1.0, 1.0], n_true)
    w[:n_true] = signs * np.linspace(1.0, 3.0, n_true)
    return X, (X - offset) @ w + rng.standard_normal(n), w


def r2(model: Any, X: np.ndarray, y: np.ndarray) -> float:
    return float(1.0 - np.mean((y - model.predict(X)) ** 2) / np.var(y))


def threshold_case(n: int, k: int, n_true: int) -> dict[str, Any]:
    from sklearn.linear_model import ARDRegression

    from vandrel import ARDRegressor

    X, y, w = problem(n, k, n_true, 0)
    Xt, yt, _ = problem(100_000, k, n_true, 0, block=1)
    out: dict[str, Any] = {"n": n, "k": k, "n_true": n_true}
    models = {
        "threshold 1e4": ARDRegressor(),
        "threshold inf": ARDRegressor(threshold_lambda=np.inf),
    }
    if n * k <= 2 * 10**7:
        models["ARDRegression"] = ARDRegression()
    for name, model in models.items():
        cpu = time.process_time()
        model.fit(X, y)
        kept = np.flatnonzero(model.coef_)
        out[name] = {
            "kept": len(kept),
            "true kept": int(np.sum(w[kept] != 0)),
            "test R2": r2(model, Xt, yt),
            "cpu": time.process_time() - cpu,
        }
    return out


def stream_case(n: int, batch: int) -> dict[str, Any]:
    from vandrel import ARDRegressor

    model = ARDRegressor()
    base = resident()
    cpu = time.process_time()
    for index in range(n // batch):
        X, y, w = problem(batch, 20, 3, 0, offset=1000.0, block=index + 1)
        model.partial_fit(X, y)
        if index == 0:
            first = peak() - base
        del X, y
    cpu = time.process_time() - cpu
    Xt, yt, _ = problem(100_000, 20, 3, 0, offset=1000.0, block=0)
    return {
        "rows": model.n_samples_seen_,
        "batch_mb": batch * 20 * 8 / 2**20,
        "peak_after_first_batch_mb": first / 2**20,
        "peak_after_all_mb": (peak() - base) / 2**20,
        "cpu": cpu,
        "kept": np.flatnonzero(model.coef_).tolist(),
        "coef_error": float(np.max(np.abs(model.coef_ - w))),
        "test R2": r2(model, Xt, yt),
    }


def sparse_case(
    n: int, k: int, density: float, max_iter: int = 50_000, schedule: str = "exact"
) -> dict[str, Any]:
    import scipy.sparse as sp

    from vandrel import ARDRegressor

    rng = np.random.default_rng(0)
    # density · k words a document at random columns (duplicates summed), built
    # row-wise so that no n × k index array is ever formed.
    per_row = max(1, round(density * k))

    def documents(count: int) -> sp.csr_matrix:
        words = sp.csr_matrix(
            (
                rng.poisson(1.0, count * per_row) + 1.0,
                rng.integers(0, k, count * per_row),
                np.arange(0, count * per_row + 1, per_row),
            ),
            shape=(count, k),
        )
        words.sum_duplicates()
        return words

    X = documents(n)
    w = np.zeros(k)
    words = rng.choice(k, 20, replace=False)
    w[words] = rng.choice([-1.0, 1.0], 20) * rng.uniform(1.0, 3.0, 20)
    y = X @ w + 0.5 * rng.standard_normal(n)
    # Held-out documents of the same kind, drawn after the training data.
    n_test = 10_000
    X_test = documents(n_test)
    y_test = X_test @ w + 0.5 * rng.standard_normal(n_test)
    # CPU time at each iteration; "iteration" counts from 1. Under 'exact' the
    # noise is re-estimated (a rebuild of every factor) in the first ten and
    # every fifth; under 'fast' a rebuild is an iteration of its own (a noise
    # update or a polish).
    marks: list[tuple[float, int, int, str]] = []

    def callback(figures: dict[str, Any]) -> None:
        marks.append(
            (time.process_time(), figures["iteration"], figures["n_relevant"], figures["action"])
        )
        if figures["iteration"] % 500 == 0:
            print(
                f"  [{schedule}] iteration {figures['iteration']}: M = {figures['n_relevant']}, "
                f"CPU {marks[-1][0] - cpu:.1f} s",
                file=sys.stderr,
                flush=True,
            )

    base = resident()
    cpu = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model = ARDRegressor(max_iter=max_iter, schedule=schedule, callback=callback).fit(X, y)
    end = time.process_time()
    peak_mb = (peak() - base) / 2**20
    kept = np.flatnonzero(model.coef_)
    times = np.diff([m[0] for m in marks])
    iteration = np.array([m[1] for m in marks[1:]])
    action = np.array([m[3] for m in marks[1:]])
    if schedule == "exact":
        rebuild = (iteration <= 10) | (iteration % 5 == 0)
    else:
        rebuild = (iteration <= 10) | (action == "noise_update") | (action == "polish")
    return {
        "schedule": schedule,
        "X_mb": (X.data.nbytes + X.indices.nbytes + X.indptr.nbytes) / 2**20,
        "dense_mb": n * k * 8 / 2**20,
        "gram_mb": k * k * 8 / 2**20,
        "peak_beyond_X_mb": peak_mb,
        "cpu": end - cpu,
        "cpu to first iteration": marks[0][0] - cpu,
        "iterations": int(model.n_iter_),
        "converged": bool(model.n_iter_ < max_iter),
        "in model (M)": marks[-1][2],
        "noise-update iterations CPU": float(times[rebuild].sum()),
        "other iterations CPU": float(times[~rebuild].sum()),
        "ms per noise update at the end": 1e3 * float(np.mean(times[rebuild][-10:])),
        "ms per other iteration at the end": 1e3 * float(np.mean(times[~rebuild][-40:])),
        "kept": len(kept),
        "true kept": int(np.sum(w[kept] != 0)),
        "rebuilds": int(model.n_rebuilds_),
        "noise updates": int(model.n_noise_updates_),
        "train R2": float(1 - np.mean((y - model.predict(X)) ** 2) / np.var(y)),
        "test MSE": float(np.mean((y_test - model.predict(X_test)) ** 2)),
        "noise variance": 0.25,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "cases", nargs="*", default=["threshold", "stream", "sparse", "sparse-wide"]
    )
    parser.add_argument("--wide-iterations", type=int, default=400)
    parser.add_argument("--schedule", choices=["exact", "fast"], default="exact")
    parser.add_argument(
        "--wide-size",
        type=int,
        nargs=2,
        metavar=("N", "K"),
        help="documents and words of sparse-wide (default 10⁵ and 10⁴)",
    )
    parser.add_argument("--quick", action="store_true", help="sizes divided by 10")
    args = parser.parse_args()
    q = 10 if args.quick else 1
    if "threshold" in args.cases:
        for n, k, n_true in ((200_000 // q, 20, 3), (1_000_000 // q, 100, 10)):
            r = in_child(threshold_case, n, k, n_true, timeout=3600)
            print(f"\n### threshold_lambda, N = {n:,}, K = {k}, {n_true} true features\n")
            print("| model | kept | true kept | test R² | CPU s |\n|---|---:|---:|---:|---:|")
            for name in ("threshold 1e4", "threshold inf", "ARDRegression"):
                if name in r:
                    m = r[name]
                    print(
                        f"| {name} | {m['kept']} | {m['true kept']} | {m['test R2']:.6f} "
                        f"| {m['cpu']:.2f} |"
                    )
            if "error" in r:
                print(r["error"])
    if "stream" in args.cases:
        r = in_child(stream_case, 10**7 // q, 100_000, timeout=3600)
        print("\n### partial_fit over a stream of batches\n")
        print(r)
    if "sparse" in args.cases:
        r = in_child(sparse_case, 100_000 // q, 2000 // q, 0.005 * q, timeout=3600)
        print("\n### sparse X\n")
        print(r)
    if "sparse-wide" in args.cases:
        n, k = args.wide_size or (100_000 // q, 10_000 // q)
        r = in_child(
            sparse_case, n, k, 10.0 / k, args.wide_iterations, args.schedule, timeout=3 * 3600
        )
        print(f"\n### sparse X, N = {n}, K = {k}, {args.schedule}, cap {args.wide_iterations}\n")
        print(r)
    print("\n(memory in MB above the resident memory before the fit)")


if __name__ == "__main__":
    main()
