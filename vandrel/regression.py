"""Sparse Bayesian regressors: the relevance vector machine and ARD linear regression."""

from __future__ import annotations

import sys
from numbers import Real
from typing import TYPE_CHECKING, Any, Callable, Optional, Union

import numpy as np
from numpy.typing import ArrayLike
from scipy import sparse
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.utils import check_array
from sklearn.utils._param_validation import Options, StrOptions
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import _check_feature_names, validate_data

from ._base import (
    CORE_CONSTRAINTS,
    DEFAULT_MAX_ITER,
    INTERPOLATING_FRACTION,
    INTERPOLATING_NOISE,
    KERNEL_CONSTRAINTS,
    LIMITING_CENTRES,
    NOISE_CONSTRAINTS,
    ColumnSelection,
    KernelMixin,
    KernelSpec,
    check_fit_memory,
    check_numeric_targets,
    check_sample_weight,
    check_weight_sum,
    checks_parameters,
    core_options,
    fit_figures,
    identity_basis,
    keeps_state_on_failure,
    kept_nothing,
    kernel_overflow_error,
    light_weights_cause,
    positive_int,
    real,
    reset_features,
    run_core,
    warn_caller,
    warn_empty_model,
    warn_input_scale,
    weight_total,
    zero_weights_error,
)
from ._blocks import (
    basis_in_blocks,
    draw_centres,
    rows_as_float64,
    scale_variance,
    weighted_centres,
)
from ._blocks import real_dtypes as _real_dtypes
from ._dask import (
    WeightSummary,
    any_dask_array,
    frame_feature_names,
    has_sparse_blocks,
    is_dask_array,
    is_dask_collection,
    is_dask_frame,
)
from ._dask import compute as dask_compute
from ._dask import fit_inputs as dask_fit_inputs
from ._dask import input_variance as dask_input_variance
from ._dask import positive_rows as dask_positive_rows
from ._dask import statistics_pass as dask_statistics
from ._dask import weight_summary as dask_weight_summary
from ._doc_link import DocLinkMixin
from ._gaussian import GaussianPredictiveMixin, TargetScale, user_unit_fit
from ._lumora_bindings import Likelihood
from ._progress import FitProgress, PassProgress, progress_for
from ._statistics import (
    BLOCK_ROWS,
    BlockStatistics,
    CoreStatistics,
    block_statistics,
    centred_columns,
    core_statistics,
    in_memory_statistics,
    merge_statistics,
    pass_block_rows,
    rows_per_block,
    target_scale,
)
from .exceptions import FewCentresWarning, InterpolationWarning

if sys.version_info >= (3, 11):
    from typing import Self
elif TYPE_CHECKING:
    from typing_extensions import Self
else:
    # So that typing.get_type_hints resolves the annotations without
    # typing_extensions at run time.
    Self = Any

if TYPE_CHECKING:
    from ._dask import DaskArray

__all__ = ["RVR", "ARDRegressor"]

#: ARDRegressor's solvers: from the Gram statistics of X, or on X itself.
SOLVERS = ("auto", "gram", "basis")

#: Bytes of X per block of the in-memory statistics of a linear model: BLAS
#: forms XᵀX at full speed well below this.
STATISTICS_BLOCK_BYTES = 4 << 20


def _gaussian_weights(
    owner: str, sample_weight: Union[ArrayLike, float, None], y: Any
) -> Optional[np.ndarray]:
    """``sample_weight`` as noise-precision factors that count samples.

    A Gaussian fit estimates its noise from the number of samples the weights
    stand for, Σw, which must therefore be at least one sample's worth.
    """
    if sample_weight is None:
        return None
    weights = check_sample_weight(owner, sample_weight, len(y))
    _check_weight_total(owner, weight_total(weights, len(y)))
    # Weights of one are no weights, on every path to the bit.
    return None if weights is not None and np.all(weights == 1.0) else weights


def _check_weight_total(owner: str, total: float) -> None:
    if not total >= 1.0:
        raise ValueError(
            f"{owner}: sample_weight sums to {total:g}; it must sum to at least 1, "
            "since the weights count samples (a weight of k stands for k copies of a sample)."
        )


def _dask_fit_inputs(
    owner: str, X: Any, y: Any, sample_weight: Any, min_samples: int = 2
) -> tuple[DaskArray, DaskArray, Any]:
    """``_dask.fit_inputs``, after comparing the lengths of a NumPy X or y with the
    other's, so that a mix of the two is refused in the words of an all-Dask fit
    rather than by the splitting of the in-memory one into blocks."""
    rows = {name: _known_length(a) for name, a in (("X", X), ("y", y))}
    if None not in rows.values() and rows["X"] != rows["y"]:
        raise ValueError(f"{owner}: X has {rows['X']} rows but y has {rows['y']} entries.")
    return dask_fit_inputs(owner, X, y, sample_weight, min_samples)


def _dask_batch(
    est: Any, owner: str, X: Any, y: Any, sample_weight: Any, reset: bool
) -> tuple[DaskArray, DaskArray, Any, Optional[np.ndarray]]:
    """A batch of ``partial_fit`` of Dask collections: X, y and the weights as Dask
    arrays over the same row blocks, and the feature names of X.

    After the first batch (``reset`` False) the features are checked against
    those seen, as ``validate_data`` checks a batch in memory; the first
    batch's are recorded by the caller, with ``reset_features``.
    """
    frame = X._meta if is_dask_frame(X) else None
    names = frame_feature_names(X)
    X, y, weights = _dask_fit_inputs(owner, X, y, sample_weight, min_samples=1)
    if not reset:
        if X.shape[1] != est.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, but {owner} is expecting "
                f"{est.n_features_in_} features as input."
            )
        _check_feature_names(
            est, frame if frame is not None else np.empty((0, X.shape[1])), reset=False
        )
    return X, y, weights, names


def _check_batch_weights(owner: str, summary: Optional[WeightSummary]) -> None:
    """The refusals of ``check_sample_weight`` for a batch's Dask weights, from their
    summary (the sum of at least 1 is asked of all the rows seen, not of a batch)."""
    if summary is None:
        return
    if summary.positive == 0:
        raise zero_weights_error(owner)
    check_weight_sum(owner, summary.total, "sample_weight")


def _dask_batch_weights(owner: str, weights: Any) -> tuple[Any, Optional[WeightSummary]]:
    """A batch's Dask weights checked on the workers; (None, None) for no weights or
    weights of one."""
    if weights is None:
        return None, None
    summary = dask_weight_summary(owner, weights)
    _check_batch_weights(owner, summary)
    return (None, None) if summary.ones else (weights, summary)


def _sparse_blocks_error(owner: str) -> ValueError:
    return ValueError(
        f"{owner}: a Dask array of sparse blocks is not taken by the kernel estimators "
        "(their centres are gathered rows and gamma='scale' a variance, neither of which "
        "is formed from sparse blocks); densify the blocks "
        "(X.map_blocks(lambda b: b.toarray())), or pass the sparse matrix in memory."
    )


def _in_memory_inputs(est: Any, owner: str, X: Any, y: Any) -> tuple[np.ndarray, np.ndarray]:
    """X and y of an in-memory fit checked as scikit-learn does: X dense of a real
    dtype (float32 kept) or CSR/CSC, y numeric as float64, at least two samples."""
    X, y = validate_data(
        est,
        X,
        y,
        dtype=_real_dtypes(X),
        accept_sparse=("csr", "csc"),
        y_numeric=True,
        ensure_min_samples=2,
    )
    check_numeric_targets(owner, y)
    return X, np.asarray(y, dtype=np.float64)


def _known_length(a: Any) -> Optional[int]:
    """The number of rows of an array, a list or a Dask array of known block sizes."""
    if is_dask_array(a):
        n = a.shape[0] if a.ndim else None
        return None if n is None or np.isnan(n) else int(n)
    if any_dask_array(a) or is_dask_collection(a):
        return None
    shape = np.shape(a)
    return int(shape[0]) if shape else None


def _dask_gaussian_weights(owner: str, weights: Any) -> tuple[Any, Optional[WeightSummary]]:
    """The Dask weights of ``fit_inputs`` checked on the workers, as ``_gaussian_weights``.

    Returns the weights and their summary, or (None, None) for no weights or
    weights of one.
    """
    if weights is None:
        return None, None
    summary = dask_weight_summary(owner, weights)
    _check_weight_summary(owner, summary)
    return (None, None) if summary.ones else (weights, summary)


def _check_weight_summary(owner: str, summary: Optional[WeightSummary]) -> None:
    """The refusals of ``_gaussian_weights`` that need all the weights, from their summary."""
    if summary is None:
        return
    if summary.positive == 0:
        raise zero_weights_error(owner)
    check_weight_sum(owner, summary.total, "sample_weight")
    _check_weight_total(owner, summary.total)


def _in_memory_pass_progress(
    est: Any, options: dict[str, Any], n_rows: int, block_rows: int
) -> PassProgress:
    return PassProgress(est, options, n_blocks=-(-n_rows // block_rows), n_rows=n_rows)


def _pass_progress_of(est: Any, options: dict[str, Any]) -> Callable[[int, int], PassProgress]:
    """The reports of an in-memory pass of ``est``, given its rows and rows per block."""
    return lambda n_rows, block_rows: _in_memory_pass_progress(est, options, n_rows, block_rows)


def _pass_progress(est: Any, options: dict[str, Any], X: Any) -> PassProgress:
    """The reports of the statistics pass over the row blocks of the Dask array X."""
    return PassProgress(est, options, n_blocks=len(X.chunks[0]), n_rows=X.shape[0])


def _gaussian_options(
    est: Any, y: Optional[np.ndarray] = None, weights: Optional[np.ndarray] = None
) -> tuple[TargetScale, bool, dict[str, Any]]:
    """The core's options for a fit to the standardised y, and the map back.

    Returns the target scale (weighted by the sample weights), whether there
    is an intercept (which is when y is centred), and the options with
    ``noise_std`` in the standardised units. Without y only the options are
    checked, and the scale is left to ``_standardised_noise`` once the
    statistics of y are known.
    """
    options = core_options(est, noise=True)
    use_bias = bool(est.fit_intercept)
    if y is None:
        return TargetScale(0.0, 1.0), use_bias, options
    scale = TargetScale.of(y, centre=use_bias, weights=weights)
    return scale, use_bias, _standardised_noise(est, scale, options)


def _standardised_noise(est: Any, scale: TargetScale, options: dict[str, Any]) -> dict[str, Any]:
    noise_std = options["noise_std"]
    options = {**options, "noise_std": scale.noise_std(noise_std)}
    if noise_std is not None and not 0.0 < options["noise_std"] < np.inf:
        raise ValueError(
            f"{type(est).__name__}: noise_std={noise_std!r} is out of all proportion to the "
            f"spread of y ({scale.scale:g}): their ratio leaves the floating-point range. Give "
            "a noise_std on the scale of y, or leave it None."
        )
    return options


def _statistics_inputs(
    est: Any,
    stats: BlockStatistics,
    use_bias: bool,
    options: dict[str, Any],
    scale: Optional[TargetScale] = None,
) -> tuple[tuple[CoreStatistics, None], TargetScale, dict[str, Any]]:
    """The core's inputs from the statistics of all rows, with the standardisation of y.

    Without ``scale`` (y was never in memory) the standardisation comes from
    the statistics, and the options are put in its units; with it, the
    options are in its units already.
    """
    if not (stats.finite and np.isfinite(stats.gram).all()):
        raise _statistics_overflow_error(est)
    if scale is None:
        scale = TargetScale(*target_scale(stats, centre=use_bias))
        options = _standardised_noise(est, scale, options)
    return (core_statistics(stats, scale.offset, scale.scale), None), scale, options


def _statistics_overflow_error(est: Any) -> ValueError:
    if isinstance(est, KernelMixin):
        return kernel_overflow_error(type(est).__name__)
    return ValueError(
        f"{type(est).__name__}: the sums of squares of the columns of X leave the "
        "floating-point range: X has values too large (beyond about 1e154). Rescale X "
        "(for example standardise it)."
    )


def _column_statistics(
    basis: np.ndarray,
    targets: np.ndarray,
    weights: Optional[np.ndarray],
    relevant: Any,
    n_columns: int,
) -> tuple[CoreStatistics, np.ndarray]:
    """The statistics of the relevant columns of a basis in memory, and those columns."""
    columns = np.asarray(relevant, dtype=np.intp)
    columns = columns[columns < n_columns]
    chosen = np.asarray(basis[:, columns], dtype=np.float64)
    w = np.ones(len(targets)) if weights is None else weights
    weighted = chosen * w[:, None]
    statistics = CoreStatistics(
        gram=chosen.T @ weighted,
        basis_targets=weighted.T @ targets,
        basis_sums=weighted.sum(axis=0),
        targets_sum=float(w @ targets),
        targets_squared_norm=float((w * targets) @ targets),
        n_samples=float(w.sum()),
    )
    return statistics, columns


def _posterior(
    gram: np.ndarray, products: np.ndarray, alpha: np.ndarray, beta: float
) -> tuple[np.ndarray, np.ndarray, float]:
    """Σ = (βΦᵀWΦ + diag α)⁻¹, μ = βΣΦᵀWt, and the terms of the log evidence that
    depend on the columns, ½(Σ ln α + ln|Σ| + β μᵀΦᵀWt)."""
    values, vectors = np.linalg.eigh(beta * gram + np.diag(alpha))
    sigma = (vectors / values) @ vectors.T
    mean = beta * (sigma @ products)
    terms = 0.5 * (np.sum(np.log(alpha)) - np.sum(np.log(values)) + beta * (products @ mean))
    return sigma, mean, float(terms)


def _thresholded(
    result: dict[str, Any],
    statistics: Union[CoreStatistics, tuple[CoreStatistics, np.ndarray]],
    n_columns: int,
    threshold: float,
) -> tuple[dict[str, Any], float]:
    """The core's result without the features whose standardised precision exceeds
    ``threshold``, and the change of the log evidence that brings.

    A feature's precision is measured on the weight of its column scaled to
    unit mean square (x / r with r² = Σ w x² / Σ w of the column the fit saw,
    centred with an intercept), with the targets standardised as in the fit,
    so that the choice is free of the units of X and y. The kept features
    get the posterior of the model without the dropped ones, at the same
    precisions and noise.
    """
    if isinstance(statistics, CoreStatistics):
        statistics = (statistics, np.arange(n_columns))
    stats, columns = statistics
    idx = np.asarray(result["relevant_idx"], dtype=np.int64)
    is_bias = idx == n_columns
    alpha = np.asarray(result["alpha"], dtype=np.float64)
    positions = np.searchsorted(columns, idx[~is_bias])
    mean_square = np.diag(stats.gram)[positions] / stats.n_samples
    with np.errstate(divide="ignore"):
        standardised = alpha[~is_bias] / mean_square
    keep = np.ones(len(idx), dtype=bool)
    keep[~is_bias] = standardised < threshold
    if keep.all():
        return result, 0.0
    # The design of the relevant columns, the bias column (all ones) last.
    gram = stats.gram[np.ix_(positions, positions)]
    products = stats.basis_targets[positions]
    if is_bias.any():
        sums = stats.basis_sums[positions]
        gram = np.block([[gram, sums[:, None]], [sums[None, :], np.array([[stats.n_samples]])]])
        products = np.append(products, stats.targets_sum)
    beta = float(result["beta"])
    _, _, before = _posterior(gram, products, alpha, beta)
    sigma, mean, after = _posterior(gram[np.ix_(keep, keep)], products[keep], alpha[keep], beta)
    thresholded = {
        **result,
        "relevant_idx": idx[keep],
        "alpha": alpha[keep],
        "mean": mean,
        "covariance": sigma,
    }
    return thresholded, after - before


def _linear_statistics(
    X: Any,
    y: np.ndarray,
    weights: Optional[np.ndarray],
    centre: bool,
    progress: Optional[Callable[[int, int], PassProgress]] = None,
) -> BlockStatistics:
    """The statistics of a linear model's rows: blocks of a dense X, or a sparse X whole.

    ``progress(n_rows, block_rows)`` gives the reports of a pass by blocks.
    """
    # An overflow shows in the statistics, which are checked before the fit.
    with np.errstate(over="ignore", invalid="ignore"):
        if sparse.issparse(X):
            # Sparse products need no blocks: their memory is that of X's nonzeros.
            return block_statistics(X, y, weights, centre=centre)
        d = X.shape[1]
        most = max(BLOCK_ROWS, STATISTICS_BLOCK_BYTES // (8 * d))
        rows = pass_block_rows(d, most)
        return in_memory_statistics(
            X,
            y,
            identity_basis,
            weights,
            block_rows=rows,
            centre=centre,
            progress=None if progress is None else progress(X.shape[0], rows),
            chunk_rows=rows_per_block(d, most),
        )


def _use_statistics(n_samples: int, n_columns: int) -> bool:
    """Whether a fit from the Gram matrix is cheaper than one on the N × K basis.

    Forming BᵀB costs N K² / 2 multiply-adds once; the basis path streams the
    N × K basis three times and once more per addition, and holds it twice.
    Beyond a few rows per column the Gram matrix wins on memory, and on time
    unless K is in the thousands with few additions.
    """
    return n_samples >= 2 * n_columns


def _gram_is_cheaper(n_samples: int, n_features: int) -> bool:
    """Whether ARDRegressor(solver='auto') fits X from its Gram statistics.

    The rule of ``_use_statistics``, for X of a million entries or more:
    below that either path takes milliseconds. Measured CPU times agree with
    it (N × K = 2·10⁴ × 500: 0.6 s from the Gram matrix, 2.2 s on X;
    2000 × 1000: 5.6 s and 6.7 s; 1000 × 1000: 37 s and 35 s).
    """
    return _use_statistics(n_samples, n_features) and n_samples * n_features >= 1 << 20


_FULL_BASIS_REMEDY = (
    "Give n_basis, a number of candidate centres (for example 2000): the fit then needs "
    "memory for n_basis x n_basis numbers on tall data, and takes Dask arrays."
)
_CENTRES_REMEDY = "Use fewer candidate centres (a smaller n_basis)."


def _gaussian_progress(
    est: Any,
    options: dict[str, Any],
    scale: TargetScale,
    *,
    n_columns: int,
    n_samples: float,
    use_bias: bool,
    columns: Optional[np.ndarray] = None,
) -> FitProgress:
    """The progress of a fit to the standardised y, reported in the units of y."""
    return progress_for(
        est,
        options,
        n_columns=n_columns,
        use_bias=use_bias,
        evidence=lambda value: float(scale.log_evidence(value, n_samples)),
        noise_unit=scale.scale,
        columns=columns,
    )


def _takes_inputs(est: Any) -> bool:
    """Whether the kernel is computed from the inputs (a stream of rows needs that)."""
    return est.kernel != "precomputed"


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
    schedule : {'exact', 'fast'}, default='exact'
        How the fit reaches its end point. 'exact' takes the single action
        that raises the log marginal likelihood most at every iteration.
        'fast' stops at a local optimum of the same criterion (no single
        addition, deletion, re-estimation or noise update gains) with far
        fewer rebuilds of the candidates' statistics; it may end at another
        local optimum than 'exact'. After ten iterations as in 'exact' it
        adds and deletes one function at a time at a fixed noise level, and
        where 'exact' would re-estimate one precision or stop it takes a
        "polish" step: Newton's method on all relevant precisions and the
        noise together (functions whose precision goes to infinity leave),
        then one rebuild. Each polish is one iteration, reported to
        ``callback`` with "action" "polish" and "index" None; the noise
        update is its own "noise_update" iteration. Above 500 relevant
        functions the polish costs more than it saves, and the noise update
        is taken as an action whenever its predicted gain beats the best
        single action. Worth choosing when a fit keeps a hundred or more
        functions; it gains little on small models.
    n_basis : int or None, default=None
        Number of candidate basis functions. None uses the kernel at every
        training input (an n_samples x n_samples basis). An integer uses the
        kernels at ``n_basis`` training inputs drawn uniformly at random
        without replacement (all of them when ``n_basis >= n_samples``), so
        the basis is n_samples x n_basis and the relevance vectors are a
        subset of those centres. On tall data the fit then reads the basis
        only through its Gram matrix, built one block of rows at a time, and
        needs memory for n_basis² numbers rather than for the basis; this is
        what makes fits with millions of samples, and fits of Dask arrays,
        possible.
    random_state : int, RandomState instance, Generator or None, default=None
        Seed or generator of the choice of centres; only used with
        ``n_basis``.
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
        "terminate", "alignment_deferred", "no_action", and with
        ``schedule='fast'`` "polish"), "index" (the training
        sample it concerned, or None), "delta_log_marginal_likelihood",
        "n_added", "n_deleted", "n_reestimated". Returning False ends the fit
        with the model reached so far and a
        :class:`~vandrel.exceptions.FitStoppedWarning`. A fit from the
        statistics (``n_basis`` on tall data, Dask arrays) first passes over
        the rows; a pass of more than 2 s also reports to the callback every
        2 s, with "iteration" 0, "action" "statistics_pass", no model (counts
        0, NaN log marginal likelihood, "noise_std" and "index" None) and
        "blocks_done", "n_blocks", "rows_done", "n_rows", "rows_per_second"
        and "seconds"; what it returns is ignored there.

    Attributes
    ----------
    basis_indices_ : ndarray of shape (n_basis,)
        Indices of the candidate centres in the training set, ascending
        (every index without ``n_basis``).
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
    n_noise_updates_ : int
        Number of re-estimates of the noise level the fit kept (those that
        moved ``log(beta_)`` by more than 1e-6, each followed by a rebuild).
    n_polishes_, n_newton_steps_ : int
        With ``schedule='fast'``: the joint solves for all the precisions and
        the noise that changed the model (the iterations with the action
        "polish"), and the Newton steps they took; 0 with 'exact'.
    n_rebuilds_ : int
        Number of times the fit computed every candidate's statistics from
        scratch (each costs ``n_basis x n_relevance_vectors**2``): the first
        time, then after every noise update and polish, including those it
        undid because the evidence fell. The work of a fit is mostly its
        rebuilds and its iterations.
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
    n_samples_seen_ : int
        Number of rows seen by ``partial_fit`` since the stream started; only
        after ``partial_fit``.

    Raises
    ------
    MemoryError
        Before any work, when the basis (or with ``n_basis`` on tall data
        the n_basis x n_basis Gram matrix) cannot be held twice in the
        available memory; the message gives the size and the remedy.

    Warns
    -----
    ConvergenceWarning
        When the fit reaches ``max_iter``.
    EmptyModelWarning
        When the fit keeps no relevance vector, so that it predicts the
        intercept everywhere (the kernel is usually too wide for the inputs;
        the warning names the sample weights instead when their mean is
        below 1).
    FitStoppedWarning
        When the callback ends the fit.
    InputScaleWarning
        With the 'rbf' or 'laplacian' kernel, when the standard deviations of
        the features differ by more than a factor of 100: standardise X.
    InterpolationWarning
        When the fit keeps at least 90 % of the training samples with a noise
        standard deviation below 1 % of that of y: the kernel is too narrow.
    FewCentresWarning
        With ``n_basis`` below the number of samples, when the fit keeps at
        least 80 % of the centres: increase ``n_basis``.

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

    Data larger than memory: with ``n_basis``, ``fit`` accepts Dask arrays X,
    y and ``sample_weight``. Each row block's kernel columns and their
    (weighted) sums of products are computed where the block lives (on a
    ``dask.distributed`` cluster when a client is active), and only
    n_basis x n_basis numbers reach the fit.
    ``predict`` of a Dask array returns a Dask array with the same row
    blocks. Uniformly random centres were as accurate as k-means++ seeding
    and pivoted-Cholesky selection on the benchmark problems (see the
    README), and need no pass over the data to choose.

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

    _parameter_constraints: dict[str, list[Any]] = {
        **CORE_CONSTRAINTS,
        **NOISE_CONSTRAINTS,
        **KERNEL_CONSTRAINTS,
        "n_basis": [positive_int(), None],
        "random_state": ["random_state", np.random.Generator],
    }
    # The statistics of the rows partial_fit has seen, for the next call.
    _stream: Optional[BlockStatistics]
    n_samples_seen_: int
    _stream_basis: tuple[np.ndarray, np.ndarray]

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
        schedule: str = "exact",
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
        self.max_iter = max_iter
        self.noise_std = noise_std
        self.fixed_noise = fixed_noise
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.schedule = schedule
        self.verbose = verbose
        self.callback = callback
        self.n_basis = n_basis
        self.random_state = random_state

    @keeps_state_on_failure
    @checks_parameters
    def fit(
        self, X: ArrayLike, y: ArrayLike, sample_weight: Union[ArrayLike, float, None] = None
    ) -> Self:
        """Fit the model.

        Parameters
        ----------
        X : array-like or Dask array of shape (n_samples, n_features)
            Training inputs, or the Gram matrix with ``kernel='precomputed'``.
            A Dask array needs ``n_basis``.
        y : array-like or Dask array of shape (n_samples,)
            Target values.
        sample_weight : array-like or Dask array of shape (n_samples,) or float, \
default=None
            Non-negative factor of each sample's noise precision, summing to
            at least 1: a sample of integer weight k counts as k copies of it
            (the noise is estimated from Σw samples, and ``gamma='scale'`` and
            the standardisation of y weigh the samples alike), and a sample of
            weight 0 is left out (it is not a candidate relevance vector
            either; ``n_basis`` centres are drawn from the samples of positive
            weight, the same ones for the same ``random_state`` whether the
            data are in memory or Dask arrays). None gives every sample weight
            1. With a Dask X the weights are split into its row blocks and
            checked where the blocks live.

        Returns
        -------
        self : RVR
            The fitted estimator.
        """
        owner = type(self).__name__
        stats: Optional[BlockStatistics] = None
        weights: Optional[np.ndarray] = None
        summary: Optional[WeightSummary] = None
        centres: Optional[np.ndarray]
        if any_dask_array(X, y, sample_weight):
            names = frame_feature_names(X)
            X, y, dask_weights = _dask_fit_inputs(owner, X, y, sample_weight)
            if has_sparse_blocks(X):
                raise _sparse_blocks_error(owner)
            scale, use_bias, options = _gaussian_options(self)
            # The weights are checked before the centres are drawn among them.
            dask_weights, summary = _dask_gaussian_weights(owner, dask_weights)
            centres, centre_rows = self._dask_centres(X, dask_weights, summary)
            check_fit_memory(owner, X.shape[0], len(centres), gram=True, remedy=_CENTRES_REMEDY)
            reset_features(self, X.shape[1], names)
            stats, _ = dask_statistics(
                owner,
                X,
                y,
                self._centre_columns(centres, centre_rows),
                dask_weights,
                progress=_pass_progress(self, options, X),
            )
            y_varies = stats.squares > 0
            is_dask = True
            weighted = summary is not None
            total = stats.weight
        else:
            # float32 X stays float32: the kernel converts one block at a time.
            X, y = _in_memory_inputs(self, owner, X, y)
            is_dask = False
            weights = _gaussian_weights(owner, sample_weight, y)
            scale, use_bias, options = _gaussian_options(self, y, weights)
            self._check_kernel_params(X, variance=scale_variance(self, X, weights), weights=weights)
            y_varies = bool(np.ptp(y) > 0)
            centres = self._weighted_centres(X.shape[0], weights)
            if centres is None:
                check_fit_memory(
                    owner, X.shape[0], X.shape[0], gram=False, remedy=_FULL_BASIS_REMEDY
                )
                # The N × N basis is float64; X as float64 beside it costs little.
                X = X if sparse.issparse(X) else np.asarray(X, dtype=np.float64)
                centres, centre_rows = np.arange(X.shape[0]), X
                basis = self._training_basis(X)
            else:
                centre_rows = rows_as_float64(X, centres)
                columns = self._centre_columns(centres, centre_rows)
                gram = _use_statistics(X.shape[0], len(centres))
                check_fit_memory(owner, X.shape[0], len(centres), gram=gram, remedy=_CENTRES_REMEDY)
                if gram:
                    rows = pass_block_rows(len(centres))
                    stats = in_memory_statistics(
                        X,
                        y,
                        columns,
                        weights,
                        block_rows=rows,
                        progress=_in_memory_pass_progress(self, options, X.shape[0], rows),
                        chunk_rows=rows_per_block(len(centres)),
                    )
                else:
                    basis = basis_in_blocks(columns, X, len(centres))
            weighted = weights is not None
            total = weight_total(weights, X.shape[0])
        n_samples = X.shape[0]
        inputs: tuple[Any, Optional[np.ndarray]]
        if stats is None:
            inputs = (basis, scale.standardise(y))
            del basis
        else:
            inputs, scale, options = _statistics_inputs(
                self, stats, use_bias, options, None if is_dask else scale
            )
        result = run_core(
            owner,
            *inputs,
            likelihood=Likelihood.Gaussian,
            use_bias=use_bias,
            progress=_gaussian_progress(
                self,
                options,
                scale,
                n_columns=len(centres),
                n_samples=total,
                use_bias=use_bias,
                columns=None if not weighted or len(centres) == n_samples else centres,
            ),
            weights=weights if stats is None else None,
            **options,
        )
        del inputs
        n_columns = len(centres)
        fit = user_unit_fit(result, scale, n_columns, total)
        if len(centres) == n_samples and centre_rows is X:
            # The training Gram matrix was computed symmetrically; the kernel
            # of prediction must work at these inputs too.
            self._check_prediction_kernel(X, fit.relevant)
        if summary is not None:
            n_positive = summary.positive
        elif weights is not None:
            n_positive = int(np.count_nonzero(weights))
        else:
            n_positive = n_samples
        if kept_nothing(result, n_columns) and y_varies:
            cause = light_weights_cause(total, n_positive) if weighted else None
            warn_empty_model(owner, self._empty_model_remedy(cause))
        self._warn_hints(centre_rows, len(fit.relevant), n_positive, fit.beta_std, options)
        self._stream = None
        self._publish(fit, result, centres, centre_rows, scale, use_bias)
        return self

    def _publish(
        self,
        fit: Any,
        result: dict[str, Any],
        centres: np.ndarray,
        centre_rows: np.ndarray,
        scale: TargetScale,
        use_bias: bool,
    ) -> None:
        """The fitted attributes of a fit over the candidate ``centres``."""
        self.basis_indices_ = centres
        self.relevant_indices_ = centres[fit.relevant]
        self.relevance_vectors_ = centre_rows[fit.relevant].copy()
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

    @available_if(_takes_inputs)
    @keeps_state_on_failure
    @checks_parameters
    def partial_fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: Union[ArrayLike, float, None] = None,
        centres: Optional[ArrayLike] = None,
    ) -> Self:
        """Add a batch of rows to those seen so far and fit the model to all of them.

        The basis is the kernel at a fixed set of centres: the ``n_basis``
        rows drawn (with ``random_state``, among the samples of positive
        weight) from the first batch (all of its rows without ``n_basis``),
        or the rows of ``centres`` given with the first batch.
        ``gamma='scale'`` is resolved on the first batch too. The estimator
        keeps the sums of products of the batches' kernel columns with each
        other, with y and with 1 (n_basis² numbers however many rows), merged
        batch by batch, and fits from them from scratch after each batch: after any split of the rows the model is that of
        all rows with the same centres, up to rounding. ``fit`` starts
        afresh, and ``partial_fit`` after it starts a new stream.

        Parameters
        ----------
        X : array-like or Dask array of shape (n_samples, n_features)
            A batch of training inputs. A batch of Dask collections (as
            ``fit`` takes them, dense blocks) is reduced to its statistics
            where its blocks live, in one pass (two for the first batch,
            whose centres and ``gamma='scale'`` are read first).
        y : array-like or Dask array of shape (n_samples,)
            Their target values.
        sample_weight : array-like or Dask array of shape (n_samples,) or float, \
default=None
            Weights of the batch's samples, as in ``fit``; the weights of all
            rows seen must sum to at least 1.
        centres : array-like of shape (n_centres, n_features), default=None
            The centres of the kernel basis, with the first batch only. None
            draws ``n_basis`` of the first batch's rows (takes all of them
            without ``n_basis``, which a Dask batch needs).

        Returns
        -------
        self : RVR
            The estimator fitted to every row seen so far; unfitted while fewer
            than two rows have been seen. ``basis_indices_`` and
            ``relevant_indices_`` index the rows of the first batch (of
            ``centres`` when given).
        """
        owner = type(self).__name__
        stream: Optional[BlockStatistics] = getattr(self, "_stream", None)
        _, use_bias, options = _gaussian_options(self)
        if stream is not None and centres is not None:
            raise ValueError(
                f"{owner}: centres are fixed by the first call of partial_fit; give them "
                "only then (call fit to start again)."
            )
        if any_dask_array(X, y, sample_weight):
            X, y, dask_weights, names = _dask_batch(
                self, owner, X, y, sample_weight, reset=stream is None
            )
            if has_sparse_blocks(X):
                raise _sparse_blocks_error(owner)
            if stream is None:
                chosen, centre_rows = self._dask_stream_centres(X, dask_weights, centres)
                check_fit_memory(owner, X.shape[0], len(chosen), gram=True, remedy=_CENTRES_REMEDY)
                reset_features(self, X.shape[1], names)
            else:
                chosen, centre_rows = self._stream_basis
            batch, summary = dask_statistics(
                owner,
                X,
                y,
                self._kernel_columns(centre_rows),
                dask_weights,
                progress=_pass_progress(self, options, X),
            )
            _check_batch_weights(owner, summary)
        else:
            X, y = validate_data(
                self,
                X,
                y,
                dtype=np.float64,
                accept_sparse=("csr", "csc"),
                y_numeric=True,
                reset=stream is None,
            )
            check_numeric_targets(owner, y)
            weights = check_sample_weight(owner, sample_weight, len(y))
            if weights is not None and np.all(weights == 1.0):
                weights = None
            if stream is None:
                chosen, centre_rows = self._stream_centres(X, weights, centres)
                check_fit_memory(owner, X.shape[0], len(chosen), gram=True, remedy=_CENTRES_REMEDY)
            else:
                chosen, centre_rows = self._stream_basis
            batch = in_memory_statistics(X, y, self._kernel_columns(centre_rows), weights)
        seen = X.shape[0] if stream is None else self.n_samples_seen_ + X.shape[0]
        stream = batch if stream is None else merge_statistics(stream, batch)
        self._stream, self._stream_basis = stream, (chosen, centre_rows)
        self.n_samples_seen_ = seen
        if seen < 2:
            return self
        _check_weight_total(owner, stream.weight)
        inputs, scale, options = _statistics_inputs(self, stream, use_bias, options)
        n_columns = len(chosen)
        result = run_core(
            owner,
            *inputs,
            likelihood=Likelihood.Gaussian,
            use_bias=use_bias,
            progress=_gaussian_progress(
                self,
                options,
                scale,
                n_columns=n_columns,
                n_samples=stream.weight,
                use_bias=use_bias,
            ),
            **options,
        )
        del inputs
        fit = user_unit_fit(result, scale, n_columns, stream.weight)
        if kept_nothing(result, n_columns) and stream.squares > 0:
            warn_empty_model(owner, self._empty_model_remedy())
        self._publish(fit, result, chosen, centre_rows, scale, use_bias)
        return self

    def _warn_hints(
        self,
        centre_rows: np.ndarray,
        n_kept: int,
        n_samples: int,
        beta_std: float,
        options: dict[str, Any],
    ) -> None:
        """Warnings for fits that went wrong without an error: inputs a stationary
        kernel cannot see (``InputScaleWarning``), a kernel so narrow that the model
        interpolates (``InterpolationWarning``), and too few candidate centres
        (``FewCentresWarning``). ``n_samples`` counts the samples of positive
        weight, ``beta_std`` is the noise precision in units of the spread of y."""
        owner = type(self).__name__
        warn_input_scale(owner, self.kernel, centre_rows)
        n_centres = centre_rows.shape[0]
        if n_centres < n_samples:
            if n_kept >= LIMITING_CENTRES * n_centres:
                warn_caller(
                    f"{owner} kept {n_kept} of its {n_centres} candidate centres: the centres, "
                    f"not the {n_samples} samples, limit the model. Increase n_basis.",
                    FewCentresWarning,
                )
        elif not options["fixed_noise"] and n_kept >= INTERPOLATING_FRACTION * n_centres:
            noise = beta_std**-0.5 if beta_std > 0 else np.inf
            if noise < INTERPOLATING_NOISE:
                warn_caller(
                    f"{owner} kept {n_kept} of its {n_centres} training samples as relevance "
                    f"vectors, with a noise standard deviation {noise:.2g} times that of y: the "
                    "model interpolates the training targets, noise included, and will predict "
                    "poorly between them. The kernel is too narrow for the spacing of the "
                    + (
                        f"inputs (gamma={self._gamma:.3g} too large); choose gamma by "
                        "cross-validation, or start from gamma='scale' on standardised inputs."
                        if self.kernel in ("rbf", "laplacian", "poly", "sigmoid")
                        else "inputs; choose a wider one by cross-validation."
                    ),
                    InterpolationWarning,
                )

    def _stream_centres(
        self, X: np.ndarray, weights: Optional[np.ndarray], centres: Optional[ArrayLike]
    ) -> tuple[np.ndarray, np.ndarray]:
        """The centres of a stream, from its first batch: their indices and rows."""
        self._check_kernel_params(X, weights=weights)
        if centres is not None:
            return self._given_centres(X, centres)
        chosen = self._weighted_centres(X.shape[0], weights)
        chosen = np.arange(X.shape[0]) if chosen is None else chosen
        return chosen, X[chosen].copy()

    def _given_centres(self, X: Any, centres: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
        """The ``centres`` given to ``partial_fit``, checked against X: indices and rows."""
        owner = type(self).__name__
        rows = check_array(centres, dtype=np.float64, input_name="centres")
        if rows.shape[1] != X.shape[1]:
            raise ValueError(f"{owner}: centres have {rows.shape[1]} features, X has {X.shape[1]}.")
        return np.arange(len(rows)), rows

    def _dask_stream_centres(
        self, X: Any, weights: Any, centres: Optional[ArrayLike]
    ) -> tuple[np.ndarray, np.ndarray]:
        """The centres of a stream whose first batch is a Dask array: drawn from its
        rows as ``fit`` draws them (``n_basis`` needed), or given."""
        owner = type(self).__name__
        weights, summary = _dask_batch_weights(owner, weights)
        if centres is None:
            if self.n_basis is None:
                raise ValueError(
                    f"{owner}: a stream that starts with a Dask array needs n_basis, the "
                    "number of candidate centres, or the centres themselves (the full basis "
                    "of the batch would be n_samples x n_samples)."
                )
            return self._dask_centres(X, weights, summary)
        chosen, rows = self._given_centres(X, centres)
        variance = None
        if self.gamma == "scale":
            total = None if summary is None else summary.total
            (variance,) = dask_compute(dask_input_variance(X, weights, total))
        self._check_kernel_params(X, variance=variance)
        return chosen, rows

    def _dask_centres(
        self, X: Any, weights: Any = None, summary: Optional[WeightSummary] = None
    ) -> tuple[np.ndarray, np.ndarray]:
        """The candidate centres of a Dask X and their rows, gathered in one pass.

        The centres are those a fit in memory draws with the same random
        state, among the samples of positive weight. The pass also checks the
        kernel parameters, with the (weighted) variance of X for
        gamma='scale'.
        """
        owner = type(self).__name__
        if self.n_basis is None:
            raise ValueError(
                f"{owner}: a fit to a Dask array needs n_basis, the number of candidate "
                "centres (the full basis would be n_samples x n_samples)."
            )
        n = X.shape[0]
        if summary is None or summary.positive == n:
            centres = self._candidate_centres(n)
            centres = np.arange(n) if centres is None else centres
        else:
            # As _weighted_centres: the ranks among the positive weights first.
            ranks = self._candidate_centres(summary.positive)
            ranks = np.arange(summary.positive) if ranks is None else ranks
            centres = dask_positive_rows(weights, summary, ranks)
        if self.kernel == "precomputed" or self.gamma != "scale":
            (rows,) = dask_compute(X[centres])
            variance = None
        else:
            total = None if summary is None else summary.total
            rows, variance = dask_compute(X[centres], dask_input_variance(X, weights, total))
        self._check_kernel_params(X, variance=variance)
        reset_features(self, X.shape[1])
        return centres, np.asarray(rows, dtype=np.float64)

    def _weighted_centres(self, n: int, weights: Optional[np.ndarray]) -> Optional[np.ndarray]:
        """The candidate centres among the samples of positive weight; None for all samples."""
        return weighted_centres(type(self).__name__, self.n_basis, self.random_state, n, weights)

    def _candidate_centres(self, n: int) -> Optional[np.ndarray]:
        """Training indices of the candidate centres, ascending; None for all of them."""
        return draw_centres(type(self).__name__, self.n_basis, self.random_state, n)

    def _centre_columns(
        self, centres: np.ndarray, centre_rows: np.ndarray
    ) -> Callable[[np.ndarray], np.ndarray]:
        """Rows of X ↦ the kernel columns of the candidate centres at those rows."""
        if self.kernel == "precomputed":
            # X holds k(x_i, x_n) for every training sample n already.
            return ColumnSelection(centres)
        return self._kernel_columns(centre_rows)

    def _query_design(self, X: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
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
        After the fit, drop the features whose standardised precision is at
        least this, and give the kept ones the posterior of the model without
        them (at the same precisions and noise). Unlike ARDRegression, which
        compares ``lambda_`` in the units of X and y, the precision compared
        is that of the weight of the feature scaled to unit spread with y
        standardised, ``lambda_j * var(x_j) / var(y)`` (weighted, with the
        mean square of x_j instead of its variance without an intercept), so
        that the features kept do not depend on the units of X and y. The
        evidence itself prunes a feature by making its precision infinite;
        ``np.inf`` keeps every feature it keeps.
    fit_intercept : bool, default=True
        Fit an intercept. The fit sees the columns of X centred on their
        (weighted) means, as ARDRegression does, so that columns with a large
        offset (a year, a price level) are fitted as well as centred ones,
        and ``intercept_`` comes from the means. An extra column of ones with
        an essentially flat prior, never pruned, integrates out the intercept
        of the centred problem; it is orthogonal to every centred column.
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
    schedule : {'exact', 'fast'}, default='exact'
        How the fit reaches its end point. 'exact' takes the single action
        that raises the log marginal likelihood most at every iteration.
        'fast' stops at a local optimum of the same criterion (no single
        addition, deletion, re-estimation or noise update gains) with far
        fewer rebuilds of the candidates' statistics; it may end at another
        local optimum than 'exact'. After ten iterations as in 'exact' it
        adds and deletes one function at a time at a fixed noise level, and
        where 'exact' would re-estimate one precision or stop it takes a
        "polish" step: Newton's method on all relevant precisions and the
        noise together (functions whose precision goes to infinity leave),
        then one rebuild. Each polish is one iteration, reported to
        ``callback`` with "action" "polish" and "index" None; the noise
        update is its own "noise_update" iteration. Above 500 relevant
        functions the polish costs more than it saves, and the noise update
        is taken as an action whenever its predicted gain beats the best
        single action. Worth choosing when a fit keeps a hundred or more
        functions; it gains little on small models.
    callback : callable, default=None
        Called after every iteration with a dict of its figures, as for
        :class:`RVR` ("index" is a feature index, "log_marginal_likelihood" as
        in ``scores_``); returning False ends the fit with the model reached so
        far and a :class:`~vandrel.exceptions.FitStoppedWarning`. The pass
        over the rows of the 'gram' solver and of Dask arrays reports to it
        as for :class:`RVR`.
    solver : {'auto', 'gram', 'basis'}, default='auto'
        'gram' fits from the sums XᵀX, Xᵀy, Xᵀ1, Σy and Σy², formed one block
        of rows at a time: the fit then needs n_features² numbers beyond X and
        one pass over X, and its iterations do not depend on n_samples.
        'basis' fits on X itself. 'auto' takes 'gram' for tall data (at least
        two rows per feature and a million entries in X) and 'basis'
        otherwise. Both give the same model up to rounding. Dask arrays are
        always fitted from their statistics.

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
    n_noise_updates_ : int
        Number of re-estimates of the noise precision the fit kept (those that
        moved ``log(alpha_)`` by more than 1e-6, each followed by a rebuild).
    n_polishes_, n_newton_steps_ : int
        With ``schedule='fast'``: the joint solves for all the precisions and
        the noise that changed the model (the iterations with the action
        "polish"), and the Newton steps they took; 0 with 'exact'.
    n_rebuilds_ : int
        Number of times the fit computed every feature's statistics from
        scratch (each costs ``n_features x n_kept**2``): the first time, then
        after every noise update and polish, including those it undid because
        the evidence fell. Features dropped by ``threshold_lambda`` after the
        fit are not counted.
    converged_ : bool
        Whether the fit stopped because no action improved the marginal
        likelihood (rather than at ``max_iter`` or by the callback).
    solver_ : {'gram', 'basis'}
        The solver the fit used.
    n_samples_seen_ : int
        Number of rows seen by ``partial_fit`` since the stream started; only
        after ``partial_fit``.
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
    ``fit`` accepts Dask arrays X, y and ``sample_weight``: the (weighted)
    sums of products of the columns of X with each other, with y and with 1
    are computed block by block of rows where the blocks live (on a ``dask.distributed`` cluster
    when a client is active), and only n_features x n_features numbers reach
    the fit. ``predict`` of a Dask array returns a Dask array with the same
    row blocks.

    Unlike scikit-learn's ARDRegression there are no Gamma hyperpriors: the
    precisions are point estimates of the marginal likelihood. A fit that
    keeps no feature is a finding (no feature explains y beyond the noise)
    and is returned without a warning. ``partial_fit`` fits a stream of
    batches of rows from their merged statistics, n_features² numbers
    however many rows, to the model ``fit`` gives on all of them.

    Sparse X (SciPy CSR or CSC) is fitted from the Gram statistics formed by
    sparse products, and is never made dense: the memory beyond X is that of
    n_features² numbers. Its columns are centred in the statistics only. The fit runs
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

    # ARDRegression's parameters that have no counterpart here are checked as
    # ARDRegression checks them, so that a value it refuses is refused alike.
    _parameter_constraints: dict[str, list[Any]] = {
        **CORE_CONSTRAINTS,
        **NOISE_CONSTRAINTS,
        "tol": [real(0.0, closed="left")],
        "alpha_1": [real(0.0, closed="left")],
        "alpha_2": [real(0.0, closed="left")],
        "lambda_1": [real(0.0, closed="left")],
        "lambda_2": [real(0.0, closed="left")],
        "compute_score": ["boolean"],
        "threshold_lambda": [real(0.0), Options(Real, {np.inf})],
        "copy_X": ["boolean"],
        "solver": [StrOptions(set(SOLVERS))],
    }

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
        schedule: str = "exact",
        callback: Optional[Callable[[dict[str, Any]], Optional[bool]]] = None,
        solver: str = "auto",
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
        self.schedule = schedule
        self.callback = callback
        self.solver = solver

    # Words of the progress lines: a candidate is a feature.
    _progress_names = ("feature", "relevant features")

    # The statistics of the rows partial_fit has seen, for the next call.
    _stream: Optional[BlockStatistics]
    n_samples_seen_: int

    @keeps_state_on_failure
    @checks_parameters
    def fit(
        self, X: ArrayLike, y: ArrayLike, sample_weight: Union[ArrayLike, float, None] = None
    ) -> Self:
        """Fit the model.

        Parameters
        ----------
        X : {array-like, sparse matrix} or Dask array of shape (n_samples, n_features)
            Training inputs; a sparse matrix (CSR or CSC) is fitted from its
            Gram statistics.
        y : array-like or Dask array of shape (n_samples,)
            Target values.
        sample_weight : array-like or Dask array of shape (n_samples,) or float, \
default=None
            Non-negative factor of each sample's noise precision, summing to
            at least 1: a sample of integer weight k counts as k copies of it
            (the noise is estimated from Σw samples and y is standardised with
            the weighted mean and standard deviation), and a sample of weight
            0 is left out. Both solvers take it (the Gram statistics are then
            XᵀWX, XᵀWy, Xᵀw and Σw, and so are those of Dask arrays). None
            gives every sample weight 1. With a Dask X the weights are split
            into its row blocks and checked where the blocks live.

        Returns
        -------
        self : ARDRegressor
            The fitted estimator.
        """
        owner = type(self).__name__
        threshold = float(self.threshold_lambda)
        inputs: tuple[Any, Optional[np.ndarray]]
        weights: Optional[np.ndarray] = None
        if any_dask_array(X, y, sample_weight):
            if self.solver == "basis":
                raise ValueError(
                    f"{owner}: a Dask array is fitted from its statistics, not as a basis; "
                    "use solver='auto' or 'gram'."
                )
            names = frame_feature_names(X)
            X, y, dask_weights = _dask_fit_inputs(owner, X, y, sample_weight)
            _, use_bias, options = _gaussian_options(self)
            reset_features(self, X.shape[1], names)
            # The weights are checked and summed in the same pass as the statistics.
            stats, summary = dask_statistics(
                owner,
                X,
                y,
                identity_basis,
                dask_weights,
                progress=_pass_progress(self, options, X),
                centre=use_bias,
            )
            _check_weight_summary(owner, summary)
            inputs, scale, options = _statistics_inputs(self, stats, use_bias, options)
            self.solver_ = "gram"
            total = stats.weight
            means = stats.basis_means if use_bias else np.zeros(X.shape[1])
        else:
            # float32 X stays float32: the statistics convert one block at a time.
            X, y = _in_memory_inputs(self, owner, X, y)
            weights = _gaussian_weights(owner, sample_weight, y)
            scale, use_bias, options = _gaussian_options(self, y, weights)
            inputs, means, self.solver_ = self._in_memory_inputs(X, y, scale, weights, use_bias)
            if self.solver_ == "gram":
                inputs, scale, options = _statistics_inputs(
                    self, inputs[0], use_bias, options, scale
                )
            total = weight_total(weights, X.shape[0])
        self._stream = None
        return self._fit_from(
            inputs,
            weights=weights,
            means=means,
            scale=scale,
            options=options,
            use_bias=use_bias,
            total=total,
            threshold=threshold,
        )

    @keeps_state_on_failure
    @checks_parameters
    def partial_fit(
        self, X: ArrayLike, y: ArrayLike, sample_weight: Union[ArrayLike, float, None] = None
    ) -> Self:
        """Add a batch of rows to those seen so far and fit the model to all of them.

        The estimator keeps the (weighted) sufficient statistics of the rows
        seen by ``partial_fit``: the column means, the centred Gram matrix and
        the centred products with y (uncentred without an intercept), and the
        mean and spread of y, merged batch by batch with the pairwise update
        of Chan, Golub and LeVeque. They take n_features² numbers however
        many rows have been seen. Each call fits from them, from scratch:
        only the statistics carry over, so after any split of the rows into
        batches the model is that of ``fit(solver='gram')`` on all of them,
        up to rounding. A call to ``fit`` starts afresh; ``partial_fit``
        after it starts a new stream with its batch. A batch of Dask
        collections (as ``fit`` takes them) is reduced to its statistics
        where its blocks live, in one pass, and only those reach the stream.

        Parameters
        ----------
        X : {array-like, sparse matrix} or Dask array of shape (n_samples, n_features)
            A batch of training inputs (a Dask array's blocks may be dense or
            CSR/CSC matrices).
        y : array-like or Dask array of shape (n_samples,)
            Their target values.
        sample_weight : array-like or Dask array of shape (n_samples,) or float, \
default=None
            Weights of the batch's samples, as in ``fit``; the weights of all
            rows seen must sum to at least 1.

        Returns
        -------
        self : ARDRegressor
            The estimator fitted to every row seen so far; unfitted while fewer
            than two rows have been seen.
        """
        owner = type(self).__name__
        threshold = float(self.threshold_lambda)
        _, use_bias, options = _gaussian_options(self)
        stream: Optional[BlockStatistics] = getattr(self, "_stream", None)
        if stream is not None and stream.centred != use_bias:
            raise ValueError(
                f"{owner}: fit_intercept changed between calls of partial_fit; the "
                "rows seen so far were gathered with fit_intercept="
                f"{stream.centred}. Call fit, or set it back."
            )
        if any_dask_array(X, y, sample_weight):
            X, y, dask_weights, names = _dask_batch(
                self, owner, X, y, sample_weight, reset=stream is None
            )
            # The batch's statistics by the pass of fit: one read of every block.
            batch, summary = dask_statistics(
                owner,
                X,
                y,
                identity_basis,
                dask_weights,
                progress=_pass_progress(self, options, X),
                centre=use_bias,
            )
            _check_batch_weights(owner, summary)
            if stream is None:
                reset_features(self, X.shape[1], names)
        else:
            X, y = validate_data(
                self,
                X,
                y,
                dtype=_real_dtypes(X),
                accept_sparse=("csr", "csc"),
                y_numeric=True,
                reset=stream is None,
            )
            check_numeric_targets(owner, y)
            y = np.asarray(y, dtype=np.float64)
            weights = check_sample_weight(owner, sample_weight, len(y))
            if weights is not None and np.all(weights == 1.0):
                weights = None
            batch = _linear_statistics(X, y, weights, use_bias)
        d = X.shape[1]
        seen = X.shape[0] if stream is None else self.n_samples_seen_ + X.shape[0]
        stream = batch if stream is None else merge_statistics(stream, batch)
        self._stream = stream
        self.n_samples_seen_ = seen
        if seen < 2:
            return self
        _check_weight_total(owner, stream.weight)
        inputs, scale, options = _statistics_inputs(self, stream, use_bias, options)
        self.solver_ = "gram"
        return self._fit_from(
            inputs,
            weights=None,
            means=stream.basis_means if use_bias else np.zeros(d),
            scale=scale,
            options=options,
            use_bias=use_bias,
            total=stream.weight,
            threshold=threshold,
        )

    def _fit_from(
        self,
        inputs: tuple[Any, Optional[np.ndarray]],
        *,
        weights: Optional[np.ndarray],
        means: np.ndarray,
        scale: TargetScale,
        options: dict[str, Any],
        use_bias: bool,
        total: float,
        threshold: float,
    ) -> ARDRegressor:
        """Run the core on its inputs (a basis and targets, or statistics) and
        publish the fitted attributes."""
        owner = type(self).__name__
        d = len(means)
        result = run_core(
            owner,
            *inputs,
            likelihood=Likelihood.Gaussian,
            use_bias=use_bias,
            progress=_gaussian_progress(
                self, options, scale, n_columns=d, n_samples=total, use_bias=use_bias
            ),
            weights=weights if inputs[1] is not None else None,
            **options,
        )
        statistics = (
            inputs[0]
            if inputs[1] is None
            else _column_statistics(inputs[0], inputs[1], weights, result["relevant_idx"], d)
        )
        del inputs
        result, evidence_change = _thresholded(result, statistics, d, threshold)
        fit = user_unit_fit(result, scale, d, total)
        kept = len(fit.relevant)
        self.coef_ = np.zeros(d)
        self.coef_[fit.relevant] = fit.weights
        # The fit saw X − x̄; its intercept is at x = x̄.
        self._X_offset = means
        self._centred_intercept = fit.intercept
        self.intercept_ = fit.intercept - float(means[fit.relevant] @ fit.weights)
        self.lambda_ = np.full(d, np.inf)
        self.lambda_[fit.relevant] = fit.alpha
        self.sigma_ = fit.sigma[:kept, :kept].copy()
        self.alpha_ = fit.beta
        self.scores_ = fit.trace
        self.log_marginal_likelihood_ = float(fit.trace[-1]) + evidence_change
        self.n_iter_ = int(result["n_iter"])
        self.__dict__.update(fit_figures(result))
        self._relevant = fit.relevant
        self._store_predictive(fit, scale, use_bias)
        return self

    def _in_memory_inputs(
        self,
        X: np.ndarray,
        y: np.ndarray,
        scale: TargetScale,
        weights: Optional[np.ndarray] = None,
        centre: bool = False,
    ) -> tuple[tuple[Any, Optional[np.ndarray]], np.ndarray, str]:
        """The core's inputs for X in memory, the column means they are centred on
        (zeros without ``centre``), and the solver that reads them."""
        n, d = X.shape
        owner = type(self).__name__
        if sparse.issparse(X):
            if self.solver == "basis":
                raise ValueError(
                    f"{owner}: a sparse X is fitted from its Gram statistics, "
                    "not as a basis; use solver='auto' or 'gram'."
                )
        elif self.solver == "basis" or (self.solver == "auto" and not _gram_is_cheaper(n, d)):
            check_fit_memory(
                owner,
                n,
                d,
                gram=False,
                remedy="Use solver='gram', which needs n_features x n_features numbers.",
            )
            if not centre:
                return (X, scale.standardise(y)), np.zeros(d), "basis"
            centred, means = centred_columns(X, weights)
            return (centred, scale.standardise(y)), means, "basis"
        check_fit_memory(owner, n, d, gram=True, remedy="Select fewer features.")
        statistics = _linear_statistics(
            X, y, weights, centre, _pass_progress_of(self, core_options(self, noise=True))
        )
        means = statistics.basis_means if centre else np.zeros(d)
        return (statistics, None), means, "gram"

    def _query_design(self, X: Any) -> tuple[np.ndarray, np.ndarray]:
        # About the means the fit centred X on: no cancellation of large offsets.
        relevant: Any = X[:, self._relevant]  # a sparse X gives a sparse matrix
        if sparse.issparse(relevant):
            relevant = relevant.toarray()
        # float64 whatever the dtype of X (a block of a float32 X).
        phi = np.subtract(relevant, self._X_offset[self._relevant], dtype=np.float64)
        return phi, phi @ self.coef_[self._relevant] + self._centred_intercept

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags
