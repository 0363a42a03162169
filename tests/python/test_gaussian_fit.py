"""Gaussian fits checked against the mathematics of the model.

For targets t, relevant columns Phi (as the caller gave them), prior precisions
A = diag(alpha) and noise precision beta, the marginal likelihood is
t ~ N(0, C) with C = I/beta + Phi A^-1 Phi^T, and the weight posterior is
Sigma = (beta Phi^T Phi + A)^-1, mu = beta Sigma Phi^T t. The tests rebuild these
quantities with numpy from the returned dictionary and compare.
"""

from __future__ import annotations

import re

import numpy as np
import pytest

from vandrel._lumora_bindings import Lumora

EPS = np.finfo(float).eps


def design(basis: np.ndarray, use_bias: bool) -> np.ndarray:
    """The candidate columns as the caller sees them, with the appended bias column."""
    return np.hstack([basis, np.ones((basis.shape[0], 1))]) if use_bias else basis


def relevant_columns(basis, result, use_bias=False):
    return design(basis, use_bias)[:, result["relevant_idx"]]


def direct_log_evidence(phi, alpha, beta, targets):
    """ln N(t | 0, C) + (N/2) ln 2 pi from the N x N covariance C."""
    c = np.eye(len(targets)) / beta + (phi / alpha) @ phi.T
    sign, logdet = np.linalg.slogdet(c)
    assert sign > 0
    return -0.5 * logdet - 0.5 * targets @ np.linalg.solve(c, targets)


def posterior(phi, alpha, beta, targets):
    sigma = np.linalg.inv(beta * phi.T @ phi + np.diag(alpha))
    return beta * sigma @ phi.T @ targets, sigma


def initial_precision(column, targets, beta):
    """Starting alpha of one unit-norm column: S^2 / (Q^2 - S), S = beta, Q = beta b't."""
    b = column / np.linalg.norm(column)
    s, q = beta, beta * b @ targets
    return s * s / (q * q - s)


# ---------------------------------------------------------------------------
# Invariance to the scale of a column


@pytest.mark.parametrize(
    "options",
    [{}, {"use_bias": True}, {"fixed_noise": True, "noise_std": 0.1}],
    ids=["free-noise", "bias", "fixed-noise"],
)
@pytest.mark.parametrize("scale", [1000.0, 1024.0])
def test_scaling_a_column_only_rescales_its_weight(small_regression, options, scale):
    # Every column is normalised before the fit, so the fit itself cannot see the
    # scale s of a column; only the mapping back to the caller's units does:
    # w -> w / s, prior precision alpha -> alpha s^2, Sigma rows/columns -> / s.
    # A power of two scales exactly, so the results must then agree bit for bit.
    d = small_regression
    reference = Lumora(**options).inference(d.basis, d.targets)
    idx = reference["relevant_idx"]
    column = idx[len(idx) // 2]
    scaled_basis = d.basis.copy()
    scaled_basis[:, column] *= scale
    scaled = Lumora(**options).inference(scaled_basis, d.targets)

    assert np.array_equal(scaled["relevant_idx"], idx)
    assert scaled["n_iter"] == reference["n_iter"] and scaled["status"] == reference["status"]

    s = np.where(idx == column, scale, 1.0)
    rescaled = {
        "log_marginal_likelihood_trace": scaled["log_marginal_likelihood_trace"],
        "mean": scaled["mean"] * s,
        "alpha": scaled["alpha"] / s**2,
        "covariance": scaled["covariance"] * np.outer(s, s),
        "beta": np.array(scaled["beta"]),
    }
    # Well-determinedness gamma_i = 1 - alpha_i Sigma_ii does not depend on units.
    gamma_ref = 1.0 - reference["alpha"] * np.diag(reference["covariance"])
    gamma_scaled = 1.0 - scaled["alpha"] * np.diag(scaled["covariance"])
    for key, value in rescaled.items():
        if scale == 1024.0:
            assert np.array_equal(value, reference[key]), key
        else:
            assert np.allclose(value, reference[key], rtol=1e-9, atol=0), key
    if scale == 1024.0:
        assert np.array_equal(gamma_scaled, gamma_ref)
    else:
        assert np.allclose(gamma_scaled, gamma_ref, rtol=1e-9, atol=1e-12)


# ---------------------------------------------------------------------------
# The log marginal likelihood and the posterior


@pytest.mark.parametrize("noise_std", [0.05, 0.1, 0.3])
def test_final_trace_value_is_the_direct_log_evidence(small_regression, noise_std):
    # With the noise fixed, the running log marginal likelihood that the fit updates
    # incrementally must equal the evidence computed from scratch at the final model.
    d = small_regression
    result = Lumora(fixed_noise=True, noise_std=noise_std).inference(d.basis, d.targets)
    assert result["status"] == 0
    assert result["beta"] == pytest.approx(1.0 / noise_std**2, rel=1e-15)
    phi = relevant_columns(d.basis, result)
    direct = direct_log_evidence(phi, result["alpha"], result["beta"], d.targets)
    trace = result["log_marginal_likelihood_trace"]
    assert trace[-1] == pytest.approx(direct, rel=1e-9, abs=1e-9)
    # Every performed action has a positive predicted gain and beta never moves,
    # so the evidence never decreases along the fit.
    assert np.all(np.diff(trace) >= -1e-9 * np.abs(trace[1:]))


@pytest.mark.parametrize(
    ("options", "rtol"),
    [
        ({"fixed_noise": True, "noise_std": 0.1}, 1e-9),
        ({"fixed_noise": True, "noise_std": 0.1, "use_bias": True}, 1e-9),
        # A free noise level may be re-estimated at the end without a rebuild when
        # ln(beta) moves by at most 1e-6; the posterior then lags beta by that much.
        ({}, 1e-5),
        ({"use_bias": True}, 1e-5),
    ],
    ids=["fixed", "fixed-bias", "free", "free-bias"],
)
def test_posterior_moments_match_the_closed_form(small_regression, options, rtol):
    d = small_regression
    result = Lumora(**options).inference(d.basis, d.targets)
    phi = relevant_columns(d.basis, result, options.get("use_bias", False))
    mu, sigma = posterior(phi, result["alpha"], result["beta"], d.targets)
    scale = np.sqrt(np.outer(np.diag(sigma), np.diag(sigma)))
    assert np.allclose(result["covariance"] / scale, sigma / scale, rtol=0, atol=rtol)
    assert np.allclose(result["mean"], mu, rtol=rtol, atol=rtol * np.abs(mu).max())


def test_bias_column_is_the_last_relevant_index(small_regression):
    d = small_regression
    n, n_columns = d.basis.shape
    result = Lumora(use_bias=True).inference(d.basis, d.targets)
    idx = result["relevant_idx"]
    assert idx[-1] == n_columns and np.all(idx[:-1] < n_columns)
    # The bias weight starts, and stays, at machine epsilon on the unit-norm column of
    # ones; on the caller's column of ones (norm sqrt(N)) that is eps * N.
    assert result["alpha"][-1] == pytest.approx(EPS * n, rel=1e-12)


# ---------------------------------------------------------------------------
# Initial model, iteration cap and convergence


@pytest.mark.parametrize(
    ("noise_std", "expected_beta"),
    [(None, None), (0.5, 4.0)],
    ids=["estimated-noise", "given-noise"],
)
def test_no_iteration_returns_the_initial_model(small_regression, noise_std, expected_beta):
    d = small_regression
    result = Lumora(iterations=0, noise_std=noise_std).inference(d.basis, d.targets)
    assert (result["status"], result["n_iter"]) == (1, 0)
    assert result["log_marginal_likelihood_trace"].shape == (0,)

    # Without a given level the noise standard deviation starts at a tenth of the
    # sample standard deviation of the targets.
    beta = expected_beta if expected_beta is not None else 100.0 / np.var(d.targets, ddof=1)
    assert result["beta"] == pytest.approx(beta, rel=1e-12)

    # The model starts from the column best aligned with the targets.
    cosines = np.abs(d.basis.T @ d.targets) / np.linalg.norm(d.basis, axis=0)
    (start,) = result["relevant_idx"]
    assert start == np.argmax(cosines)

    column = d.basis[:, start]
    alpha = initial_precision(column, d.targets, beta) * (column @ column)
    assert result["alpha"][0] == pytest.approx(alpha, rel=1e-10)
    mu, sigma = posterior(column[:, None], result["alpha"], result["beta"], d.targets)
    assert result["covariance"] == pytest.approx(sigma, rel=1e-10)
    assert result["mean"] == pytest.approx(mu, rel=1e-10)


def test_tied_start_goes_to_the_lower_index(small_regression):
    d = small_regression
    best = np.argmax(np.abs(d.basis.T @ d.targets) / np.linalg.norm(d.basis, axis=0))
    duplicated = np.column_stack([d.basis[:, :best], 2.0 * d.basis[:, best], d.basis[:, best:]])
    result = Lumora(iterations=0).inference(duplicated, d.targets)
    assert result["relevant_idx"].tolist() == [best]


@pytest.mark.parametrize("cap", [1, 3, 10])
def test_iteration_cap_cuts_the_same_path(small_regression, cap):
    # A capped fit takes the same steps as the full one, so its trace is a prefix.
    d = small_regression
    full = Lumora().inference(d.basis, d.targets)
    assert full["n_iter"] > 10
    capped = Lumora(iterations=cap).inference(d.basis, d.targets)
    assert (capped["status"], capped["n_iter"]) == (1, cap)
    trace = capped["log_marginal_likelihood_trace"]
    assert np.array_equal(trace, full["log_marginal_likelihood_trace"][:cap])


def test_status_tells_convergence_from_the_cap(small_regression):
    # A fit that terminates in its last allowed iteration has converged; one cut a
    # single iteration earlier has not.
    d = small_regression
    full = Lumora().inference(d.basis, d.targets)
    assert full["status"] == 0
    exact = Lumora(iterations=full["n_iter"]).inference(d.basis, d.targets)
    assert (exact["status"], exact["n_iter"]) == (0, full["n_iter"])
    short = Lumora(iterations=full["n_iter"] - 1).inference(d.basis, d.targets)
    assert (short["status"], short["n_iter"]) == (1, full["n_iter"] - 1)


def test_noisy_sinc_is_fitted_sparsely(sinc):
    d = sinc
    n = len(d.targets)
    result = Lumora(use_bias=True).inference(d.basis, d.targets)
    m = len(result["relevant_idx"])
    assert 3 <= m <= 15
    noise = result["beta"] ** -0.5
    assert 0.5 * d.noise_std < noise < 1.5 * d.noise_std
    prediction = relevant_columns(d.basis, result, use_bias=True) @ result["mean"]
    # The noiseless curve has a spread of about 0.35; the error must be well below the noise.
    assert np.sqrt(np.mean((prediction - d.clean) ** 2)) < 0.8 * d.noise_std
    # The fitted curve explains the signal: residuals are about the noise level.
    residual_std = np.std(d.targets - prediction)
    assert 0.5 * d.noise_std < residual_std < 1.5 * d.noise_std
    # The number of well-determined parameters cannot exceed the number of data.
    gamma = 1.0 - result["alpha"] * np.diag(result["covariance"])
    assert np.all((gamma > -1e-9) & (gamma < 1 + 1e-9)) and gamma.sum() < n


# ---------------------------------------------------------------------------
# Progress output

PROGRESS = re.compile(
    r"Iter +(\d+): M= *(\d+), L=(-?\d+\.\d{6}), gamma=(-?\d+\.\d{2}), s=(\d+\.\d{3}), "
    r"act=(\d) on (\d+) \((\S+)\)"
)
STOP = re.compile(r"Stopping at iteration (\d+) \(max delta log marginal = (\S+)\)")
SUMMARY = re.compile(r"Action summary: Added (\d+), Deleted (\d+), Re-estimated (\d+)")
DEFERRALS = re.compile(r"Alignment deferrals: [1-9]\d*")
TOTAL = re.compile(r"Total of (\d+) log likelihood updates")
INTERLEAVED = re.compile(
    r"WARNING: decrease in log likelihood! \(-\d+\.\d{6}\)|Noise update \(termination deferred\)"
    r"|Alignment reinstatement of \d+"
)


@pytest.mark.parametrize(
    "options", [{}, {"fixed_noise": True, "noise_std": 0.1}], ids=["free-noise", "fixed-noise"]
)
def test_verbose_fit_reports_its_progress(small_regression, capfd, options):
    d = small_regression
    n = len(d.targets)
    result = Lumora(verbose=True, **options).inference(d.basis, d.targets)
    out, err = capfd.readouterr()
    assert err == ""
    assert out.endswith("\n")
    lines = out.splitlines()

    beta0 = 1.0 / options["noise_std"] ** 2 if options else 100.0 / np.var(d.targets, ddof=1)
    start = int(np.argmax(np.abs(d.basis.T @ d.targets) / np.linalg.norm(d.basis, axis=0)))
    alpha0 = initial_precision(d.basis[:, start], d.targets, beta0)
    assert lines[0] == f"Initial basis function(s): {start} "
    assert lines[1] == f"Initial alpha(s): {alpha0:.6f} "

    trace = result["log_marginal_likelihood_trace"]
    n_iter = result["n_iter"]
    assert result["status"] == 0
    closing = lines[-4:] if DEFERRALS.fullmatch(lines[-2]) else lines[-3:]
    body = lines[2 : len(lines) - len(closing)]
    progress = [PROGRESS.fullmatch(line) for line in body]
    assert all(p or INTERLEAVED.fullmatch(line) for p, line in zip(progress, body)), body
    progress = [p for p in progress if p]
    assert [int(p[1]) for p in progress] == list(range(0, n_iter, 10))
    for p in progress:
        # L is reported per observation, after the iteration's update.
        assert p[3] == f"{trace[int(p[1])] / n:.6f}"
        assert 1 <= int(p[2]) <= d.basis.shape[1]
        assert 0 <= int(p[6]) <= 6 and int(p[7]) < d.basis.shape[1]
        if options:
            assert p[5] == f"{options['noise_std']:.3f}"

    stop = STOP.fullmatch(closing[0])
    assert stop and int(stop[1]) == n_iter - 1
    summary = SUMMARY.fullmatch(closing[1])
    total = TOTAL.fullmatch(closing[-1])
    assert summary and total
    added, deleted, reestimated = map(int, summary.groups())
    # One starting function, then one per addition and minus one per deletion.
    assert 1 + added - deleted == len(result["relevant_idx"])
    assert int(total[1]) >= added + deleted + reestimated


def test_verbose_fit_without_iterations(small_regression, capfd):
    d = small_regression
    Lumora(iterations=0, verbose=True, use_bias=True).inference(d.basis, d.targets)
    out, err = capfd.readouterr()
    assert err == ""
    assert out == (
        f"Initial basis function(s): {d.basis.shape[1]} \n"
        f"Initial alpha(s): {EPS:f} \n"
        "Reached maximum iterations (0)\n"
        "Action summary: Added 0, Deleted 0, Re-estimated 0\n"
        "Total of 0 log likelihood updates\n"
    )


def test_verbose_fit_reaching_the_cap(small_regression, capfd):
    d = small_regression
    cap = Lumora().inference(d.basis, d.targets)["n_iter"] - 1
    assert cap >= 1
    capfd.readouterr()
    result = Lumora(iterations=cap, verbose=True).inference(d.basis, d.targets)
    lines = capfd.readouterr().out.splitlines()
    assert (result["status"], result["n_iter"]) == (1, cap)
    iterations = [int(m[1]) for m in map(PROGRESS.fullmatch, lines) if m]
    assert iterations == list(range(0, cap, 10))
    assert f"Reached maximum iterations ({cap})" in lines[-4:-2]
    assert not any(STOP.fullmatch(line) for line in lines)


@pytest.mark.parametrize("options", [{}, {"use_bias": True}, {"iterations": 0}])
def test_quiet_fit_prints_nothing(small_regression, capfd, options):
    d = small_regression
    Lumora(**options).inference(d.basis, d.targets)
    out, err = capfd.readouterr()
    assert err == ""
    # The one line a quiet Gaussian fit may still write is the decrease warning.
    assert all(
        re.fullmatch(r"WARNING: decrease in log likelihood! \(-\d+\.\d{6}\)", line)
        for line in out.splitlines()
    ), out
