"""Sparse Bayesian regressors: the relevance vector machine and ARD linear regression."""

from __future__ import annotations

from typing import Any, Optional, Union

import numpy as np
from numpy.typing import ArrayLike
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.utils.validation import check_is_fitted, validate_data

from ._base import (
    KernelMixin,
    KernelSpec,
    check_bool,
    check_core_options,
    embed_result,
    quadratic_form,
    run_core,
    with_bias,
)
from ._lumora_bindings import Likelihood

__all__ = ["RVR", "ARDRegressor"]


class RVR(KernelMixin, RegressorMixin, BaseEstimator):
    """Relevance vector regression.

    A kernel expansion ``f(x) = sum_n w_n k(x, x_n) + b`` over the training
    inputs, with an independent zero-mean Gaussian prior of precision
    ``alpha_n`` on every weight and Gaussian noise of precision ``beta``. The
    precisions are set by maximising the marginal likelihood with the fast
    sequential algorithm of Tipping and Faul; most of them go to infinity,
    which prunes their basis function, and the few training inputs that
    remain are the relevance vectors.

    Parameters
    ----------
    kernel : {'rbf', 'linear', 'poly', 'sigmoid', 'laplacian', 'precomputed'} or callable, \
default='rbf'
        Kernel that builds the basis, evaluated with
        :func:`sklearn.metrics.pairwise.pairwise_kernels`. A callable receives two
        1-D samples and returns a float. With ``'precomputed'``, ``fit`` takes the
        square Gram matrix of the training samples and ``predict`` the
        ``(n_queries, n_train)`` matrix of kernel values against them.
    degree : float, default=3
        Degree of the 'poly' kernel; ignored by the others.
    gamma : {'scale', 'auto'} or float, default='scale'
        Coefficient of the 'rbf', 'laplacian', 'poly' and 'sigmoid' kernels.
        'scale' uses ``1 / (n_features * X.var())`` (1 when X is constant), as
        scikit-learn's SVR does, so the default adapts to the input scale;
        'auto' uses ``1 / n_features``.
    coef0 : float, default=0.0
        Constant term of the 'poly' and 'sigmoid' kernels.
    fit_intercept : bool, default=True
        Add a constant basis function (a column of ones) with an essentially
        flat prior. The model starts from it and it is never pruned.
    max_iter : int, default=1000
        Cap on the iterations of the sequential fit; each iteration adds,
        deletes or re-estimates one basis function.
    noise_std : float or None, default=None
        Noise standard deviation. With ``fixed_noise=False`` it is only the
        starting value of the estimate (by default a tenth of the targets'
        standard deviation); with ``fixed_noise=True`` it is held fixed.
    fixed_noise : bool, default=False
        Keep the noise precision at ``1 / noise_std**2`` instead of estimating it.
    prioritize_addition : bool, default=False
        Prefer adding a basis function over other actions whenever one qualifies.
    prioritize_deletion : bool, default=True
        Prefer deleting a basis function over other actions whenever one qualifies.
    verbose : bool, default=False
        Print the core's progress lines.

    Attributes
    ----------
    relevant_indices_ : ndarray of shape (n_relevance_vectors,)
        Indices of the relevance vectors in the training set, ascending.
    relevance_vectors_ : ndarray of shape (n_relevance_vectors, n_features)
        The relevance vectors (rows of the training X; with
        ``kernel='precomputed'`` the corresponding rows of the Gram matrix).
    dual_coef_ : ndarray of shape (n_relevance_vectors,)
        Posterior mean weight of each relevance vector's kernel function.
    intercept_ : float
        Posterior mean of the constant term; 0.0 when ``fit_intercept=False``.
    alpha_ : ndarray of shape (n_relevance_vectors,)
        Prior precision of each relevance vector's weight.
    sigma_ : ndarray of shape (n_relevance_vectors + fit_intercept, n_relevance_vectors \
+ fit_intercept)
        Posterior covariance of ``dual_coef_`` followed by ``intercept_``.
    beta_ : float
        Noise precision; the noise standard deviation is ``beta_ ** -0.5``.
    n_iter_ : int
        Number of iterations performed.
    log_marginal_likelihood_trace_ : ndarray of shape (n_iter_,)
        Log marginal likelihood after each iteration.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of features seen during fit, when X has string column names.

    Notes
    -----
    Reaching ``max_iter`` warns with :class:`~sklearn.exceptions.ConvergenceWarning`.
    Without an intercept the fit starts from the single best-matching kernel
    column; if even that explains the targets less well than the initial
    noise estimate, ``fit`` raises a ``ValueError`` naming the remedies.

    The predictive distribution at x is Gaussian with mean ``phi(x) @ w`` and
    variance ``1 / beta_ + phi(x) @ sigma_ @ phi(x)``, where ``phi(x)`` holds the
    kernel values against the relevance vectors (and 1 for the intercept).

    References
    ----------
    M. E. Tipping, "Sparse Bayesian learning and the relevance vector machine",
    Journal of Machine Learning Research 1, 211-244, 2001.

    M. E. Tipping and A. C. Faul, "Fast marginal likelihood maximisation for
    sparse Bayesian models", AISTATS 2003.

    Examples
    --------
    >>> import numpy as np
    >>> from vandrel import RVR
    >>> rng = np.random.default_rng(0)
    >>> X = np.linspace(-10, 10, 100).reshape(-1, 1)
    >>> y = np.sinc(X.ravel() / np.pi) + 0.1 * rng.standard_normal(100)
    >>> rvr = RVR(gamma=0.5).fit(X, y)
    >>> len(rvr.relevant_indices_) < 20
    True
    >>> mean, std = rvr.predict(X[:3], return_std=True)
    >>> mean.shape, std.shape
    ((3,), (3,))
    """

    def __init__(
        self,
        *,
        kernel: KernelSpec = "rbf",
        degree: float = 3,
        gamma: Union[str, float] = "scale",
        coef0: float = 0.0,
        fit_intercept: bool = True,
        max_iter: int = 1000,
        noise_std: Optional[float] = None,
        fixed_noise: bool = False,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        verbose: bool = False,
    ) -> None:
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.fit_intercept = fit_intercept
        self.max_iter = max_iter
        self.noise_std = noise_std
        self.fixed_noise = fixed_noise
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.verbose = verbose

    def fit(self, X: ArrayLike, y: ArrayLike) -> RVR:
        """Fit the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs, or the Gram matrix with ``kernel='precomputed'``.
        y : array-like of shape (n_samples,)
            Target values.

        Returns
        -------
        self : RVR
            The fitted estimator.
        """
        X, y = validate_data(self, X, y, dtype=np.float64, y_numeric=True, ensure_min_samples=2)
        options = check_core_options(self, noise=True)
        use_bias = check_bool(type(self).__name__, "fit_intercept", self.fit_intercept)
        self._check_kernel_params(X)
        n = X.shape[0]
        result = run_core(
            type(self).__name__,
            self._training_basis(X),
            y,
            likelihood=Likelihood.Gaussian,
            use_bias=use_bias,
            **options,
        )
        idx = result["relevant_idx"]
        relevant = idx[idx < n].astype(np.intp)
        self._check_prediction_kernel(X, relevant)
        self.relevant_indices_ = relevant
        self.relevance_vectors_ = X[self.relevant_indices_].copy()
        self.dual_coef_, self.intercept_, self.alpha_, self.sigma_ = embed_result(
            result, self.relevant_indices_, n, use_bias
        )
        self.beta_ = float(result["beta"])
        self.n_iter_ = int(result["n_iter"])
        self.log_marginal_likelihood_trace_ = result["log_marginal_likelihood_trace"]
        self._fit_intercept = use_bias
        return self

    def predict(
        self, X: ArrayLike, return_std: bool = False
    ) -> Union[np.ndarray, tuple[np.ndarray, np.ndarray]]:
        """Predict with the posterior mean, optionally with the predictive std.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Query inputs (kernel values against the training samples with
            ``kernel='precomputed'``).
        return_std : bool, default=False
            Also return the standard deviation of the predictive distribution,
            ``sqrt(1 / beta_ + phi(x) @ sigma_ @ phi(x))``, which covers the
            noise and the uncertainty of the weights.

        Returns
        -------
        y_mean : ndarray of shape (n_queries,)
            Predictive mean.
        y_std : ndarray of shape (n_queries,)
            Predictive standard deviation, only when ``return_std`` is True.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        phi = self._relevance_basis(X)
        mean = phi @ self.dual_coef_ + self.intercept_
        if not return_std:
            return mean
        phi = with_bias(phi, self._fit_intercept)
        std = np.sqrt(1.0 / self.beta_ + quadratic_form(phi, self.sigma_))
        return mean, std

    def __sklearn_tags__(self) -> Any:
        return self._more_kernel_tags(super().__sklearn_tags__())


class ARDRegressor(RegressorMixin, BaseEstimator):
    """Linear regression with automatic relevance determination (ARD).

    The model ``y = X @ coef + intercept + noise`` with an independent
    zero-mean Gaussian prior of precision ``lambda_j`` on every coefficient
    and Gaussian noise of precision ``alpha_``. The precisions maximise the
    marginal likelihood (fast sequential algorithm of Tipping and Faul); a
    feature whose precision goes to infinity is pruned and its coefficient is
    exactly 0. The fitted attributes carry the names of
    :class:`sklearn.linear_model.ARDRegression`, so code written for it can
    switch the import.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Fit an intercept. It enters as an extra column of ones with an
        essentially flat prior, which is never pruned. Integrating out a
        flat-prior intercept is the Bayesian counterpart of centring X and y,
        which scikit-learn's ARDRegression does instead, so the data are not
        centred here.
    max_iter : int, default=1000
        Cap on the iterations of the sequential fit.
    noise_std : float or None, default=None
        Noise standard deviation: a starting value for the estimate, or the
        fixed value with ``fixed_noise=True``.
    fixed_noise : bool, default=False
        Keep the noise precision at ``1 / noise_std**2``.
    prioritize_addition : bool, default=False
        Prefer adding a feature over other actions whenever one qualifies.
    prioritize_deletion : bool, default=True
        Prefer deleting a feature over other actions whenever one qualifies.
    verbose : bool, default=False
        Print the core's progress lines.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
        Posterior mean of the coefficients; 0 for pruned features.
    intercept_ : float
        Posterior mean of the intercept; 0.0 when ``fit_intercept=False``.
    alpha_ : float
        Estimated (or fixed) noise precision.
    lambda_ : ndarray of shape (n_features,)
        Prior precision of each coefficient; ``inf`` for pruned features.
    sigma_ : ndarray of shape (n_relevant, n_relevant)
        Posterior covariance of the coefficients of the kept features
        (those with finite ``lambda_``), in feature order.
    scores_ : ndarray of shape (n_iter_,)
        Log marginal likelihood after each iteration.
    n_iter_ : int
        Number of iterations performed.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of features seen during fit, when X has string column names.

    Notes
    -----
    Unlike scikit-learn's ARDRegression there are no Gamma hyperpriors: the
    precisions are point estimates of the marginal likelihood. Reaching
    ``max_iter`` warns with :class:`~sklearn.exceptions.ConvergenceWarning`.

    Examples
    --------
    >>> import numpy as np
    >>> from vandrel import ARDRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.standard_normal((100, 6))
    >>> y = 2.0 * X[:, 0] - 3.0 * X[:, 4] + 1.0 + 0.1 * rng.standard_normal(100)
    >>> ard = ARDRegressor().fit(X, y)
    >>> np.flatnonzero(np.abs(ard.coef_) > 0.1).tolist()
    [0, 4]
    >>> np.round(ard.coef_[[0, 4]], 1).tolist(), round(ard.intercept_, 1)
    ([2.0, -3.0], 1.0)
    """

    def __init__(
        self,
        *,
        fit_intercept: bool = True,
        max_iter: int = 1000,
        noise_std: Optional[float] = None,
        fixed_noise: bool = False,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        verbose: bool = False,
    ) -> None:
        self.fit_intercept = fit_intercept
        self.max_iter = max_iter
        self.noise_std = noise_std
        self.fixed_noise = fixed_noise
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.verbose = verbose

    def fit(self, X: ArrayLike, y: ArrayLike) -> ARDRegressor:
        """Fit the model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs.
        y : array-like of shape (n_samples,)
            Target values.

        Returns
        -------
        self : ARDRegressor
            The fitted estimator.
        """
        X, y = validate_data(self, X, y, dtype=np.float64, y_numeric=True, ensure_min_samples=2)
        options = check_core_options(self, noise=True)
        use_bias = check_bool(type(self).__name__, "fit_intercept", self.fit_intercept)
        d = X.shape[1]
        result = run_core(
            type(self).__name__, X, y, likelihood=Likelihood.Gaussian, use_bias=use_bias, **options
        )
        idx = result["relevant_idx"]
        relevant = idx[idx < d].astype(np.intp)
        weights, self.intercept_, lam, covariance = embed_result(result, relevant, d, use_bias)
        self.coef_ = np.zeros(d)
        self.coef_[relevant] = weights
        self.lambda_ = np.full(d, np.inf)
        self.lambda_[relevant] = lam
        self.sigma_ = covariance[: len(relevant), : len(relevant)].copy()
        self.alpha_ = float(result["beta"])
        self.scores_ = result["log_marginal_likelihood_trace"]
        self.n_iter_ = int(result["n_iter"])
        self._relevant = relevant
        self._covariance = covariance
        self._fit_intercept = use_bias
        return self

    def predict(
        self, X: ArrayLike, return_std: bool = False
    ) -> Union[np.ndarray, tuple[np.ndarray, np.ndarray]]:
        """Predict with the posterior mean, optionally with the predictive std.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Query inputs.
        return_std : bool, default=False
            Also return the predictive standard deviation
            ``sqrt(1 / alpha_ + x @ Sigma @ x)``, where Sigma is the posterior
            covariance of the kept coefficients and the intercept.

        Returns
        -------
        y_mean : ndarray of shape (n_queries,)
            Predictive mean.
        y_std : ndarray of shape (n_queries,)
            Predictive standard deviation, only when ``return_std`` is True.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        mean = X @ self.coef_ + self.intercept_
        if not return_std:
            return mean
        phi = with_bias(X[:, self._relevant], self._fit_intercept)
        std = np.sqrt(1.0 / self.alpha_ + quadratic_form(phi, self._covariance))
        return mean, std
