"""The scikit-learn estimators: contract, accuracy, uncertainty and input checks."""

from __future__ import annotations

import pickle

import numpy as np
import pytest
from _problems import sinc
from sklearn.base import clone
from sklearn.datasets import make_blobs, make_friedman1, make_moons
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ARDRegression
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils._param_validation import InvalidParameterError
from sklearn.utils.estimator_checks import parametrize_with_checks

from vandrel import (
    RVC,
    RVR,
    ARDRegressor,
    EmptyModelWarning,
    FewCentresWarning,
    InputScaleWarning,
    InterpolationWarning,
)

SINC_NOISE = 0.1


def _expected_failed_checks(estimator):
    if isinstance(estimator, RVC) and estimator.kernel == "precomputed":
        return {
            "check_decision_proba_consistency": (
                "the check passes raw 4-feature inputs where a precomputed kernel needs "
                "the square Gram matrix"
            )
        }
    return {}


# The checks fit random targets, on which an intercept-only model is the right
# answer; the warning that flags it in ordinary use is expected there.
@pytest.mark.filterwarnings("ignore::vandrel.EmptyModelWarning")
@parametrize_with_checks(
    [
        RVR(),
        RVC(),
        ARDRegressor(),
        RVR(kernel="precomputed"),
        RVC(kernel="precomputed"),
        RVR(n_basis=50, random_state=0),
    ],
    expected_failed_checks=_expected_failed_checks,
)
def test_sklearn_estimator_contract(estimator, check):
    check(estimator)


# ---------------------------------------------------------------- fixtures


def _sinc(seed=0, n=100):
    x, y = sinc(n, seed, SINC_NOISE)
    return x[:, None], y


@pytest.fixture(scope="module")
def sinc_fit():
    X, y = _sinc()
    return X, y, RVR(gamma=0.25).fit(X, y)


def _sparse_linear(seed=0, n=80):
    """Ten features, two of which carry the signal, and an intercept of 0.5."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 10))
    coef = np.zeros(10)
    coef[[1, 6]] = [1.5, -2.0]
    y = X @ coef + 0.5 + 0.2 * rng.standard_normal(n)
    return X, y, coef


# ---------------------------------------------------------------- regression


def test_rvr_sinc_is_accurate_and_sparse(sinc_fit):
    X, y, rvr = sinc_fit
    grid = np.linspace(-10.0, 10.0, 400)[:, None]
    rmse = np.sqrt(np.mean((rvr.predict(grid) - np.sinc(grid.ravel() / np.pi)) ** 2))
    assert rmse < 0.08
    assert 3 <= len(rvr.relevant_indices_) <= 15
    assert 0.07 < rvr.beta_**-0.5 < 0.13
    np.testing.assert_array_equal(rvr.relevance_vectors_, X[rvr.relevant_indices_])
    assert rvr.n_iter_ == len(rvr.log_marginal_likelihood_trace_)


def test_rvr_attributes_are_the_gaussian_posterior(sinc_fit):
    # Given the relevant set, alpha_ and beta_, the weight posterior has the
    # closed form Sigma = (beta Phi'Phi + A)^-1, mu = beta Sigma Phi' t. The
    # intercept's prior precision is of order machine epsilon, i.e. flat.
    X, y, rvr = sinc_fit
    phi = np.hstack([rbf_kernel(X, rvr.relevance_vectors_, gamma=0.25), np.ones((len(X), 1))])
    precision = rvr.beta_ * phi.T @ phi + np.diag(np.append(rvr.alpha_, 0.0))
    sigma = np.linalg.inv(precision)
    mu = rvr.beta_ * sigma @ phi.T @ y
    np.testing.assert_allclose(rvr.sigma_, sigma, rtol=1e-6, atol=1e-10)
    np.testing.assert_allclose(np.append(rvr.dual_coef_, rvr.intercept_), mu, rtol=1e-6, atol=1e-8)


def test_rvr_predictive_std(sinc_fit):
    X, y, rvr = sinc_fit
    noise_std = rvr.beta_**-0.5
    mean, std = rvr.predict(X, return_std=True)
    # The noise is part of the predictive spread, and about 95% of the
    # training targets lie within two standard deviations.
    assert np.all(std >= noise_std)
    assert np.all(std < 2.0 * noise_std)
    assert 0.85 <= np.mean(np.abs(y - mean) < 2.0 * std) <= 1.0
    # Far from the data every RBF vanishes: only the noise and the intercept's
    # uncertainty are left.
    _, far_std = rvr.predict(np.array([[1e3]]), return_std=True)
    np.testing.assert_allclose(far_std, np.sqrt(noise_std**2 + rvr.sigma_[-1, -1]), rtol=1e-12)


@pytest.mark.parametrize(
    "estimator", [RVR(kernel="linear"), ARDRegressor()], ids=["linear-RVR", "ARDRegressor"]
)
def test_linear_model_std_grows_away_from_data(estimator):
    rng = np.random.default_rng(3)
    X = rng.uniform(-1.0, 1.0, (60, 1))
    y = 2.0 * X.ravel() + 0.3 + 0.1 * rng.standard_normal(60)
    estimator.fit(X, y)
    _, std = estimator.predict(np.array([[0.0], [1.0], [5.0], [20.0]]), return_std=True)
    assert np.all(np.diff(std) > 0)


@pytest.mark.parametrize("kernel", ["precomputed", "callable"])
def test_kernel_forms_agree_with_named_rbf(kernel):
    X, y = _sinc(seed=1, n=40)
    X_test = np.linspace(-9.0, 9.0, 7)[:, None]
    reference = RVR(gamma=0.5).fit(X, y)
    if kernel == "precomputed":
        rvr = RVR(kernel="precomputed").fit(rbf_kernel(X, gamma=0.5), y)
        mean, std = rvr.predict(rbf_kernel(X_test, X, gamma=0.5), return_std=True)
    else:
        rvr = RVR(kernel=lambda a, b: np.exp(-0.5 * np.sum((a - b) ** 2))).fit(X, y)
        mean, std = rvr.predict(X_test, return_std=True)
    ref_mean, ref_std = reference.predict(X_test, return_std=True)
    np.testing.assert_array_equal(rvr.relevant_indices_, reference.relevant_indices_)
    np.testing.assert_allclose(mean, ref_mean, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(std, ref_std, rtol=1e-8)


def test_ard_recovers_sparse_linear_model_and_agrees_with_sklearn():
    X, y, coef = _sparse_linear()
    ard = ARDRegressor().fit(X, y)
    assert set(np.flatnonzero(np.abs(ard.coef_) > 0.1)) == {1, 6}
    np.testing.assert_allclose(ard.coef_[[1, 6]], coef[[1, 6]], atol=0.1)
    assert abs(ard.intercept_ - 0.5) < 0.1
    # lambda_ is infinite exactly where the coefficient was pruned.
    np.testing.assert_array_equal(np.isinf(ard.lambda_), ard.coef_ == 0.0)
    kept = np.isfinite(ard.lambda_).sum()
    assert ard.sigma_.shape == (kept, kept)

    X_test = np.random.default_rng(9).standard_normal((50, 10))
    theirs = ARDRegression().fit(X, y)
    assert ard.alpha_ == pytest.approx(theirs.alpha_, rel=0.1)
    np.testing.assert_allclose(ard.predict(X_test), theirs.predict(X_test), atol=0.15)
    _, std = ard.predict(X_test, return_std=True)
    _, their_std = theirs.predict(X_test, return_std=True)
    np.testing.assert_allclose(std, their_std, rtol=0.3)


def test_rvr_svr_style_attributes():
    X, y = _sinc(seed=5, n=50)
    rvr = RVR(gamma=0.5).fit(X, y)
    assert rvr.support_ is rvr.relevant_indices_
    assert rvr.support_vectors_ is rvr.relevance_vectors_
    # SVR's layout: one row of dual coefficients, and the prediction is the
    # kernel against the support vectors times that row plus the intercept.
    assert rvr.dual_coef_.shape == (1, len(rvr.support_))
    X_test = np.linspace(-9.0, 9.0, 11)[:, None]
    kernel = rbf_kernel(X_test, rvr.support_vectors_, gamma=0.5)
    np.testing.assert_allclose(
        rvr.predict(X_test), kernel @ rvr.dual_coef_.T[:, 0] + rvr.intercept_, rtol=1e-12
    )


def test_ard_accepts_every_parameter_of_sklearns_ard_regression():
    X, y, _ = _sparse_linear(seed=2)
    theirs = ARDRegression().get_params()
    assert set(theirs) <= set(ARDRegressor().get_params())
    # Their values, and the old default max_iter=None, are accepted and leave
    # the fit unchanged.
    reference = ARDRegressor().fit(X, y)
    for params in (theirs, {**theirs, "max_iter": None}, {"compute_score": True, "tol": 1.0}):
        ard = ARDRegressor(**params).fit(X, y)
        np.testing.assert_array_equal(ard.coef_, reference.coef_)
        np.testing.assert_array_equal(ard.scores_, reference.scores_)


def test_ard_without_intercept_through_the_origin():
    X, y, _ = _sparse_linear(seed=4)
    y = y - 0.5
    ard = ARDRegressor(fit_intercept=False).fit(X, y)
    assert ard.intercept_ == 0.0
    assert set(np.flatnonzero(np.abs(ard.coef_) > 0.1)) == {1, 6}


def test_fixed_noise_is_kept():
    X, y = _sinc(seed=2, n=50)
    rvr = RVR(gamma=0.5, noise_std=0.3, fixed_noise=True).fit(X, y)
    assert rvr.beta_ == pytest.approx(1.0 / 0.3**2)
    _, std = rvr.predict(np.array([[1e3]]), return_std=True)
    assert std[0] >= 0.3


# ---------------------------------------------------------------- candidate centres


def _friedman(seed=0, n=400):
    X, y = make_friedman1(n_samples=n, n_features=5, noise=1.0, random_state=seed)
    return X, y


def test_rvr_centres_are_a_reproducible_random_subset():
    X, y = _friedman()
    rvr = RVR(n_basis=60, random_state=7).fit(X, y)
    centres = rvr.basis_indices_
    assert len(centres) == 60 and np.all(np.diff(centres) > 0)
    assert set(rvr.relevant_indices_) <= set(centres)
    np.testing.assert_array_equal(rvr.relevance_vectors_, X[rvr.relevant_indices_])
    np.testing.assert_array_equal(RVR(n_basis=60, random_state=7).fit(X, y).basis_indices_, centres)
    assert not np.array_equal(RVR(n_basis=60, random_state=8).fit(X, y).basis_indices_, centres)
    # The prediction is the expansion over the relevance vectors.
    kernel = rbf_kernel(X[:5], rvr.relevance_vectors_, gamma=rvr._gamma)
    np.testing.assert_allclose(rvr.predict(X[:5]), kernel @ rvr.dual_coef_[0] + rvr.intercept_)


def test_rvr_takes_a_numpy_generator_as_random_state():
    X, y = _friedman()
    fitted = RVR(n_basis=60, random_state=np.random.default_rng(3)).fit(X, y)
    again = RVR(n_basis=60, random_state=np.random.default_rng(3)).fit(X, y)
    np.testing.assert_array_equal(fitted.basis_indices_, again.basis_indices_)
    assert len(fitted.basis_indices_) == 60 and np.all(np.diff(fitted.basis_indices_) > 0)
    draws = [fitted.sample_y(X[:4], 3, random_state=np.random.default_rng(5)) for _ in range(2)]
    np.testing.assert_array_equal(*draws)


def test_rvr_with_as_many_centres_as_samples_is_the_full_fit():
    X, y = _friedman(n=150)
    full = RVR().fit(X, y)
    for n_basis in (150, 1000):
        rvr = RVR(n_basis=n_basis, random_state=0).fit(X, y)
        np.testing.assert_array_equal(rvr.basis_indices_, np.arange(150))
        np.testing.assert_array_equal(rvr.relevant_indices_, full.relevant_indices_)
        np.testing.assert_array_equal(rvr.dual_coef_, full.dual_coef_)


# The statistics of the centres' kernel columns, gathered block by block,
# give the fit on the N x n_basis basis at rounding level, in any units of y.
@pytest.mark.parametrize(
    "kernel, fit_intercept, y_scale, noise",
    [
        ("rbf", True, 1.0, {}),
        ("rbf", False, 1.0, {}),
        ("laplacian", True, 1e-120, {}),
        ("poly", True, 1e90, {}),
        ("rbf", True, 1e3, {"noise_std": 2e3, "fixed_noise": True}),
        ("rbf", True, 1e3, {"noise_std": 50.0}),
    ],
)
def test_rvr_centres_from_statistics_equal_the_basis_fit(
    monkeypatch, kernel, fit_intercept, y_scale, noise
):
    import vandrel._statistics as statistics
    import vandrel.regression as regression

    X, y = _friedman(seed=1, n=500)
    X = StandardScaler().fit_transform(X)
    y = y_scale * y
    params = dict(
        kernel=kernel, degree=2, fit_intercept=fit_intercept, n_basis=90, random_state=1, **noise
    )
    monkeypatch.setattr(regression, "_use_statistics", lambda n, k: False)
    expected = RVR(**params).fit(X, y)
    monkeypatch.setattr(regression, "_use_statistics", lambda n, k: True)
    monkeypatch.setattr(statistics, "BLOCK_ROWS", 64)
    fitted = RVR(**params).fit(X, y)
    np.testing.assert_array_equal(fitted.relevant_indices_, expected.relevant_indices_)
    assert fitted.n_iter_ == expected.n_iter_
    for name in (
        "dual_coef_",
        "intercept_",
        "alpha_",
        "sigma_",
        "beta_",
        "log_marginal_likelihood_",
    ):
        np.testing.assert_allclose(
            getattr(fitted, name),
            getattr(expected, name),
            rtol=1e-6,
            atol=1e-9 * y_scale,
            err_msg=name,
        )
    np.testing.assert_allclose(
        fitted.predict(X), expected.predict(X), rtol=1e-7, atol=1e-9 * y_scale
    )


def _linear(n, k, noise, offset=0.0, seed=0, y_scale=1.0):
    """Columns of very different scales, a few of them in y."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, k)) * rng.uniform(0.5, 20.0, k)
    w = np.zeros(k)
    w[:4] = np.array([2.0, -3.0, 0.5, 1.0]) / X[:, :4].std(axis=0)
    return X, y_scale * (X @ w + offset + noise * rng.standard_normal(n))


# ARDRegressor fitted from the Gram statistics of X (blocks of 64 rows) and on
# X itself: the same features in the same order, the same iterations, and the
# same posterior at rounding level.
@pytest.mark.parametrize(
    "problem, params",
    [
        (lambda: _linear(3000, 30, 0.3, offset=40.0), {}),
        (lambda: _linear(3000, 30, 0.3, offset=40.0), {"fit_intercept": False}),
        (lambda: _linear(3000, 30, 1e-6, seed=1), {}),
        (lambda: _linear(3000, 30, 1e-6, seed=1), {"fit_intercept": False}),
        (lambda: _linear(1000, 60, 1.0, offset=-2.0, seed=2, y_scale=1e-120), {}),
        (lambda: _linear(1000, 60, 1.0, seed=2, y_scale=1e90), {"fit_intercept": False}),
        (lambda: _linear(40, 120, 0.05, offset=1.0, seed=3), {}),
        (lambda: _linear(2000, 20, 0.3, seed=4), {"noise_std": 0.5, "fixed_noise": True}),
        (lambda: _linear(2000, 20, 0.3, seed=4), {"prioritize_addition": True}),
    ],
    ids=[
        "tall",
        "tall-no-intercept",
        "near-noiseless",
        "near-noiseless-no-intercept",
        "tiny-y",
        "huge-y-no-intercept",
        "wide",
        "fixed-noise",
        "prefer-addition",
    ],
)
def test_ard_solvers_agree(monkeypatch, problem, params):
    import vandrel.regression as regression

    X, y = problem()
    expected = ARDRegressor(solver="basis", **params).fit(X, y)
    monkeypatch.setattr(regression, "BLOCK_ROWS", 64)
    monkeypatch.setattr(regression, "STATISTICS_BLOCK_BYTES", 0)
    fitted = ARDRegressor(solver="gram", **params).fit(X, y)
    assert (expected.solver_, fitted.solver_) == ("basis", "gram")
    np.testing.assert_array_equal(np.isfinite(fitted.lambda_), np.isfinite(expected.lambda_))
    assert fitted.n_iter_ == expected.n_iter_
    scale = np.abs(expected.coef_).max()
    np.testing.assert_allclose(fitted.coef_, expected.coef_, rtol=1e-6, atol=1e-6 * scale)
    np.testing.assert_allclose(fitted.intercept_, expected.intercept_, rtol=1e-6, atol=1e-6 * scale)
    np.testing.assert_allclose(fitted.lambda_, expected.lambda_, rtol=1e-5)
    for name in ("alpha_", "sigma_", "scores_"):
        np.testing.assert_allclose(
            getattr(fitted, name), getattr(expected, name), rtol=1e-6, err_msg=name
        )
    # float32 X is converted one block at a time, to the same statistics.
    single = ARDRegressor(solver="gram", **params).fit(X.astype(np.float32), y)
    reference = ARDRegressor(solver="basis", **params).fit(X.astype(np.float32).astype(float), y)
    np.testing.assert_allclose(single.coef_, reference.coef_, rtol=1e-6, atol=1e-6 * scale)


def test_ard_auto_solver_takes_the_gram_path_for_tall_data():
    X, y = _linear(2**15, 40, 0.3)
    assert ARDRegressor().fit(X, y).solver_ == "gram"
    assert ARDRegressor().fit(X[:500], y[:500]).solver_ == "basis"
    wide, target = _linear(700, 1500, 0.3)
    with pytest.warns(ConvergenceWarning):
        assert ARDRegressor(max_iter=3).fit(wide, target).solver_ == "basis"


def test_rvr_with_few_centres_stays_close_to_the_full_fit():
    X, y = _sinc(seed=3, n=400)
    grid = np.linspace(-10.0, 10.0, 300)[:, None]
    truth = np.sinc(grid.ravel() / np.pi)

    def rmse(est):
        return np.sqrt(np.mean((est.fit(X, y).predict(grid) - truth) ** 2))

    full = rmse(RVR(gamma=0.25))
    assert rmse(RVR(gamma=0.25, n_basis=60, random_state=0)) < 1.5 * full + 0.01


# ---------------------------------------------------------------- classification


def test_rvc_two_moons():
    X, y = make_moons(200, noise=0.2, random_state=0)
    X_test, y_test = make_moons(500, noise=0.2, random_state=1)
    rvc = RVC(gamma=2.0).fit(X, y)
    assert rvc.score(X_test, y_test) > 0.9
    assert len(rvc.relevant_indices_) <= 20
    assert rvc.dual_coef_.shape == (1, len(rvc.relevant_indices_))
    proba = rvc.predict_proba(X_test)
    assert np.all((proba >= 0.0) & (proba <= 1.0))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    decision = rvc.decision_function(X_test)
    np.testing.assert_array_equal(rvc.predict(X_test), (decision > 0).astype(int))


def test_rvc_three_blobs_probabilities():
    X, y = make_blobs(150, centers=[(-4, 0), (4, 0), (0, 5)], cluster_std=1.0, random_state=0)
    rvc = RVC().fit(X, y)
    assert rvc.score(X, y) > 0.95
    assert rvc.dual_coef_.shape == (3, len(rvc.relevant_indices_))
    assert rvc.sigma_.shape[0] == 3 and len(rvc.log_marginal_likelihood_trace_) == 3
    X_test = np.random.default_rng(0).uniform(-10.0, 10.0, (200, 2))
    proba = rvc.predict_proba(X_test)
    assert proba.shape == (200, 3)
    assert np.all((proba >= 0.0) & (proba <= 1.0))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(rvc.predict(X_test), np.argmax(proba, axis=1))
    np.testing.assert_array_equal(
        np.argmax(rvc.decision_function(X_test), axis=1), np.argmax(proba, axis=1)
    )
    # Weights a model pruned have zero mean and an infinite prior precision.
    np.testing.assert_array_equal(rvc.dual_coef_ == 0.0, np.isinf(rvc.alpha_))


def test_rvc_labels_of_any_type():
    X, y = make_moons(120, noise=0.25, random_state=2)
    names = np.array(["dog", "cat"])[y]  # sorted classes_: cat = 1, dog = 0
    numeric = RVC().fit(X, y)
    named = RVC().fit(X, names)
    assert list(named.classes_) == ["cat", "dog"]
    assert set(named.predict(X)) <= {"cat", "dog"}
    # The sorted names put the class of label 1 first, so the named fit models
    # the complementary targets 1 - t. The Bernoulli fit is symmetric under
    # t -> 1 - t (w -> -w), so its probabilities are the numeric ones with the
    # columns swapped, up to the tolerance of the mode search.
    np.testing.assert_allclose(named.predict_proba(X), numeric.predict_proba(X)[:, ::-1], atol=0.02)
    np.testing.assert_array_equal(named.predict(X), np.array(["dog", "cat"])[numeric.predict(X)])


def test_rvc_keeps_a_lone_positive_far_from_the_negatives():
    # The Laplace gains first call for adding the positive's kernel function and
    # then for deleting it again; the fit used to alternate until max_iter and
    # return the model without it, giving the positive a probability near 0.
    rng = np.random.default_rng(0)
    for negatives in (99, 299):
        X = np.vstack([rng.standard_normal((negatives, 2)), [[6.0, 6.0]]])
        y = np.append(np.zeros(negatives, dtype=int), 1)
        rvc = RVC(gamma=0.5).fit(X, y)
        assert rvc.n_iter_[0] < 10
        assert rvc.predict_proba(X[-1:])[0, 1] > 0.5
        assert rvc.predict(X[-1:])[0] == 1


# ---------------------------------------------------------------- warnings and errors


def _ripley_like(n=250, seed=0):
    """Two classes, each a mixture of two Gaussians, in the unit square."""
    rng = np.random.default_rng(seed)
    centres = np.array([[-0.3, 0.7], [0.4, 0.7], [-0.7, 0.3], [0.3, 0.3]])
    component = rng.integers(0, 4, n)
    return centres[component] + np.sqrt(0.03) * rng.standard_normal((n, 2)), component // 2


@pytest.mark.parametrize(
    "estimator, data, which",
    [
        (RVC(gamma=0.01), "ripley", ""),
        (RVC(gamma="scale"), "ripley-tiny", ""),
        (RVC(gamma=1e-6), "blobs", " for class 0, 1, 2 against the rest"),
        (RVR(gamma=1e-6), "sinc", ""),
        (RVR(kernel="precomputed"), "sinc-wide-gram", ""),
    ],
)
def test_intercept_only_fit_warns_with_cause_and_remedy(estimator, data, which):
    if data.startswith("ripley"):
        X, y = _ripley_like()
        if data == "ripley-tiny":
            # gamma='scale' on inputs near 1e-300: the variance underflows.
            X = X * 1e-300
    elif data == "blobs":
        X, y = make_blobs(150, centers=3, random_state=0)
    else:
        X, y = _sinc(seed=6, n=60)
        if data == "sinc-wide-gram":
            X = rbf_kernel(X, gamma=1e-6)
    remedy = "standardised inputs" if estimator.kernel == "precomputed" else "gamma too small"
    with pytest.warns(EmptyModelWarning, match=f"besides the intercept{which}.*{remedy}"):
        estimator.fit(X, y)


@pytest.mark.parametrize(
    "estimator, data, sample_weight, cause",
    [
        (RVR(gamma=0.25), "sinc", 0.02, "sum to 2 over 100 samples"),
        (RVC(gamma=2.0), "moons", 0.02, "sum to 2 over 100 samples"),
        (RVC(gamma=2.0, class_weight={0: 0.0}), "moons", None, "every sample of class 0,"),
    ],
    ids=["RVR-light-weights", "RVC-light-weights", "RVC-class-without-weight"],
)
def test_intercept_only_fit_blames_the_weights_that_caused_it(
    estimator, data, sample_weight, cause
):
    # The same problems keep several relevance vectors with weights of one.
    X, y = _sinc(n=100) if data == "sinc" else make_moons(100, noise=0.2, random_state=0)
    weights = None if sample_weight is None else np.full(len(y), sample_weight)
    with pytest.warns(EmptyModelWarning, match=cause) as caught:
        estimator.fit(X, y, sample_weight=weights)
    assert "gamma" not in str(caught[0].message)
    unweighted = clone(estimator)
    if isinstance(unweighted, RVC):
        unweighted.set_params(class_weight=None)
    assert len(unweighted.fit(X, y).relevant_indices_) > 2


def _unscaled(X):
    """X with its first feature in units 1e5 times smaller: a spread of about 3e4."""
    return X * np.r_[1e5, np.ones(X.shape[1] - 1)]


# Each silent failure warns with its cause and remedy; the remedy applied, the
# same data fit well and without a warning (warnings are errors here).
@pytest.mark.parametrize(
    "wrong, right, data, warning, match",
    [
        (
            (RVR(), _unscaled),
            (make_pipeline(StandardScaler(), RVR()), _unscaled),
            (200, 5),
            InputScaleWarning,
            r"range from 0.2\d+ to 2.\d+e\+04, a factor of .* Standardise X",
        ),
        (
            (RVC(), _unscaled),
            (make_pipeline(StandardScaler(), RVC()), _unscaled),
            "moons",
            InputScaleWarning,
            "'rbf' kernel measures one distance over all of them",
        ),
        (
            (RVR(gamma=1e4), None),
            (RVR(), None),
            (200, 5),
            InterpolationWarning,
            r"kept 19\d of its 200 training samples .*\(gamma=1e\+04 too large",
        ),
        (
            (RVR(n_basis=20, random_state=0), None),
            (RVR(n_basis=200, random_state=0), None),
            (2000, 5),
            FewCentresWarning,
            "kept (1[6-9]|20) of its 20 candidate centres: the centres, not the 2000 samples",
        ),
    ],
    ids=["unscaled-RVR", "unscaled-RVC", "narrow-kernel", "few-centres"],
)
def test_a_fit_that_goes_wrong_silently_warns_with_cause_and_remedy(
    wrong, right, data, warning, match
):
    if data == "moons":
        X, y = make_moons(150, noise=0.2, random_state=0)
        X_test, y_test = make_moons(500, noise=0.2, random_state=1)
    else:
        X, y = make_friedman1(data[0], n_features=data[1], noise=1.0, random_state=0)
        X_test, y_test = make_friedman1(1000, n_features=data[1], noise=0.0, random_state=1)
    scores = []
    for (estimator, transform), warns in ((wrong, True), (right, False)):
        X_fit, X_score = (X, X_test) if transform is None else (transform(X), transform(X_test))
        if warns:
            with pytest.warns(warning, match=match) as caught:
                estimator.fit(X_fit, y)
            # Attributed to the line that called fit.
            assert caught[0].filename == __file__
        else:
            estimator.fit(X_fit, y)
        scores.append(estimator.score(X_score, y_test))
    assert scores[1] > scores[0] + 0.02, scores


def test_constant_or_well_fitted_targets_do_not_warn():
    # A constant y is a constant model by right; filterwarnings=error turns
    # any warning into a failure here.
    X, y = _sinc(seed=7, n=40)
    RVR().fit(X, np.full(40, 2.5))
    RVR(gamma=0.5).fit(X, y)
    RVC(gamma=2.0).fit(*make_moons(100, noise=0.2, random_state=0))


@pytest.mark.parametrize(
    "estimator",
    [RVR(gamma=0.5, max_iter=2), RVC(max_iter=2), ARDRegressor(max_iter=1)],
    ids=["RVR", "RVC", "ARDRegressor"],
)
def test_iteration_cap_warns(estimator):
    X, y, _ = _sparse_linear()
    if isinstance(estimator, RVC):
        y = (y > 0.5).astype(int)
    with pytest.warns(ConvergenceWarning, match="max_iter"):
        estimator.fit(X, y)
    assert estimator.n_iter_ == estimator.max_iter or np.all(estimator.n_iter_ == 2)


def test_default_iteration_cap_lets_friedman_1_converge():
    # About 7900 iterations: the fit keeps raising the evidence long after
    # the 1000 that used to be the default.
    X, y = make_friedman1(300, noise=1.0, random_state=0)
    rvr = make_pipeline(StandardScaler(), RVR()).fit(X, y)[-1]
    assert 1000 < rvr.n_iter_ < rvr.max_iter


def _invalid(name, owner, allowed):
    """The message of scikit-learn's InvalidParameterError for a parameter."""
    return f"The '{name}' parameter of {owner} must be {allowed}"


_X = np.random.default_rng(0).standard_normal((20, 3))
_y = _X[:, 0] + 0.1
_labels = (_X[:, 0] > 0).astype(int)
_alternating = np.array([[1.0], [-1.0], [1.0], [-1.0]])
_orthogonal = np.array([1.0, 1.0, -1.0, -1.0])  # zero inner product with _alternating


def _with(array, index, value):
    array = array.copy()
    array[index] = value
    return array


@pytest.mark.parametrize(
    "estimator, X, y, match",
    [
        (RVR(), _with(_X, (2, 1), np.nan), _y, "NaN"),
        (RVR(), _with(_X, (2, 1), np.inf), _y, "infinity"),
        (ARDRegressor(), _X, _with(_y, 3, np.nan), "NaN"),
        (RVR(), _X, _y[:-1], "inconsistent numbers of samples"),
        (RVC(), _X, _labels[:-1], "inconsistent numbers of samples"),
        (RVR(), _X[:0], _y[:0], "0 sample"),
        (ARDRegressor(), _X[:, :0], _y, "0 feature"),
        (RVR(), _X[:1], _y[:1], "1 sample"),
        (RVR(), _X[:, 0], _y, "Expected 2D array"),
        (ARDRegressor(), _X, np.column_stack([_y, _y]), "1d array"),
        (RVC(), _X, np.zeros(20, dtype=int), "one class"),
        (RVC(), _X, _y, "Unknown label type"),
        (
            RVR(max_iter=0),
            _X,
            _y,
            _invalid("max_iter", "RVR", r"an int in the range \[1, 2147483647\] or None"),
        ),
        (RVC(max_iter=2.5), _X, _labels, _invalid("max_iter", "RVC", "an int in the range")),
        (
            RVR(kernel="gaussian"),
            _X,
            _y,
            _invalid("kernel", "RVR", "a str among .*'laplacian'.* or a callable"),
        ),
        (
            RVC(gamma=-1.0),
            _X,
            _labels,
            _invalid("gamma", "RVC", r"a str among .* or a float in the range \(0.0, inf\)"),
        ),
        (RVR(gamma="large"), _X, _y, _invalid("gamma", "RVR", "a str among")),
        (
            RVR(noise_std=-0.1),
            _X,
            _y,
            _invalid("noise_std", "RVR", r"a float in the range \(0.0, inf\) or None"),
        ),
        (ARDRegressor(fixed_noise=True), _X, _y, "fixed_noise=True needs noise_std"),
        (
            RVR(fit_intercept="yes"),
            _X,
            _y,
            _invalid("fit_intercept", "RVR", "an instance of 'bool'"),
        ),
        (RVR(kernel="precomputed"), _X, _y, "square Gram matrix"),
        (
            RVR(kernel="poly", coef0=np.nan),
            _X,
            _y,
            _invalid("coef0", "RVR", r"a float in the range \(-inf, inf\)"),
        ),
        (
            RVC(kernel="sigmoid", coef0=np.inf),
            _X,
            _labels,
            _invalid("coef0", "RVC", r"a float in the range \(-inf, inf\)"),
        ),
        (
            RVR(kernel="poly", degree=np.inf),
            _X,
            _y,
            _invalid("degree", "RVR", r"a float in the range \[0.0, inf\)"),
        ),
        (RVR(kernel=lambda a, b: np.nan), _X, _y, "kernel callable returned a value that is not"),
        (RVC(kernel=lambda a, b: None), _X, _labels, r"\(NaN, an infinity or None\)"),
        (RVR(kernel="rbf", gamma=1e300), _X * 1e200, _y, "inputs are too large for this kernel"),
        (RVR(gamma=1e300, n_basis=5), _X * 1e200, _y, "inputs are too large for this kernel"),
        (RVR(gamma=1e300, n_basis=15), _X * 1e200, _y, "inputs are too large for this kernel"),
        (
            RVR(n_basis=0),
            _X,
            _y,
            _invalid("n_basis", "RVR", r"an int in the range \[1, inf\) or None"),
        ),
        (
            ARDRegressor(solver="cholesky"),
            _X,
            _y,
            _invalid("solver", "ARDRegressor", "a str among"),
        ),
        (ARDRegressor(solver=None), _X, _y, _invalid("solver", "ARDRegressor", "a str among")),
        (ARDRegressor(solver="gram"), _X * 1e160, _y, "sums of squares of the columns of X"),
        (RVR(n_basis=2.5), _X, _y, _invalid("n_basis", "RVR", "an int in the range")),
        (RVR(n_basis=True), _X, _y, _invalid("n_basis", "RVR", "an int in the range")),
        (RVR(), _X, _y.astype(str), "RVR: y must be numeric"),
        (ARDRegressor(), _X, _y.astype(str), "ARDRegressor: y must be numeric"),
        (ARDRegressor(fit_intercept=False), _alternating, _orthogonal, "cannot start"),
        (RVR(kernel="linear", fit_intercept=False), _alternating, _orthogonal, "cannot start"),
    ],
)
def test_invalid_input_raises_value_error(estimator, X, y, match):
    # A kernel that overflows makes NumPy warn before the fit refuses it.
    with np.errstate(over="ignore", invalid="ignore"), pytest.raises(ValueError, match=match):
        estimator.fit(X, y)


@pytest.mark.parametrize(
    "estimator, n, d, what, remedy",
    [
        (RVR(), 600, 3, "the 600 x 600 basis", "Give n_basis"),
        (RVR(n_basis=300, random_state=0), 1200, 3, "300 x 300 Gram matrix", "fewer candidate"),
        (RVR(n_basis=500, random_state=0), 600, 3, "the 600 x 500 basis", "fewer candidate"),
        (RVC(), 600, 3, "the 600 x 600 basis", "Fit fewer samples"),
        (ARDRegressor(solver="basis"), 30000, 3, "the 30000 x 3 basis", "solver='gram'"),
        (ARDRegressor(solver="gram"), 1000, 300, "300 x 300 Gram matrix", "Select fewer features"),
    ],
)
def test_a_fit_larger_than_memory_is_refused_before_any_work(
    monkeypatch, estimator, n, d, what, remedy
):
    import vandrel._base as base
    import vandrel.regression as regression

    def no_work(*args, **kwargs):
        raise AssertionError("the fit started before the memory check")

    # 8-byte numbers, held twice: 600 x 601 of them are 5.5 MiB.
    monkeypatch.setattr(base, "available_memory", lambda: 2**20)
    monkeypatch.setattr(base, "pairwise_kernels", no_work)
    monkeypatch.setattr(regression, "in_memory_statistics", no_work)
    X = np.random.default_rng(0).standard_normal((n, d))
    y = (X[:, 0] > 0).astype(int) if isinstance(estimator, RVC) else X[:, 0]
    with pytest.raises(MemoryError, match=f"{what}.* needs about .* MiB of memory.*{remedy}"):
        estimator.fit(X, y)
    assert not hasattr(estimator, "n_features_in_")


@pytest.mark.parametrize(
    "estimator, name",
    [
        (RVR(random_state="seed"), "random_state"),
        (RVR(n_basis=10, random_state=-1), "random_state"),
        (RVR(verbose=-1), "verbose"),
        (RVR(prioritize_addition=1), "prioritize_addition"),
        (RVC(n_jobs=0), "n_jobs"),
        (RVC(class_weight=[1.0, 2.0]), "class_weight"),
        (ARDRegressor(tol=-1.0), "tol"),
        (ARDRegressor(threshold_lambda=-1.0), "threshold_lambda"),
        (ARDRegressor(copy_X="no"), "copy_X"),
        (ARDRegressor(fixed_noise=None), "fixed_noise"),
        (ARDRegressor(noise_std=np.inf), "noise_std"),
    ],
)
def test_parameters_are_checked_by_their_constraints_before_any_work(estimator, name):
    # InvalidParameterError is a ValueError and a TypeError, as users catch it.
    with pytest.raises(InvalidParameterError, match=f"The '{name}' parameter of "):
        estimator.fit(_X, _labels if isinstance(estimator, RVC) else _y)
    assert not hasattr(estimator, "n_features_in_")


@pytest.mark.parametrize(
    "estimator",
    [
        RVR(verbose=False, max_iter=None, gamma=1, degree=0, coef0=-1.5, noise_std=0.5),
        RVC(n_jobs=-1, class_weight="balanced", prioritize_deletion=np.bool_(False)),
        ARDRegressor(threshold_lambda=np.inf, verbose=True, tol=0.0),
    ],
    ids=["RVR", "RVC", "ARDRegressor"],
)
def test_edge_values_of_the_constraints_are_accepted(estimator, capsys):
    estimator.fit(_X, _labels if isinstance(estimator, RVC) else _y)
    assert estimator.n_features_in_ == 3


@pytest.mark.parametrize(
    "estimator", [RVR(), RVC(), ARDRegressor()], ids=lambda e: type(e).__name__
)
def test_predict_checks_feature_count(estimator):
    estimator.fit(_X, _labels if isinstance(estimator, RVC) else _y)
    with pytest.raises(ValueError, match="X has 2 features"):
        estimator.predict(_X[:, :2])


# ---------------------------------------------------------------- persistence and model selection


@pytest.mark.parametrize(
    "estimator, data",
    [
        (RVR(gamma=0.5), "regression"),
        (ARDRegressor(), "regression"),
        (RVC(), "binary"),
        (RVC(), "three-class"),
    ],
)
def test_pickle_round_trip_predicts_identically(estimator, data):
    if data == "regression":
        X, y = _sinc(seed=3, n=60)
    elif data == "binary":
        X, y = make_moons(80, noise=0.2, random_state=3)
    else:
        X, y = make_blobs(90, centers=3, random_state=3)
    fitted = estimator.fit(X, y)
    restored = pickle.loads(pickle.dumps(fitted))
    if isinstance(fitted, RVC):
        np.testing.assert_array_equal(restored.predict_proba(X), fitted.predict_proba(X))
        np.testing.assert_array_equal(restored.predict(X), fitted.predict(X))
    else:
        for a, b in zip(restored.predict(X, return_std=True), fitted.predict(X, return_std=True)):
            np.testing.assert_array_equal(a, b)
    assert clone(fitted).get_params() == fitted.get_params()


def test_two_worker_cross_validation_in_a_pipeline():
    X, y = make_moons(120, noise=0.2, random_state=5)
    pipeline = make_pipeline(StandardScaler(), RVC(gamma=1.0))
    folds = KFold(4, shuffle=True, random_state=0)
    parallel = cross_val_score(pipeline, X, y, cv=folds, n_jobs=2)
    serial = cross_val_score(pipeline, X, y, cv=folds, n_jobs=1)
    np.testing.assert_array_equal(parallel, serial)
    assert parallel.mean() > 0.85


def test_grid_search_over_kernel_width():
    X, y = _sinc(seed=4, n=60)
    search = GridSearchCV(RVR(), {"gamma": [0.005, 0.5]}, cv=3).fit(X, y)
    # A width of ten units cannot follow the sinc wiggles; one unit can.
    assert search.best_params_ == {"gamma": 0.5}
