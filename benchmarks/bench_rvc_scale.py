#!/usr/bin/env python
"""RVC at scale: RVC(n_basis=m) against SVC and LogisticRegression on Nystroem features.

Each fit runs in a fresh child process (CPU seconds with one BLAS thread) on
the same split of a make_classification problem: 8 features, 5 of them
informative, N = 10⁵ training rows and 2·10⁴ held out. The three models:

* ``RVC(n_basis=m)``: the RBF kernel (gamma='scale') at m training inputs drawn
  at random, fitted on the N × m basis, with ``schedule='fast'`` (``RVC-fast``)
  or ``'exact'`` (``RVC-exact``);
* ``Nystroem + LogisticRegression``: the same kernel approximated on m random
  rows, then a logistic regression with scikit-learn's default C;
* ``SVC``: the exact RBF kernel machine. Its time grows as N² or worse, so it
  is fitted on the first ``--svc-rows`` training rows (all of them when that
  is N) and reported with the rows it saw.

``--full-basis N`` prints instead the test error of RVC on the full N × N
basis against ``n_basis`` centres (``--centres``) on the same problem, both
schedules, each fit in its own child process.

A benchmark, never a test: it asserts nothing. ``--quick`` divides N by 10.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_large import in_child

HELD_OUT = 20_000


def data(n: int, seed: int) -> tuple[np.ndarray, ...]:
    from sklearn.datasets import make_classification

    X, y = make_classification(
        n_samples=n + HELD_OUT,
        n_features=8,
        n_informative=5,
        n_redundant=1,
        flip_y=0.02,
        random_state=seed,
    )
    return X[:n], y[:n], X[n:], y[n:]


def fit_case(model: str, n: int, m: int, svc_rows: int, seed: int) -> dict[str, Any]:
    """One fit; ``model`` is RVC-fast, RVC-exact, Nystroem+LR or SVC, and m = 0
    asks RVC for the full basis."""
    from sklearn.kernel_approximation import Nystroem
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.svm import SVC

    from vandrel import RVC

    X, y, Xt, yt = data(n, seed)
    gamma = 1.0 / (X.shape[1] * X.var())  # gamma='scale'
    rows = n
    if model.startswith("RVC"):
        schedule = model.partition("-")[2] or "exact"
        estimator = RVC(n_basis=m or None, random_state=seed, schedule=schedule)
    elif model == "Nystroem+LR":
        estimator = make_pipeline(
            Nystroem(gamma=gamma, n_components=m, random_state=seed),
            LogisticRegression(max_iter=1000),
        )
    else:
        estimator = SVC(gamma="scale")
        rows = min(n, svc_rows)
    cpu = time.process_time()
    estimator.fit(X[:rows], y[:rows])
    fit_cpu = time.process_time() - cpu
    cpu = time.process_time()
    error = float(np.mean(estimator.predict(Xt) != yt))
    result = {
        "model": model,
        "rows": rows,
        "fit_cpu": fit_cpu,
        "predict_cpu": time.process_time() - cpu,
        "test_error": error,
    }
    if model.startswith("RVC"):
        result.update(relevant=len(estimator.relevance_vectors_), n_iter=int(estimator.n_iter_[0]))
    elif model == "SVC":
        result.update(relevant=int(estimator.support_.size))
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000, help="training rows")
    parser.add_argument("--m", type=int, default=300, help="centres / Nystroem components")
    parser.add_argument("--svc-rows", type=int, default=20_000)
    parser.add_argument("--models", default="RVC-fast,RVC-exact,Nystroem+LR,SVC")
    parser.add_argument("--full-basis", type=int, default=0, metavar="N")
    parser.add_argument("--centres", default="100,200,300", help="n_basis values of --full-basis")
    parser.add_argument("--quick", action="store_true", help="N divided by 10")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=7200.0, help="per fit, seconds")
    args = parser.parse_args()
    if args.full_basis:
        full_basis_table(args)
        return
    n = args.n // 10 if args.quick else args.n
    print(f"### RVC at scale: N = {n:,} training rows, {HELD_OUT:,} held out, m = {args.m}\n")
    print("| model | rows fitted | fit CPU s | predict CPU s | test error | kept |")
    print("|---|---:|---:|---:|---:|---:|")
    for model in args.models.split(","):
        r = in_child(fit_case, model, n, args.m, args.svc_rows, args.seed, timeout=args.timeout)
        if "error" in r:
            print(f"| {model} | | | | {r['error']} | |")
            continue
        kept = r.get("relevant", "")
        print(
            f"| {model} | {r['rows']:,} | {r['fit_cpu']:.1f} | {r['predict_cpu']:.2f} "
            f"| {r['test_error']:.4f} | {kept} |",
            flush=True,
        )


def full_basis_table(args: argparse.Namespace) -> None:
    n = args.full_basis
    print(f"### RVC: full basis against n_basis centres, N = {n:,}, {HELD_OUT:,} held out\n")
    print("| basis | schedule | fit CPU s | test error | kept | iterations |")
    print("|---|---|---:|---:|---:|---:|")
    for m in [0] + [int(c) for c in args.centres.split(",")]:
        for schedule in ("fast", "exact"):
            r = in_child(fit_case, f"RVC-{schedule}", n, m, 0, args.seed, timeout=args.timeout)
            basis = f"full ({n})" if m == 0 else f"n_basis={m}"
            if "error" in r:
                print(f"| {basis} | {schedule} | | {r['error']} | | |")
                continue
            print(
                f"| {basis} | {schedule} | {r['fit_cpu']:.1f} | {r['test_error']:.4f} "
                f"| {r['relevant']} | {r['n_iter']} |",
                flush=True,
            )


if __name__ == "__main__":
    main()
