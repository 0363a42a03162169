"""Bernoulli rows of the fit-schedule table: RVC with schedule='exact' and 'fast'.

CPU time (time.process_time) with one BLAS thread, both schedules fitted in the
same process, interleaved per seed. Per problem and schedule: iterations and
rebuilds of the Laplace approximation (the fitted ``n_rebuilds_``; both summed
over the one-vs-rest models), CPU seconds, test error and final log evidence
(summed over the models), mean and spread over the seeds; the CPU ratio
exact/fast; on the make_classification rows the CPU ratio of 'fast' to SVC.

Pima is not available offline and is left out.

    python benchmarks/bench_schedule_bernoulli.py [--seeds 5] [--quick]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Callable

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(Path(__file__).resolve().parent))

from problems import make_classification10d, make_ripley

Data = tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, object]


def ripley(seed: int, quick: bool) -> Data:
    p = make_ripley(100 if quick else 250, seed)
    a = p.arrays
    return a["X"], a["y"], a["Xt"], a["ft"], float(a["G"])


def classification(n: int) -> Callable[[int, bool], Data]:
    def build(seed: int, quick: bool) -> Data:
        p = make_classification10d(200 if quick else n, seed)
        a = p.arrays
        return a["X"], a["y"], a["Xt"], a["ft"], float(a["G"])

    return build


def split(x: np.ndarray, y: np.ndarray, n: int, seed: int) -> Data:
    """n random training rows, the rest for testing, standardised on the training rows."""
    order = np.random.default_rng(seed).permutation(len(y))
    train, test = order[:n], order[n:]
    mean, scale = x[train].mean(0), x[train].std(0)
    scale[scale == 0] = 1.0
    return (x[train] - mean) / scale, y[train], (x[test] - mean) / scale, y[test], "scale"


def breast_cancer(seed: int, quick: bool) -> Data:
    from sklearn.datasets import load_breast_cancer

    x, y = load_breast_cancer(return_X_y=True)
    return split(x, y.astype(float), 150 if quick else 400, seed)


def digits(seed: int, quick: bool) -> Data:
    from sklearn.datasets import load_digits

    x, y = load_digits(return_X_y=True)
    return split(x, y, 150 if quick else 500, seed)


PROBLEMS: list[tuple[str, Callable[[int, bool], Data], bool]] = [
    ("Ripley (N = 250)", ripley, False),
    ("breast cancer (N = 400)", breast_cancer, False),
    ("digits one-vs-rest (N = 500, 10 models)", digits, False),
    ("10-D make_classification N = 1000", classification(1000), True),
    ("10-D make_classification N = 2000", classification(2000), True),
]


def fit_rvc(data: Data, schedule: str) -> dict[str, float]:
    from vandrel import RVC

    x, y, xt, yt, gamma = data
    model = RVC(gamma=gamma, schedule=schedule)
    start = time.process_time()
    model.fit(x, y)
    cpu = time.process_time() - start
    return dict(
        cpu=cpu,
        iterations=float(np.sum(model.n_iter_)),
        rebuilds=float(np.sum(model.n_rebuilds_)),
        error=float(np.mean(model.predict(xt) != yt)),
        evidence=float(np.sum(model.log_marginal_likelihood_)),
        relevant=float(len(model.relevant_indices_)),
    )


def fit_svc(data: Data) -> dict[str, float]:
    from sklearn.svm import SVC

    x, y, xt, yt, gamma = data
    model = SVC(gamma=gamma)
    start = time.process_time()
    model.fit(x, y)
    cpu = time.process_time() - start
    return dict(cpu=cpu, error=float(np.mean(model.predict(xt) != yt)))


def spread(values: list[float], digits: int = 3) -> str:
    v = np.asarray(values)
    return f"{v.mean():.{digits}f} ± {v.std():.{digits}f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    parser.add_argument(
        "--problems",
        default="",
        help="comma-separated parts of problem names: run only the problems that contain one",
    )
    args = parser.parse_args()
    wanted = [part.strip() for part in args.problems.split(",") if part.strip()]
    problems = [p for p in PROBLEMS if not wanted or any(w in p[0] for w in wanted)]
    print(
        "| problem | schedule | iterations | rebuilds | CPU s | test error | log evidence "
        "| CPU exact/fast | CPU fast/SVC |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    with threadpool_limits(1):
        for name, build, with_svc in problems:
            rows: dict[str, list[dict[str, float]]] = {"exact": [], "fast": []}
            svc: list[dict[str, float]] = []
            for seed in range(args.seeds):
                data = build(seed, args.quick)
                order = ("exact", "fast") if seed % 2 == 0 else ("fast", "exact")
                for schedule in order:
                    rows[schedule].append(fit_rvc(data, schedule))
                if with_svc:
                    svc.append(fit_svc(data))
            ratios = [e["cpu"] / f["cpu"] for e, f in zip(rows["exact"], rows["fast"])]
            for schedule in ("exact", "fast"):
                r = rows[schedule]
                cells = [
                    name,
                    schedule,
                    spread([x["iterations"] for x in r], 0),
                    spread([x["rebuilds"] for x in r], 0),
                    spread([x["cpu"] for x in r], 2),
                    spread([x["error"] for x in r], 4),
                    spread([x["evidence"] for x in r], 1),
                    spread(ratios, 2) if schedule == "fast" else "",
                    (
                        spread([f["cpu"] / s["cpu"] for f, s in zip(r, svc)], 0)
                        if with_svc and schedule == "fast"
                        else ""
                    ),
                ]
                print("| " + " | ".join(cells) + " |", flush=True)
            if svc:
                print(
                    f"| {name} | SVC | | | {spread([s['cpu'] for s in svc], 3)} "
                    f"| {spread([s['error'] for s in svc], 4)} | | | |",
                    flush=True,
                )
    print(f"\nSeeds: {args.seeds}; CPU time by time.process_time, one BLAS thread.")
    print("Pima (issue's standard list) is not available offline and is left out.")


if __name__ == "__main__":
    main()
