"""Observation weights: the module's ``weights`` and the estimators' ``sample_weight``.

An integer weight stands for that many copies of its observation and a weight
of 0 for its absence, so the tests compare weighted fits with the fits of
repeated or dropped rows, and weights of one with no weights.
"""

from __future__ import annotations

import numpy as np
import pytest
from conftest import rbf_basis
from sklearn import config_context
from sklearn.base import clone
from sklearn.datasets import make_blobs, make_moons
from sklearn.model_selection import KFold, cross_validate
from sklearn.utils.class_weight import compute_class_weight, compute_sample_weight

from vandrel import RVC, RVR, ARDRegressor
from vandrel._lumora_bindings import Bernoulli, Gaussian, Lumora, _fit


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


# ---------------------------------------------------------------- RVC


def _moons_and_blobs(seed: int) -> list[tuple[np.ndarray, np.ndarray]]:
    X2, y2 = make_moons(80, noise=0.3, random_state=seed)
    X3, y3 = make_blobs(90, centers=3, cluster_std=2.0, random_state=seed)
    return [(X2, y2), (X3, y3)]


@pytest.mark.parametrize("n_classes", [2, 3])
def test_rvc_weights_of_one_are_no_weights_bit_for_bit(n_classes):
    X, y = _moons_and_blobs(3)[n_classes - 2]
    ones = RVC().fit(X, y, sample_weight=np.ones(len(y)))
    plain = RVC().fit(X, y)
    np.testing.assert_array_equal(ones.dual_coef_, plain.dual_coef_, strict=True)
    np.testing.assert_array_equal(ones.sigma_, plain.sigma_, strict=True)
    np.testing.assert_array_equal(ones.decision_function(X), plain.decision_function(X))


@pytest.mark.parametrize("n_classes", [2, 3])
@pytest.mark.parametrize("class_weight", ["balanced", {0: 3.0, 1: 0.5}], ids=["balanced", "dict"])
def test_rvc_class_weight_is_the_sample_weight_of_each_class(class_weight, n_classes):
    # As compute_sample_weight has it, in every one-vs-rest model alike.
    X, y = _moons_and_blobs(4)[n_classes - 2]
    by_class = RVC(class_weight=class_weight).fit(X, y)
    by_sample = RVC().fit(X, y, sample_weight=compute_sample_weight(class_weight, y))
    np.testing.assert_array_equal(by_class.dual_coef_, by_sample.dual_coef_, strict=True)
    np.testing.assert_array_equal(by_class.intercept_, by_sample.intercept_, strict=True)
    expected = compute_class_weight(class_weight, classes=by_class.classes_, y=y)
    np.testing.assert_array_equal(by_class.class_weight_, expected)


def test_rvc_balanced_counts_samples_by_their_weights():
    # 'balanced' balances the total weight of the classes, so that integer
    # weights still equal repeated samples.
    X, y = make_blobs(90, centers=3, cluster_std=2.0, random_state=5)
    weights = np.random.default_rng(5).integers(0, 4, len(y))
    rows = np.repeat(np.arange(len(y)), weights)
    weighted = RVC(class_weight="balanced").fit(X, y, sample_weight=weights)
    repeated = RVC(class_weight="balanced").fit(X[rows], y[rows])
    np.testing.assert_allclose(weighted.class_weight_, repeated.class_weight_, rtol=1e-15)
    np.testing.assert_allclose(
        weighted.decision_function(X), repeated.decision_function(X), rtol=1e-9, atol=1e-9
    )


@pytest.mark.parametrize("n_negatives", [99, 299])
@pytest.mark.parametrize("seed", [0, 1])
def test_rvc_balanced_class_weight_keeps_a_lone_positive(seed, n_negatives):
    # One positive far from the negatives: unweighted, its probability stays
    # near 1/2; balanced, the positive weighs as much as all negatives.
    rng = np.random.default_rng(seed)
    X = np.vstack([rng.standard_normal((n_negatives, 2)), [[4.0, 4.0]]])
    y = np.append(np.zeros(n_negatives, dtype=int), 1)
    rvc = RVC(class_weight="balanced").fit(X, y)
    assert n_negatives in rvc.relevant_indices_
    assert rvc.predict_proba(X[-1:])[0, 1] > 0.9
    assert rvc.predict(X[-1:])[0] == 1
    assert np.all(rvc.predict(X[:-1]) == 0)
    assert rvc.predict_proba(X[-1:])[0, 1] > RVC().fit(X, y).predict_proba(X[-1:])[0, 1] + 0.3


@pytest.mark.parametrize(
    ("class_weight", "message"),
    [
        ("auto", "The 'class_weight' parameter of RVC must be an instance of 'dict', a str among"),
        ({0: -1.0}, "non-negative"),
        ({0: 0.0, 1: 0.0}, "zero"),
        ({0: 1e308, 1: 1e308}, "the weights of class_weight sum beyond the floating-point range"),
    ],
    ids=["unknown-string", "negative", "all-zero", "sum-overflows"],
)
def test_rvc_refuses_unusable_class_weights(class_weight, message):
    X, y = make_moons(40, noise=0.3, random_state=0)
    with pytest.raises(ValueError, match=message):
        RVC(class_weight=class_weight).fit(X, y)


# ---------------------------------------------------------------- the regressors


def _linear_problem(seed: int, n: int = 60) -> tuple[np.ndarray, np.ndarray]:
    """Eight features of assorted scales, three of them relevant, y far from 0."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 8)) * np.geomspace(0.1, 10.0, 8)
    y = 50.0 + 3.0 * X[:, 0] - 0.4 * X[:, 5] + 0.1 * X[:, 7] + 0.3 * rng.standard_normal(n)
    return X, y


def _sine_problem(seed: int, n: int = 60) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.uniform(-5.0, 5.0, (n, 1))
    return X, 20.0 + 3.0 * np.sin(X[:, 0]) + 0.2 * rng.standard_normal(n)


@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no-intercept"])
def test_ard_solvers_agree_with_weights(monkeypatch, fit_intercept):
    # The Gram statistics XᵀWX, XᵀWy, Xᵀw and Σw, gathered in blocks, against
    # the basis scaled by √w: the same features and iterations, and values at
    # rounding level.
    import vandrel.regression as regression

    X, y = _linear_problem(6, n=600)
    weights = np.random.default_rng(6).uniform(0.0, 3.0, len(y))
    weights[::7] = 0.0
    expected = ARDRegressor(solver="basis", fit_intercept=fit_intercept).fit(
        X, y, sample_weight=weights
    )
    monkeypatch.setattr(regression, "BLOCK_ROWS", 64)
    monkeypatch.setattr(regression, "STATISTICS_BLOCK_BYTES", 0)
    fitted = ARDRegressor(solver="gram", fit_intercept=fit_intercept).fit(
        X, y, sample_weight=weights
    )
    assert (expected.solver_, fitted.solver_) == ("basis", "gram")
    np.testing.assert_array_equal(np.isfinite(fitted.lambda_), np.isfinite(expected.lambda_))
    assert fitted.n_iter_ == expected.n_iter_
    np.testing.assert_allclose(fitted.coef_, expected.coef_, rtol=1e-6, atol=0)
    np.testing.assert_allclose(fitted.intercept_, expected.intercept_, rtol=1e-6)
    for name in ("alpha_", "sigma_", "scores_"):
        np.testing.assert_allclose(
            getattr(fitted, name), getattr(expected, name), rtol=1e-6, err_msg=name
        )
    unit = ARDRegressor(solver="gram", fit_intercept=fit_intercept)
    np.testing.assert_array_equal(
        unit.fit(X, y, sample_weight=np.ones(len(y))).coef_,
        ARDRegressor(solver="gram", fit_intercept=fit_intercept).fit(X, y).coef_,
    )


# ---------------------------------------------------------------- repeated and dropped rows


def _bernoulli_pair(use_bias: bool, schedule: str = "exact"):
    def problem(seed: int) -> tuple[np.ndarray, np.ndarray]:
        _, basis, targets = _xor_labels(seed)
        return basis, targets

    def fit(basis: np.ndarray, targets: np.ndarray, weights=None) -> dict:
        if schedule == "exact":
            return Lumora(Bernoulli, 1000, use_bias).inference(basis, targets, weights=weights)
        return _fit(
            basis,
            targets,
            likelihood=Bernoulli,
            use_bias=use_bias,
            weights=weights,
            schedule=schedule,
        )

    def compare(
        weighted: dict, repeated: dict, rows: np.ndarray, pattern: str, X: np.ndarray
    ) -> None:
        assert len(weighted["relevant_idx"]) >= 3
        _assert_same_fit(weighted, repeated, rtol=1e-9)

    return problem, fit, compare


def _rvc_compare(
    weighted: RVC, repeated: RVC, rows: np.ndarray, pattern: str, X: np.ndarray
) -> None:
    # Repeated samples add duplicate kernel columns, which the fit defers as
    # aligned with their twin, so the iteration counts differ; the model does not.
    # The sums run over other rows in another order, so the two agree to
    # rounding amplified by the conditioning of the posterior: about 1e-13 on
    # these problems, checked to 1e-9. A sample of weight 0 is no relevance vector.
    np.testing.assert_array_equal(weighted.relevant_indices_, rows[repeated.relevant_indices_])
    np.testing.assert_array_equal(
        weighted.relevance_vectors_, repeated.relevance_vectors_, strict=True
    )
    np.testing.assert_allclose(
        weighted.decision_function(X), repeated.decision_function(X), rtol=1e-9, atol=1e-9
    )


def _ard_compare(
    weighted: ARDRegressor, repeated: ARDRegressor, rows: np.ndarray, pattern: str, X: np.ndarray
) -> None:
    assert weighted.n_iter_ == repeated.n_iter_
    np.testing.assert_array_equal(weighted.lambda_ == np.inf, repeated.lambda_ == np.inf)
    np.testing.assert_allclose(weighted.coef_, repeated.coef_, rtol=1e-8, atol=0)
    for name in ("intercept_", "alpha_", "sigma_", "scores_"):
        np.testing.assert_allclose(
            getattr(weighted, name), getattr(repeated, name), rtol=1e-8, err_msg=name
        )


def _rvr_compare(
    weighted: RVR, repeated: RVR, rows: np.ndarray, pattern: str, X: np.ndarray
) -> None:
    grid = np.linspace(-6.0, 6.0, 50)[:, None]
    if pattern == "zeros":
        # Weights 0 and 1: the fit of the kept samples, step for step.
        np.testing.assert_array_equal(
            weighted.relevant_indices_, rows[repeated.relevant_indices_], strict=True
        )
        assert weighted.n_iter_ == repeated.n_iter_
        np.testing.assert_allclose(weighted.predict(grid), repeated.predict(grid), rtol=1e-9)
        np.testing.assert_allclose(weighted.beta_, repeated.beta_, rtol=1e-9)
        return
    # Integer weights: the repeated samples bring duplicate kernel columns,
    # whose additions are deferred as aligned with their twins. Those extra
    # iterations shift the iterations at which the noise is re-estimated, so
    # the two fits take the same additions and deletions but end at different
    # points within the stopping rule (log α changes below 1e-3).
    np.testing.assert_array_equal(weighted.relevance_vectors_, repeated.relevance_vectors_)
    assert (weighted.n_added_, weighted.n_deleted_) == (repeated.n_added_, repeated.n_deleted_)
    mean, std = weighted.predict(grid, return_std=True)
    repeated_mean, repeated_std = repeated.predict(grid, return_std=True)
    np.testing.assert_allclose(mean, repeated_mean, rtol=1e-4)
    np.testing.assert_allclose(std, repeated_std, rtol=1e-3)


def _estimator_pair(make, problem, compare):
    def fit(X: np.ndarray, y: np.ndarray, weights=None):
        return make().fit(X, y, sample_weight=weights)

    return problem, fit, compare


# Each fit with (problem(seed), fit(X, y, weights), compare(weighted, repeated,
# rows, pattern, X)), and the seeds of its problems.
REPEATED_ROWS = {
    "module-Bernoulli-no-bias": (_bernoulli_pair(False), [0, 1, 2]),
    "module-Bernoulli-bias": (_bernoulli_pair(True), [0, 1, 2]),
    "RVC-two-classes": (
        _estimator_pair(RVC, lambda seed: _moons_and_blobs(seed)[0], _rvc_compare),
        [0, 1, 2],
    ),
    "RVC-three-classes": (
        _estimator_pair(RVC, lambda seed: _moons_and_blobs(seed)[1], _rvc_compare),
        [0, 1],
    ),
    "module-Bernoulli-fast": (_bernoulli_pair(True, "fast"), [0, 1, 2]),
    "ARDRegressor-intercept": (
        _estimator_pair(lambda: ARDRegressor(fit_intercept=True), _linear_problem, _ard_compare),
        [0, 1, 2, 3],
    ),
    "ARDRegressor-no-intercept": (
        _estimator_pair(lambda: ARDRegressor(fit_intercept=False), _linear_problem, _ard_compare),
        [0, 1, 2, 3],
    ),
    "RVR": (_estimator_pair(RVR, _sine_problem, _rvr_compare), [0, 3]),
}

# Weights that stand for repeated rows (integers 0 to 3) and for dropped rows (0 or 1).
WEIGHT_PATTERNS = {
    "integers": lambda seed, n: _integer_weights(seed, n),
    "zeros": lambda seed, n: (_integer_weights(seed, n) > 0).astype(float),
}


@pytest.mark.parametrize("pattern", list(WEIGHT_PATTERNS))
@pytest.mark.parametrize(
    ("case", "seed"), [(case, seed) for case, (_, seeds) in REPEATED_ROWS.items() for seed in seeds]
)
def test_integer_weights_equal_repeated_rows_and_zero_weights_dropped_rows(case, seed, pattern):
    (problem, fit, compare), _ = REPEATED_ROWS[case]
    X, y = problem(seed)
    weights = WEIGHT_PATTERNS[pattern](seed, len(y))
    rows = np.repeat(np.arange(len(y)), weights.astype(int))
    compare(fit(X, y, weights), fit(X[rows], y[rows]), rows, pattern, X)


def test_rvr_centres_from_statistics_with_zero_weights_equal_dropped_samples():
    # n_basis centres are drawn among the samples of positive weight, and the
    # fit from the weighted statistics equals that of the dropped samples.
    X, y = _sine_problem(7, n=200)
    weights = np.ones(len(y))
    weights[::4] = 0.0
    kept = np.flatnonzero(weights)
    weighted = RVR(n_basis=30, random_state=0).fit(X, y, sample_weight=weights)
    dropped = RVR(n_basis=30, random_state=0).fit(X[kept], y[kept])
    np.testing.assert_array_equal(weighted.basis_indices_, kept[dropped.basis_indices_])
    np.testing.assert_array_equal(weighted.relevant_indices_, kept[dropped.relevant_indices_])
    grid = np.linspace(-6.0, 6.0, 50)[:, None]
    np.testing.assert_allclose(weighted.predict(grid), dropped.predict(grid), rtol=1e-7)
    np.testing.assert_allclose(weighted.beta_, dropped.beta_, rtol=1e-7)


def test_weighted_fit_is_invariant_to_the_units_of_y():
    X, y = _linear_problem(5)
    weights = np.random.default_rng(5).uniform(0.0, 3.0, len(y))
    base = ARDRegressor().fit(X, y, sample_weight=weights)
    scaled = ARDRegressor().fit(X, 1e4 * y - 7.0, sample_weight=weights)
    np.testing.assert_allclose(1e4 * base.coef_, scaled.coef_, rtol=1e-8)
    np.testing.assert_allclose(1e4 * base.intercept_ - 7.0, scaled.intercept_, rtol=1e-8)


# ---------------------------------------------------------------- all estimators


def _problem(estimator, n: int) -> tuple[np.ndarray, np.ndarray]:
    if isinstance(estimator, RVC):
        return make_moons(n, noise=0.3, random_state=0)
    if isinstance(estimator, RVR):
        return _sine_problem(0, n)
    return _linear_problem(0, n)


@pytest.mark.parametrize(
    ("sample_weight", "message"),
    [
        (np.ones(39), "39 weights for 40 samples"),
        (np.ones((40, 2)), "1D"),
        (np.r_[np.ones(39), -1.0], "non-negative"),
        (np.r_[np.ones(39), np.nan], "NaN"),
        (np.zeros(40), "zero for every sample"),
        # Each weight is finite; their sum would blame an overflow on X.
        (np.full(40, 1e308), "the weights of sample_weight sum beyond the floating-point range"),
    ],
    ids=["length", "2-D", "negative", "nan", "all-zero", "sum-overflows"],
)
@pytest.mark.parametrize(
    "estimator",
    [RVC(), RVR(), RVR(n_basis=10, random_state=0), ARDRegressor(), ARDRegressor(solver="gram")],
    ids=["RVC", "RVR", "RVR-centres", "ARD", "ARD-gram"],
)
def test_estimators_refuse_unusable_sample_weights(estimator, sample_weight, message):
    X, y = _problem(estimator, 40)
    with pytest.raises(ValueError, match=message):
        clone(estimator).fit(X, y, sample_weight=sample_weight)


@pytest.mark.parametrize("estimator", [RVR(), ARDRegressor()], ids=["RVR", "ARD"])
def test_regressors_refuse_weights_worth_less_than_one_sample(estimator):
    X, y = _problem(estimator, 40)
    with pytest.raises(ValueError, match="must sum to at least 1"):
        clone(estimator).fit(X, y, sample_weight=np.full(40, 0.02))


@pytest.mark.parametrize("estimator", [RVC(), RVR(), ARDRegressor()], ids=["RVC", "RVR", "ARD"])
def test_weights_of_one_are_no_weights_for_every_estimator(estimator):
    X, y = _problem(estimator, 60)
    ones = clone(estimator).fit(X, y, sample_weight=np.ones(len(y)))
    scalar = clone(estimator).fit(X, y, sample_weight=1.0)
    plain = clone(estimator).fit(X, y)
    for fitted in (ones, scalar):
        for name in ("dual_coef_", "coef_", "intercept_", "sigma_", "alpha_", "beta_", "lambda_"):
            if hasattr(plain, name):
                np.testing.assert_array_equal(
                    getattr(fitted, name), getattr(plain, name), strict=True
                )
        assert getattr(fitted, "log_marginal_likelihood_", None) == getattr(
            plain, "log_marginal_likelihood_", None
        )


@pytest.mark.parametrize("routing", [False, True], ids=["params", "metadata-routing"])
@pytest.mark.parametrize("estimator", [RVC(), RVR(), ARDRegressor()], ids=["RVC", "RVR", "ARD"])
def test_cross_validate_routes_sample_weight_to_fit(estimator, routing):
    X, y = _problem(estimator, 60)
    weights = np.random.default_rng(0).integers(0, 4, len(y)).astype(float)
    folds = list(KFold(3, shuffle=True, random_state=0).split(X))
    with config_context(enable_metadata_routing=routing):
        est = clone(estimator)
        if routing:
            est.set_fit_request(sample_weight=True).set_score_request(sample_weight=False)
        scores = cross_validate(
            est, X, y, cv=folds, params={"sample_weight": weights}, return_estimator=True
        )
    for (train, _), fitted in zip(folds, scores["estimator"]):
        direct = clone(estimator).fit(X[train], y[train], sample_weight=weights[train])
        np.testing.assert_array_equal(fitted.predict(X), direct.predict(X))
    unweighted = cross_validate(clone(estimator), X, y, cv=folds, return_estimator=True)
    assert any(
        not np.array_equal(a.predict(X), b.predict(X))
        for a, b in zip(scores["estimator"], unweighted["estimator"])
    )
