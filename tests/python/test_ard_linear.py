"""ARDRegressor as a linear model: columns centred on their means, features
dropped by their standardised precision, fits from batches of rows, sparse X.

Each property is checked against the mathematics (centred Gram matrices,
the posterior of the kept features, the log density of y) or against a
second code path (another solver, Dask, another split of the rows).
"""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp
from _problems import sparse_problem
from scipy.stats import multivariate_normal

from vandrel import RVC, RVR, ARDRegressor
from vandrel._statistics import block_statistics, merge_statistics

da = pytest.importorskip("dask.array")


def offset_problem(n: int = 500, d: int = 20, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Standard normal X, y = 1.5 x₀ − 2 x₁ + x₂ + 0.5 noise."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d))
    y = 1.5 * X[:, 0] - 2.0 * X[:, 1] + X[:, 2] + 0.5 * rng.standard_normal(n)
    return X, y


def fit_on(X, y, solver, weights):
    if solver == "dask":
        dX = da.from_array(X, chunks=(97, -1))
        dw = None if weights is None else da.from_array(weights, chunks=97)
        return ARDRegressor().fit(dX, da.from_array(y, chunks=97), sample_weight=dw)
    return ARDRegressor(solver=solver).fit(X, y, sample_weight=weights)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("solver", ["basis", "gram", "dask"])
def test_offset_columns_give_the_fit_of_the_centred_columns(solver, weighted):
    # With an intercept the model of X + c is that of X: the same features,
    # coefficients and precisions, the intercept moved by −cᵀcoef. X carries
    # rounding of c·ε, 1e-10 of its spread at c = 1e6.
    X, y = offset_problem()
    weights = np.random.default_rng(1).integers(0, 4, len(y)).astype(float) if weighted else None
    reference = fit_on(X, y, solver, weights)
    assert set(np.flatnonzero(reference.coef_)) >= {0, 1, 2}
    for c in (1e2, 1e4, 1e6):
        shift = c * np.linspace(1.0, -2.0, X.shape[1])
        model = fit_on(X + shift, y, solver, weights)
        np.testing.assert_array_equal(np.isfinite(model.lambda_), np.isfinite(reference.lambda_))
        for name in ("coef_", "alpha_", "sigma_", "log_marginal_likelihood_"):
            np.testing.assert_allclose(
                getattr(model, name), getattr(reference, name), rtol=1e-6, err_msg=name
            )
        np.testing.assert_allclose(
            model.intercept_ + shift @ model.coef_, reference.intercept_, rtol=1e-6
        )
        mean, std = model.predict(X[:50] + shift, return_std=True)
        expected_mean, expected_std = reference.predict(X[:50], return_std=True)
        np.testing.assert_allclose(mean, expected_mean, rtol=1e-6, atol=1e-9)
        np.testing.assert_allclose(std, expected_std, rtol=1e-6)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_merged_centred_statistics_equal_the_centred_gram_matrix(weighted):
    # Blocks centred on their own means and merged pairwise give Σ w (x − x̄)(x − x̄)ᵀ
    # and Σ w (x − x̄)(y − ȳ) of all rows, free of the offset 1e6 of the columns.
    rng = np.random.default_rng(2)
    X = rng.standard_normal((300, 4)) * [1.0, 0.1, 3.0, 1.0]
    y = X @ [1.0, -1.0, 0.5, 0.0] + rng.standard_normal(300)
    w = rng.uniform(0.0, 2.0, 300) if weighted else np.ones(300)
    mean = w @ X / w.sum()
    centred = X - mean
    gram = centred.T @ (w[:, None] * centred)
    products = centred.T @ (w * (y - w @ y / w.sum()))
    for bounds in ([0, 300], [0, 1, 300], [0, 7, 150, 151, 300]):
        parts = [
            block_statistics(X[a:b] + 1e6, y[a:b], w[a:b] if weighted else None, centre=True)
            for a, b in zip(bounds[:-1], bounds[1:])
        ]
        total = parts[0]
        for part in parts[1:]:
            total = merge_statistics(total, part)
        np.testing.assert_allclose(total.gram, gram, rtol=1e-8, atol=1e-8 * np.abs(gram).max())
        np.testing.assert_allclose(
            np.ldexp(total.basis_targets, total.exponent), products, rtol=1e-8, atol=1e-8
        )
        np.testing.assert_allclose(total.basis_means, mean + 1e6, rtol=1e-15)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_one_long_block_with_a_large_offset_is_centred_to_rounding(weighted):
    # At an offset of 1e12 the first guess of a block's means (one sum over
    # 20000 rows) errs by about 1e-3, whose square would stay in the Gram
    # matrix at 1e-7 of its size; the statistics must be those of the exactly
    # centred columns (computed here in extended precision) to 1e-10.
    rng = np.random.default_rng(5)
    X = 1e12 + rng.standard_normal((20_000, 3)) * [1.0, 3.0, 0.5]
    y = X[:, 0] - 1e12 + rng.standard_normal(20_000)
    w = rng.uniform(0.5, 2.0, 20_000) if weighted else None
    stats = block_statistics(X, y, w, centre=True)
    wl = np.ones(len(y), np.longdouble) if w is None else w.astype(np.longdouble)
    xl, yl = X.astype(np.longdouble), y.astype(np.longdouble)
    centred = xl - wl @ xl / wl.sum()
    gram = (centred.T @ (wl[:, None] * centred)).astype(float)
    products = (centred.T @ (wl * (yl - wl @ yl / wl.sum()))).astype(float)
    np.testing.assert_allclose(stats.gram, gram, rtol=1e-10, atol=1e-10 * np.abs(gram).max())
    np.testing.assert_allclose(
        np.ldexp(stats.basis_targets, stats.exponent), products, rtol=1e-10, atol=1e-10
    )


def standardised_precisions(model, X, y):
    """λ of each kept feature's weight for X and y standardised as the fit does."""
    kept = np.flatnonzero(np.isfinite(model.lambda_))
    spread = X[:, kept].std(axis=0)
    return kept, model.lambda_[kept] * np.var(y) / spread**2


def threshold_problem(seed=3):
    # Three true features; the evidence also keeps some of the seventeen others
    # with small weights.
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((400, 20)) * np.geomspace(1e-3, 1e3, 20) + 5.0
    y = X[:, [0, 9, 19]] @ [3e3, 0.3, -1e-3] + rng.standard_normal(400)
    return X, y


@pytest.mark.parametrize("solver", ["basis", "gram"])
def test_threshold_drops_the_features_of_high_standardised_precision(solver):
    X, y = threshold_problem()
    full = ARDRegressor(solver=solver, threshold_lambda=np.inf).fit(X, y)
    kept, precisions = standardised_precisions(full, X, y)
    assert len(kept) > 4
    threshold = float(np.sqrt(np.sort(precisions)[2] * np.sort(precisions)[3]))
    model = ARDRegressor(solver=solver, threshold_lambda=threshold).fit(X, y)
    remaining = kept[precisions < threshold]
    np.testing.assert_array_equal(np.flatnonzero(np.isfinite(model.lambda_)), remaining)
    np.testing.assert_array_equal(np.flatnonzero(model.coef_), remaining)
    np.testing.assert_allclose(model.lambda_[remaining], full.lambda_[remaining], rtol=1e-12)
    # The posterior of the remaining features at the same precisions and noise,
    # with the intercept integrated out (X and y centred).
    Xc = X[:, remaining] - X[:, remaining].mean(axis=0)
    sigma = np.linalg.inv(model.alpha_ * Xc.T @ Xc + np.diag(model.lambda_[remaining]))
    np.testing.assert_allclose(model.sigma_, sigma, rtol=1e-6)
    coef = model.alpha_ * sigma @ Xc.T @ (y - y.mean())
    np.testing.assert_allclose(model.coef_[remaining], coef, rtol=1e-6)
    np.testing.assert_allclose(model.predict(X[:5]), X[:5] @ model.coef_ + model.intercept_)


@pytest.mark.parametrize("threshold", [np.inf, 1e4, 30.0])
def test_log_evidence_is_that_of_the_returned_model(threshold):
    # log N(y | 0, I/α + X_k diag(1/λ_k) X_kᵀ) over the kept features.
    X, y = threshold_problem(4)
    X, y = X - X.mean(axis=0), y - y.mean()
    model = ARDRegressor(fit_intercept=False, threshold_lambda=threshold).fit(X, y)
    kept = np.flatnonzero(np.isfinite(model.lambda_))
    cov = np.eye(len(y)) / model.alpha_ + (X[:, kept] / model.lambda_[kept]) @ X[:, kept].T
    expected = multivariate_normal(np.zeros(len(y)), cov).logpdf(y)
    np.testing.assert_allclose(model.log_marginal_likelihood_, expected, rtol=1e-9)


def test_threshold_is_free_of_the_units_of_X_and_y():
    # Columns rescaled by factors from 1e-4 to 1e4, and y by 1e6: the same
    # features kept at the default threshold, coefficients rescaled.
    X, y = threshold_problem(5)
    factors = np.geomspace(1e-4, 1e4, X.shape[1])[np.random.default_rng(5).permutation(20)]
    reference = ARDRegressor().fit(X, y)
    model = ARDRegressor().fit(X * factors, 1e6 * y)
    np.testing.assert_array_equal(np.flatnonzero(model.coef_), np.flatnonzero(reference.coef_))
    # Rescaled columns change the rounding of the sequence of re-estimations,
    # which stop once a precision changes by less than 0.1 %.
    np.testing.assert_allclose(model.coef_ * factors, 1e6 * reference.coef_, rtol=1e-4)


@pytest.mark.parametrize("value", [0.0, -1.0, np.nan, "1e4", None])
def test_threshold_must_be_a_positive_number(value):
    X, y = offset_problem(50, 3)
    with pytest.raises(
        ValueError,
        match=r"The 'threshold_lambda' parameter of ARDRegressor must be a float in the range "
        r"\(0.0, inf\) or a float among \{inf\}",
    ):
        ARDRegressor(threshold_lambda=value).fit(X, y)


SPLITS = [(0, 600), (0, 1, 2, 600), (0, 100, 101, 350, 600), tuple(range(0, 601, 40))]


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no-intercept"])
def test_partial_fit_over_any_split_equals_fit_on_all_rows(fit_intercept, weighted):
    X, y = offset_problem(600, 12, seed=6)
    X = X + 50.0 * np.arange(12)
    y = y + 3.0
    weights = np.random.default_rng(6).uniform(0.0, 3.0, 600) if weighted else None
    expected = ARDRegressor(solver="gram", fit_intercept=fit_intercept).fit(
        X, y, sample_weight=weights
    )
    for bounds in SPLITS:
        model = ARDRegressor(fit_intercept=fit_intercept)
        sizes = set()
        for a, b in zip(bounds[:-1], bounds[1:]):
            model.partial_fit(
                X[a:b], y[a:b], sample_weight=None if weights is None else weights[a:b]
            )
            sizes.add(sum(np.asarray(v).nbytes for v in vars(model._stream).values()))
        # What the estimator keeps of the rows does not grow with them.
        assert len(sizes) == 1
        assert model.n_samples_seen_ == 600
        np.testing.assert_array_equal(np.isfinite(model.lambda_), np.isfinite(expected.lambda_))
        for name in (
            "coef_",
            "intercept_",
            "alpha_",
            "lambda_",
            "sigma_",
            "log_marginal_likelihood_",
        ):
            np.testing.assert_allclose(
                getattr(model, name), getattr(expected, name), rtol=1e-6, err_msg=f"{bounds} {name}"
            )


def test_partial_fit_waits_for_two_rows_and_keeps_fit_intercept():
    X, y = offset_problem(10, 3)
    model = ARDRegressor().partial_fit(X[:1], y[:1])
    assert not hasattr(model, "coef_")
    model.partial_fit(X[1:], y[1:])
    np.testing.assert_allclose(model.coef_, ARDRegressor(solver="gram").fit(X, y).coef_, rtol=1e-6)
    with pytest.raises(ValueError, match="fit_intercept changed"):
        model.set_params(fit_intercept=False).partial_fit(X, y)
    with pytest.raises(ValueError, match="features"):
        model.set_params(fit_intercept=True).partial_fit(X[:, :2], y)
    # fit starts afresh, and so does partial_fit after it.
    model.fit(X[:5], y[:5]).partial_fit(X[5:], y[5:])
    assert model.n_samples_seen_ == 5


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no-intercept"])
def test_sparse_X_gives_the_fit_of_dense_X(fit_intercept, weighted, fmt):
    X, y = sparse_problem()
    weights = np.random.default_rng(8).uniform(0.0, 2.0, len(y)) if weighted else None
    dense = ARDRegressor(fit_intercept=fit_intercept).fit(X.toarray(), y, sample_weight=weights)
    model = ARDRegressor(fit_intercept=fit_intercept).fit(X.asformat(fmt), y, sample_weight=weights)
    assert model.solver_ == "gram"
    assert set(np.flatnonzero(model.coef_)) >= {0, 1, 2, 3}
    np.testing.assert_array_equal(np.isfinite(model.lambda_), np.isfinite(dense.lambda_))
    for name in ("coef_", "intercept_", "alpha_", "sigma_", "log_marginal_likelihood_"):
        np.testing.assert_allclose(
            getattr(model, name), getattr(dense, name), rtol=1e-6, err_msg=name
        )
    queries = X[:30].asformat(fmt)
    for a, b in zip(
        model.predict(queries, return_std=True), dense.predict(queries.toarray(), return_std=True)
    ):
        np.testing.assert_allclose(a, b, rtol=1e-6)
    streamed = ARDRegressor(fit_intercept=fit_intercept)
    for rows in (slice(0, 300), slice(300, 800)):
        streamed.partial_fit(
            X[rows].asformat(fmt), y[rows], None if weights is None else weights[rows]
        )
    np.testing.assert_allclose(streamed.coef_, dense.coef_, rtol=1e-6)


def test_sparse_X_refuses_the_basis_solver():
    X, y = sparse_problem(n=50)
    with pytest.raises(ValueError, match="sparse X is fitted from its Gram statistics"):
        ARDRegressor(solver="basis").fit(X, y)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_rvr_partial_fit_with_fixed_centres_equals_fit_on_all_rows(weighted):
    rng = np.random.default_rng(9)
    X = rng.uniform(-3.0, 3.0, (500, 2))
    y = np.sinc(X[:, 0]) * np.cos(X[:, 1]) + 0.1 * rng.standard_normal(500)
    weights = rng.uniform(0.0, 2.0, 500) if weighted else None
    expected = RVR(gamma=0.7, n_basis=60, random_state=0).fit(X, y, sample_weight=weights)
    centres = X[expected.basis_indices_]
    for bounds in SPLITS[1:3]:
        model = RVR(gamma=0.7)
        for a, b in zip(bounds[:-1], bounds[1:]):
            w = None if weights is None else weights[a:b]
            model.partial_fit(X[a:b], y[a:b], w, centres=centres if a == 0 else None)
        np.testing.assert_array_equal(model.relevance_vectors_, expected.relevance_vectors_)
        for name in ("dual_coef_", "intercept_", "alpha_", "beta_", "sigma_"):
            np.testing.assert_allclose(
                getattr(model, name), getattr(expected, name), rtol=1e-6, err_msg=name
            )
    # Without centres, n_basis of the first batch's rows.
    drawn = RVR(gamma=0.7, n_basis=30, random_state=0).partial_fit(X[:100], y[:100])
    drawn.partial_fit(X[100:], y[100:])
    assert np.isin(drawn.basis_indices_, np.arange(100)).all()
    # Without n_basis every row of the first batch is a centre; a precomputed
    # kernel has no rows to stream.
    assert len(RVR().partial_fit(X[:50], y[:50]).partial_fit(X[50:], y[50:]).basis_indices_) == 50
    assert not hasattr(RVR(kernel="precomputed"), "partial_fit")


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize(
    "make",
    [
        lambda: RVR(),
        lambda: RVR(kernel="linear"),
        lambda: RVR(n_basis=60, random_state=0),
        lambda: RVC(kernel="poly", degree=2, gamma="scale"),
    ],
    ids=["RVR-rbf", "RVR-linear", "RVR-n_basis", "RVC-poly"],
)
def test_kernel_estimators_fit_sparse_X_as_dense_X(make, weighted):
    # gamma='scale' from E[x²] − E[x]² of the sparse entries, as scikit-learn's SVR.
    # Half the entries zero; y a smooth function of two of the inputs.
    rng = np.random.default_rng(10)
    X = sp.random(200, 6, density=0.5, format="csr", random_state=10, data_rvs=rng.standard_normal)
    y = np.sin(X[:, [0]].toarray().ravel()) + 0.5 * X[:, [1]].toarray().ravel()
    y = y + 0.05 * rng.standard_normal(200)
    if isinstance(make(), RVC):
        y = (y > np.median(y)).astype(int)
    weights = np.random.default_rng(10).uniform(0.5, 2.0, len(y)) if weighted else None
    dense = make().fit(X.toarray(), y, sample_weight=weights)
    model = make().fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(model._gamma, dense._gamma, rtol=1e-12)
    np.testing.assert_array_equal(model.relevant_indices_, dense.relevant_indices_)
    # Distances of sparse rows are summed in another order, and the fit stops
    # once a re-estimation changes a precision by less than 0.1 %: the same
    # relevance vectors, predictions within 1e-4 of the spread of y.
    queries = X[:20].tocsc()
    if isinstance(model, RVC):
        np.testing.assert_allclose(
            model.predict_proba(queries), dense.predict_proba(queries.toarray()), atol=1e-4
        )
    else:
        np.testing.assert_allclose(
            model.predict(queries), dense.predict(queries.toarray()), atol=1e-4 * np.std(y)
        )
