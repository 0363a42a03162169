"""Reliability of repeated, concurrent and numerically hard fits.

* Memory: a thousand fits, successful and failing, of both likelihoods and
  through the estimators, keep the resident set flat: whatever a fit or a
  refused call allocates is released.
* Threads: fits running in several Python threads at once give exactly the
  results of the same fits run one after another; nothing is shared between
  estimator objects.
* Hard but valid problems: near-collinear columns, columns scaled over 300
  orders of magnitude, a single row or a single column, constant targets. The
  core either fits a finite model or raises one of its documented errors, and
  an estimator turns such an error into a message that names what to change.
"""

from __future__ import annotations

import gc
import os
import re
import threading
import warnings
from typing import Any, Callable

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning

from vandrel import RVC, RVR, ARDRegressor
from vandrel._lumora_bindings import Likelihood, Lumora

RESULT_ARRAYS = ("mean", "covariance", "relevant_idx", "alpha", "log_marginal_likelihood_trace")

DOCUMENTED_RUNTIME_ERRORS = (
    "Error: no relevant basis function at initialization",
    "Error: numerical failure during inference",
    "chol(): decomposition failed",
    "inv(): matrix is singular",
    "solve(): solution not found",
)


def resident_bytes() -> int:
    """Resident set size of this process, from the second field of /proc/self/statm."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def problem(seed: int, n: int = 20, k: int = 12) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A small sparse regression problem and its 0/1 labels."""
    rng = np.random.default_rng(seed)
    basis = rng.standard_normal((n, k))
    targets = basis[:, 1] - 2.0 * basis[:, 5] + 0.3 * rng.standard_normal(n)
    return basis, targets, (targets > 0).astype(np.float64)


def assert_identical(a: dict, b: dict) -> None:
    for key in RESULT_ARRAYS:
        assert np.array_equal(a[key], b[key]), key
    assert a["beta"] == b["beta"] or (np.isnan(a["beta"]) and np.isnan(b["beta"]))
    assert (a["n_iter"], a["status"]) == (b["n_iter"], b["status"])


# ---------------------------------------------------------------------------
# Memory


def _fit_kinds() -> list[Callable[[], Any]]:
    """One callable per kind of fit; failing ones swallow their expected error."""
    basis, targets, labels = problem(0, n=50, k=40)
    x = np.linspace(-3.0, 3.0, 24)[:, None]
    y = np.sinc(x[:, 0])
    classes = (x[:, 0] + 0.5 * np.sin(5 * x[:, 0]) > 0).astype(int)

    def expect(error: type, call: Callable[[], Any]) -> Callable[[], None]:
        def run() -> None:
            with pytest.raises(error):
                call()

        return run

    def quiet(call: Callable[[], Any]) -> Callable[[], Any]:
        def run() -> Any:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                return call()

        return run

    return [
        lambda: Lumora().inference(basis, targets),
        lambda: Lumora(Likelihood.Bernoulli, use_bias=True).inference(basis, labels),
        # refused at the boundary, in the noise options, at the start, in the
        # middle of a Bernoulli fit, and when the trace cannot be allocated
        expect(ValueError, lambda: Lumora().inference(basis, np.full(50, np.nan))),
        expect(ValueError, lambda: Lumora(noise_std=-1.0).inference(basis, targets)),
        expect(
            RuntimeError, lambda: Lumora().inference(np.ones((50, 1)), np.tile([1.0, -1.0], 25))
        ),
        expect(RuntimeError, lambda: Lumora(Likelihood.Bernoulli).inference(basis * 1e300, labels)),
        expect(RuntimeError, lambda: Lumora(iterations=-1).inference(basis, targets)),
        expect(RuntimeError, lambda: Lumora().inference(basis, targets[:-1])),
        quiet(lambda: RVR(gamma=1.0).fit(x, y).predict(x, return_std=True)),
        quiet(lambda: RVC(gamma=1.0, max_iter=50).fit(x, classes).predict_proba(x)),
        quiet(lambda: ARDRegressor().fit(basis, targets).predict(basis)),
        expect(ValueError, lambda: RVR(fit_intercept=False, noise_std=100.0).fit(x, y)),
    ]


def test_thousand_fits_keep_resident_memory_flat():
    # Eight of the twelve kinds of fit take the 50 x 40 basis, so a leak of one copy
    # of it per fit (16 kB) would add about 10 MB over a thousand fits; the bound
    # leaves room for allocator noise only. The growth measured here is under 1 MB.
    bound = 6 * 2**20
    kinds = _fit_kinds()
    for i in range(50):
        kinds[i % len(kinds)]()
    gc.collect()
    before = resident_bytes()
    for i in range(1000):
        kinds[i % len(kinds)]()
    gc.collect()
    growth = resident_bytes() - before
    print(f"resident memory growth over 1000 fits: {growth / 2**10:.0f} kB")
    assert growth < bound, f"resident memory grew by {growth / 2**20:.1f} MB"


# ---------------------------------------------------------------------------
# Threads


def _thread_jobs(seed: int) -> list[Callable[[], Any]]:
    """Fits of one thread: its own data, its own estimator objects."""
    basis, targets, labels = problem(seed, n=30, k=25)
    x = basis[:, :2]

    def rvr() -> Any:
        est = RVR(gamma=0.5).fit(x, targets)
        return est.predict(x, return_std=True)

    def rvc() -> Any:
        est = RVC(gamma=0.5, max_iter=60)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            est.fit(x, labels)
        return est.predict_proba(x)

    return [
        lambda: Lumora().inference(basis, targets),
        lambda: Lumora(Likelihood.Bernoulli, use_bias=True).inference(basis, labels),
        lambda: Lumora(use_bias=True, prioritize_addition=True).inference(basis, targets),
        rvr,
        rvc,
    ]


def _compare(a: Any, b: Any) -> None:
    if isinstance(a, dict):
        assert_identical(a, b)
    elif isinstance(a, tuple):
        for u, v in zip(a, b):
            assert np.array_equal(u, v)
    else:
        assert np.array_equal(a, b)


def test_largest_iteration_cap_costs_no_memory():
    # The trace of log marginal likelihoods grows with the fit; it used to be
    # preallocated for the whole cap, 16 GiB for 2**31 - 1 iterations, even for
    # a fit that stops after a few.
    import resource

    basis, targets, _ = problem(3)
    reference = Lumora().inference(basis, targets)
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
    result = Lumora(iterations=2**31 - 1).inference(basis, targets)
    peak_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert (peak_after - peak_before) * 1024 < 50e6
    assert_identical(result, reference)


def test_concurrent_fits_equal_serial_fits():
    n_threads, rounds = 4, 5
    serial = {seed: [job() for job in _thread_jobs(seed)] for seed in range(n_threads)}

    results: dict[int, list[list[Any]]] = {seed: [] for seed in range(n_threads)}
    errors: list[BaseException] = []
    start = threading.Barrier(n_threads)

    def worker(seed: int) -> None:
        try:
            jobs = _thread_jobs(seed)
            start.wait()
            for _ in range(rounds):
                results[seed].append([job() for job in jobs])
        except BaseException as exc:  # reported in the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(n_threads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    for seed in range(n_threads):
        assert len(results[seed]) == rounds
        for round_results in results[seed]:
            for got, expected in zip(round_results, serial[seed]):
                _compare(got, expected)


# ---------------------------------------------------------------------------
# Numerically hard but valid problems


def _near_collinear() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(3)
    x = rng.standard_normal((40, 3))
    basis = np.column_stack([x, x[:, 0] + 1e-10 * rng.standard_normal(40), x[:, 1] * (1 + 1e-12)])
    return basis, x[:, 0] + x[:, 1] + 0.1 * rng.standard_normal(40)


def _scaled_columns() -> tuple[np.ndarray, np.ndarray]:
    basis, targets, _ = problem(4, n=30, k=7)
    return basis * np.logspace(-150, 150, 7), targets


def _one_row() -> tuple[np.ndarray, np.ndarray]:
    return np.array([[0.5, -1.0, 2.0, 0.1, 3.0]]), np.array([1.5])


def _one_column() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(5)
    x = rng.standard_normal(30)
    return x[:, None], 2.0 * x + 0.1 * rng.standard_normal(30)


def _equal_targets() -> tuple[np.ndarray, np.ndarray]:
    basis, _, _ = problem(6)
    return basis, np.full(20, 1.0)


HARD_PROBLEMS = {
    "near-collinear": _near_collinear,
    "columns-1e-150-to-1e150": _scaled_columns,
    "one-row": _one_row,
    "one-column": _one_column,
    "all-equal-targets": _equal_targets,
}


def _labels(targets: np.ndarray) -> np.ndarray:
    # All-equal or single targets stay a single class; others split at the median.
    if np.ptp(targets) == 0:
        return np.ones_like(targets)
    return (targets > np.median(targets)).astype(np.float64)


@pytest.mark.parametrize("use_bias", [False, True], ids=["no-bias", "bias"])
@pytest.mark.parametrize("likelihood", [Likelihood.Gaussian, Likelihood.Bernoulli], ids=str)
@pytest.mark.parametrize("name", list(HARD_PROBLEMS))
def test_hard_problem_fits_finitely_or_fails_as_documented(name, likelihood, use_bias):
    basis, targets = HARD_PROBLEMS[name]()
    if likelihood == Likelihood.Bernoulli:
        targets = _labels(targets)
    try:
        result = Lumora(likelihood, use_bias=use_bias).inference(basis, targets)
    except RuntimeError as exc:
        assert str(exc) in DOCUMENTED_RUNTIME_ERRORS, str(exc)
        if use_bias:
            assert "no relevant basis function" not in str(exc)
        return
    m = len(result["relevant_idx"])
    assert m >= 1
    for key in ("mean", "alpha", "covariance", "log_marginal_likelihood_trace"):
        assert np.all(np.isfinite(result[key])), key
    assert result["covariance"].shape == (m, m)
    assert np.all(np.diag(result["covariance"]) > 0)
    if likelihood == Likelihood.Gaussian:
        assert np.isfinite(result["beta"]) and result["beta"] > 0
    if use_bias:
        assert result["relevant_idx"][-1] == basis.shape[1]


@pytest.mark.parametrize("likelihood", [Likelihood.Gaussian, Likelihood.Bernoulli], ids=str)
def test_columns_over_300_orders_of_magnitude_fit_like_unit_columns(likelihood):
    # Columns are normalised before the fit, so scales from 1e-150 to 1e150 change
    # the working basis only by rounding: the same functions are selected, the
    # evidence agrees, and the weights come back divided by their column's scale.
    basis, targets, labels = problem(4, n=30, k=7)
    if likelihood == Likelihood.Bernoulli:
        targets = labels
    scales = np.logspace(-150, 150, 7)
    reference = Lumora(likelihood).inference(basis, targets)
    scaled = Lumora(likelihood).inference(basis * scales, targets)
    idx = reference["relevant_idx"]
    assert np.array_equal(scaled["relevant_idx"], idx)
    assert np.allclose(
        scaled["log_marginal_likelihood_trace"],
        reference["log_marginal_likelihood_trace"],
        rtol=1e-9,
    )
    assert np.allclose(scaled["mean"] * scales[idx], reference["mean"], rtol=1e-7)
    assert np.allclose(scaled["alpha"] / scales[idx] ** 2, reference["alpha"], rtol=1e-7)


def _estimator_failures() -> list[Any]:
    rng = np.random.default_rng(8)
    x = rng.standard_normal((30, 2))
    y = x[:, 0] + 0.1 * rng.standard_normal(30)
    alternating = np.tile([1.0, -1.0], 15)
    return [
        # no column explains the targets better than the starting noise level
        pytest.param(
            RVR(kernel="linear", fit_intercept=False, noise_std=100.0),
            x,
            y,
            ("fit_intercept", "noise_std"),
            id="RVR-no-start",
        ),
        pytest.param(
            ARDRegressor(fit_intercept=False),
            np.ones((30, 1)),
            alternating,
            ("fit_intercept", "noise_std"),
            id="ARD-no-start",
        ),
        # 1e-300 squared underflows: the noise precision is infinite
        pytest.param(RVR(noise_std=1e-300), x, y, ("noise_std",), id="RVR-tiny-noise"),
        # a flat noise level makes every weight's evidence vanish
        pytest.param(
            ARDRegressor(noise_std=1e300, fixed_noise=True),
            x,
            y,
            ("noise_std",),
            id="ARD-huge-noise",
        ),
        # inputs near the top of the float64 range: rescale X
        pytest.param(ARDRegressor(fit_intercept=False), x * 1e200, y, ("X",), id="ARD-huge-X"),
        pytest.param(RVC(kernel="linear"), x * 1e150, y > 0, ("X",), id="RVC-linear-huge-X"),
        pytest.param(RVC(gamma=1.0), x * 1e300, y > 0, ("X", "gamma"), id="RVC-rbf-overflow"),
    ]


@pytest.mark.parametrize(("estimator", "X", "y", "names"), _estimator_failures())
def test_estimator_names_what_to_change_when_the_core_fails(estimator, X, y, names):
    owner = type(estimator).__name__
    with warnings.catch_warnings():
        # Inputs near 1e300 overflow inside the kernel before the core sees them.
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(ValueError) as info:
            estimator.fit(X, y)
    message = str(info.value)
    assert message.startswith(owner), message
    assert any(re.search(rf"\b{re.escape(name)}\b", message) for name in names), message
