"""Python bindings of the Lumora sparse Bayesian estimator core."""

from typing import (
    Any,
    Callable,
    ClassVar,
    Literal,
    Optional,
    SupportsFloat,
    SupportsIndex,
    TypedDict,
    Union,
)

import numpy
from numpy.typing import NDArray

class Likelihood:
    """Observation model of a fit.

    Members:

      Gaussian

      Bernoulli
    """

    Gaussian: ClassVar[Likelihood]
    Bernoulli: ClassVar[Likelihood]
    __members__: ClassVar[dict[str, Likelihood]]

    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

Gaussian: Likelihood
Bernoulli: Likelihood

class InferenceResult(TypedDict):
    """The dictionary returned by ``Lumora.inference``, keys in this order.

    M is the number of relevant basis functions; every array is a fresh copy.
    """

    mean: NDArray[numpy.float64]
    """(M,) posterior mean of the relevant weights, for the columns as given."""
    covariance: NDArray[numpy.float64]
    """(M, M) posterior covariance of those weights."""
    relevant_idx: NDArray[numpy.int64]
    """(M,) ascending column indices; ``basis.shape[1]`` is the bias column."""
    alpha: NDArray[numpy.float64]
    """(M,) prior precision of each relevant weight."""
    beta: float
    """Noise precision; NaN for Bernoulli fits."""
    n_iter: int
    """Iterations performed."""
    status: int
    """0 converged, 1 iteration cap reached (or no relevant basis function)."""
    log_marginal_likelihood_trace: NDArray[numpy.float64]
    """(n_iter,) log marginal likelihood after each iteration."""

class Lumora:
    def __init__(
        self,
        likelihood: Likelihood = ...,
        iterations: SupportsIndex = 1000,
        use_bias: bool = False,
        verbose: bool = False,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        fixed_noise: bool = False,
        noise_std: Optional[Union[SupportsFloat, SupportsIndex]] = None,
    ) -> None:
        """Set the options of the fits; only the likelihood is checked before a fit starts."""
    def inference(
        self,
        basis: numpy.ndarray,
        targets: numpy.ndarray,
        /,
        *,
        weights: Optional[numpy.ndarray] = None,
    ) -> InferenceResult:
        """Fit the model to basis (N x K) and targets (N,), observation n counted weights[n] times when weights (N,) are given; return the result dictionary."""
    def inference_from_gram(
        self,
        gram: numpy.ndarray,
        basis_targets: numpy.ndarray,
        basis_sums: numpy.ndarray,
        targets_sum: Union[SupportsFloat, SupportsIndex],
        targets_squared_norm: Union[SupportsFloat, SupportsIndex],
        n_samples: Union[SupportsFloat, SupportsIndex],
        /,
    ) -> InferenceResult:
        """Fit the Gaussian model from the statistics of basis X (N x K) and targets t: gram = X^T X, basis_targets = X^T t, basis_sums = X^T 1, targets_sum = sum(t), targets_squared_norm = t^T t, n_samples = N; return the result dictionary of inference(X, t)."""
    @property
    def mode_searches(self) -> int:
        """Bernoulli: posterior mode searches of the last completed fit."""
    @property
    def lbfgs_mode_searches(self) -> int:
        """Bernoulli: those of the mode searches that Newton's method left to L-BFGS."""

class NonFiniteInputError(ValueError):
    """The basis, the targets or their statistics hold NaN or an infinity."""

class NoStartingBasisError(RuntimeError):
    """No basis function explains the targets better than the starting noise level."""

class NumericalFailureError(RuntimeError):
    """The fit left floating-point range, or a factorisation of the posterior failed."""

class FitResult(InferenceResult):
    """The dictionary returned by ``_fit``: that of ``inference``, then these."""

    n_added: int
    """Additions of a basis function the fit performed."""
    n_deleted: int
    """Deletions it performed."""
    n_reestimated: int
    """Re-estimations of a prior precision it performed."""
    stopped: bool
    """Whether ``progress`` ended the fit (``status`` is then 1)."""
    n_rebuilds: int
    """Computations of every candidate's statistics from scratch: the first, and those after each noise update, polish or (Bernoulli) action, undone steps included."""
    n_noise_updates: int
    """Noise re-estimates that moved ln beta beyond 1e-6 (each with a rebuild) and were kept."""
    n_polishes: int
    """Joint polishes of the precisions and the noise that changed the model (``schedule`` "fast")."""
    n_newton_steps: int
    """The Newton steps of those polishes."""
    warnings: list[str]
    """The fit's warning lines, in order."""

def _fit(
    basis: numpy.ndarray,
    targets: numpy.ndarray,
    /,
    *,
    likelihood: Likelihood = ...,
    iterations: SupportsIndex = 1000,
    use_bias: bool = False,
    prioritize_addition: bool = False,
    prioritize_deletion: bool = True,
    fixed_noise: bool = False,
    noise_std: Optional[Union[SupportsFloat, SupportsIndex]] = None,
    progress: Optional[Callable[[dict[str, Any]], Any]] = None,
    progress_interval: Union[SupportsFloat, SupportsIndex] = 0.0,
    interrupt_check: Optional[Callable[[], Any]] = None,
    weights: Optional[numpy.ndarray] = None,
    schedule: Literal["exact", "fast"] = "exact",
) -> FitResult:
    """One fit on a fresh estimator with the interpreter lock released; the estimators' entry.

    Ctrl-C on the main thread, or an exception raised by ``interrupt_check``
    (called every few tens of milliseconds), ends the fit. ``progress``
    receives the figures of an iteration ("iteration", "iterations",
    "n_relevant", "log_marginal_likelihood", "gamma_sum", "beta", "action",
    "index", "delta_log_marginal", "n_added", "n_deleted", "n_reestimated")
    at most every ``progress_interval`` seconds; a false result other than
    None ends the fit with the model so far. ``schedule`` "fast" reaches a
    local optimum of the same criterion with far fewer rebuilds of the
    candidates' statistics (the estimators' ``schedule``).
    """

def _fit_gram(
    gram: numpy.ndarray,
    basis_targets: numpy.ndarray,
    basis_sums: numpy.ndarray,
    targets_sum: Union[SupportsFloat, SupportsIndex],
    targets_squared_norm: Union[SupportsFloat, SupportsIndex],
    n_samples: Union[SupportsFloat, SupportsIndex],
    /,
    *,
    iterations: SupportsIndex = 1000,
    use_bias: bool = False,
    prioritize_addition: bool = False,
    prioritize_deletion: bool = True,
    fixed_noise: bool = False,
    noise_std: Optional[Union[SupportsFloat, SupportsIndex]] = None,
    progress: Optional[Callable[[dict[str, Any]], Any]] = None,
    progress_interval: Union[SupportsFloat, SupportsIndex] = 0.0,
    interrupt_check: Optional[Callable[[], Any]] = None,
    schedule: Literal["exact", "fast"] = "exact",
) -> FitResult:
    """The Gaussian fit of ``_fit`` from the statistics of ``Lumora.inference_from_gram``, with the interpreter lock released.

    Interruption, ``interrupt_check`` and ``progress`` work as for ``_fit``.
    """
