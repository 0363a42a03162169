"""The two fit schedules of the Gaussian estimators side by side.

For every problem and seed, in one process with one BLAS thread, 'exact' and
'fast' fit the same data one after the other (CPU time by time.process_time):
iterations, CPU, test MSE and final log evidence per schedule, and the CPU
ratio exact/fast, and the rebuilds of every candidate's statistics (the
fitted ``n_rebuilds_``), where the work of a large model goes. On Friedman #1
SVR and GaussianProcessRegressor run as peers.

    python benchmarks/bench_schedule.py [--sizes 240 1000 4000] [--seeds 5]
        [--large-seeds 2] [--tall 100000] [--quick] [--markdown FILE]
"""

from __future__ import annotations

import argparse
import time
import warnings
from dataclasses import dataclass

import numpy as np
from sklearn.datasets import make_friedman1, make_friedman2, make_friedman3
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR
from threadpoolctl import threadpool_limits

from vandrel import RVR, ARDRegressor

N_TEST = 1000


@dataclass
class Data:
    x: np.ndarray
    y: np.ndarray
    xt: np.ndarray
    ft: np.ndarray  # noise-free test targets


def sinc(n: int, seed: int) -> Data:
    rng = np.random.default_rng(seed)
    x = rng.uniform(-10, 10, (n, 1))
    xt = rng.uniform(-10, 10, (N_TEST, 1))
    return Data(
        x, np.sinc(x[:, 0] / np.pi) + 0.1 * rng.standard_normal(n), xt, np.sinc(xt[:, 0] / np.pi)
    )


def friedman(which: int, n: int, seed: int) -> Data:
    make = {1: make_friedman1, 2: make_friedman2, 3: make_friedman3}[which]
    noise = {1: 1.0, 2: 125.0, 3: 0.1}[which]
    x, y = make(n_samples=n + N_TEST, noise=noise, random_state=seed)
    _, ft = make(n_samples=n + N_TEST, noise=0.0, random_state=seed)
    scaler = StandardScaler().fit(x[:n])
    return Data(scaler.transform(x[:n]), y[:n], scaler.transform(x[n:]), ft[n:])


def tall_linear(n: int, seed: int) -> Data:
    rng = np.random.default_rng(seed)
    w = np.where(rng.random(50) < 0.3, rng.standard_normal(50), 0.0)
    x = rng.standard_normal((n + N_TEST, 50))
    y = x @ w + rng.standard_normal(n + N_TEST)
    return Data(x[:n], y[:n], x[n:], x[n:] @ w)


def cpu(fit):
    start = time.process_time()
    model = fit()
    return model, time.process_time() - start


def run_pair(make_model, data: Data) -> dict[str, tuple[float, float, float, int, int]]:
    out = {}
    for schedule in ("exact", "fast"):
        model, seconds = cpu(lambda s=schedule: make_model(s).fit(data.x, data.y))
        mse = float(np.mean((model.predict(data.xt) - data.ft) ** 2))
        out[schedule] = (
            seconds,
            mse,
            float(model.log_marginal_likelihood_),
            int(model.n_iter_),
            int(model.n_rebuilds_),
        )
    return out


def peers(data: Data) -> dict[str, float]:
    times = {}
    _, times["SVR"] = cpu(lambda: SVR(C=10.0).fit(data.x, data.y))
    kernel = ConstantKernel() * RBF(np.ones(data.x.shape[1])) + WhiteKernel()
    if len(data.y) <= 300:  # O(N³) per hyperparameter gradient: minutes at N = 1000
        _, times["GPR"] = cpu(lambda: GaussianProcessRegressor(kernel).fit(data.x, data.y))
    return times


def summary(values: list[float]) -> str:
    v = np.asarray(values)
    return f"{v.mean():.4g} ± {v.std():.2g}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[240, 1000, 4000])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--large-seeds", type=int, default=2)
    parser.add_argument("--tall", type=int, default=100_000)
    parser.add_argument("--markdown", default=None)
    parser.add_argument(
        "--quick", action="store_true", help="N = 240 only, two seeds, 10^4 tall rows: a smoke run"
    )
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.seeds, args.large_seeds, args.tall = [240], 2, 2, 10_000
    # GPR's length scales of the unused Friedman inputs run to their bound.
    warnings.filterwarnings("ignore", module="sklearn.gaussian_process")

    cases = [("sinc", 100, lambda n, s: sinc(n, s), lambda sch: RVR(schedule=sch))]
    for which in (1, 2, 3):
        for n in args.sizes:
            cases.append(
                (
                    f"Friedman #{which}",
                    n,
                    lambda n, s, w=which: friedman(w, n, s),
                    lambda sch: RVR(schedule=sch),
                )
            )
    cases.append(
        (
            "ARD tall linear (50 features)",
            args.tall,
            tall_linear,
            lambda sch: ARDRegressor(schedule=sch),
        )
    )

    header = (
        "| problem | N | seeds | CPU exact (s) | CPU fast (s) | exact/fast | "
        "iterations exact | iterations fast | rebuilds exact | rebuilds fast | "
        "test MSE exact | test MSE fast | L exact | L fast | fast/SVR | fast/GPR |"
    )
    rows = [header, "|" + "---|" * 16]
    print("\n".join(rows), flush=True)
    with threadpool_limits(limits=1):
        for name, n, make_data, make_model in cases:
            seeds = args.large_seeds if n >= 4000 else args.seeds
            rec: dict[str, list] = {
                k: [] for k in ("te", "tf", "ie", "if", "re", "rf", "me", "mf", "le", "lf")
            }
            peer_times: dict[str, list[float]] = {"SVR": [], "GPR": []}
            for seed in range(seeds):
                data = make_data(n, seed)
                r = run_pair(make_model, data)
                for key, sch in (("e", "exact"), ("f", "fast")):
                    rec["t" + key].append(r[sch][0])
                    rec["m" + key].append(r[sch][1])
                    rec["l" + key].append(r[sch][2])
                    rec["i" + key].append(r[sch][3])
                    rec["r" + key].append(r[sch][4])
                if name == "Friedman #1":
                    for peer, seconds in peers(data).items():
                        peer_times[peer].append(seconds)
            fast_cpu = np.mean(rec["tf"])
            ratio = np.mean(rec["te"]) / fast_cpu
            svr = f"{fast_cpu / np.mean(peer_times['SVR']):.3g}" if peer_times["SVR"] else ""
            gpr = f"{fast_cpu / np.mean(peer_times['GPR']):.3g}" if peer_times["GPR"] else ""
            row = (
                f"| {name} | {n} | {seeds} | {summary(rec['te'])} | {summary(rec['tf'])} | "
                f"{ratio:.3g} | {summary(rec['ie'])} | {summary(rec['if'])} | "
                f"{summary(rec['re'])} | {summary(rec['rf'])} | "
                f"{summary(rec['me'])} | {summary(rec['mf'])} | {summary(rec['le'])} | "
                f"{summary(rec['lf'])} | {svr} | {gpr} |"
            )
            rows.append(row)
            print(row, flush=True)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
