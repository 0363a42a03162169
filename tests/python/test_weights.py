"""Observation weights: the module's ``weights`` and the estimators' ``sample_weight``.

An integer weight stands for that many copies of its observation and a weight
of 0 for its absence, so the tests compare weighted fits with the fits of
repeated or dropped rows, and weights of one with no weights.
"""

from __future__ import annotations

import numpy as np
import pytest

from vandrel._lumora_bindings import Bernoulli, Gaussian, Lumora

from conftest import rbf_basis


def _xor_labels(seed: int, n: int = 70) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """2-D inputs, an RBF basis on them and noisy XOR-like 0/1 labels."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-3.0, 3.0, (n, 2))
    targets = (x[:, 0] * x[:, 1] + 0.5 * rng.standard_normal(n) > 0).astype(float)
    return x, rbf_basis(x, x, 1.0), targets


def _integer_weights(seed: int, n: int) -> np.ndarray:
    return np.random.default_rng(seed + 100).integers(0, 4, n).astype(float)


def _assert_same_fit(a: dict, b: dict, rtol: float) -> None:
    np.testing.assert_array_equal(a["relevant_idx"], b["relevant_idx"])
    assert a["n_iter"] == b["n_iter"]
    for key in ("mean", "covariance", "log_marginal_likelihood_trace"):
        np.testing.assert_allclose(a[key], b[key], rtol=rtol, atol=rtol * np.abs(b[key]).max())


def _assert_identical(a: dict, b: dict) -> None:
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(np.asarray(a[key]), np.asarray(b[key]), strict=True)


# ---------------------------------------------------------------- the module


@pytest.mark.parametrize("use_bias", [False, True], ids=["no-bias", "bias"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_bernoulli_integer_weights_equal_repeated_rows(seed, use_bias):
    _, basis, targets = _xor_labels(seed)
    weights = _integer_weights(seed, len(targets))
    rows = np.repeat(np.arange(len(targets)), weights.astype(int))
    weighted = Lumora(Bernoulli, 1000, use_bias).inference(basis, targets, weights=weights)
    repeated = Lumora(Bernoulli, 1000, use_bias).inference(basis[rows], targets[rows])
    assert len(weighted["relevant_idx"]) >= 3
    _assert_same_fit(weighted, repeated, rtol=1e-9)


@pytest.mark.parametrize("use_bias", [False, True], ids=["no-bias", "bias"])
def test_bernoulli_zero_weights_equal_dropped_rows(use_bias):
    _, basis, targets = _xor_labels(3)
    weights = np.ones(len(targets))
    weights[::4] = 0.0
    kept = weights > 0
    weighted = Lumora(Bernoulli, 1000, use_bias).inference(basis, targets, weights=weights)
    dropped = Lumora(Bernoulli, 1000, use_bias).inference(basis[kept], targets[kept])
    _assert_same_fit(weighted, dropped, rtol=1e-9)


@pytest.mark.parametrize("likelihood", [Gaussian, Bernoulli], ids=["Gaussian", "Bernoulli"])
@pytest.mark.parametrize("use_bias", [False, True], ids=["no-bias", "bias"])
def test_weights_of_one_are_no_weights_bit_for_bit(likelihood, use_bias):
    _, basis, targets = _xor_labels(4)
    ones = Lumora(likelihood, 1000, use_bias).inference(
        basis, targets, weights=np.ones(len(targets))
    )
    _assert_identical(ones, Lumora(likelihood, 1000, use_bias).inference(basis, targets))


@pytest.mark.parametrize(
    ("weights", "message"),
    [
        (np.ones(29), "one entry per observation"),
        (np.r_[np.ones(29), -1.0], "finite and non-negative"),
        (np.r_[np.ones(29), np.nan], "finite"),
        (np.r_[np.ones(29), np.inf], "finite"),
        (np.zeros(30), "must not all be zero"),
        (np.ones((30, 1)), "1D"),
    ],
    ids=["length", "negative", "nan", "inf", "all-zero", "2-D"],
)
@pytest.mark.parametrize("likelihood", [Gaussian, Bernoulli], ids=["Gaussian", "Bernoulli"])
def test_unusable_weights_are_refused_with_value_error(likelihood, weights, message):
    _, basis, targets = _xor_labels(5, n=30)
    with pytest.raises(ValueError, match=message):
        Lumora(likelihood).inference(basis, targets, weights=weights)


def test_weights_are_keyword_only():
    _, basis, targets = _xor_labels(6, n=30)
    with pytest.raises(TypeError):
        Lumora(Bernoulli).inference(basis, targets, np.ones(30))
