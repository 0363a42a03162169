"""Gaussian regression in the units of y: target standardisation and the predictive.

The core decides with absolute thresholds on quantities such as θ = q² − s,
which scale with 1/σ_y², and starts its noise estimate from a floor; fitted
on raw targets, the selected model would depend on the units of y. The
regressors therefore fit the standardised targets

    t = (y − offset) / scale,

with ``offset`` the mean of y when there is an intercept (0 otherwise) and
``scale`` its standard deviation, and map the fit back: weights by ``scale``,
the intercept by ``scale`` and ``offset``, covariances by ``scale²``, noise
and prior precisions by ``1/scale²``, and the log evidence by the Jacobian
−N ln(scale). The predictive mean, standard deviation, covariance and samples
are computed from the standardised posterior and rescaled once, so that they
stay exact even where ``scale²`` over- or underflows.
"""

from __future__ import annotations

import importlib
import math
from dataclasses import dataclass
from typing import Any, Literal, Optional, Union, overload

import numpy as np
from numpy.typing import ArrayLike
from sklearn.utils.validation import check_is_fitted, validate_data

from ._base import quadratic_form, random_generator, reads_one_fit
from ._blocks import real_dtypes as _real_dtypes
from ._blocks import rows_in_blocks
from ._dask import as_row_blocks, is_dask_collection, is_dask_frame, map_rows

_LOG_2PI = math.log(2.0 * math.pi)


@dataclass(frozen=True)
class TargetScale:
    """The affine map y = offset + scale · t between the user's targets and the core's."""

    offset: float
    scale: float

    @classmethod
    def of(cls, y: np.ndarray, centre: bool, weights: Optional[np.ndarray] = None) -> TargetScale:
        """Mean (when ``centre``) and standard deviation of y, free of overflow.

        With ``weights`` these are the weighted mean and standard deviation,
        a sample of integer weight k counting as k copies (divisor Σw); samples
        of weight 0 do not enter. Weights of one give the unweighted values to
        the bit. A constant y has no spread; its magnitude (or 1 for zeros)
        serves as the scale, so that the fit sees targets of order one in any
        units.
        """
        if weights is not None and np.all(weights == 1.0):
            weights = None
        if weights is not None and not np.all(weights > 0):
            y, weights = y[weights > 0], weights[weights > 0]
        largest = float(np.max(np.abs(y)))
        if largest == 0.0:
            return cls(0.0, 1.0)
        # Divided by the largest magnitude first, so that neither the sum nor
        # the squares leave the floating-point range for y near 1e±300.
        unit = y / largest
        if weights is None:
            unit_mean = float(np.mean(unit))
            spread = largest * float(np.sqrt(np.mean(np.square(unit - unit_mean))))
        else:
            total = float(weights.sum())
            unit_mean = float(weights @ unit) / total
            spread = largest * float(np.sqrt(weights @ np.square(unit - unit_mean) / total))
        offset = largest * unit_mean if centre else 0.0
        return cls(offset, spread if spread > 0.0 else largest)

    def standardise(self, y: np.ndarray) -> np.ndarray:
        return (y - self.offset) / self.scale

    def noise_std(self, noise_std: Optional[float]) -> Optional[float]:
        return None if noise_std is None else noise_std / self.scale

    def log_evidence(self, core_trace: np.ndarray, n_samples: float) -> np.ndarray:
        """The core's log evidence of t as the log density of y, constant included.

        The core leaves out −N/2 ln 2π; the change of variables from t to y
        adds −N ln(scale). With sample weights N is their sum, the number of
        samples they stand for.
        """
        return core_trace - n_samples * (math.log(self.scale) + 0.5 * _LOG_2PI)


@dataclass(frozen=True)
class UserUnitFit:
    """The core's Gaussian fit mapped to the units of y, over its relevant columns.

    ``weights`` and ``alpha`` follow the relevant columns except the bias
    column; ``intercept`` is the bias weight plus the offset (0.0 without a
    bias column). ``sigma`` is the posterior covariance of the weights
    followed by the intercept, ``beta`` the noise precision. ``sigma_std``
    and ``beta_std`` are the same two in the standardised units, kept for
    the predictive.
    """

    relevant: np.ndarray
    weights: np.ndarray
    intercept: float
    alpha: np.ndarray
    sigma: np.ndarray
    beta: float
    sigma_std: np.ndarray
    beta_std: float
    trace: np.ndarray


def user_unit_fit(
    result: dict[str, Any], scale: TargetScale, n_columns: int, n_samples: float
) -> UserUnitFit:
    idx = np.asarray(result["relevant_idx"], dtype=np.int64)
    is_bias = idx == n_columns
    s = scale.scale
    mean = np.asarray(result["mean"])
    sigma_std = np.asarray(result["covariance"])
    if np.any(is_bias):
        # The core puts the bias column last; keep that order.
        intercept = float(s * mean[-1] + scale.offset)
    else:
        intercept = 0.0
    # Precisions and variances in the units of y: outside about 1e±150 the
    # square of the scale leaves the floating-point range, and so may they.
    with np.errstate(over="ignore", under="ignore", divide="ignore", invalid="ignore"):
        squared = np.float64(s) * np.float64(s)
        # A zero covariance (the intercept's with centred columns) stays 0 in
        # any units, where the square of the scale overflows too.
        sigma = np.where(sigma_std == 0.0, 0.0, squared * sigma_std)
        alpha = np.asarray(result["alpha"])[~is_bias] / squared
        beta = float(np.float64(result["beta"]) / squared)
    return UserUnitFit(
        relevant=idx[~is_bias].astype(np.intp),
        weights=s * mean[~is_bias],
        intercept=intercept,
        alpha=alpha,
        sigma=sigma,
        beta=beta,
        sigma_std=sigma_std,
        beta_std=float(result["beta"]),
        trace=scale.log_evidence(np.asarray(result["log_marginal_likelihood_trace"]), n_samples),
    )


class GaussianPredictiveMixin:
    """``predict`` with the predictive std or covariance, and ``sample_y``.

    The estimator calls ``_store_predictive`` in ``fit`` and provides
    ``_query_design(X)``, which returns the query design over the relevant
    columns (without the intercept) and the posterior mean at validated
    queries; ``predict`` calls it one block of rows at a time.
    """

    _target_scale: TargetScale
    _sigma_std: np.ndarray
    _beta_std: float
    _fit_intercept: bool
    n_features_in_: int

    def _query_design(self, X: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The design over the relevant columns (without the intercept) and the
        posterior mean at validated queries X (float64 or float32)."""
        raise NotImplementedError

    def _queries(self, X: ArrayLike) -> np.ndarray:
        """X checked against the fit; float32 stays float32 (blocks are converted)."""
        check_is_fitted(self)
        X = validate_data(self, X, dtype=_real_dtypes(X), accept_sparse=("csr", "csc"), reset=False)
        return X

    def _predictive_design(self, X: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
        return self._query_design(self._queries(X))

    def _block_width(self) -> int:
        """Numbers per query row that a block's design holds at most."""
        return int(self.n_features_in_) + len(self._sigma_std)

    def _store_predictive(self, fit: UserUnitFit, scale: TargetScale, use_bias: bool) -> None:
        self._target_scale = scale
        self._sigma_std = fit.sigma_std
        self._beta_std = fit.beta_std
        self._fit_intercept = use_bias

    def _extended_design(self, phi: np.ndarray) -> np.ndarray:
        if not self._fit_intercept:
            return phi
        return np.hstack([phi, np.ones((phi.shape[0], 1))])

    @overload
    def predict(
        self, X: ArrayLike, return_std: Literal[False] = ..., return_cov: Literal[False] = ...
    ) -> np.ndarray: ...

    @overload
    def predict(
        self, X: ArrayLike, return_std: Literal[True], return_cov: Literal[False] = ...
    ) -> tuple[np.ndarray, np.ndarray]: ...

    @overload
    def predict(
        self, X: ArrayLike, return_std: Literal[False] = ..., *, return_cov: Literal[True]
    ) -> tuple[np.ndarray, np.ndarray]: ...

    @overload
    def predict(
        self, X: ArrayLike, return_std: bool = ..., return_cov: bool = ...
    ) -> Union[np.ndarray, tuple[np.ndarray, np.ndarray]]: ...

    @reads_one_fit
    def predict(
        self, X: ArrayLike, return_std: bool = False, return_cov: bool = False
    ) -> Union[np.ndarray, tuple[np.ndarray, np.ndarray]]:
        """Predict with the posterior mean, optionally with its std or covariance.

        The predictive distribution of y at the query points is Gaussian; its
        covariance ``1 / noise_precision * I + Phi @ Sigma @ Phi.T`` covers the
        noise and the uncertainty of the weights, where ``Phi`` holds the
        relevant basis functions at the queries (and 1 for the intercept) and
        ``Sigma`` is their posterior covariance.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Query inputs (kernel values against the training samples with
            ``kernel='precomputed'``).
        return_std : bool, default=False
            Also return the predictive standard deviation at each query.
        return_cov : bool, default=False
            Also return the joint predictive covariance of the queries. At most
            one of ``return_std`` and ``return_cov`` may be requested. Not
            available for a Dask array X.

        Returns
        -------
        y_mean : ndarray of shape (n_queries,)
            Predictive mean; a Dask array with the row blocks of X when X is
            one (as is ``y_std``), computed block by block where X lives.
        y_std : ndarray of shape (n_queries,)
            Predictive standard deviation, only when ``return_std`` is True.
        y_cov : ndarray of shape (n_queries, n_queries)
            Predictive covariance, only when ``return_cov`` is True; its diagonal
            is ``y_std ** 2``.
        """
        if return_std and return_cov:
            raise RuntimeError("At most one of return_std or return_cov can be requested.")
        if is_dask_collection(X):
            return self._predict_dask(X, return_std, return_cov)
        check_is_fitted(self)
        s = self._target_scale.scale
        noise_variance = 1.0 / self._beta_std
        if not return_cov:
            # One block of rows at a time: beyond X and the predictions, one
            # block's design and the model.
            def block(rows: np.ndarray) -> Any:
                phi, mean = self._query_design(rows)
                if not return_std:
                    return mean
                phi = self._extended_design(phi)
                return mean, s * np.sqrt(noise_variance + quadratic_form(phi, self._sigma_std))

            return rows_in_blocks(self._queries(X), block, self._block_width())
        phi, mean = self._predictive_design(X)
        phi = self._extended_design(phi)
        cov = phi @ self._sigma_std @ phi.T
        cov[np.diag_indices_from(cov)] += noise_variance
        return mean, (s * s) * cov

    def _predict_dask(self, X: Any, return_std: bool, return_cov: bool) -> Any:
        check_is_fitted(self)
        owner = type(self).__name__
        if return_cov:
            raise ValueError(
                f"{owner}: return_cov is not available for a Dask array: the covariance "
                "of all queries is n_queries x n_queries. Use return_std, or pass the "
                "queries as a NumPy array."
            )
        if is_dask_frame(X):
            return _predict_frame(self, X, return_std)
        X = as_row_blocks(owner, X, self.n_features_in_)
        if not return_std:
            return map_rows(X, _block_mean, self)
        both = map_rows(X, _block_mean_and_std, self, columns=2)
        return both[:, 0], both[:, 1]

    @reads_one_fit
    def sample_y(
        self,
        X: ArrayLike,
        n_samples: int = 1,
        random_state: Union[int, np.random.RandomState, np.random.Generator, None] = 0,
    ) -> np.ndarray:
        """Draw targets from the posterior predictive distribution at X.

        Each draw takes the weights from their Gaussian posterior and adds
        independent noise of the fitted precision, so the draws have the mean
        and covariance of ``predict(X, return_cov=True)``.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            Query inputs.
        n_samples : int, default=1
            Number of draws.
        random_state : int, RandomState instance, Generator or None, default=0
            Seed or generator of the draws, as in
            :meth:`sklearn.gaussian_process.GaussianProcessRegressor.sample_y`.

        Returns
        -------
        y_samples : ndarray of shape (n_queries, n_samples)
            One column per draw.
        """
        if is_dask_collection(X):
            raise TypeError(
                f"{type(self).__name__}: sample_y takes in-memory queries, not a Dask array."
            )
        rng = random_generator(random_state)
        phi, mean = self._predictive_design(X)
        phi = self._extended_design(phi)
        # Σ = V diag(λ) Vᵀ, and V diag(√λ) z has covariance Σ; clipping the
        # rounding-level negative eigenvalues keeps a semidefinite Σ usable.
        eigenvalues, vectors = np.linalg.eigh(self._sigma_std)
        root = vectors * np.sqrt(np.clip(eigenvalues, 0.0, None))
        weight_draws = root @ rng.standard_normal((root.shape[1], n_samples))
        noise_draws = rng.standard_normal((phi.shape[0], n_samples)) / np.sqrt(self._beta_std)
        return mean[:, None] + self._target_scale.scale * (phi @ weight_draws + noise_draws)


def _block_mean(X: np.ndarray, est: GaussianPredictiveMixin) -> np.ndarray:
    return est.predict(X)


def _block_mean_and_std(X: np.ndarray, est: GaussianPredictiveMixin) -> np.ndarray:
    return np.column_stack(est.predict(X, return_std=True))


def _partition_mean(X: Any, est: GaussianPredictiveMixin) -> Any:
    pd = importlib.import_module("pandas")  # Dask DataFrames bring pandas

    return pd.Series(est.predict(X), index=X.index)


def _partition_mean_and_std(X: Any, est: GaussianPredictiveMixin) -> Any:
    pd = importlib.import_module("pandas")  # Dask DataFrames bring pandas

    mean, std = est.predict(X, return_std=True)
    return pd.DataFrame({"mean": mean, "std": std}, index=X.index)


def _predict_frame(est: Any, X: Any, return_std: bool) -> Any:
    """Predictions at the rows of a Dask DataFrame: Dask Series with its partitions and index.

    Every partition is predicted as the pandas DataFrame it is, so that its
    column names are checked against those of the fit.
    """
    import dask

    pd = importlib.import_module("pandas")  # Dask DataFrames bring pandas

    owner = type(est).__name__
    if X.ndim != 2:
        raise ValueError(
            f"{owner}: X must be 2-D (n_samples, n_features), got a Dask Series; use X.to_frame()."
        )
    if len(X.columns) != est.n_features_in_:
        raise ValueError(
            f"X has {len(X.columns)} features, but {owner} is expecting "
            f"{est.n_features_in_} features as input."
        )
    shipped = dask.delayed(est, pure=True)
    if not return_std:
        return X.map_partitions(_partition_mean, shipped, meta=pd.Series(np.empty(0, np.float64)))
    both = X.map_partitions(
        _partition_mean_and_std,
        shipped,
        meta=pd.DataFrame({"mean": np.empty(0), "std": np.empty(0)}),
    )
    return both["mean"], both["std"]
