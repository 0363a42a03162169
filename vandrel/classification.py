"""Relevance vector classification."""

from __future__ import annotations

import functools
import sys
from numbers import Integral
from typing import TYPE_CHECKING, Any, Callable, Optional, Union

import numpy as np
from joblib import effective_n_jobs
from numpy.typing import ArrayLike
from scipy import sparse
from scipy.special import log_expit
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils._param_validation import StrOptions
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

from ._base import (
    CORE_CONSTRAINTS,
    DEFAULT_MAX_ITER,
    KERNEL_CONSTRAINTS,
    ColumnSelection,
    KernelMixin,
    KernelSpec,
    NumberInterval,
    check_fit_memory,
    check_sample_weight,
    check_weight_sum,
    checks_parameters,
    core_options,
    embed_result,
    finish_fit,
    fit_core,
    fit_figures,
    keeps_state_on_failure,
    kept_nothing,
    light_weights_cause,
    on_training_samples,
    positive_int,
    reads_one_fit,
    run_in_threads,
    warn_empty_model,
    warn_input_scale,
    with_bias,
)
from ._blocks import (
    basis_in_blocks,
    rows_as_float64,
    rows_in_blocks,
    scale_variance,
    weighted_centres,
)
from ._blocks import real_dtypes as _real_dtypes
from ._doc_link import DocLinkMixin
from ._lumora_bindings import Likelihood
from ._progress import progress_for

if sys.version_info >= (3, 11):
    from typing import Self
elif TYPE_CHECKING:
    from typing_extensions import Self
else:
    # So that typing.get_type_hints resolves the annotations without
    # typing_extensions at run time.
    Self = Any

__all__ = ["RVC"]


class RVC(DocLinkMixin, KernelMixin, ClassifierMixin, BaseEstimator):
    """Relevance vector classification.

    A kernel expansion ``a(x) = sum_n w_n k(x, x_n) + b`` over the training
    inputs passed through the logistic link, ``P(y = 1 | x) = sigmoid(a(x))``,
    with an independent zero-mean Gaussian prior of precision ``alpha_n`` on
    every weight. The precisions maximise the marginal likelihood under a
    Laplace approximation of the posterior (fast sequential algorithm of
    Tipping and Faul); most of them go to infinity, and the training inputs
    whose weights survive are the relevance vectors.

    Labels of any type are accepted. Two classes give one model; with more,
    one model per class is fitted against the rest (one-vs-rest) and their
    probabilities are normalised to sum to one.

    Parameters
    ----------
    kernel : {'rbf', 'linear', 'poly', 'sigmoid', 'laplacian', 'precomputed'} or callable, \
default='rbf'
        Kernel that builds the basis, evaluated with
        :func:`sklearn.metrics.pairwise.pairwise_kernels`. A callable receives two
        1-D samples and returns a float. With ``'precomputed'``, ``fit`` takes the
        square Gram matrix of the training samples and the prediction methods
        the ``(n_queries, n_train)`` matrix of kernel values against them.
    degree : float, default=3
        Degree of the 'poly' kernel; ignored by the others.
    gamma : {'scale', 'auto'} or float, default='scale'
        Coefficient of the 'rbf', 'laplacian', 'poly' and 'sigmoid' kernels.
        'scale' uses ``1 / (n_features * X.var())`` (1 when X is constant), as
        scikit-learn's SVC does; 'auto' uses ``1 / n_features``.
    coef0 : float, default=0.0
        Constant term of the 'poly' and 'sigmoid' kernels.
    fit_intercept : bool, default=True
        Add a constant basis function with an essentially flat prior. The
        model starts from it and it is never pruned.
    class_weight : dict, 'balanced' or None, default=None
        Weight of each class, multiplying the ``sample_weight`` of its samples
        (as :func:`sklearn.utils.class_weight.compute_sample_weight` does). A
        dict maps class labels to weights; classes it leaves out have weight 1.
        'balanced' gives class k the weight ``n / (n_classes * n_k)``, with n
        and n_k the total sample weight overall and in class k (the sample
        counts without ``sample_weight``), so that every class carries the
        same total weight. With more than two classes every one-vs-rest model
        uses these same per-sample weights. Use it when a class is rare: a
        lone positive among a thousand negatives is otherwise easily pruned as
        noise.
    max_iter : int or None, default=50000
        Cap on the iterations of each sequential fit. None means the default.
    prioritize_addition : bool, default=False
        Prefer adding a basis function over other actions whenever one qualifies.
    prioritize_deletion : bool, default=True
        Prefer deleting a basis function over other actions whenever one qualifies.
    schedule : {'exact', 'fast'}, default='exact'
        How the fit reaches its end point. 'exact' takes the single action
        that raises the log marginal likelihood most at every iteration.
        'fast' stops at a local optimum of the same criterion (no single
        addition, deletion, re-estimation or noise update gains) with far
        fewer rebuilds of the candidates' statistics; it may end at another
        local optimum than 'exact'. Here it takes runs of up to eight
        re-estimations at the logistic weights of the last mode search and
        searches the mode once per run; a run that lowers the evidence is
        undone, and so is a single step that would lower it. A run is one
        iteration with the action 'reestimate', so ``n_reestimated_`` may
        exceed the iterations; no iteration lowers the evidence.
    n_basis : int or None, default=None
        Number of candidate basis functions. None uses the kernel at every
        training input (an n_samples x n_samples basis). An integer uses the
        kernels at ``n_basis`` training inputs drawn uniformly at random
        without replacement among the samples of positive weight (all of
        them when ``n_basis`` is at least their number), so that the basis
        is n_samples x n_basis, built one block of rows at a time, and the
        relevance vectors are a subset of those centres; this is what makes
        fits of hundreds of thousands of samples possible.
    random_state : int, RandomState instance, Generator or None, default=None
        Seed or generator of the choice of centres; only used with
        ``n_basis``.
    n_jobs : int, default=None
        Number of threads that fit the one-vs-rest models at the same time
        (the fits release Python's interpreter lock). None means 1, -1 all
        processors.
    verbose : int, default=0
        0 is silent; 1 reports the start, a line every few seconds and a
        summary of each model; 2 a line for every iteration. One-vs-rest lines
        name their class. The lines go to the logger ``"vandrel"`` and are
        printed as well unless logging is set up to show them.
    callback : callable, default=None
        Called after every iteration with a dict of its figures: "iteration",
        "max_iter", "n_relevant", "log_marginal_likelihood", "noise_std"
        (None), "action" (one of "add", "delete", "reestimate", "terminate",
        "alignment_deferred", "no_action"), "index" (the training sample it
        concerned, or None), "delta_log_marginal_likelihood", "n_added",
        "n_deleted", "n_reestimated", and "class", the class that model
        separates from the rest (``classes_[1]`` for two classes). Returning
        False ends that model's fit with the model reached so far and a
        :class:`~vandrel.exceptions.FitStoppedWarning`. With ``n_jobs`` other
        than 1 it is called from several threads.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        Class labels, sorted.
    class_weight_ : ndarray of shape (n_classes,)
        Weight of each class of ``classes_`` from ``class_weight`` (ones when
        it is None).
    basis_indices_ : ndarray of shape (n_basis,)
        Indices of the candidate centres in the training set, ascending
        (those of positive weight without ``n_basis``).
    relevant_indices_ : ndarray of shape (n_relevance_vectors,)
        Indices in the training set of the samples relevant to at least one
        of the models, ascending.
    relevance_vectors_ : ndarray of shape (n_relevance_vectors, n_features)
        Those samples (with ``kernel='precomputed'`` the corresponding rows of
        the Gram matrix).
    dual_coef_ : ndarray of shape (n_models, n_relevance_vectors)
        Posterior mode of the weights; ``n_models`` is 1 for two classes and
        ``n_classes`` otherwise (row k separates ``classes_[k]`` from the rest).
        A vector that a model pruned has weight 0 there.
    intercept_ : ndarray of shape (n_models,)
        Posterior mode of the constant term; zeros when ``fit_intercept=False``.
    alpha_ : ndarray of shape (n_models, n_relevance_vectors)
        Prior precisions of the weights; ``inf`` where a model pruned the vector.
    sigma_ : ndarray of shape (n_models, n_relevance_vectors + fit_intercept, \
n_relevance_vectors + fit_intercept)
        Laplace posterior covariance of each model's weights followed by its
        intercept; zero rows and columns for pruned vectors.
    n_iter_ : ndarray of shape (n_models,)
        Iterations performed by each model.
    n_added_, n_deleted_, n_reestimated_ : ndarray of shape (n_models,)
        Additions, deletions and re-estimations of a basis function performed
        by each model's fit.
    n_rebuilds_ : ndarray of shape (n_models,)
        Number of times each model's fit searched the posterior mode and
        computed every candidate's statistics from scratch (the costly step):
        the first time and after every action, or with ``schedule='fast'``
        after every run of re-estimations, including those it undid because
        the evidence fell.
    n_noise_updates_, n_polishes_, n_newton_steps_ : ndarray of shape (n_models,)
        Zeros: a classifier has no noise level, and its fits do not polish.
        The names are those of the regressors' figures.
    converged_ : ndarray of shape (n_models,)
        Whether each model's fit stopped because no action improved the
        marginal likelihood or would undo its previous step (rather than at
        ``max_iter`` or by the callback).
    log_marginal_likelihood_ : ndarray of shape (n_models,)
        The log marginal likelihood of each model's training labels under its
        final model (Laplace's approximation, at the posterior mode): the
        last entry of its ``log_marginal_likelihood_trace_``.
    log_marginal_likelihood_trace_ : list of ndarray
        For each model, the log marginal likelihood after each iteration.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (``n_features_in_``,)
        Names of features seen during fit, when X has string column names.

    Warns
    -----
    ConvergenceWarning
        When a fit reaches ``max_iter``.
    EmptyModelWarning
        When a model keeps no relevance vector, so that it predicts a constant
        probability (the kernel is usually too wide for the inputs; the
        warning names the weights instead when a class has none, or their
        mean is below 1).
    InputScaleWarning
        With the 'rbf' or 'laplacian' kernel, when the standard deviations of
        the features differ by more than a factor of 100: standardise X.
    FitStoppedWarning
        When the callback ends a model's fit.

    Notes
    -----
    Probabilities use the moderated output of MacKay,
    ``sigmoid(mu_a / sqrt(1 + pi * var_a / 8))`` with ``mu_a = phi(x) @ w`` and
    ``var_a = phi(x) @ sigma_ @ phi(x)``, which approximates the logistic
    function averaged over the Laplace posterior of the weights. The moderated
    log-odds inside the sigmoid is what ``decision_function`` returns, so the
    probabilities, the decision values and the predictions always agree.

    The fits compute without holding Python's interpreter lock, so fits in
    several threads run in parallel, and Ctrl-C ends them within a fraction
    of a second with ``KeyboardInterrupt``, leaving the estimator as it was.

    The gain of each step is predicted from the Laplace approximation at the
    current posterior mode, and the mode moves after the step, so that adding
    a basis function and deleting it again can both appear to pay. A fit whose
    next step would undo the one just taken stops there, on whichever of the
    two models has the higher evidence.

    Naming: the attributes follow Tipping's notation (``alpha_`` the weights'
    prior precisions) and SVC's layout (``dual_coef_`` one row per model).

    References
    ----------
    M. E. Tipping, "Sparse Bayesian learning and the relevance vector machine",
    Journal of Machine Learning Research 1, 211-244, 2001.

    D. J. C. MacKay, "The evidence framework applied to classification
    networks", Neural Computation 4(5), 720-736, 1992.

    Examples
    --------
    >>> from sklearn.datasets import make_moons
    >>> from vandrel import RVC
    >>> X, y = make_moons(200, noise=0.2, random_state=0)
    >>> rvc = RVC(gamma=2.0).fit(X, y)
    >>> rvc.score(X, y) > 0.9
    True
    >>> len(rvc.relevant_indices_) < 20
    True
    >>> rvc.predict_proba(X[:2]).shape
    (2, 2)
    """

    _parameter_constraints: dict[str, list[Any]] = {
        **CORE_CONSTRAINTS,
        **KERNEL_CONSTRAINTS,
        "class_weight": [dict, StrOptions({"balanced"}), None],
        "n_jobs": [
            NumberInterval(Integral, None, -1, closed="right"),
            positive_int(),
            None,
        ],
        "n_basis": [positive_int(), None],
        "random_state": ["random_state", np.random.Generator],
    }

    def __init__(
        self,
        *,
        kernel: KernelSpec = "rbf",
        degree: float = 3,
        gamma: Union[str, float] = "scale",
        coef0: float = 0.0,
        fit_intercept: bool = True,
        class_weight: Union[dict[Any, float], str, None] = None,
        max_iter: Optional[int] = DEFAULT_MAX_ITER,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        schedule: str = "exact",
        n_jobs: Optional[int] = None,
        verbose: int = 0,
        callback: Optional[Callable[[dict[str, Any]], Optional[bool]]] = None,
        n_basis: Optional[int] = None,
        random_state: Union[int, np.random.RandomState, np.random.Generator, None] = None,
    ) -> None:
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.fit_intercept = fit_intercept
        self.class_weight = class_weight
        self.max_iter = max_iter
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.schedule = schedule
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.callback = callback
        self.n_basis = n_basis
        self.random_state = random_state

    @keeps_state_on_failure
    @checks_parameters
    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: Union[ArrayLike, float, None] = None,
    ) -> Self:
        """Fit one model for two classes, or one per class against the rest.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs, or the Gram matrix with ``kernel='precomputed'``.
        y : array-like of shape (n_samples,)
            Class labels, at least two distinct ones.
        sample_weight : array-like of shape (n_samples,) or float, default=None
            Non-negative weight of each sample's log likelihood, not all zero:
            a sample of integer weight k counts as k copies of it, and a
            sample of weight 0 is left out (it is not a candidate relevance
            vector either). Multiplied by the ``class_weight`` of the sample's
            class. None gives every sample weight 1.

        Returns
        -------
        self : RVC
            The fitted estimator.
        """
        # float32 X stays float32 when the basis is built by blocks of rows.
        X, y = validate_data(
            self,
            X,
            y,
            dtype=_real_dtypes(X),
            accept_sparse=("csr", "csc"),
            ensure_min_samples=2,
        )
        check_classification_targets(y)
        owner = type(self).__name__
        self.classes_, y_code = np.unique(y, return_inverse=True)
        if len(self.classes_) < 2:
            raise ValueError(
                f"{owner} needs samples of at least two classes; got one class: "
                f"{self.classes_[0]!r}."
            )
        options = core_options(self, noise=False)
        use_bias = bool(self.fit_intercept)
        n = X.shape[0]
        weights = check_sample_weight(owner, sample_weight, n)
        self.class_weight_ = self._class_weights(y_code, weights)
        if self.class_weight is not None:
            class_weights = self.class_weight_[y_code]
            weights = class_weights if weights is None else weights * class_weights
            if not np.any(weights > 0):
                raise ValueError(
                    f"{owner}: class_weight and sample_weight leave a weight of zero for "
                    "every sample; at least one must be positive."
                )
            names = "class_weight" if sample_weight is None else "class_weight and sample_weight"
            check_weight_sum(owner, weights, names)
        self._check_kernel_params(X, variance=scale_variance(self, X, weights), weights=weights)
        centres = weighted_centres(owner, self.n_basis, self.random_state, n, weights)
        check_fit_memory(
            owner,
            n,
            n if centres is None else len(centres),
            gram=False,
            remedy="Fit fewer samples, or give n_basis: every training sample of positive "
            "weight is a candidate.",
        )
        if self.n_basis is None or centres is None:
            # The kernel at every sample of positive weight: the basis is N × N
            # (or nearly), beside which a float64 X costs little.
            X = X if sparse.issparse(X) else np.asarray(X, dtype=np.float64)
            basis = self._training_basis(X, centres)
        elif self.kernel == "precomputed":
            basis = basis_in_blocks(ColumnSelection(centres), X, len(centres))
        else:
            centre_rows = rows_as_float64(X, centres)
            basis = basis_in_blocks(self._kernel_columns(centre_rows), X, len(centres))

        n_jobs = int(effective_n_jobs(self.n_jobs))

        positives = [1] if len(self.classes_) == 2 else list(range(len(self.classes_)))
        progresses = [
            progress_for(
                self,
                options,
                n_columns=basis.shape[1],
                use_bias=use_bias,
                columns=centres,
                label=self.classes_[k],
                has_label=True,
                one_vs_rest=len(positives) > 1,
            )
            for k in positives
        ]

        def fit_one(
            k: int, progress: Any, interrupt_check: Optional[Callable[[], None]] = None
        ) -> dict[str, Any]:
            result = fit_core(
                owner,
                basis,
                (y_code == k).astype(np.float64),
                likelihood=Likelihood.Bernoulli,
                use_bias=use_bias,
                progress=progress,
                interrupt_check=interrupt_check,
                weights=weights,
                **options,
            )
            return on_training_samples(result, centres, n)

        jobs = [
            functools.partial(fit_one, k, progress) for k, progress in zip(positives, progresses)
        ]
        if n_jobs == 1 or len(jobs) == 1:
            results = [run() for run in jobs]
        else:
            results = run_in_threads(jobs, n_jobs)
        for result, progress in zip(results, progresses):
            finish_fit(owner, result, options["iterations"], progress)

        empty = [self.classes_[k] for k, r in zip(positives, results) if kept_nothing(r, n)]
        if empty:
            which = (
                ""
                if len(self.classes_) == 2
                else f" for class {', '.join(map(str, empty))} against the rest"
            )
            warn_empty_model(
                owner, self._empty_model_remedy(self._weights_cause(y_code, weights)), which
            )

        # One set of relevance vectors for all models: the union of their
        # relevant samples, so prediction evaluates each kernel value once.
        union = np.unique(
            np.concatenate([r["relevant_idx"][r["relevant_idx"] < n] for r in results])
        ).astype(np.intp)
        self._check_prediction_kernel(X, union)
        warn_input_scale(owner, self.kernel, X if centres is None else X[centres])
        parts = [embed_result(r, union, n, use_bias) for r in results]
        self.basis_indices_ = np.arange(n) if centres is None else centres
        self.relevant_indices_ = union
        self.relevance_vectors_ = rows_as_float64(X, union)
        self.dual_coef_ = np.array([p[0] for p in parts]).reshape(len(parts), len(union))
        self.intercept_ = np.array([p[1] for p in parts])
        self.alpha_ = np.array([p[2] for p in parts]).reshape(len(parts), len(union))
        self.sigma_ = np.array([p[3] for p in parts])
        self.n_iter_ = np.array([r["n_iter"] for r in results], dtype=np.int64)
        figures = [fit_figures(r) for r in results]
        for name in figures[0]:
            self.__dict__[name] = np.array([f[name] for f in figures])
        self.log_marginal_likelihood_trace_ = [r["log_marginal_likelihood_trace"] for r in results]
        self.log_marginal_likelihood_ = np.array(
            [float(trace[-1]) for trace in self.log_marginal_likelihood_trace_]
        )
        self._fit_intercept = use_bias
        return self

    def _weights_cause(self, y_code: np.ndarray, weights: Optional[np.ndarray]) -> Optional[str]:
        """What the weights did to a model that kept nothing, if they are to blame."""
        if weights is None:
            return None
        per_class = np.bincount(y_code, weights=weights, minlength=len(self.classes_))
        if np.any(per_class == 0):
            missing = ", ".join(map(repr, self.classes_[per_class == 0].tolist()))
            return (
                f"The weights (class_weight times sample_weight) are zero for every sample "
                f"of class {missing}, so no model can tell it from the rest. Give it a "
                "positive weight, or leave its samples out."
            )
        return light_weights_cause(float(weights.sum()), int(np.count_nonzero(weights)))

    def _class_weights(self, y_code: np.ndarray, weights: Optional[np.ndarray]) -> np.ndarray:
        """The weight of each class of ``classes_`` that ``class_weight`` asks for."""
        owner = type(self).__name__
        n_classes = len(self.classes_)
        class_weight = self.class_weight
        if class_weight is None:
            return np.ones(n_classes)
        if isinstance(class_weight, str) and class_weight == "balanced":
            # The weighted counts, so that a sample of weight k counts as k
            # samples here too; a class whose samples all have weight 0 has no
            # weight to balance.
            counts = np.bincount(y_code, weights=weights, minlength=n_classes)
            balanced = np.zeros(n_classes)
            present = counts > 0
            balanced[present] = counts.sum() / (n_classes * counts[present].astype(np.float64))
            return balanced
        try:
            values = compute_class_weight(
                class_weight, classes=self.classes_, y=self.classes_[y_code]
            )
        except ValueError as exc:
            raise ValueError(f"{owner}: {exc}") from exc
        values = np.asarray(values, dtype=np.float64)
        if not np.all(np.isfinite(values)) or np.any(values < 0):
            raise ValueError(
                f"{owner}: class_weight must give every class a finite non-negative weight, "
                f"got {class_weight!r}."
            )
        return values

    def _moderated_log_odds(self, X: ArrayLike) -> np.ndarray:
        check_is_fitted(self)
        X = validate_data(self, X, dtype=_real_dtypes(X), accept_sparse=("csr", "csc"), reset=False)
        weights = self.dual_coef_
        if self._fit_intercept:
            weights = np.hstack([weights, self.intercept_[:, None]])

        def block(rows: np.ndarray) -> np.ndarray:
            phi = with_bias(self._relevance_basis(rows), self._fit_intercept)
            mean = phi @ weights.T
            variance = np.einsum("nr,mrs,ns->nm", phi, self.sigma_, phi)
            return mean / np.sqrt(1.0 + np.pi * variance / 8.0)

        # One block of rows at a time: beyond X and the scores, one block's
        # kernel columns and the model.
        width = X.shape[1] + weights.shape[0] * weights.shape[1]
        return rows_in_blocks(X, block, width)

    @reads_one_fit
    def decision_function(self, X: ArrayLike) -> np.ndarray:
        """Moderated log-odds of each class.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Query inputs (kernel values against the training samples with
            ``kernel='precomputed'``).

        Returns
        -------
        scores : ndarray of shape (n_queries,) or (n_queries, n_classes)
            For two classes, the moderated log-odds of ``classes_[1]``; otherwise
            one column per class, the moderated log-odds of that class against
            the rest.
        """
        scores = self._moderated_log_odds(X)
        return scores[:, 0] if len(self.classes_) == 2 else scores

    @reads_one_fit
    def predict_proba(self, X: ArrayLike) -> np.ndarray:
        """Class probabilities from the moderated output.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Query inputs.

        Returns
        -------
        proba : ndarray of shape (n_queries, n_classes)
            Probability of each class, columns in the order of ``classes_``;
            rows sum to one.
        """
        scores = self._moderated_log_odds(X)
        if len(self.classes_) == 2:
            p = np.exp(log_expit(scores[:, 0]))
            return np.column_stack([1.0 - p, p])
        # Normalise the one-vs-rest probabilities in log space, so that rows
        # whose every probability underflows still sum to one.
        log_p = log_expit(scores)
        log_p -= log_p.max(axis=1, keepdims=True)
        p = np.exp(log_p)
        return p / p.sum(axis=1, keepdims=True)

    def predict_log_proba(self, X: ArrayLike) -> np.ndarray:
        """Logarithm of :meth:`predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Query inputs.

        Returns
        -------
        log_proba : ndarray of shape (n_queries, n_classes)
            Log-probability of each class.
        """
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    @reads_one_fit
    def predict(self, X: ArrayLike) -> np.ndarray:
        """Most probable class.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Query inputs.

        Returns
        -------
        labels : ndarray of shape (n_queries,)
            Predicted labels, taken from ``classes_``.
        """
        scores = self._moderated_log_odds(X)
        if len(self.classes_) == 2:
            return self.classes_[(scores[:, 0] > 0).astype(np.intp)]
        return self.classes_[np.argmax(scores, axis=1)]

    def __sklearn_tags__(self) -> Any:
        return self._more_kernel_tags(super().__sklearn_tags__())
