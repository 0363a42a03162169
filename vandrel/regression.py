"""Sparse Bayesian regressors: the relevance vector machine and ARD linear regression."""

from __future__ import annotations

from typing import Any, Callable, Optional, Union

import numpy as np
from numpy.typing import ArrayLike
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.utils.validation import check_is_fitted, validate_data

from ._base import (
    DEFAULT_MAX_ITER,
    KernelMixin,
    KernelSpec,
    check_bool,
    check_core_options,
    fit_figures,
    keeps_state_on_failure,
    kept_nothing,
    run_core,
    warn_empty_model,
)
from ._doc_link import DocLinkMixin
from ._gaussian import GaussianPredictiveMixin, TargetScale, user_unit_fit
from ._lumora_bindings import Likelihood
from ._progress import FitProgress, progress_for

__all__ = ["RVR", "ARDRegressor"]


def _gaussian_options(est: Any, y: np.ndarray) -> tuple[TargetScale, bool, dict[str, Any]]:
    """The core's options for a fit to the standardised y, and the map back.

    Returns the target scale, whether there is an intercept (which is when y
    is centred), and the options with ``noise_std`` in the standardised units.
    """
    owner = type(est).__name__
    options = check_core_options(est, noise=True)
    use_bias = check_bool(owner, "fit_intercept", est.fit_intercept)
    scale = TargetScale.of(y, centre=use_bias)
    noise_std = options["noise_std"]
    options["noise_std"] = scale.noise_std(noise_std)
    if noise_std is not None and not 0.0 < options["noise_std"] < np.inf:
        raise ValueError(
            f"{owner}: noise_std={noise_std!r} is out of all proportion to the spread of y "
            f"({scale.scale:g}): their ratio leaves the floating-point range. Give a noise_std "
            "on the scale of y, or leave it None."
        )
    return scale, use_bias, options


def _gaussian_progress(
    est: Any,
    options: dict[str, Any],
    scale: TargetScale,
    *,
    n_columns: int,
    n_samples: int,
    use_bias: bool,
) -> FitProgress:
    """The progress of a fit to the standardised y, reported in the units of y."""
    return progress_for(
        est,
        options,
        n_columns=n_columns,
        use_bias=use_bias,
        evidence=lambda value: float(scale.log_evidence(value, n_samples)),
        noise_unit=scale.scale,
    )


class RVR(DocLinkMixin, GaussianPredictiveMixin, KernelMixin, RegressorMixin, BaseEstimator):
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
    max_iter : int or None, default=50000
        Cap on the iterations of the sequential fit; each iteration adds,
        deletes or re-estimates one basis function. None means the default.
    noise_std : float or None, default=None
        Noise standard deviation, in the units of y. With ``fixed_noise=False``
        it is only the starting value of the estimate (by default a tenth of
        the targets' standard deviation); with ``fixed_noise=True`` it is held
        fixed.
    fixed_noise : bool, default=False
        Keep the noise precision at ``1 / noise_std**2`` instead of estimating it.
    prioritize_addition : bool, default=False
        Prefer adding a basis function over other actions whenever one qualifies.
    prioritize_deletion : bool, default=True
        Prefer deleting a basis function over other actions whenever one qualifies.
    verbose : int, default=0
        0 is silent; 1 reports the start, a line every few seconds and a
        summary; 2 a line for every iteration. The lines go to the logger
        ``"vandrel"`` and are printed as well unless logging is set up to show
        them.
    callback : callable, default=None
        Called after every iteration with a dict of its figures: "iteration",
        "max_iter", "n_relevant", "log_marginal_likelihood" (as in
        ``log_marginal_likelihood_trace_``), "noise_std" (in the units of y),
        "action" (one of "add", "delete", "reestimate", "noise_update",
        "terminate", "alignment_deferred", "no_action"), "index" (the training
        sample it concerned, or None), "delta_log_marginal_likelihood",
        "n_added", "n_deleted", "n_reestimated". Returning False ends the fit
        with the model reached so far and a
        :class:`~vandrel.exceptions.FitStoppedWarning`.

    Attributes
    ----------
    relevant_indices_ : ndarray of shape (n_relevance_vectors,)
        Indices of the relevance vectors in the training set, ascending.
    relevance_vectors_ : ndarray of shape (n_relevance_vectors, n_features)
        The relevance vectors (rows of the training X; with
        ``kernel='precomputed'`` the corresponding rows of the Gram matrix).
    support_ : ndarray of shape (n_relevance_vectors,)
        The same array as ``relevant_indices_``, under SVR's name.
    support_vectors_ : ndarray of shape (n_relevance_vectors, n_features)
        The same array as ``relevance_vectors_``, under SVR's name.
    dual_coef_ : ndarray of shape (1, n_relevance_vectors)
        Posterior mean weight of each relevance vector's kernel function, in
        SVR's layout: ``predict(X) == K(X, support_vectors_) @ dual_coef_[0] +
        intercept_``.
    intercept_ : float
        Posterior mean of the constant term; 0.0 when ``fit_intercept=False``.
    alpha_ : ndarray of shape (n_relevance_vectors,)
        Prior precision of each relevance vector's weight (Tipping's α).
    sigma_ : ndarray of shape (n_relevance_vectors + fit_intercept, n_relevance_vectors \
+ fit_intercept)
        Posterior covariance of ``dual_coef_[0]`` followed by ``intercept_``.
    beta_ : float
        Noise precision (Tipping's β); the noise standard deviation is
        ``beta_ ** -0.5``.
    n_iter_ : int
        Number of iterations performed.
    n_added_, n_deleted_, n_reestimated_ : int
        Number of additions, deletions and re-estimations of a basis function
        the fit performed.
    converged_ : bool
        Whether the fit stopped because no action improved the marginal
        likelihood (rather than at ``max_iter`` or by the callback).
    log_marginal_likelihood_ : float
        Log marginal likelihood (log evidence) of the training targets under
        the fitted model, the constant ``-N/2 ln 2 pi`` included: the log
        density ``log N(y | offset, 1/beta_ I + Phi diag(alpha)^-1 Phi.T)`` of
        y, where ``Phi`` holds the relevant kernel columns (and the column of
        ones, whose prior is essentially flat and centred on the mean of y).
    log_marginal_likelihood_trace_ : ndarray of shape (``n_iter_``,)
        The log marginal likelihood after each iteration, in the same units;
        its last entry is ``log_marginal_likelihood_``.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (``n_features_in_``,)
        Names of features seen during fit, when X has string column names.

    Warns
    -----
    ConvergenceWarning
        When the fit reaches ``max_iter``.
    EmptyModelWarning
        When the fit keeps no relevance vector, so that it predicts the
        intercept everywhere (the kernel is usually too wide for the inputs).
    FitStoppedWarning
        When the callback ends the fit.

    Notes
    -----
    The fit does not depend on the units of y: it runs on the standardised
    targets ``(y - mean) / std`` (not centred without an intercept) and maps
    the posterior back, so that y scaled by any factor or shifted by any
    offset gives the same relevance vectors and correspondingly scaled and
    shifted predictions. A constant y gives the constant model. ``beta_``,
    ``alpha_`` and ``sigma_`` scale with the square of the units of y and
    leave the floating-point range for targets beyond about 1e±150; the
    predictions are computed in the standardised units and stay exact.

    The fit computes without holding Python's interpreter lock, so fits in
    several threads run in parallel, and Ctrl-C ends it within a fraction of
    a second with ``KeyboardInterrupt``, leaving the estimator as it was.

    Without an intercept the fit starts from the single best-matching kernel
    column; if even that explains the targets less well than the initial
    noise estimate, ``fit`` raises a ``ValueError`` naming the remedies.

    Naming: the attributes follow Tipping's notation (``alpha_`` the weights'
    prior precisions, ``beta_`` the noise precision), as in :class:`RVC`. In
    scikit-learn's ``ARDRegression`` and in :class:`ARDRegressor`, which keep
    scikit-learn's names, ``alpha_`` is the noise precision and ``lambda_``
    the weights' precisions.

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
    >>> _, cov = rvr.predict(X[:3], return_cov=True)
    >>> bool(np.allclose(np.diag(cov), std**2))
    True
    """

    def __init__(
        self,
        *,
        kernel: KernelSpec = "rbf",
        degree: float = 3,
        gamma: Union[str, float] = "scale",
        coef0: float = 0.0,
        fit_intercept: bool = True,
        max_iter: Optional[int] = DEFAULT_MAX_ITER,
        noise_std: Optional[float] = None,
        fixed_noise: bool = False,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        verbose: int = 0,
        callback: Optional[Callable[[dict[str, Any]], Optional[bool]]] = None,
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
        self.callback = callback

    @keeps_state_on_failure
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
        owner = type(self).__name__
        scale, use_bias, options = _gaussian_options(self, y)
        self._check_kernel_params(X)
        n = X.shape[0]
        result = run_core(
            owner,
            self._training_basis(X),
            scale.standardise(y),
            likelihood=Likelihood.Gaussian,
            use_bias=use_bias,
            progress=_gaussian_progress(
                self, options, scale, n_columns=n, n_samples=n, use_bias=use_bias
            ),
            **options,
        )
        fit = user_unit_fit(result, scale, n, n)
        self._check_prediction_kernel(X, fit.relevant)
        if kept_nothing(result, n) and np.ptp(y) > 0:
            warn_empty_model(owner, self._empty_model_remedy())
        self.relevant_indices_ = fit.relevant
        self.relevance_vectors_ = X[fit.relevant].copy()
        self.support_ = self.relevant_indices_
        self.support_vectors_ = self.relevance_vectors_
        self.dual_coef_ = fit.weights[None, :]
        self.intercept_ = fit.intercept
        self.alpha_ = fit.alpha
        self.sigma_ = fit.sigma
        self.beta_ = fit.beta
        self.n_iter_ = int(result["n_iter"])
        self.__dict__.update(fit_figures(result))
        self.log_marginal_likelihood_trace_ = fit.trace
        self.log_marginal_likelihood_ = float(fit.trace[-1])
        self._store_predictive(fit, scale, use_bias)
        return self

    def _predictive_design(self, X: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        phi = self._relevance_basis(X)
        return phi, phi @ self.dual_coef_[0] + self.intercept_

    def __sklearn_tags__(self) -> Any:
        return self._more_kernel_tags(super().__sklearn_tags__())


class ARDRegressor(DocLinkMixin, GaussianPredictiveMixin, RegressorMixin, BaseEstimator):
    """Linear regression with automatic relevance determination (ARD).

    The model ``y = X @ coef + intercept + noise`` with an independent
    zero-mean Gaussian prior of precision ``lambda_j`` on every coefficient
    and Gaussian noise of precision ``alpha_``. The precisions maximise the
    marginal likelihood (fast sequential algorithm of Tipping and Faul); a
    feature whose precision goes to infinity is pruned and its coefficient is
    exactly 0.

    A drop-in replacement for :class:`sklearn.linear_model.ARDRegression`: the
    constructor accepts all of its parameters, the fitted attributes carry its
    names and meanings (``coef_``, ``intercept_``, ``alpha_`` the noise
    precision, ``lambda_`` the coefficients' precisions, ``sigma_``,
    ``scores_``) and ``predict(X, return_std=True)`` works alike, so code
    written for it can switch the import. Those of its parameters that have no
    counterpart in this algorithm are accepted and have no effect; they are
    marked below.

    Parameters
    ----------
    max_iter : int or None, default=50000
        Cap on the iterations of the sequential fit; each iteration adds,
        deletes or re-estimates one coefficient. None means the default.
    tol : float, default=1e-3
        Unused. The fit stops when no addition, deletion or re-estimation
        raises the marginal likelihood, or when a re-estimation changes a
        precision by less than 0.1 %.
    alpha_1, alpha_2, lambda_1, lambda_2 : float, default=1e-6
        Unused. ARDRegression puts Gamma hyperpriors on the precisions; this
        algorithm takes the point estimates that maximise the marginal
        likelihood, the limit of those hyperpriors as their parameters go to 0
        (ARDRegression's defaults are close to that limit).
    compute_score : bool, default=False
        Unused: ``scores_`` is always recorded, since the fit tracks the
        marginal likelihood anyway.
    threshold_lambda : float, default=10000.0
        Unused. The evidence itself prunes a coefficient (its precision
        becomes infinite); no threshold on finite precisions is applied.
    fit_intercept : bool, default=True
        Fit an intercept. It enters as an extra column of ones with an
        essentially flat prior, which is never pruned. Integrating out a
        flat-prior intercept is the Bayesian counterpart of centring X and y,
        which scikit-learn's ARDRegression does instead.
    copy_X : bool, default=True
        Unused: X is never modified.
    verbose : int, default=0
        0 is silent; 1 reports the start, a line every few seconds and a
        summary; 2 a line for every iteration, through the logger ``"vandrel"``
        (printed as well unless logging is set up to show them). A bool works
        as in ARDRegression.
    noise_std : float or None, default=None
        Noise standard deviation, in the units of y: a starting value for the
        estimate, or the fixed value with ``fixed_noise=True``.
    fixed_noise : bool, default=False
        Keep the noise precision at ``1 / noise_std**2``.
    prioritize_addition : bool, default=False
        Prefer adding a feature over other actions whenever one qualifies.
    prioritize_deletion : bool, default=True
        Prefer deleting a feature over other actions whenever one qualifies.
    callback : callable, default=None
        Called after every iteration with a dict of its figures, as for
        :class:`RVR` ("index" is a feature index, "log_marginal_likelihood" as
        in ``scores_``); returning False ends the fit with the model reached so
        far and a :class:`~vandrel.exceptions.FitStoppedWarning`.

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
    scores_ : ndarray of shape (``n_iter_``,)
        Log marginal likelihood after each iteration (see
        ``log_marginal_likelihood_``).
    log_marginal_likelihood_ : float
        Log marginal likelihood (log evidence) of the training targets under
        the fitted model, the constant ``-N/2 ln 2 pi`` included; equal to
        ``scores_[-1]``.
    n_iter_ : int
        Number of iterations performed.
    n_added_, n_deleted_, n_reestimated_ : int
        Number of additions, deletions and re-estimations of a feature the fit
        performed.
    converged_ : bool
        Whether the fit stopped because no action improved the marginal
        likelihood (rather than at ``max_iter`` or by the callback).
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (``n_features_in_``,)
        Names of features seen during fit, when X has string column names.

    Warns
    -----
    ConvergenceWarning
        When the fit reaches ``max_iter``.
    FitStoppedWarning
        When the callback ends the fit.

    Notes
    -----
    Unlike scikit-learn's ARDRegression there are no Gamma hyperpriors: the
    precisions are point estimates of the marginal likelihood. A fit that
    keeps no feature is a finding (no feature explains y beyond the noise)
    and is returned without a warning. The fit runs
    on the standardised targets and maps the posterior back, so it does not
    depend on the units of y (see :class:`RVR`).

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
        max_iter: Optional[int] = DEFAULT_MAX_ITER,
        tol: float = 1e-3,
        alpha_1: float = 1e-6,
        alpha_2: float = 1e-6,
        lambda_1: float = 1e-6,
        lambda_2: float = 1e-6,
        compute_score: bool = False,
        threshold_lambda: float = 10000.0,
        fit_intercept: bool = True,
        copy_X: bool = True,
        verbose: Union[bool, int] = False,
        noise_std: Optional[float] = None,
        fixed_noise: bool = False,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        callback: Optional[Callable[[dict[str, Any]], Optional[bool]]] = None,
    ) -> None:
        self.max_iter = max_iter
        self.tol = tol
        self.alpha_1 = alpha_1
        self.alpha_2 = alpha_2
        self.lambda_1 = lambda_1
        self.lambda_2 = lambda_2
        self.compute_score = compute_score
        self.threshold_lambda = threshold_lambda
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X
        self.verbose = verbose
        self.noise_std = noise_std
        self.fixed_noise = fixed_noise
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.callback = callback

    # Words of the progress lines: a candidate is a feature.
    _progress_names = ("feature", "relevant features")

    @keeps_state_on_failure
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
        owner = type(self).__name__
        scale, use_bias, options = _gaussian_options(self, y)
        d = X.shape[1]
        result = run_core(
            owner,
            X,
            scale.standardise(y),
            likelihood=Likelihood.Gaussian,
            use_bias=use_bias,
            progress=_gaussian_progress(
                self, options, scale, n_columns=d, n_samples=X.shape[0], use_bias=use_bias
            ),
            **options,
        )
        fit = user_unit_fit(result, scale, d, X.shape[0])
        kept = len(fit.relevant)
        self.coef_ = np.zeros(d)
        self.coef_[fit.relevant] = fit.weights
        self.intercept_ = fit.intercept
        self.lambda_ = np.full(d, np.inf)
        self.lambda_[fit.relevant] = fit.alpha
        self.sigma_ = fit.sigma[:kept, :kept].copy()
        self.alpha_ = fit.beta
        self.scores_ = fit.trace
        self.log_marginal_likelihood_ = float(fit.trace[-1])
        self.n_iter_ = int(result["n_iter"])
        self.__dict__.update(fit_figures(result))
        self._relevant = fit.relevant
        self._store_predictive(fit, scale, use_bias)
        return self

    def _predictive_design(self, X: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        return X[:, self._relevant], X @ self.coef_ + self.intercept_
