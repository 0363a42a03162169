"""The reported evidence against its from-scratch value, and inputs refused in the module's words.

The log marginal likelihood the core keeps is a running sum of predicted gains.
On near-noiseless data (β at its cap) or ill-conditioned bases those gains can be
predicted from factors that rounding has emptied; the reported value must still
be the evidence of the reported model, and no entry of the trace may exceed what
any Gaussian model can reach, ½N ln β (the core leaves out −(N/2) ln 2π).
"""

from __future__ import annotations

import re

import numpy as np
import pytest
from sklearn.datasets import make_friedman1
from sklearn.metrics.pairwise import rbf_kernel

from vandrel import RVR, NumericalWarning
from vandrel._lumora_bindings import Likelihood, Lumora

VARIANCE_CAP = 1e6  # β ≤ 10⁶ / var(t)


def scratch_evidence(basis, targets, result, use_bias):
    """½(N ln β − β‖t − Φμ‖² − μᵀAμ + Σ ln α − ln|H|), H = βΦᵀΦ + A, for the result's model."""
    B = np.hstack([basis, np.ones((len(targets), 1))]) if use_bias else basis
    phi = B[:, result["relevant_idx"]]
    alpha, beta = result["alpha"], result["beta"]
    H = beta * phi.T @ phi + np.diag(alpha)
    mu = beta * np.linalg.solve(H, phi.T @ targets)
    e = targets - phi @ mu
    _, logdet = np.linalg.slogdet(H)
    n = len(targets)
    value = 0.5 * (n * np.log(beta) - beta * e @ e - mu @ (alpha * mu) + np.log(alpha).sum())
    return value - 0.5 * logdet, np.linalg.cond(H)


def standardised(y):
    return (y - y.mean()) / y.std()


def near_noiseless_sine(gamma):
    x = np.linspace(-3, 3, 50)
    return rbf_kernel(x[:, None], gamma=gamma), standardised(np.sin(x)), {}


def fixed_noise_kernel(seed):
    X, y = make_friedman1(200, noise=0.1, random_state=seed)
    return rbf_kernel(X, gamma=0.1), standardised(y), {"fixed_noise": True, "noise_std": 0.1}


def heavy_tailed_rows():
    # Row norms spanning 13 decades (squared Cauchy scales) on a linear model.
    rng = np.random.default_rng(0)
    X = rng.standard_normal((2000, 10)) * (np.abs(rng.standard_cauchy(2000)) ** 2)[:, None]
    y = X[:, :3] @ np.array([1.5, -2.0, 1.0]) + 0.5 * rng.standard_normal(2000)
    return X, (y - y.mean()) / y.std(), {}


CASES = {
    "sine-gamma-0.5": lambda: near_noiseless_sine(0.5),
    "sine-gamma-0.1": lambda: near_noiseless_sine(0.1),
    "fixed-noise-kernel": lambda: fixed_noise_kernel(1),
    "heavy-tailed-rows": heavy_tailed_rows,
}


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_reported_evidence_is_that_of_the_reported_model(make):
    basis, targets, options = make()
    result = Lumora(use_bias=True, iterations=3000, **options).inference(basis, targets)
    trace = result["log_marginal_likelihood_trace"]
    n = len(targets)
    beta_ceiling = (
        1.0 / options["noise_std"] ** 2 if options else VARIANCE_CAP / targets.var(ddof=1)
    )
    assert np.all(trace <= 0.5 * n * np.log(beta_ceiling)), trace.max()
    value, condition = scratch_evidence(basis, targets, result, use_bias=True)
    assert condition < 1e13
    assert abs(trace[-1] - value) <= 1e-6 * max(1.0, abs(value)), (trace[-1], value)


def test_well_conditioned_fit_keeps_its_trace():
    # Running sum and recomputation agree to rounding; nothing is replaced.
    X, y = make_friedman1(200, noise=1.0, random_state=0)
    basis, targets = rbf_kernel(X, gamma=0.1), standardised(y)
    result = Lumora(use_bias=True).inference(basis, targets)
    value, _ = scratch_evidence(basis, targets, result, use_bias=True)
    assert abs(result["log_marginal_likelihood_trace"][-1] - value) <= 1e-10 * abs(value)


def rows(n):
    return np.random.default_rng(0).standard_normal((n, 3))


RAW_REFUSALS = {
    "no-columns": (lambda: Lumora().inference(np.ones((5, 0)), np.ones(5)), "basis has no columns"),
    "no-gram-columns": (
        lambda: Lumora().inference_from_gram(
            np.zeros((0, 0)), np.zeros(0), np.zeros(0), 0.0, 1.0, 3
        ),
        "gram has no columns",
    ),
    "no-rows-with-bias": (
        lambda: Lumora(use_bias=True).inference(np.ones((0, 0)), np.ones(0)),
        "basis has no rows",
    ),
    "no-rows-bernoulli": (
        lambda: Lumora(Likelihood.Bernoulli, use_bias=True).inference(np.ones((0, 0)), np.ones(0)),
        "basis has no rows",
    ),
    "negative-iterations": (
        lambda: Lumora(iterations=-1).inference(rows(10), np.ones(10)),
        "iterations must not be negative, got -1",
    ),
    "targets-of-another-length": (
        lambda: Lumora().inference(rows(10), np.ones(9)),
        "basis has 10 rows but targets has 9 entries",
    ),
}


@pytest.mark.parametrize(("call", "message"), RAW_REFUSALS.values(), ids=RAW_REFUSALS.keys())
def test_raw_module_refuses_in_its_own_words(call, message, capfd):
    with pytest.raises(RuntimeError, match="^Error: " + re.escape(message)):
        call()
    assert capfd.readouterr().err == ""


def test_basis_beyond_memory_names_its_size_and_the_remedy():
    # A broadcast view of one float64: the module's working copy would need 8 TiB.
    huge = np.broadcast_to(np.array([[1.0]]), (2**20, 2**20))
    with pytest.raises(
        MemoryError, match=r"^Error: not enough memory .*1048576 x 1048576.*GiB.*fewer"
    ):
        Lumora().inference(huge, np.broadcast_to(np.array([1.0]), (2**20,)))


def test_rvr_on_a_noiseless_sine_stays_within_reach_and_warns():
    # Used to report 1.45e10 without a word.
    x = np.linspace(-3, 3, 50)
    y = np.sin(x)
    with pytest.warns(NumericalWarning, match="recomputed"):
        model = RVR(gamma=0.5).fit(x[:, None], y)
    n, scale = len(y), y.std()
    ceiling = 0.5 * n * np.log(VARIANCE_CAP / np.var(y / scale, ddof=1))
    ceiling -= n * (np.log(scale) + 0.5 * np.log(2.0 * np.pi))
    assert np.all(model.log_marginal_likelihood_trace_ <= ceiling)
