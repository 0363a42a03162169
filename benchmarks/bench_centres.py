#!/usr/bin/env python
"""Accuracy of RVR with n_basis candidate centres against the full basis.

For each Gaussian kernel problem of the benchmark (``problems.py``) and each
number of centres, the centres are chosen by three rules, and the fit on the
N × n_basis basis is scored on the test set (RMSE against the noise-free
function over its standard deviation), averaged over several seeds:

* ``random``: n_basis training inputs uniformly without replacement, the
  rule ``RVR(n_basis=...)`` uses;
* ``kmeans++``: k-means++ seeding in the kernel's feature space (each next
  centre drawn with probability proportional to its squared feature-space
  distance 2 − 2 k(x, c) to the nearest centre so far);
* ``pivoted-chol``: the pivots of a greedy pivoted Cholesky factorisation of
  the kernel matrix (each next centre the input worst approximated by the
  centres so far), a deterministic leverage-like rule.

Every fit goes through the core on the same standardised targets, as the
estimator's own basis path does. This is a benchmark, never a test.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from problems import make_friedman10d, make_rbf5d, make_sinc

from vandrel import Lumora
from vandrel._gaussian import TargetScale

FAMILIES = {"sinc-1d": make_sinc, "rbf-5d": make_rbf5d, "friedman-10d": make_friedman10d}


def rbf(a: np.ndarray, b: np.ndarray, gamma: float) -> np.ndarray:
    d2 = (a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2.0 * a @ b.T
    return np.exp(-gamma * np.maximum(d2, 0.0))


def kmeans_pp(X: np.ndarray, m: int, rng: np.random.Generator, gamma: float) -> np.ndarray:
    chosen = [int(rng.integers(len(X)))]
    distance = 2.0 - 2.0 * rbf(X, X[chosen], gamma)[:, 0]
    for _ in range(m - 1):
        p = np.maximum(distance, 0.0)
        chosen.append(int(rng.choice(len(X), p=p / p.sum())))
        distance = np.minimum(distance, 2.0 - 2.0 * rbf(X, X[chosen[-1:]], gamma)[:, 0])
    return np.unique(chosen)


def pivoted_cholesky(X: np.ndarray, m: int, gamma: float) -> np.ndarray:
    residual = np.ones(len(X))
    factor = np.zeros((m, len(X)))
    chosen = []
    for i in range(m):
        j = int(np.argmax(residual))
        if residual[j] <= 1e-12:  # the kernel matrix has numerical rank i
            break
        chosen.append(j)
        column = rbf(X, X[[j]], gamma)[:, 0] - factor[:i].T @ factor[:i, j]
        factor[i] = column / np.sqrt(residual[j])
        residual = np.maximum(residual - factor[i] ** 2, 0.0)
    return np.sort(chosen)


def fit_and_score(X, y, Xt, ft, gamma, centres) -> tuple[float, int]:
    scale = TargetScale.of(y, centre=True)
    basis = rbf(X, X[centres], gamma)
    result = Lumora(use_bias=True, iterations=50_000).inference(basis, scale.standardise(y))
    idx = np.asarray(result["relevant_idx"])
    design = np.hstack([rbf(Xt, X[centres], gamma), np.ones((len(Xt), 1))])
    predicted = scale.offset + scale.scale * (design[:, idx] @ result["mean"])
    return float(np.sqrt(np.mean((predicted - ft) ** 2)) / np.std(ft)), int(
        np.sum(idx < len(centres))
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=2000, help="training set size (default 2000)")
    parser.add_argument("--seeds", type=int, default=3, help="problems per family (default 3)")
    parser.add_argument("--n-basis", default="50,100,200,500", help="numbers of centres")
    parser.add_argument("--families", default=",".join(FAMILIES))
    args = parser.parse_args()
    from threadpoolctl import threadpool_limits

    threadpool_limits(1)
    sizes = [int(s) for s in args.n_basis.split(",")]
    rules = ("random", "kmeans++", "pivoted-chol")
    print(f"N = {args.n}, {args.seeds} seeds; test NRMSE mean ± sd (relevance vectors)\n")
    print("| family | n_basis | " + " | ".join(rules) + " |")
    print("|---|---|" + "---|" * len(rules))
    for family in args.families.split(","):
        scores: dict = {}
        start = time.process_time()
        for seed in range(args.seeds):
            a = FAMILIES[family](args.n, seed).arrays
            X, y, Xt, ft, gamma = a["X"], a["y"], a["Xt"], a["ft"], float(a["G"])
            scores.setdefault("full", []).append(
                fit_and_score(X, y, Xt, ft, gamma, np.arange(args.n))
            )
            for m in sizes:
                for rule in rules:
                    rng = np.random.default_rng(1000 + seed)
                    if rule == "random":
                        centres = np.sort(rng.choice(args.n, m, replace=False))
                    elif rule == "kmeans++":
                        centres = kmeans_pp(X, m, rng, gamma)
                    else:
                        centres = pivoted_cholesky(X, m, gamma)
                    scores.setdefault((m, rule), []).append(
                        fit_and_score(X, y, Xt, ft, gamma, centres)
                    )

        def cell(key, scores=scores) -> str:
            v = np.array(scores[key])
            return f"{v[:, 0].mean():.3f} ± {v[:, 0].std():.3f} ({v[:, 1].mean():.0f})"

        print(f"| {family} | full ({args.n}) | {cell('full')} | | |")
        for m in sizes:
            print(f"| {family} | {m} | " + " | ".join(cell((m, r)) for r in rules) + " |")
        print(f"<!-- {family}: {time.process_time() - start:.0f} s CPU -->", flush=True)


if __name__ == "__main__":
    main()
