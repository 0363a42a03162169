"""The regressors in the units of y: invariance to scale and shift, the
predictive distribution (std, covariance, samples) and the log evidence."""

from __future__ import annotations

import numpy as np
import pytest
from sklearn.metrics.pairwise import rbf_kernel

from vandrel import RVR, ARDRegressor

N = 60


def smooth_2d(seed: int = 0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A smooth function of two inputs with a little noise, and query points."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2.0, 2.0, (N, 2))
    y = np.sin(X[:, 0]) * np.cos(X[:, 1]) + 0.05 * rng.standard_normal(N)
    return X, y, rng.uniform(-2.0, 2.0, (15, 2))


def sparse_linear(seed: int = 1) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Eight features, three of which carry the signal, with an offset of 2."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((N, 8))
    y = X[:, [0, 3, 5]] @ [1.5, -2.0, 0.7] + 2.0 + 0.3 * rng.standard_normal(N)
    return X, y, rng.standard_normal((15, 8))


ESTIMATORS = {
    "RVR": (lambda **kw: RVR(gamma=0.5, **kw), smooth_2d),
    "ARDRegressor": (lambda **kw: ARDRegressor(**kw), sparse_linear),
}


def kept(model) -> np.ndarray:
    return model.relevant_indices_ if isinstance(model, RVR) else np.flatnonzero(model.coef_)


def weights(model) -> np.ndarray:
    return model.dual_coef_[0] if isinstance(model, RVR) else model.coef_


def precisions(model) -> tuple[np.ndarray, float, np.ndarray]:
    """(prior precisions of the kept weights, noise precision, their covariance)."""
    if isinstance(model, RVR):
        return model.alpha_, model.beta_, model.sigma_
    return model.lambda_[np.isfinite(model.lambda_)], model.alpha_, model.sigma_


# (scale, shift in units of the spread of y)
UNITS = [
    (1e-200, 0.0),
    (1e-100, 0.0),
    (1e-8, 0.0),
    (-3.0, 0.0),
    (1e8, 0.0),
    (1e100, 0.0),
    (1e200, 0.0),
    (1.0, 1e10),
    (1.0, -1e10),
    (1e-150, 1e10),
    (1e150, 3e9),
]


@pytest.mark.parametrize("name", list(ESTIMATORS))
@pytest.mark.parametrize(("scale", "shift"), UNITS, ids=[f"{s:g}x+{d:g}" for s, d in UNITS])
def test_units_of_y_do_not_change_the_fitted_model(name, scale, shift):
    make, data = ESTIMATORS[name]
    X, y, X_test = data()
    offset = shift * np.std(y)
    reference = make().fit(X, y)
    model = make().fit(X, scale * y + scale * offset)

    np.testing.assert_array_equal(kept(model), kept(reference))
    # The targets themselves carry relative rounding of 1e-16 times their
    # largest magnitude, 1e10 spreads for the shifted ones.
    rtol = 1e-9 if shift == 0.0 else 1e-4
    mean, std = model.predict(X_test, return_std=True)
    ref_mean, ref_std = reference.predict(X_test, return_std=True)
    spread = np.std(y)
    np.testing.assert_allclose(mean / scale - offset, ref_mean, rtol=0, atol=rtol * spread)
    np.testing.assert_allclose(std / abs(scale), ref_std, rtol=rtol)
    np.testing.assert_allclose(weights(model) / scale, weights(reference), rtol=rtol, atol=0)
    np.testing.assert_allclose(
        (model.intercept_ - scale * offset) / scale, reference.intercept_, atol=rtol * spread
    )
    np.testing.assert_allclose(
        model.log_marginal_likelihood_ + N * np.log(abs(scale)),
        reference.log_marginal_likelihood_,
        rtol=rtol,
    )
    # Precisions and covariances scale with the square of the units, which
    # leaves the floating-point range beyond about 1e+-150.
    if 1e-150 < abs(scale) < 1e150:
        (alpha, beta, sigma), (ref_alpha, ref_beta, ref_sigma) = map(precisions, (model, reference))
        rtol = max(rtol, 1e-6)
        np.testing.assert_allclose(alpha * scale**2, ref_alpha, rtol=rtol)
        np.testing.assert_allclose(beta * scale**2, ref_beta, rtol=rtol)
        np.testing.assert_allclose(
            sigma / scale**2, ref_sigma, rtol=rtol, atol=rtol * np.abs(ref_sigma).max()
        )


@pytest.mark.parametrize("name", list(ESTIMATORS))
@pytest.mark.parametrize("value", [0.0, 3.5, -1e-200, 1e200])
def test_constant_targets_give_the_constant_model(name, value):
    make, data = ESTIMATORS[name]
    X, _, X_test = data()
    model = make().fit(X, np.full(N, value))
    assert len(kept(model)) == 0
    mean, std = model.predict(X_test, return_std=True)
    np.testing.assert_array_equal(mean, np.full(len(X_test), value))
    assert np.all(np.isfinite(std))


# ---------------------------------------------------------------- predictive distribution


FITS = {
    "RVR": lambda: RVR(gamma=0.5).fit(*smooth_2d()[:2]),
    "RVR-no-intercept": lambda: RVR(gamma=0.5, fit_intercept=False).fit(*smooth_2d()[:2]),
    "ARDRegressor": lambda: ARDRegressor().fit(*sparse_linear()[:2]),
    "ARDRegressor-no-intercept": lambda: ARDRegressor(fit_intercept=False).fit(
        *sparse_linear()[:2]
    ),
}


@pytest.fixture(scope="module", params=list(FITS))
def fitted(request):
    model = FITS[request.param]()
    X_test = (smooth_2d if isinstance(model, RVR) else sparse_linear)()[2]
    return model, X_test


def design(model, X: np.ndarray) -> np.ndarray:
    """The relevant basis functions at X, then the column of ones of the intercept."""
    if isinstance(model, RVR):
        phi = rbf_kernel(X, model.support_vectors_, gamma=0.5)
        intercept = model.fit_intercept
    else:
        phi = X[:, np.isfinite(model.lambda_)]
        intercept = model.fit_intercept
    return np.hstack([phi, np.ones((len(X), 1))]) if intercept else phi


def test_predictive_covariance_is_the_joint_gaussian(fitted):
    model, X_test = fitted
    mean, cov = model.predict(X_test, return_cov=True)
    _, std = model.predict(X_test, return_std=True)
    np.testing.assert_array_equal(mean, model.predict(X_test))
    np.testing.assert_allclose(np.diag(cov), std**2, rtol=1e-12)
    # 1/beta I + Phi Sigma Phi^T with the posterior Sigma = (beta Phi'Phi + A)^-1
    # of the training design; the intercept's prior is flat.
    alpha, beta, _ = precisions(model)
    X_train = (smooth_2d if isinstance(model, RVR) else sparse_linear)()[0]
    phi_train = design(model, X_train)
    prior = np.append(alpha, 0.0) if model.fit_intercept else alpha
    sigma = np.linalg.inv(beta * phi_train.T @ phi_train + np.diag(prior))
    phi = design(model, X_test)
    expected = phi @ sigma @ phi.T + np.eye(len(X_test)) / beta
    np.testing.assert_allclose(cov, expected, rtol=1e-6, atol=1e-6 * np.abs(expected).max())
    assert np.allclose(cov, cov.T, rtol=0, atol=1e-15 * np.abs(cov).max())
    assert np.linalg.eigvalsh(cov).min() > 0


def test_return_std_and_return_cov_are_exclusive(fitted):
    model, X_test = fitted
    with pytest.raises(RuntimeError, match="At most one of return_std or return_cov"):
        model.predict(X_test, return_std=True, return_cov=True)


def test_samples_have_the_predictive_moments(fitted):
    model, X_test = fitted
    X_test = X_test[:4]
    n_samples = 40_000
    draws = model.sample_y(X_test, n_samples=n_samples, random_state=3)
    assert draws.shape == (4, n_samples)
    mean, cov = model.predict(X_test, return_cov=True)
    std = np.sqrt(np.diag(cov))
    # Standard errors: std / sqrt(n) for the mean, about sqrt(2 / n) relative for
    # the variances and sqrt(1 / n) for the correlations; five of them each.
    np.testing.assert_array_less(np.abs(draws.mean(axis=1) - mean), 5 * std / np.sqrt(n_samples))
    sample_cov = np.cov(draws)
    np.testing.assert_allclose(np.diag(sample_cov), std**2, rtol=5 * np.sqrt(2 / n_samples))
    correlation = cov / np.outer(std, std)
    sample_correlation = sample_cov / np.outer(std, std)
    np.testing.assert_array_less(np.abs(sample_correlation - correlation), 5 / np.sqrt(n_samples))
    # The seed fixes the draws.
    np.testing.assert_array_equal(
        model.sample_y(X_test, 3, random_state=7), model.sample_y(X_test, 3, 7)
    )
    assert model.sample_y(X_test).shape == (4, 1)


@pytest.mark.parametrize("schedule", ["exact", "fast"])
@pytest.mark.parametrize("scale", [1e-100, 1.0, 1e100])
@pytest.mark.parametrize("name", list(ESTIMATORS))
def test_log_marginal_likelihood_is_the_gaussian_evidence_of_y(name, scale, schedule):
    # log N(y | 0, 1/beta I + Phi A^-1 Phi^T) over the kept basis functions,
    # computed directly from the N x N marginal covariance.
    make, data = ESTIMATORS[name]
    X, y, _ = data()
    y = scale * y
    model = make(fit_intercept=False, schedule=schedule).fit(X, y)
    phi = design(model, X)
    alpha, beta, _ = precisions(model)
    marginal = np.eye(N) / beta + (phi / alpha) @ phi.T
    sign, log_det = np.linalg.slogdet(marginal)
    assert sign > 0
    quadratic = y @ np.linalg.solve(marginal, y)
    direct = -0.5 * (N * np.log(2 * np.pi) + log_det + quadratic)
    assert model.log_marginal_likelihood_ == pytest.approx(direct, rel=1e-6)
    trace = model.log_marginal_likelihood_trace_ if name == "RVR" else model.scores_
    assert trace[-1] == model.log_marginal_likelihood_
