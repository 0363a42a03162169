"""A long fit to be interrupted with SIGINT, run as its own process.

    python _sigint_child.py CASE [ROUNDS]

The child first makes a short fit and records what it left behind. Then, in
each of ROUNDS rounds (default 1), it prints ``ready <time.monotonic()>``
right before it starts a long fit on the same object, expects the parent to
send SIGINT while that fit runs, and prints one line of JSON:

* ``interrupted``: whether the long fit raised KeyboardInterrupt;
* ``caught``: time.monotonic() when it did (a clock shared by all processes);
* ``threads``: the processor time of each of its threads at that moment;
* ``state_kept``: whether the object still held the short fit's results;
* ``usable``: whether a new short fit afterwards gave those results again;
* ``rss``: resident bytes of the process after that.

The cases are the issue's long fits, scaled so that they run for several
seconds on an idle machine.
"""

from __future__ import annotations

import ctypes
import json
import os
import signal
import sys
import time
import warnings
from typing import Any, Callable

import numpy as np
from _problems import friedman

from vandrel import RVC, RVR, ARDRegressor
from vandrel._lumora_bindings import Likelihood, Lumora


def resident_bytes() -> int:
    # Freed memory that the allocator keeps in the arenas of finished worker
    # threads is handed back first, so that only memory still in use counts.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def thread_seconds(tasks: str = "/proc/self/task") -> dict[str, float]:
    """Processor time (user and system) of each thread of a process, by thread id."""
    ticks = os.sysconf("SC_CLK_TCK")
    seconds = {}
    for tid in os.listdir(tasks):
        try:
            with open(f"{tasks}/{tid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        seconds[tid] = (int(fields[11]) + int(fields[12])) / ticks
    return seconds


def rbf(a: np.ndarray, b: np.ndarray, gamma: float) -> np.ndarray:
    sq = (a**2).sum(1)[:, None] + (b**2).sum(1)[None, :] - 2 * a @ b.T
    return np.exp(-gamma * np.maximum(sq, 0.0))


def snapshot(est: Any) -> dict[str, Any]:
    return {k: v for k, v in vars(est).items()}


def same(a: Any, b: Any) -> bool:
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    if isinstance(a, float) and np.isnan(a):
        return isinstance(b, float) and np.isnan(b)
    return a is b or a == b


def raw_case(likelihood: Likelihood, n: int) -> tuple[Callable[[], Any], Callable[[], Any]]:
    x, y = friedman(n, 10, 0)
    basis = rbf(x, x, 1.2)
    targets = y if likelihood == Likelihood.Gaussian else (y > np.median(y)).astype(float)
    small_basis, small_targets = basis[:60, :40].copy(), targets[:60].copy()
    core = Lumora(likelihood, 10**6, True)
    reference = core.inference(small_basis, small_targets)

    def long_fit() -> Any:
        return core.inference(basis, targets)

    def check() -> tuple[bool, bool]:
        # The module's results live in the returned dicts only; a fit after the
        # interrupted one must give the first fit's results again.
        again = core.inference(small_basis, small_targets)
        return True, same(again, reference)

    return long_fit, check


def many_features(n: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Friedman's inputs plus RBF features around 2500 random centres: a long
    linear fit with many candidate features."""
    x, y = friedman(n, 10, seed)
    centres = np.random.default_rng(seed + 1).uniform(size=(2500, 10))
    return np.hstack([x, rbf(x, centres, 2.0)]), y


def estimator_case(
    make: Callable[[], Any], n: int, kind: str
) -> tuple[Callable[[], Any], Callable[[], Any]]:
    x, y = many_features(n, 1) if kind == "features" else friedman(n, 10, 1)
    if kind == "classes":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    elif kind == "binary":
        y = (y > np.median(y)).astype(int)
    # The short fit sees other inputs (fewer features), which a fit that
    # failed half-way could leave behind in n_features_in_.
    small_x, small_y = x[:80, :6].copy(), y[:80].copy()
    est = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.fit(small_x, small_y)
    before = snapshot(est)
    prediction = est.predict(small_x)

    def long_fit() -> Any:
        return est.fit(x, y)

    def check() -> tuple[bool, bool]:
        kept = same(snapshot(est), before) and np.array_equal(est.predict(small_x), prediction)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            est.fit(small_x, small_y)
        return kept, same(snapshot(est), before)

    return long_fit, check


def kept_after(est: Any, small_x: np.ndarray, small_y: np.ndarray) -> Callable[[], Any]:
    """The check of a case whose object ``est`` made the short fit to (small_x, small_y)."""
    before = snapshot(est)
    prediction = est.predict(small_x)

    def check() -> tuple[bool, bool]:
        kept = same(snapshot(est), before) and np.array_equal(est.predict(small_x), prediction)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            est.fit(small_x, small_y)
        return kept, same(snapshot(est), before)

    return check


def _generated_block(index: int, rows: int, k: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(index)
    X = rng.standard_normal((rows, k))
    return X, X[:, 0] - 0.5 * X[:, 3] + rng.standard_normal(rows)


def dask_pass_case(n_blocks: int, rows: int, k: int) -> tuple[Callable[[], Any], Callable[[], Any]]:
    """ARDRegressor on Dask arrays whose blocks are generated by tasks of the local
    threaded scheduler: a pass of tens of seconds over data never held."""
    import dask
    import dask.array as da

    pieces = [dask.delayed(_generated_block, pure=True)(i, rows, k) for i in range(n_blocks)]
    X = da.concatenate([da.from_delayed(p[0], (rows, k), np.float64) for p in pieces])
    y = da.concatenate([da.from_delayed(p[1], (rows,), np.float64) for p in pieces])
    small_x, small_y = _generated_block(10**6, 80, 6)
    est = ARDRegressor()
    est.fit(small_x, small_y)
    check = kept_after(est, small_x, small_y)

    def long_fit() -> Any:
        with dask.config.set(scheduler="threads"):
            return est.fit(X, y)

    return long_fit, check


def control_case() -> tuple[Callable[[], Any], Callable[[], Any]]:
    """Python bytecode until the signal: it reacts as soon as this process runs at
    all, so its latency is what the machine's load alone costs."""

    def long_fit() -> Any:
        total = 0
        while True:
            total += 1

    return long_fit, lambda: (True, True)


CASES: dict[str, Callable[[], tuple[Callable[[], Any], Callable[[], Any]]]] = {
    "raw-gaussian": lambda: raw_case(Likelihood.Gaussian, 4000),
    "raw-bernoulli": lambda: raw_case(Likelihood.Bernoulli, 2500),
    "RVR": lambda: estimator_case(lambda: RVR(max_iter=100000), 4000, "regression"),
    "ARDRegressor": lambda: estimator_case(lambda: ARDRegressor(max_iter=100000), 3000, "features"),
    "ARDRegressor-gram": lambda: estimator_case(
        lambda: ARDRegressor(max_iter=100000, solver="gram"), 3000, "features"
    ),
    "RVC": lambda: estimator_case(lambda: RVC(max_iter=100000), 2500, "binary"),
    "RVC-one-vs-rest-threads": lambda: estimator_case(
        lambda: RVC(max_iter=100000, n_jobs=3), 1500, "classes"
    ),
    # Interrupted in the pass that gathers the statistics, before any iteration.
    "RVR-statistics-pass": lambda: estimator_case(
        lambda: RVR(n_basis=1500, random_state=0), 200_000, "regression"
    ),
    "ARDRegressor-dask-pass": lambda: dask_pass_case(400, 25_000, 50),
    "control": control_case,
}


def main() -> None:
    # A process started in the background of a shell inherits SIGINT ignored;
    # the test sends it to this process, which must turn it into
    # KeyboardInterrupt as an interactive one does.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    case = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    long_fit, check = CASES[case]()
    for _ in range(rounds):
        print("ready", time.monotonic(), flush=True)
        interrupted = False
        try:
            long_fit()
        except KeyboardInterrupt:
            interrupted = True
        caught = time.monotonic()
        threads = thread_seconds()
        kept, usable = check() if interrupted else (False, False)
        report = {
            "interrupted": interrupted,
            "caught": caught,
            "threads": threads,
            "state_kept": kept,
            "usable": usable,
            "rss": resident_bytes(),
        }
        print(json.dumps(report), flush=True)
        if not interrupted:
            break


if __name__ == "__main__":
    main()
