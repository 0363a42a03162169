"""Bernoulli (logistic) fits checked against the Laplace approximation.

At the posterior mode w* of the penalised logistic objective
    f(w) = sum_n [softplus(eta_n) - t_n eta_n] + 1/2 sum_j alpha_j w_j^2,  eta = Phi w,
the gradient Phi^T (sigma(eta) - t) + alpha * w vanishes, the posterior covariance is
the inverse Hessian (Phi^T diag(y (1 - y)) Phi + diag(alpha))^-1, and the approximate
log evidence is -f(w*) + 1/2 sum ln alpha - 1/2 ln|H|. All three are computed here
with numpy from the returned relevant columns in the caller's units.
"""

from __future__ import annotations

import re

import numpy as np
import pytest
from scipy.special import expit

from vandrel._lumora_bindings import Likelihood, Lumora


def relevant_columns(basis, result, use_bias):
    full = np.hstack([basis, np.ones((basis.shape[0], 1))]) if use_bias else basis
    return full[:, result["relevant_idx"]]


def fit(data, use_bias, **options):
    result = Lumora(Likelihood.Bernoulli, use_bias=use_bias, **options).inference(
        data.basis, data.targets
    )
    return result, relevant_columns(data.basis, result, use_bias)


CASES = [
    # (fixture, use_bias, lowest acceptable training accuracy)
    ("separable_classes", False, 0.95),
    ("separable_classes", True, 0.95),
    # Blobs two standard deviations apart: the Bayes accuracy is about 0.84.
    ("overlapping_classes", False, 0.7),
    ("overlapping_classes", True, 0.7),
]
CASE_IDS = [f"{name.split('_')[0]}{'-bias' if bias else ''}" for name, bias, _ in CASES]


@pytest.fixture(params=CASES, ids=CASE_IDS)
def classification_fit(request):
    name, use_bias, accuracy = request.param
    data = request.getfixturevalue(name)
    result, phi = fit(data, use_bias)
    return data, use_bias, accuracy, result, phi


def test_fit_is_sparse_and_accurate(classification_fit):
    data, use_bias, accuracy, result, phi = classification_fit
    n, n_columns = data.basis.shape
    # A fit that would undo its previous addition or deletion stops there, so it
    # never alternates between two models until the iteration cap.
    assert result["status"] == 0 and result["n_iter"] < 1000
    assert np.isnan(result["beta"])
    assert result["log_marginal_likelihood_trace"].shape == (result["n_iter"],)
    m = len(result["relevant_idx"])
    assert 1 <= m <= 10 < n_columns
    if use_bias:
        assert result["relevant_idx"][-1] == n_columns
    predicted = phi @ result["mean"] > 0
    assert np.mean(predicted == (data.targets == 1)) >= accuracy


def test_mean_is_the_mode_of_the_penalised_objective(classification_fit):
    data, _, _, result, phi = classification_fit
    w, alpha = result["mean"], result["alpha"]
    gradient = phi.T @ (expit(phi @ w) - data.targets) + alpha * w
    # The gradient in the caller's units is the unit-norm one multiplied by the
    # column norms; the optimiser's tolerance applies to the latter.
    assert np.max(np.abs(gradient / np.linalg.norm(phi, axis=0))) < 1e-5


def test_mode_search_counts(classification_fit, overlapping_classes):
    data, use_bias, _, result, _ = classification_fit
    estimator = Lumora(Likelihood.Bernoulli, use_bias=use_bias)
    estimator.inference(data.basis, data.targets)
    # One search at the start and one after every performed action.
    assert 1 <= estimator.mode_searches <= result["n_iter"] + 1
    assert 0 <= estimator.lbfgs_mode_searches <= estimator.mode_searches
    gaussian = Lumora(Likelihood.Gaussian)
    gaussian.inference(overlapping_classes.basis, overlapping_classes.targets)
    assert gaussian.mode_searches == gaussian.lbfgs_mode_searches == 0


def test_covariance_is_the_inverse_hessian_at_the_mode(classification_fit):
    data, _, _, result, phi = classification_fit
    y = expit(phi @ result["mean"])
    hessian = phi.T @ ((y * (1.0 - y))[:, None] * phi) + np.diag(result["alpha"])
    sigma = np.linalg.inv(hessian)
    scale = np.sqrt(np.outer(np.diag(sigma), np.diag(sigma)))
    assert np.allclose(result["covariance"] / scale, sigma / scale, rtol=0, atol=1e-8)


def test_final_trace_value_is_the_laplace_evidence(classification_fit):
    # Every performed action rebuilds the Bernoulli posterior from scratch, so the last
    # trace value is the Laplace evidence of the final model (without the constant
    # -N/2 ln 2 pi, which does not appear in a Bernoulli likelihood anyway).
    data, _, _, result, phi = classification_fit
    w, alpha, t = result["mean"], result["alpha"], data.targets
    eta = phi @ w
    y = expit(eta)
    hessian = phi.T @ ((y * (1.0 - y))[:, None] * phi) + np.diag(alpha)
    sign, logdet = np.linalg.slogdet(hessian)
    assert sign > 0
    evidence = (
        np.sum(t * eta - np.logaddexp(0.0, eta))
        - 0.5 * np.sum(alpha * w**2)
        + 0.5 * np.sum(np.log(alpha))
        - 0.5 * logdet
    )
    assert result["log_marginal_likelihood_trace"][-1] == pytest.approx(
        evidence, rel=1e-9, abs=1e-9
    )


@pytest.mark.parametrize("label", [0.0, 1.0])
def test_single_class_targets_with_bias(separable_classes, label):
    # The start z = ln(0.95 / 0.05) = ln 19 on every row is already explained by the
    # bias; the fit must stay finite and predict the one class everywhere.
    data = separable_classes
    targets = np.full(len(data.targets), label)
    result = Lumora(Likelihood.Bernoulli, use_bias=True).inference(data.basis, targets)
    assert result["status"] == 0
    assert result["relevant_idx"][-1] == data.basis.shape[1]
    phi = relevant_columns(data.basis, result, use_bias=True)
    probability = expit(phi @ result["mean"])
    assert np.all(np.isfinite(result["mean"])) and np.all(np.isfinite(result["covariance"]))
    assert np.all(probability > 0.99) if label == 1.0 else np.all(probability < 0.01)
    gradient = phi.T @ (probability - targets) + result["alpha"] * result["mean"]
    assert np.max(np.abs(gradient / np.linalg.norm(phi, axis=0))) < 1e-5


def test_column_scale_only_rescales_its_weight(overlapping_classes):
    data = overlapping_classes
    reference, _ = fit(data, use_bias=False)
    column = reference["relevant_idx"][0]
    basis = data.basis.copy()
    basis[:, column] *= 1024.0
    scaled = Lumora(Likelihood.Bernoulli).inference(basis, data.targets)
    assert np.array_equal(scaled["relevant_idx"], reference["relevant_idx"])
    s = np.where(reference["relevant_idx"] == column, 1024.0, 1.0)
    assert np.array_equal(scaled["mean"] * s, reference["mean"])
    assert np.array_equal(scaled["alpha"] / s**2, reference["alpha"])
    assert np.array_equal(scaled["covariance"] * np.outer(s, s), reference["covariance"])
    assert np.array_equal(
        scaled["log_marginal_likelihood_trace"], reference["log_marginal_likelihood_trace"]
    )


PROGRESS = re.compile(
    r"Iter +(\d+): M= *(\d+), L=(-?\d+\.\d{6}), gamma=(-?\d+\.\d{2}), act=(\d) on (\d+) \((\S+)\)"
)


def test_verbose_classifier_reports_its_progress(overlapping_classes, capfd):
    data = overlapping_classes
    n = len(data.targets)
    result, _ = fit(data, use_bias=False, verbose=True)
    lines = capfd.readouterr().out.splitlines()

    # The start is the column best aligned with the +-1 targets; its weight is the
    # least-squares fit of the logits ln(p / (1 - p)) with p = 0.05 or 0.95, and its
    # precision 1 / w^2 kept within [0.001, 1000].
    units = data.basis / np.linalg.norm(data.basis, axis=0)
    signed = 2.0 * data.targets - 1.0
    start = int(np.argmax(np.abs(units.T @ signed)))
    p = (0.9 * signed + 1.0) * 0.5
    w0 = units[:, start] @ np.log(p / (1.0 - p))
    alpha0 = np.clip(1.0 / w0**2, 0.001, 1000.0)
    assert lines[0] == f"Initial basis function(s): {start} "
    assert lines[1] == f"Initial alpha(s): {alpha0:.6f} "

    closing = split_closing_lines(lines)
    body = lines[2 : len(lines) - len(closing)]
    progress = [PROGRESS.fullmatch(line) for line in body]
    assert all(
        m or re.fullmatch(r"Alignment reinstatement of \d+", line)
        for m, line in zip(progress, body)
    )
    progress = [m for m in progress if m]
    trace = result["log_marginal_likelihood_trace"]
    assert [int(m[1]) for m in progress] == list(range(0, result["n_iter"], 10))
    for m in progress:
        assert m[3] == f"{trace[int(m[1])] / n:.6f}"
    assert re.fullmatch(
        rf"Stopping at iteration {result['n_iter'] - 1} \(max delta log marginal = \S+\)",
        closing[0],
    )
    summary = re.fullmatch(
        r"Action summary: Added (\d+), Deleted (\d+), Re-estimated (\d+)", closing[1]
    )
    assert summary
    added, deleted, reestimated = map(int, summary.groups())
    assert 1 + added - deleted == len(result["relevant_idx"])
    # Every performed action rebuilds the posterior once, and nothing else does.
    assert closing[-1] == f"Total of {added + deleted + reestimated} log likelihood updates"


def split_closing_lines(lines):
    """The stop line, the action summary, the optional deferral count and the total."""
    has_deferrals = re.fullmatch(r"Alignment deferrals: [1-9]\d*", lines[-2]) is not None
    return lines[-4:] if has_deferrals else lines[-3:]


def test_quiet_classifier_prints_nothing(overlapping_classes, capfd):
    fit(overlapping_classes, use_bias=True)
    assert capfd.readouterr() == ("", "")


def blobs_class_two_against_rest():
    """A model that used to re-estimate one prior precision back and forth
    between two values until the iteration cap."""
    from sklearn.datasets import make_blobs
    from sklearn.metrics.pairwise import rbf_kernel

    X, y = make_blobs(90, centers=3, n_features=2, cluster_std=1.5, random_state=0)
    return X, y, rbf_kernel(X, X, gamma=2.0), (y == 2).astype(float)


def test_reestimation_cycle_ends_on_the_better_model():
    _, _, basis, targets = blobs_class_two_against_rest()
    results = [
        Lumora(Likelihood.Bernoulli, iterations, use_bias=True).inference(basis, targets)
        for iterations in (1000, 1001)
    ]
    for result in results:
        assert result["status"] == 0
        assert result["n_iter"] < 1000
        trace = result["log_marginal_likelihood_trace"]
        # The kept model is the better of the two the cycle alternates between.
        assert trace[-1] >= trace[-2]
    # The result no longer depends on the parity of the cap.
    for key in ("relevant_idx", "mean", "covariance", "alpha", "log_marginal_likelihood_trace"):
        np.testing.assert_array_equal(results[0][key], results[1][key])


def test_classifier_probabilities_do_not_depend_on_the_cap_parity():
    from vandrel import RVC

    X, y, _, _ = blobs_class_two_against_rest()
    probabilities = [
        RVC(gamma=2.0, max_iter=max_iter).fit(X, y).predict_proba(X) for max_iter in (2000, 2001)
    ]
    np.testing.assert_array_equal(probabilities[0], probabilities[1])
