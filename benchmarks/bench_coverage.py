#!/usr/bin/env python
"""Coverage of RVR's ±2σ predictive band on test data, against a Gaussian process.

``RVR.predict(X, return_std=True)`` gives the mean and standard deviation of a
new observation, σ²(x) = 1/β + φ(x)ᵀ Σ φ(x). If the model were right, a new
target would fall within mean ± 2σ with probability 95.4 %. This script
measures how often it does, on fresh noisy targets of the standard problems,
for RVR and for scikit-learn's GaussianProcessRegressor fitted to the same
data:

* ``sinc``: y = sin(x)/x + N(0, 0.1²), x ~ U(−10, 10);
* ``friedman1``: ``make_friedman1`` (10 inputs of which 5 matter) + N(0, 1);
* ``friedman2``: ``make_friedman2`` + N(0, 125²) (signal to noise about 3);
* ``friedman3``: ``make_friedman3`` + N(0, 0.1²) (signal to noise about 3);
* ``smooth5d``: Friedman's first function on 5 inputs in [0, 1]⁵ + N(0, 1)
  (the benchmark's ``rbf-5d`` problem).

Besides test inputs from the training distribution ("inside"), ``sinc`` and
``smooth5d`` are scored on inputs away from the data ("outside": 10 < |x| < 15
for sinc, [1, 1.5]⁵ beyond a corner of the cube for smooth5d), where RVR's
band returns to the noise level while the process's widens.

The methods, on inputs standardised on the training set:

* ``RVR evidence``: RVR with the ``gamma`` of largest evidence
  (``log_marginal_likelihood_``) on a grid, restricted to kernels wider than
  the median nearest-neighbour distance of the inputs (narrower ones reach a
  spurious maximum of the interpolating model);
* ``RVR CV``: RVR with the ``gamma`` of least 5-fold cross-validated squared
  error on the same grid (up to n = 200 by default, ``--cv-max-n``: at
  n = 1000 the search's fits of the narrow kernels take minutes each case);
* ``GP``: ``ConstantKernel() * RBF() + WhiteKernel()`` with ``normalize_y``,
  its amplitude, one length scale and noise level fitted by maximum marginal
  likelihood (two restarts of the optimiser).

It is a benchmark, never a test. ``make bench-coverage`` runs the default:
n = 20, 50, 200, 1000 and three seeds, about 15 minutes of CPU time, most
of it the Gaussian process at n = 1000.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np
from sklearn.datasets import make_friedman1, make_friedman2, make_friedman3
from sklearn.exceptions import ConvergenceWarning
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.neighbors import NearestNeighbors
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from problems import friedman1_5

from vandrel import RVR, EmptyModelWarning

N_TEST = 2000
#: P(|z| < 2) for a standard normal z: the coverage of a correct ±2σ band.
NOMINAL = math.erf(2.0 / math.sqrt(2.0))
GAMMAS = np.logspace(-2.5, 1.5, 13)  # in units of the standardised inputs


@dataclass
class Data:
    X: np.ndarray
    y: np.ndarray
    tests: dict[str, tuple[np.ndarray, np.ndarray]]  # region -> (inputs, noisy targets)


def sinc(n: int, rng: np.random.Generator) -> Data:
    def draw(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return x[:, None], np.sinc(x / np.pi) + 0.1 * rng.standard_normal(x.size)

    X, y = draw(rng.uniform(-10.0, 10.0, n))
    far = rng.uniform(10.0, 15.0, N_TEST) * rng.choice([-1.0, 1.0], N_TEST)
    return Data(X, y, {"inside": draw(rng.uniform(-10.0, 10.0, N_TEST)), "outside": draw(far)})


def friedman(make: Callable, noise: float, **options) -> Callable:
    def build(n: int, rng: np.random.Generator) -> Data:
        seed = int(rng.integers(2**31))
        X, f = make(n + N_TEST, noise=0.0, random_state=seed, **options)
        y = f + noise * rng.standard_normal(f.size)
        return Data(X[:n], y[:n], {"inside": (X[n:], y[n:])})

    return build


def smooth5d(n: int, rng: np.random.Generator) -> Data:
    def draw(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return x, friedman1_5(x) + rng.standard_normal(len(x))

    X, y = draw(rng.uniform(0.0, 1.0, (n, 5)))
    return Data(
        X,
        y,
        {
            "inside": draw(rng.uniform(0.0, 1.0, (N_TEST, 5))),
            "outside": draw(rng.uniform(1.0, 1.5, (N_TEST, 5))),
        },
    )


PROBLEMS: dict[str, Callable[[int, np.random.Generator], Data]] = {
    "sinc": sinc,
    "friedman1": friedman(make_friedman1, 1.0, n_features=10),
    "friedman2": friedman(make_friedman2, 125.0),
    "friedman3": friedman(make_friedman3, 0.1),
    "smooth5d": smooth5d,
}


def standardise(X: np.ndarray, *others: np.ndarray) -> list[np.ndarray]:
    mean, scale = X.mean(0), X.std(0)
    scale[scale == 0] = 1.0
    return [(A - mean) / scale for A in (X, *others)]


def rvr_by_evidence(X: np.ndarray, y: np.ndarray) -> RVR:
    # Kernels narrower than the inputs' spacing let every point have its own
    # basis function; the evidence of that degenerate fit is not comparable.
    spacing = np.median(NearestNeighbors(n_neighbors=2).fit(X).kneighbors(X)[0][:, 1])
    best = None
    for gamma in GAMMAS[1.0 / (2.0 * GAMMAS) > spacing**2]:
        model = RVR(gamma=gamma).fit(X, y)
        if best is None or model.log_marginal_likelihood_ > best.log_marginal_likelihood_:
            best = model
    return best if best is not None else RVR(gamma=GAMMAS[0]).fit(X, y)


def rvr_by_cv(X: np.ndarray, y: np.ndarray) -> RVR:
    search = GridSearchCV(
        RVR(),
        {"gamma": GAMMAS},
        cv=KFold(5, shuffle=True, random_state=0),
        scoring="neg_mean_squared_error",
    )
    return search.fit(X, y).best_estimator_


def gp(X: np.ndarray, y: np.ndarray) -> GaussianProcessRegressor:
    kernel = ConstantKernel() * RBF(1.0, (1e-2, 1e3)) + WhiteKernel(0.1, (1e-6, 1e1))
    model = GaussianProcessRegressor(
        kernel=kernel, normalize_y=True, n_restarts_optimizer=2, random_state=0
    )
    return model.fit(X, y)


METHODS: dict[str, Callable] = {"RVR evidence": rvr_by_evidence, "RVR CV": rvr_by_cv, "GP": gp}


def run_case(problem: str, n: int, seed: int, cv_max_n: int) -> list[dict]:
    rng = np.random.default_rng([seed, n, list(PROBLEMS).index(problem)])
    data = PROBLEMS[problem](n, rng)
    regions = list(data.tests)
    X, *tests = standardise(data.X, *(data.tests[r][0] for r in regions))
    records = []
    for method, fit in METHODS.items():
        if method == "RVR CV" and n > cv_max_n:
            continue
        t0 = time.process_time()
        model = fit(X, data.y)
        cpu = time.process_time() - t0
        for region, Xt in zip(regions, tests):
            yt = data.tests[region][1]
            mean, std = model.predict(Xt, return_std=True)
            records.append(
                dict(
                    problem=problem,
                    n=n,
                    seed=seed,
                    method=method,
                    region=region,
                    coverage=float(np.mean(np.abs(yt - mean) <= 2.0 * std)),
                    # Mean squared standardised error: 1 for a calibrated band.
                    z2=float(np.mean(((yt - mean) / std) ** 2)),
                    rmse=float(np.sqrt(np.mean((yt - mean) ** 2))),
                    cpu=cpu,
                    n_relevant=len(model.relevant_indices_) if isinstance(model, RVR) else n,
                )
            )
    return records


def rows(records: list[dict]) -> list[list[str]]:
    """Mean coverage over the seeds (lowest in brackets), per problem, region and n."""
    methods = list(METHODS)
    keys = sorted(
        {(r["problem"], r["region"], r["n"]) for r in records},
        key=lambda k: (list(PROBLEMS).index(k[0]), k[1], k[2]),
    )
    out = [["problem", "test inputs", "n", "seeds", *methods, "relevance vectors"]]
    for problem, region, n in keys:
        seeds = {
            r["seed"]
            for r in records
            if (r["problem"], r["region"], r["n"]) == (problem, region, n)
        }
        cells = [problem, region, str(n), str(len(seeds))]
        for m in methods:
            cov = [
                r["coverage"]
                for r in records
                if (r["problem"], r["region"], r["n"], r["method"]) == (problem, region, n, m)
            ]
            cells.append(f"{100 * np.mean(cov):.0f} % ({100 * min(cov):.0f})" if cov else "–")
        rv = [
            r["n_relevant"]
            for r in records
            if (r["problem"], r["region"], r["n"], r["method"]) == (problem, region, n, methods[0])
        ]
        cells.append(f"{np.mean(rv):.0f}")
        out.append(cells)
    return out


def table(records: list[dict], rst: bool = False) -> str:
    """The rows as a Markdown table, or as a reStructuredText list-table."""
    body = rows(records)
    if rst:
        lines = [".. list-table::", "   :header-rows: 1", ""]
        for row in body:
            lines.append("   * - " + row[0])
            lines += [f"     - {cell}" for cell in row[1:]]
        return "\n".join(lines)
    lines = ["| " + " | ".join(body[0]) + " |", "|" + "---|" * len(body[0])]
    lines += ["| " + " | ".join(row) + " |" for row in body[1:]]
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20,50,200,1000", help="training set sizes")
    parser.add_argument("--seeds", type=int, default=3, help="seeds per problem and size")
    parser.add_argument("--problems", default=",".join(PROBLEMS), help="comma-separated")
    parser.add_argument(
        "--cv-max-n", type=int, default=200, help="largest n for the cross-validated RVR"
    )
    parser.add_argument("--json", default="", help="write every record to this file, as it goes")
    parser.add_argument(
        "--report",
        default="",
        help="print the table of the records in this JSON file (no fits)",
    )
    parser.add_argument("--rst", action="store_true", help="the table as reStructuredText")
    args = parser.parse_args()
    if args.report:
        with open(args.report) as f:
            print(table(json.load(f), rst=args.rst))
        return

    records: list[dict] = []
    start = time.process_time()
    with threadpool_limits(1), warnings.catch_warnings():
        # A grid point whose kernel is far too wide keeps nothing (and says so);
        # the process's optimiser may stop at a bound of its hyperparameters.
        warnings.simplefilter("ignore", EmptyModelWarning)
        warnings.simplefilter("ignore", ConvergenceWarning)
        for problem in args.problems.split(","):
            for n in (int(s) for s in args.sizes.split(",")):
                for seed in range(args.seeds):
                    case = run_case(problem, n, seed, args.cv_max_n)
                    records += case
                    if args.json:
                        with open(args.json, "w") as f:
                            json.dump(records, f, indent=1)
                    cpu = {r["method"]: r["cpu"] for r in case}
                    print(
                        f"{problem:10s} n={n:5d} seed={seed}  "
                        + "  ".join(
                            f"{r['method']}/{r['region']}: {100 * r['coverage']:.0f} %"
                            for r in case
                        )
                        + "  cpu "
                        + " ".join(f"{m} {t:.1f}s" for m, t in cpu.items()),
                        flush=True,
                    )
    print(
        f"\nCoverage of the ±2σ band on {N_TEST} fresh noisy test targets "
        f"(nominal {100 * NOMINAL:.1f} %), mean over {args.seeds} seeds (lowest):\n"
    )
    print(table(records))
    print(f"\nCPU time: {time.process_time() - start:.0f} s")


if __name__ == "__main__":
    main()
