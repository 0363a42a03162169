"""Bases and predictions built one block of rows at a time: RVC with n_basis
centres, float32 inputs kept as they are, and memory bounded by a block.

A block-by-block basis or prediction is the same arithmetic row by row as
the whole one, so the fits and predictions agree at rounding level with
those of float64 inputs of the same values, and the memory beyond the
inputs and the result does not grow with the number of rows.
"""

from __future__ import annotations

import tracemalloc

import numpy as np
import pytest
from _problems import friedman
from sklearn.base import clone
from sklearn.datasets import make_moons
from sklearn.metrics.pairwise import rbf_kernel

import vandrel._blocks as blocks_module
from vandrel import RVC, RVR, ARDRegressor
from vandrel._blocks import block_rows


def test_rvc_with_random_centres_is_about_as_accurate_as_the_full_basis():
    # Measured: test error 0.0835 with the full 2000 × 2000 basis, 0.0850
    # with 200 centres (0.0855 with 100).
    X, y = make_moons(4000, noise=0.3, random_state=0)
    full = RVC().fit(X[:2000], y[:2000])
    centred = RVC(n_basis=200, random_state=0).fit(X[:2000], y[:2000])
    full_error = 1.0 - full.score(X[2000:], y[2000:])
    error = 1.0 - centred.score(X[2000:], y[2000:])
    assert error < full_error + 0.01
    assert len(centred.basis_indices_) == 200
    assert set(centred.relevant_indices_) <= set(centred.basis_indices_)
    np.testing.assert_array_equal(full.basis_indices_, np.arange(2000))


def test_rvc_centres_are_drawn_as_rvr_draws_them_among_the_positive_weights():
    X, y = make_moons(300, noise=0.3, random_state=1)
    weights = np.random.default_rng(0).uniform(0.5, 2.0, 300)
    weights[::4] = 0.0
    rvc = RVC(n_basis=40, random_state=5).fit(X, y, sample_weight=weights)
    rvr = RVR(n_basis=40, random_state=5).fit(X, y.astype(float), sample_weight=weights)
    np.testing.assert_array_equal(rvc.basis_indices_, rvr.basis_indices_)
    assert np.all(weights[rvc.basis_indices_] > 0)
    assert set(rvc.relevant_indices_) <= set(rvc.basis_indices_)


def test_rvc_with_n_basis_of_every_sample_is_the_full_fit():
    X, y = make_moons(200, noise=0.3, random_state=2)
    full = RVC().fit(X, y)
    every = RVC(n_basis=500, random_state=0).fit(X, y)
    for name in ("relevant_indices_", "dual_coef_", "intercept_", "alpha_", "sigma_", "n_iter_"):
        np.testing.assert_array_equal(getattr(every, name), getattr(full, name), err_msg=name)


def _classes(n):
    X, y = make_moons(n, noise=0.3, random_state=3)
    return np.hstack([X, X[:, :1] * X[:, 1:]]), y


# Each estimator on its block-by-block path: the Gram statistics (ARD, RVR
# with few centres), a basis of centres formed by blocks (RVR with many, RVC).
CASES = {
    "ARDRegressor-gram": (ARDRegressor(solver="gram"), lambda: friedman(3000, 10, 0)),
    "RVR-statistics": (RVR(n_basis=80, random_state=0), lambda: friedman(3000, 5, 0)),
    "RVR-basis": (RVR(n_basis=200, random_state=0), lambda: friedman(300, 5, 0)),
    "RVC-basis": (RVC(n_basis=100, random_state=0), lambda: _classes(1500)),
    "RVC-precomputed": (
        RVC(kernel="precomputed", n_basis=60, random_state=0),
        lambda: (rbf_kernel(_classes(400)[0], gamma=0.5), _classes(400)[1]),
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_float32_inputs_fit_and_predict_as_their_float64_values(case):
    estimator, data = CASES[case]
    X, y = data()
    X32 = X.astype(np.float32)
    X64 = X32.astype(np.float64)
    a = clone(estimator).fit(X32, y)
    b = clone(estimator).fit(X64, y)
    assert np.all(a.n_iter_ == b.n_iter_)
    for name in ("coef_", "dual_coef_", "intercept_", "relevance_vectors_"):
        if hasattr(b, name):
            got, want = np.asarray(getattr(a, name)), np.asarray(getattr(b, name))
            assert got.dtype == np.float64
            np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10, err_msg=name)
    if isinstance(a, RVC):
        np.testing.assert_allclose(a.predict_proba(X32), b.predict_proba(X64), rtol=1e-8)
    else:
        for got, want in zip(a.predict(X32, return_std=True), b.predict(X64, return_std=True)):
            assert got.dtype == np.float64
            np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("case", ["RVR-basis", "RVC-basis", "ARDRegressor-gram"])
def test_predictions_by_blocks_are_the_formulas_at_every_row(case, monkeypatch):
    estimator, data = CASES[case]
    X, y = data()
    fitted = clone(estimator).fit(X, y)
    # Blocks of a few rows, so that the queries span several and a partial one.
    monkeypatch.setattr(blocks_module, "BLOCK_ENTRIES", 1000)
    queries = np.random.default_rng(1).uniform(-0.5, 1.5, (3 * block_rows(1) // 2 + 7, X.shape[1]))
    assert len(queries) > 3 * block_rows(X.shape[1] + 300)
    if isinstance(fitted, ARDRegressor):
        phi = queries
        weights, intercept = fitted.coef_, fitted.intercept_
        sigma = np.zeros((X.shape[1] + 1, X.shape[1] + 1))
        kept = np.flatnonzero(np.isfinite(fitted.lambda_))
        sigma[np.ix_(kept, kept)] = fitted.sigma_
    else:
        phi = rbf_kernel(queries, fitted.relevance_vectors_, gamma=fitted._gamma)
        weights, intercept = fitted.dual_coef_[0], np.atleast_1d(fitted.intercept_)[0]
        sigma = fitted.sigma_[0] if isinstance(fitted, RVC) else fitted.sigma_
    mean = phi @ weights + intercept
    if isinstance(fitted, RVC):
        design = np.hstack([phi, np.ones((len(phi), 1))])
        variance = np.einsum("nr,rs,ns->n", design, sigma, design)
        want = mean / np.sqrt(1.0 + np.pi * variance / 8.0)
        np.testing.assert_allclose(fitted.decision_function(queries), want, rtol=1e-10)
        return
    got_mean, got_std = fitted.predict(queries, return_std=True)
    np.testing.assert_allclose(got_mean, mean, rtol=1e-10, atol=1e-10)
    if isinstance(fitted, RVR):
        design = np.hstack([phi, np.ones((len(phi), 1))])
        variance = np.einsum("nr,rs,ns->n", design, sigma, design) + 1.0 / fitted.beta_
        np.testing.assert_allclose(got_std, np.sqrt(variance), rtol=1e-8)


def _peak_beyond(function, *args):
    """Peak bytes NumPy allocated during ``function(*args)``, less its result's."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        result = function(*args)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    results = result if isinstance(result, tuple) else (result,)
    return peak - sum(r.nbytes for r in results if isinstance(r, np.ndarray))


# Beyond X and the result, a fit from the statistics and a prediction hold
# one block of rows and the model whatever the number of rows, and a few
# vectors of one number per row (y, its standardisation, the draw of the
# centres): from N to 4N rows the peak may grow by those, not by a copy of X
# (40 numbers per row).
VECTORS_PER_ROW = 8


MEMORY_CASES = {
    "RVR": RVR(n_basis=60, random_state=0),
    "ARDRegressor": ARDRegressor(solver="gram"),
    "RVC": RVC(n_basis=60, random_state=0),
}


def _memory_data(estimator, n, dtype):
    X, y = friedman(n, 40, 0)
    if isinstance(estimator, RVC):
        y = (y > np.median(y)).astype(int)
    return X.astype(dtype), y


def _per_row_growth(run, small=20_000, large=80_000):
    return (run(large) - run(small)) / (large - small)


# The fits from statistics; RVC's fit holds its N × n_basis basis (built by
# blocks), which is more than X here.
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("case", ["RVR", "ARDRegressor"])
def test_memory_of_a_fit_beyond_the_inputs_does_not_grow_with_the_rows(case, dtype):
    estimator = MEMORY_CASES[case]
    X, y = _memory_data(estimator, 80_000, dtype)
    per_row = _per_row_growth(lambda n: _peak_beyond(clone(estimator).fit, X[:n], y[:n]))
    assert per_row < 8 * VECTORS_PER_ROW


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("case", list(MEMORY_CASES))
def test_memory_of_a_prediction_beyond_the_inputs_does_not_grow_with_the_rows(case, dtype):
    estimator = MEMORY_CASES[case]
    X, y = _memory_data(estimator, 80_000, dtype)
    model = clone(estimator).fit(X[:1000], y[:1000])
    predict = model.decision_function if isinstance(model, RVC) else model.predict
    per_row = _per_row_growth(lambda n: _peak_beyond(predict, X[:n]))
    assert per_row < 8 * VECTORS_PER_ROW
