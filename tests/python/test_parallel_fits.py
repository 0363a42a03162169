"""Estimator fits release the interpreter lock while the core computes.

* Other Python threads run during a fit, and fits in two threads overlap.
* The process-wide OpenBLAS thread count stays at 1 while any fit runs and
  returns to the caller's setting when the last one ends, however the fits
  interleave.
* ``RVC(n_jobs=...)`` fits its one-vs-rest models in threads with the same
  results as one after the other, and a failure in one model ends the others.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import re
import subprocess
import threading
import time
from typing import Any, Callable, Optional

import numpy as np
import pytest
from _problems import friedman
from sklearn.datasets import make_blobs

import vandrel._lumora_bindings as bindings
from vandrel import RVC, RVR


def _friedman(n: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    return friedman(n, 10, seed)


def _in_thread(call: Callable[[], Any]) -> tuple[threading.Thread, list]:
    out: list = []

    def run() -> None:
        try:
            out.append(call())
        except BaseException as exc:  # re-raised by the test
            out.append(exc)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, out


def _result(out: list) -> Any:
    assert len(out) == 1
    if isinstance(out[0], BaseException):
        raise out[0]
    return out[0]


# Long enough to measure: the fits stop at the cap, with a ConvergenceWarning.
LONG_FIT = {"max_iter": 300}
long_fits = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


# ---------------------------------------------------------------------------
# The lock is released


@long_fits
def test_other_threads_run_during_a_fit():
    # With the lock held throughout, a thread ticking every 10 ms got one tick
    # in a 0.22 s fit.
    X, y = _friedman(1500)
    ticks = []
    fitting = threading.Event()
    done = threading.Event()

    def ticker() -> None:
        fitting.wait()
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    fitting.set()
    start = time.monotonic()
    RVR(**LONG_FIT).fit(X, y)
    elapsed = time.monotonic() - start
    done.set()
    thread.join()
    print(f"{len(ticks)} ticks in a {elapsed:.2f} s fit")
    assert elapsed > 0.2, "the fit is too short to tell"
    assert len(ticks) >= 0.3 * elapsed / 0.01


@long_fits
def test_fits_in_two_threads_interleave():
    # With the lock held throughout, the second fit started after the first ended.
    problems = [_friedman(600, seed) for seed in (1, 2)]
    times: dict[int, list[float]] = {0: [], 1: []}

    def fit(k: int) -> RVR:
        return RVR(callback=lambda figures: times[k].append(time.monotonic()), **LONG_FIT).fit(
            *problems[k]
        )

    runs = [_in_thread(lambda k=k: fit(k)) for k in (0, 1)]
    for thread, _ in runs:
        thread.join()
    for _, out in runs:
        _result(out)
    first, second = sorted(times.values(), key=lambda t: t[0])
    assert second[0] < first[-1]
    during = sum(first[0] < t < first[-1] for t in second)
    assert during > 0.2 * len(second)


def _two_threads_over_serial(work: Callable[[int], Any]) -> float:
    """Wall time of work(0) and work(1) in two threads over one after the other."""
    start = time.perf_counter()
    work(0)
    work(1)
    serial = time.perf_counter() - start
    start = time.perf_counter()
    runs = [_in_thread(lambda k=k: work(k)) for k in (0, 1)]
    for thread, _ in runs:
        thread.join()
    parallel = time.perf_counter() - start
    for _, out in runs:
        _result(out)
    return parallel / serial


def _overlap_verdict(fit_mean: float, control_mean: float) -> Optional[bool]:
    """Whether two fitting threads ran in parallel, judged against two hashing
    threads measured at the same time; None when the machine offered no second
    processor at the time (two hashing threads took as long as one after the other)."""
    if control_mean > 0.85:
        return None
    # 0.5 with two free processors, 1.0 with the lock held throughout. On a
    # busy machine the fits must gain at least half of what the hashing gains.
    return fit_mean < min(0.85, control_mean + 0.2, 1.0 - 0.5 * (1.0 - control_mean))


@long_fits
def test_fits_in_two_threads_overlap():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two processors; this process may run on one")
    # Precomputed kernels, so that only the core computes during the fits.
    grams = []
    for seed in (1, 2):
        X, y = _friedman(1500, seed)
        grams.append((np.exp(-1.2 * ((X[:, None, :] - X[None, :, :]) ** 2).sum(-1)), y))
    block = np.random.default_rng(0).bytes(2**24)

    def fit(k: int) -> None:
        RVR(kernel="precomputed", **LONG_FIT).fit(*grams[k])

    def control(k: int) -> None:
        # Hashing a large buffer releases the lock too: the parallelism the
        # machine offers at the moment.
        for _ in range(12):
            hashlib.sha256(block).digest()

    # Other processes share the machine: the hashing threads, measured right
    # before each pair of fits, show what two threads could gain at the time.
    # The load of a shared machine changes by the second, so a failed
    # measurement is repeated once before the test fails.
    for attempt in (1, 2):
        controls, ratios = [], []
        for _ in range(5):
            controls.append(_two_threads_over_serial(control))
            ratios.append(_two_threads_over_serial(fit))
        control_mean, fit_mean = float(np.mean(controls)), float(np.mean(ratios))
        print(
            f"attempt {attempt}: two fitting threads took {fit_mean:.2f} of the serial time "
            f"on average (all: {np.round(ratios, 2)}); hashing threads {control_mean:.2f} "
            f"(all: {np.round(controls, 2)})"
        )
        verdict = _overlap_verdict(fit_mean, control_mean)
        if verdict:
            return
    if verdict is None:
        reason = (
            f"the machine offered no second processor: two hashing threads took "
            f"{control_mean:.2f} of the serial time"
        )
        print(f"skipped: {reason}")
        pytest.skip(reason)
    pytest.fail(
        f"two fitting threads took {fit_mean:.2f} of the serial time, two hashing "
        f"threads {control_mean:.2f}"
    )


# ---------------------------------------------------------------------------
# The BLAS thread count


class _ThreadControls:
    """OpenBLAS's thread count, in the library the extension computes with."""

    def __init__(self) -> None:
        listing = subprocess.run(
            ["ldd", bindings.__file__], capture_output=True, text=True, check=False
        ).stdout
        match = re.search(r"=> (\S*openblas\S*)", listing)
        if match is None:
            pytest.skip("the extension does not link OpenBLAS")
        # Already loaded, so this is the same library. The wheel's copy has
        # prefixed names.
        library = ctypes.CDLL(match.group(1))
        prefix = "scipy_" if hasattr(library, "scipy_openblas_get_num_threads") else ""
        self.get = getattr(library, prefix + "openblas_get_num_threads")
        self.get.restype = ctypes.c_int
        self.set = getattr(library, prefix + "openblas_set_num_threads")


@long_fits
def test_blas_setting_survives_overlapping_fits():
    blas = _ThreadControls()
    caller_setting = blas.get()
    blas.set(3)
    try:
        X, y = _friedman(200)
        seen: list[int] = []
        first_running = threading.Event()
        second_running = threading.Event()
        first_done = threading.Event()

        def first(figures: dict) -> None:
            seen.append(blas.get())
            first_running.set()
            # Stay in the middle of the fit until the second one runs.
            assert second_running.wait(timeout=60)

        def second(figures: dict) -> None:
            seen.append(blas.get())
            second_running.set()
            # Stay in the middle of the fit until the first one has ended:
            # the first to end must not restore the setting under the other.
            assert first_done.wait(timeout=60)

        def run_first() -> RVR:
            try:
                return RVR(callback=first).fit(X, y)
            finally:
                first_done.set()

        runs = [_in_thread(run_first)]
        assert first_running.wait(timeout=60)
        runs.append(_in_thread(lambda: RVR(callback=second).fit(X, y)))
        for thread, _ in runs:
            thread.join()
        for _, out in runs:
            _result(out)
        assert len(seen) > 10
        assert set(seen) == {1}
        assert blas.get() == 3
    finally:
        blas.set(caller_setting)


# ---------------------------------------------------------------------------
# One-vs-rest in threads


@pytest.fixture(scope="module")
def four_classes() -> tuple[np.ndarray, np.ndarray]:
    return make_blobs(n_samples=160, centers=4, cluster_std=2.5, random_state=0)


@pytest.mark.parametrize("n_jobs", [2, -1])
def test_one_vs_rest_in_threads_equals_one_after_the_other(four_classes, n_jobs):
    X, y = four_classes
    serial = RVC(n_jobs=None).fit(X, y)
    threaded = RVC(n_jobs=n_jobs).fit(X, y)
    for name, value in vars(serial).items():
        other = getattr(threaded, name)
        if isinstance(value, np.ndarray):
            assert np.array_equal(value, other), name
        elif isinstance(value, list):
            assert all(np.array_equal(a, b) for a, b in zip(value, other)), name


def test_one_vs_rest_models_run_at_the_same_time(four_classes):
    # The first class's model waits in its first iteration until the second
    # class's model has started: with n_jobs=2 that is at once, one after the
    # other never.
    X, y = four_classes
    second_started = threading.Event()
    waited: list[bool] = []

    def callback(figures: dict) -> None:
        if figures["class"] == 1:
            second_started.set()
        elif figures["class"] == 0 and not waited:
            waited.append(second_started.wait(timeout=30))

    RVC(n_jobs=2, callback=callback).fit(X, y)
    assert waited == [True], "the second model started only after the first ended"


def test_failure_of_one_model_ends_the_others(four_classes):
    X, y = four_classes
    full_iterations = dict(zip(range(4), RVC().fit(X, y).n_iter_))
    calls = dict.fromkeys(range(4), 0)
    lock = threading.Lock()

    def callback(figures: dict) -> None:
        with lock:
            calls[figures["class"]] += 1
        if figures["class"] == 1 and figures["iteration"] == 3:
            raise RuntimeError("stop here")
        time.sleep(0.05)

    rvc = RVC(n_jobs=4, callback=callback)
    with pytest.raises(RuntimeError, match="stop here"):
        rvc.fit(X, y)
    assert not hasattr(rvc, "classes_")
    settled = dict(calls)
    time.sleep(0.2)
    assert calls == settled, "a model went on after fit raised"
    for label in (2, 3):
        assert calls[label] < full_iterations[label] / 2, (calls, full_iterations)


@pytest.mark.parametrize("n_jobs", [0, 1.5, "2"])
def test_n_jobs_is_checked(four_classes, n_jobs):
    X, y = four_classes
    with pytest.raises(
        ValueError,
        match=r"The 'n_jobs' parameter of RVC must be an int in the range \(-inf, -1\], "
        r"an int in the range \[1, inf\) or None",
    ):
        RVC(n_jobs=n_jobs).fit(X, y)
