"""Pieces shared by the estimators: option checks, the kernel basis and the core call.

The compiled core fits one sparse Bayesian linear model

    t = Φ w + noise,    w_i ~ N(0, 1/α_i),

to a design matrix Φ whose columns are candidate basis functions, and prunes
every column whose prior precision α_i goes to infinity. The estimators only
decide what the columns are (kernel evaluations or raw features), translate
the core's result dictionary into fitted attributes, and evaluate the
posterior at new inputs.
"""

from __future__ import annotations

import functools
import os
import sys
import threading
import warnings
from collections.abc import Sequence
from concurrent.futures import FIRST_EXCEPTION, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any, Callable, Optional, TypeVar, Union, cast

import numpy as np
from numpy.typing import ArrayLike
from scipy import sparse
from sklearn.base import _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import pairwise_kernels
from sklearn.utils import check_array, check_random_state
from sklearn.utils._param_validation import Interval, StrOptions

from ._lumora_bindings import Likelihood, _fit, _fit_gram
from ._progress import FitProgress
from .exceptions import (
    EmptyModelWarning,
    FitStoppedWarning,
    InputScaleWarning,
    NonFiniteInputError,
    NoStartingBasisError,
    NumericalFailureError,
    NumericalWarning,
)

if TYPE_CHECKING:
    # typing has these from Python 3.10 and 3.11 on; the checker alone needs them.
    from typing_extensions import Concatenate, ParamSpec, TypeGuard

    from ._statistics import CoreStatistics

    _Estimator = TypeVar("_Estimator")
    _FitParams = ParamSpec("_FitParams")
    _Fitted = TypeVar("_Fitted")

#: Kernels understood by name; "precomputed" means X already holds kernel values.
KERNELS = ("linear", "poly", "rbf", "sigmoid", "laplacian", "precomputed")

KernelSpec = Union[str, Callable[..., float]]

_INT32_MAX = 2**31 - 1

#: The estimators' iteration cap: enough for the standard regression and
#: classification problems to converge (Friedman #1 at N = 4000 needs about
#: 24000 iterations); the compiled module keeps 1000.
DEFAULT_MAX_ITER = 50_000


class NumberInterval(Interval):
    """scikit-learn's ``Interval`` without the bools, which are Integral and Real
    to Python but never a count or a scale here."""

    def is_satisfied_by(self, val: Any) -> bool:
        return not isinstance(val, (bool, np.bool_)) and bool(super().is_satisfied_by(val))


def positive_int(high: Optional[int] = None) -> Interval:
    return NumberInterval(Integral, 1, high, closed="both" if high is not None else "left")


def real(low: Optional[float] = None, *, closed: str = "neither") -> Interval:
    """Finite reals above ``low``: an interval open at infinity excludes it."""
    return NumberInterval(Real, low, None, closed=closed)


#: The options every estimator passes to the core, in scikit-learn's
#: vocabulary of constraints (checked by ``_fit_context`` before a fit).
CORE_CONSTRAINTS: dict[str, list[Any]] = {
    "fit_intercept": ["boolean"],
    "max_iter": [positive_int(_INT32_MAX), None],
    "prioritize_addition": ["boolean"],
    "prioritize_deletion": ["boolean"],
    "schedule": [StrOptions({"exact", "fast"})],
    "verbose": ["verbose"],
    "callback": [callable, None],
}

#: The options of the regressors' noise level.
NOISE_CONSTRAINTS: dict[str, list[Any]] = {
    "noise_std": [real(0.0), None],
    "fixed_noise": ["boolean"],
}

#: The kernel estimators' kernel.
KERNEL_CONSTRAINTS: dict[str, list[Any]] = {
    "kernel": [StrOptions(set(KERNELS)), callable],
    "degree": [real(0.0, closed="left")],
    "gamma": [StrOptions({"scale", "auto"}), real(0.0)],
    "coef0": [real()],
}


def core_options(est: Any, *, noise: bool) -> dict[str, Any]:
    """The options every estimator passes to the core, as keyword arguments of
    ``Lumora`` (without ``likelihood`` and ``use_bias``).

    Their types and ranges are checked against the estimator's
    ``_parameter_constraints`` before the fit; what is left is the one rule
    that ties two options together.
    """
    max_iter = DEFAULT_MAX_ITER if est.max_iter is None else est.max_iter
    options: dict[str, Any] = {
        "iterations": int(max_iter),
        "prioritize_addition": bool(est.prioritize_addition),
        "prioritize_deletion": bool(est.prioritize_deletion),
        "schedule": str(est.schedule),
    }
    if noise:
        fixed_noise = bool(est.fixed_noise)
        noise_std = None if est.noise_std is None else float(est.noise_std)
        if fixed_noise and noise_std is None:
            raise ValueError(
                f"{type(est).__name__}: fixed_noise=True needs noise_std, the noise standard "
                "deviation to hold fixed."
            )
        options["fixed_noise"] = fixed_noise
        options["noise_std"] = noise_std
    return options


def random_generator(
    random_state: Union[int, np.random.RandomState, np.random.Generator, None],
) -> Union[np.random.RandomState, np.random.Generator]:
    """scikit-learn's ``check_random_state``, which also passes a NumPy Generator on."""
    if isinstance(random_state, np.random.Generator):
        return random_state
    return check_random_state(random_state)


def check_sample_weight(
    owner: str, sample_weight: Union[ArrayLike, float, None], n_samples: int
) -> Optional[np.ndarray]:
    """Validate ``sample_weight``: None, a number for every sample, or one per sample.

    Returns None for None, else a fresh float64 array of ``n_samples``
    finite, non-negative weights that are not all zero.
    """
    if sample_weight is None:
        return None
    if is_number(sample_weight):
        weights = np.full(n_samples, float(sample_weight))
    else:
        weights = check_array(
            sample_weight, ensure_2d=False, dtype=np.float64, input_name="sample_weight", copy=True
        )
        check_weight_shape(owner, weights.shape, n_samples)
    check_weight_values(owner, weights)
    if not np.any(weights > 0):
        raise zero_weights_error(owner)
    check_weight_sum(owner, weights, "sample_weight")
    return weights


def check_weight_sum(owner: str, weights: Union[np.ndarray, float], names: str) -> None:
    """Refuse weights (or their sum) whose sum leaves the floating-point range.

    Every weighted sum of the fit would overflow with it, which would show up
    as a non-finite kernel or statistics of X although the weights are the cause.
    """
    with np.errstate(over="ignore"):
        total = float(np.sum(weights))
    if not np.isfinite(total):
        raise ValueError(
            f"{owner}: the weights of {names} sum beyond the floating-point range (about "
            "1.8e308). A weight "
            "counts copies of a sample; give weights on the scale of such counts (relative "
            "weights, for example, divided by their mean)."
        )


def check_numeric_targets(owner: str, y: np.ndarray) -> None:
    """Refuse targets that are not numbers (text, for example), which scikit-learn's
    ``y_numeric`` check lets through unless they are objects."""
    if y.dtype.kind not in "biuf":
        raise ValueError(
            f"{owner}: y must be numeric, the real-valued targets of the regression; got an "
            f"array of dtype {y.dtype}. Convert numbers held as text with y.astype(float)."
        )


def is_number(value: Any) -> TypeGuard[Real]:
    return isinstance(value, Real) and not isinstance(value, (bool, np.bool_))


def check_weight_shape(owner: str, shape: tuple[int, ...], n_samples: int) -> None:
    if len(shape) != 1:
        raise ValueError(
            f"{owner}: sample_weight must be 1D, one weight per sample; got an array of "
            f"shape {shape}."
        )
    if shape[0] != n_samples:
        raise ValueError(f"{owner}: sample_weight has {shape[0]} weights for {n_samples} samples.")


def check_weight_values(owner: str, weights: np.ndarray) -> None:
    if not np.all(np.isfinite(weights)) or np.any(weights < 0):
        raise ValueError(f"{owner}: sample_weight must be finite and non-negative.")


def zero_weights_error(owner: str) -> ValueError:
    return ValueError(
        f"{owner}: sample_weight is zero for every sample; at least one weight must be positive."
    )


def weight_total(weights: Optional[np.ndarray], n_samples: int) -> float:
    """The number of samples the weights stand for: their sum, or ``n_samples``."""
    return float(n_samples) if weights is None else float(weights.sum())


def available_memory() -> Optional[int]:
    """Bytes a fit can still allocate: available memory plus free swap (Linux's
    /proc/meminfo), else the free physical pages; None when the system does not say."""
    try:
        with open("/proc/meminfo") as meminfo:
            fields = dict(line.split(":", 1) for line in meminfo)
        return 1024 * sum(int(fields[k].split()[0]) for k in ("MemAvailable", "SwapFree"))
    except (OSError, KeyError, ValueError):
        pass
    try:
        return int(os.sysconf("SC_AVPHYS_PAGES")) * int(os.sysconf("SC_PAGE_SIZE"))
    except (AttributeError, OSError, ValueError):
        return None


def check_fit_memory(owner: str, n_rows: int, n_columns: int, *, gram: bool, remedy: str) -> None:
    """Refuse, before any work, a fit whose basis or Gram matrix cannot fit in memory.

    A fit on the N × K basis holds it twice (the caller's copy and the core's,
    with the bias column); a fit from statistics holds the K × K Gram matrix
    twice. The error says how much and what to do instead of a failed
    allocation after the kernel has been computed.
    """
    size = n_columns + 1
    needed = 2 * 8 * size * (size if gram else n_rows)
    available = available_memory()
    if available is None or needed <= available:
        return
    what = (
        f"the {n_columns} x {n_columns} Gram matrix of the candidate columns"
        if gram
        else f"the {n_rows} x {n_columns} basis"
    )
    raise MemoryError(
        f"{owner}: {what} needs about {_size(needed)} of memory (two copies of 8-byte "
        f"numbers), but only {_size(available)} is available. {remedy}"
    )


def _size(n_bytes: float) -> str:
    if n_bytes >= 2**30:
        return f"{n_bytes / 2**30:.3g} GiB"
    return f"{n_bytes / 2**20:.3g} MiB"


def run_core(
    owner: str,
    basis: Union[np.ndarray, CoreStatistics],
    targets: Optional[np.ndarray],
    *,
    likelihood: Likelihood,
    use_bias: bool,
    progress: Optional[FitProgress] = None,
    weights: Optional[np.ndarray] = None,
    **options: Any,
) -> dict[str, Any]:
    """One fit of the core, with its failures turned into estimator-level errors.

    The fit reads the basis and the targets, or (Gaussian fits) only their
    sufficient statistics when ``basis`` holds them and ``targets`` is None.

    The core starts a model without bias column from the single column that
    best matches the targets, and refuses to start when even that column
    explains less than the initial noise guess (a tenth of the targets'
    standard deviation). That is a property of the data and options, so it
    is reported as a ``ValueError`` naming the remedies.

    The fit reports to ``progress`` and ends with its summary line and
    warnings (``finish_fit``).
    """
    result = fit_core(
        owner,
        basis,
        targets,
        likelihood=likelihood,
        use_bias=use_bias,
        progress=progress,
        weights=weights,
        **options,
    )
    finish_fit(owner, result, options["iterations"], progress)
    return result


def fit_core(
    owner: str,
    basis: Union[np.ndarray, CoreStatistics],
    targets: Optional[np.ndarray],
    *,
    likelihood: Likelihood,
    use_bias: bool,
    progress: Optional[FitProgress] = None,
    interrupt_check: Optional[Callable[[], None]] = None,
    weights: Optional[np.ndarray] = None,
    **options: Any,
) -> dict[str, Any]:
    """The fit of ``run_core`` without its closing report, safe to run in a thread.

    The core computes with the interpreter lock released; ``interrupt_check``
    is called every few tens of milliseconds, and an exception it raises ends
    the fit.
    """
    reporting: dict[str, Any] = {"interrupt_check": interrupt_check}
    if progress is not None:
        # Without targets the basis holds the statistics.
        progress.start(
            int(cast("CoreStatistics", basis).n_samples) if targets is None else len(targets)
        )
        if progress.interval is not None:
            reporting.update(progress=progress, progress_interval=progress.interval)
    try:
        if targets is None:
            # The statistics hold the weights already (BᵀWB, BᵀWt, Σw).
            result = _fit_gram(
                *cast("CoreStatistics", basis).arguments(),
                use_bias=use_bias,
                **options,
                **reporting,
            )
        else:
            # The core reads float64 arrays of any memory layout without a copy.
            result = _fit(
                np.asarray(basis, dtype=np.float64),
                np.asarray(targets, dtype=np.float64),
                likelihood=likelihood,
                use_bias=use_bias,
                weights=weights,
                **options,
                **reporting,
            )
    except NonFiniteInputError as exc:
        # X, y and the kernel parameters were checked to be finite, and a
        # callable kernel's values too, so a non-finite basis is a named kernel
        # that overflowed; the core checks every entry once.
        raise kernel_overflow_error(owner) from exc
    except NoStartingBasisError as exc:
        raise ValueError(
            f"{owner}: the fit cannot start because no basis function explains the "
            "targets better than the initial noise estimate (the targets are nearly "
            "orthogonal to every column). Set fit_intercept=True, choose another kernel "
            "or kernel parameters, or give a smaller starting noise_std."
        ) from exc
    except NumericalFailureError as exc:
        # The core's own message stays attached as the cause.
        noise_hint = (
            ", or give a noise_std closer to the actual noise level of y"
            if "noise_std" in options
            else ""
        )
        raise ValueError(
            f"{owner}: the fit broke down numerically: the values of X, y or the "
            "options push the computation out of floating-point range. Rescale X and y "
            f"(for example standardise them){noise_hint}."
        ) from exc
    # The keys as the package reads them, on the Python side of the core's result.
    return cast("dict[str, Any]", result)


def finish_fit(
    owner: str,
    result: dict[str, Any],
    max_iter: int,
    progress: Optional[FitProgress],
) -> None:
    """The summary line of a completed fit, then its warnings (attributed to the
    code that called ``fit``)."""
    where = owner if progress is None else progress.prefix
    if progress is not None:
        progress.finish(result)
    lines = [line.strip() for line in result["warnings"]]
    if lines:
        more = f" ({len(lines) - 1} more in this fit)" if len(lines) > 1 else ""
        warn_caller(f"{where}: {lines[0]}{more}", NumericalWarning)
    if result["stopped"]:
        warn_caller(
            f"{where}: the callback stopped the fit after {result['n_iter']} iterations; "
            "the model is the one reached so far.",
            FitStoppedWarning,
        )
    elif result["status"] == 1 and result["n_iter"] >= max_iter:
        warn_caller(
            f"{where} reached max_iter={max_iter} before the marginal "
            "likelihood converged; increase max_iter.",
            ConvergenceWarning,
        )


def fit_figures(result: dict[str, Any]) -> dict[str, Any]:
    """The fitted attributes that say how a fit went."""
    return {
        "n_added_": int(result["n_added"]),
        "n_deleted_": int(result["n_deleted"]),
        "n_reestimated_": int(result["n_reestimated"]),
        "n_noise_updates_": int(result["n_noise_updates"]),
        "n_polishes_": int(result["n_polishes"]),
        "n_newton_steps_": int(result["n_newton_steps"]),
        "n_rebuilds_": int(result["n_rebuilds"]),
        "converged_": bool(result["status"] == 0),
    }


_Result = TypeVar("_Result")


def run_in_threads(
    jobs: Sequence[Callable[[Callable[[], None]], _Result]], n_jobs: int
) -> list[_Result]:
    """Run ``jobs`` in up to ``n_jobs`` threads; their results in the order of ``jobs``.

    Every job receives an interrupt check to pass to the core. Once a job
    fails, or the calling thread is interrupted (Ctrl-C reaches the main
    thread only), the check raises in the other jobs, so that they end within
    a fraction of a second, and the failure is raised here.
    """
    cancelled = threading.Event()

    def interrupt_check() -> None:
        if cancelled.is_set():
            raise KeyboardInterrupt

    with ThreadPoolExecutor(max_workers=n_jobs) as pool:
        futures: list[Future] = [pool.submit(job, interrupt_check) for job in jobs]
        try:
            wait(futures, return_when=FIRST_EXCEPTION)
            failed = [f for f in futures if f.done() and f.exception() is not None]
            if failed:
                raise failed[0].exception()  # type: ignore[misc]
        except BaseException:
            cancelled.set()
            for future in futures:
                future.cancel()
            raise
        return [future.result() for future in futures]


def keeps_state_on_failure(
    fit: Callable[Concatenate[_Estimator, _FitParams], _Fitted],
) -> Callable[Concatenate[_Estimator, _FitParams], _Fitted]:
    """Make ``fit`` all or nothing.

    The fit runs on a private copy of the estimator, so that every attribute
    it derives (the resolved gamma, ``n_features_in_``, the weights) is built
    there, and the estimator takes all of them in one assignment of its
    ``__dict__`` when the fit returns. A prediction in another thread meanwhile
    sees the previous fit throughout, never old weights with a new kernel;
    when the fit raises (Ctrl-C included) the estimator is left untouched.
    The signature of ``fit`` is kept, for the type checker as for ``inspect``.
    """

    @functools.wraps(fit)
    def wrapper(
        self: _Estimator, /, *args: _FitParams.args, **kwargs: _FitParams.kwargs
    ) -> _Fitted:
        work = object.__new__(type(self))
        work.__dict__.update(self.__dict__)
        fit(work, *args, **kwargs)
        # Parameters set while the fit ran stay set; the rest is the new fit.
        fitted = {k: v for k, v in work.__dict__.items() if _is_fitted_name(k)}
        current = {k: v for k, v in self.__dict__.items() if not _is_fitted_name(k)}
        self.__dict__ = {**current, **fitted}
        return cast("_Fitted", self)

    return wrapper


_Method = TypeVar("_Method", bound=Callable[..., Any])


def checks_parameters(fit: _Method) -> _Method:
    """scikit-learn's ``_fit_context``: the estimator's ``_parameter_constraints``
    are checked before ``fit`` runs, and not again in what it calls. Typed, so
    that ``fit`` keeps its signature."""
    return cast(_Method, _fit_context(prefer_skip_nested_validation=True)(fit))


def _is_fitted_name(name: str) -> bool:
    """Attributes a fit derives: scikit-learn's trailing underscore, or private."""
    return name.endswith("_") or name.startswith("_")


def reads_one_fit(method: _Method) -> _Method:
    """Let a prediction method read one fit from start to end.

    The method runs on a copy of the estimator's attributes taken in one step,
    so that a refit publishing its attributes meanwhile cannot give it the
    weights of one fit and the kernel of another.
    """

    @functools.wraps(method)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        view = object.__new__(type(self))
        view.__dict__ = dict(self.__dict__)
        return method(view, *args, **kwargs)

    return cast(_Method, wrapper)


def kept_nothing(result: dict[str, Any], n_columns: int) -> bool:
    """Whether a fit kept no basis column besides the bias column (index ``n_columns``)."""
    return bool(np.all(np.asarray(result["relevant_idx"]) >= n_columns))


def warn_empty_model(owner: str, remedy: str, which: str = "") -> None:
    warn_caller(
        f"{owner} kept no basis function besides the intercept{which}, which makes a "
        f"constant model. {remedy}",
        EmptyModelWarning,
    )


def warn_caller(message: str, category: type[Warning]) -> None:
    """``warnings.warn`` attributed to the first caller outside Vandrel (and
    outside scikit-learn's wrapper of ``fit``): the line that called ``fit``."""
    level = 1
    frame = sys._getframe(1)
    while frame.f_back is not None and frame.f_globals.get("__name__", "").startswith(
        ("vandrel.", "sklearn.base")
    ):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level + 1)


def light_weights_cause(total: float, count: int) -> Optional[str]:
    """Why weights of total ``total`` over ``count`` samples may have left a model
    empty, or None when they count at least one sample each on average.

    A weight counts copies of a sample, so weights of mean below 1 give the fit
    the evidence of fewer samples than there are: small relative weights make
    every basis function look like noise.
    """
    if total >= count:
        return None
    return (
        f"The sample weights sum to {total:.3g} over {count} samples: a weight counts "
        f"copies of a sample, so the fit had the evidence of only {total:.3g} samples, too "
        "little to support a basis function. If the weights are relative, scale them to a "
        "mean of 1."
    )


#: A stationary kernel's inputs are badly scaled when the spreads of two
#: features differ by more than this factor (their squared distances by its square).
SPREAD_RATIO = 100.0
#: A regression interpolates when it keeps this fraction of its training samples ...
INTERPOLATING_FRACTION = 0.9
#: ... with a noise standard deviation below this fraction of the targets'.
INTERPOLATING_NOISE = 0.01
#: Candidate centres limit a model that keeps this fraction of them.
LIMITING_CENTRES = 0.8


def warn_input_scale(owner: str, kernel: Any, X: Any) -> None:
    """InputScaleWarning when a stationary kernel meets features whose spreads
    differ by more than ``SPREAD_RATIO`` (constant features aside)."""
    if not isinstance(kernel, str) or kernel not in ("rbf", "laplacian") or X.shape[1] < 2:
        return
    with np.errstate(over="ignore", invalid="ignore"):
        if sparse.issparse(X):
            mean = np.asarray(X.mean(axis=0)).ravel()
            squares = np.asarray(X.multiply(X).mean(axis=0)).ravel()
            spreads = np.sqrt(np.maximum(squares - mean**2, 0.0))
        else:
            spreads = np.std(X, axis=0)
    spreads = spreads[spreads > 0]
    if len(spreads) < 2 or not np.all(np.isfinite(spreads)):
        return
    ratio = spreads.max() / spreads.min()
    if ratio > SPREAD_RATIO:
        warn_caller(
            f"{owner}: the standard deviations of the features of X range from "
            f"{spreads.min():.3g} to {spreads.max():.3g}, a factor of {ratio:.3g}, and the "
            f"{kernel!r} kernel measures one distance over all of them, so that the features "
            "of small spread barely count. Standardise X (for example with StandardScaler "
            "in a pipeline).",
            InputScaleWarning,
        )


def check_basis_finite(owner: str, basis: np.ndarray) -> None:
    """Refuse a basis that overflowed while it was computed from finite inputs.

    X itself is checked to be finite, but a kernel of extreme inputs (distances
    near 1e300, powers of huge values) can still overflow to inf or NaN.
    """
    if not np.all(np.isfinite(basis)):
        raise kernel_overflow_error(owner)


def kernel_overflow_error(owner: str) -> ValueError:
    return ValueError(
        f"{owner}: the kernel of X has non-finite values: the inputs are too large "
        "for this kernel. Rescale X (for example standardise it), or choose a smaller "
        "gamma or another kernel."
    )


def embed_result(
    result: dict[str, Any], columns: np.ndarray, n_columns: int, use_bias: bool
) -> tuple[np.ndarray, float, np.ndarray, np.ndarray]:
    """Spread one fit over a fixed list of basis columns.

    ``columns`` lists (ascending) the caller's columns the attributes are laid
    out over; it contains every relevant column of ``result`` except the bias
    column, whose index is ``n_columns``. A column the fit pruned gets weight
    0, prior precision ``inf`` and zero rows and columns in the covariance,
    which is the posterior of a weight held at 0 by an infinite precision.

    Returns ``(weights, intercept, alpha, sigma)``; ``sigma`` covers
    ``columns`` followed by the intercept when ``use_bias``.
    """
    idx = np.asarray(result["relevant_idx"], dtype=np.int64)
    is_bias = idx == n_columns
    size = len(columns) + int(use_bias)
    pos = np.empty(len(idx), dtype=np.int64)
    pos[~is_bias] = np.searchsorted(columns, idx[~is_bias])
    pos[is_bias] = len(columns)

    full_mean = np.zeros(size)
    full_mean[pos] = result["mean"]
    sigma = np.zeros((size, size))
    sigma[np.ix_(pos, pos)] = result["covariance"]
    alpha = np.full(len(columns), np.inf)
    alpha[pos[~is_bias]] = np.asarray(result["alpha"])[~is_bias]
    intercept = float(full_mean[-1]) if use_bias else 0.0
    return full_mean[: len(columns)], intercept, alpha, sigma


def candidate_centres(weights: Optional[np.ndarray]) -> Optional[np.ndarray]:
    """The training samples whose kernel functions are candidate basis functions.

    A sample of weight 0 is absent from the fit, so it cannot be a relevance
    vector either (as in SVR, whose solver drops such samples). None stands
    for every sample.
    """
    if weights is None or np.all(weights > 0):
        return None
    return np.flatnonzero(weights > 0)


def on_training_samples(
    result: dict[str, Any], centres: Optional[np.ndarray], n_samples: int
) -> dict[str, Any]:
    """A fit over the kernel columns of ``centres``, indexed by training sample.

    ``relevant_idx`` then holds indices into the training samples, and the bias
    column's index becomes ``n_samples``, as in a fit over every sample.
    """
    if centres is None:
        return result
    idx = np.asarray(result["relevant_idx"], dtype=np.int64)
    mapped = np.full(len(idx), n_samples, dtype=np.int64)
    is_centre = idx < len(centres)
    mapped[is_centre] = centres[idx[is_centre]]
    return {**result, "relevant_idx": mapped}


def input_variance(X: Any, weights: Optional[np.ndarray]) -> float:
    """The variance of all entries of X, each row counted by its weight.

    With weights of one this is ``X.var()`` to the bit: the same sums in the
    same order. Rows of weight 0 are left out rather than multiplied by 0.
    """
    if sparse.issparse(X):
        # As scikit-learn's SVR for sparse X: E[x²] − E[x]², without a dense copy.
        if weights is None:
            return float(X.multiply(X).mean() - X.mean() ** 2)
        total = X.shape[1] * float(weights.sum())
        mean = float((weights @ X).sum()) / total
        return float((weights @ X.multiply(X)).sum()) / total - mean**2
    if weights is None:
        return float(X.var())
    if not np.all(weights > 0):
        keep = weights > 0
        X, weights = X[keep], weights[keep]
    column = weights[:, None]
    total = X.shape[1] * float(weights.sum())
    mean = (column * X).sum() / total
    return float((column * np.square(X - mean)).sum() / total)


def with_bias(basis: np.ndarray, use_bias: bool) -> np.ndarray:
    """The design matrix as the core saw it: the bias column of ones appended last."""
    if not use_bias:
        return basis
    return np.hstack([basis, np.ones((basis.shape[0], 1))])


def quadratic_form(phi: np.ndarray, sigma: np.ndarray) -> np.ndarray:
    """Row-wise φᵀ Σ φ, the posterior variance of the latent function at each row."""
    return np.einsum("nr,rs,ns->n", phi, sigma, phi)


@dataclass(frozen=True)
class KernelColumns:
    """X ↦ k(X, Y): the kernel columns at fixed inputs Y for any block of rows X.

    A plain picklable object, so that Dask workers can build the kernel
    basis of their own blocks.
    """

    owner: str
    kernel: KernelSpec
    Y: np.ndarray
    gamma: float
    degree: float
    coef0: float

    def __call__(self, X: np.ndarray) -> np.ndarray:
        if callable(self.kernel):
            values = np.asarray(pairwise_kernels(X, self.Y, metric=self.kernel), dtype=np.float64)
            # Cheap next to one Python call per pair; a None from the callable
            # arrives here as NaN.
            if not np.all(np.isfinite(values)):
                raise ValueError(
                    f"{self.owner}: the kernel callable returned a value that is "
                    "not a finite number (NaN, an infinity or None) for some pair of inputs; "
                    "it must return a finite float for every pair."
                )
            return values
        return np.asarray(
            pairwise_kernels(
                X,
                self.Y,
                metric=self.kernel,
                filter_params=True,
                gamma=self.gamma,
                degree=self.degree,
                coef0=self.coef0,
            ),
            dtype=np.float64,
        )


@dataclass(frozen=True)
class ColumnSelection:
    """X ↦ X[:, columns], for blocks of rows of a precomputed kernel."""

    columns: np.ndarray

    def __call__(self, X: np.ndarray) -> np.ndarray:
        return np.asarray(X[:, self.columns], dtype=np.float64)


def identity_basis(X: np.ndarray) -> np.ndarray:
    """The rows of X as they are: the basis of a linear model."""
    return X


def reset_features(est: Any, n_features: int, names: Optional[np.ndarray] = None) -> None:
    """What ``validate_data(reset=True)`` records: the number of features, and
    their ``names`` when the inputs had string column names."""
    est.n_features_in_ = n_features
    if names is not None:
        est.feature_names_in_ = names
    elif hasattr(est, "feature_names_in_"):
        del est.feature_names_in_


class KernelMixin:
    """Kernel basis for the relevance vector estimators.

    The candidate basis functions are k(·, x_n) for every training input x_n,
    evaluated with ``sklearn.metrics.pairwise.pairwise_kernels``.
    """

    kernel: KernelSpec
    gamma: Union[str, float]
    degree: float
    coef0: float
    relevant_indices_: np.ndarray
    relevance_vectors_: np.ndarray

    def _check_kernel_params(
        self, X: Any, variance: Optional[float] = None, weights: Optional[np.ndarray] = None
    ) -> None:
        """Resolve gamma (the constraints have checked the kernel's parameters).

        ``variance`` is that of all entries of X when the caller has it
        already (X need then provide only its shape); otherwise it is computed
        from X, each row counted by its weight in ``weights``.
        """
        owner = type(self).__name__
        if self.kernel == "precomputed" and sparse.issparse(X):
            raise ValueError(
                f"{owner}: with kernel='precomputed', X must be a dense Gram matrix, "
                "not a sparse one."
            )
        if self.kernel == "precomputed" and X.shape[0] != X.shape[1]:
            raise ValueError(
                f"{owner}: with kernel='precomputed', X must be the square Gram matrix of "
                f"the training samples, got shape {X.shape}."
            )
        gamma = self.gamma
        n_features = X.shape[1]
        if gamma == "auto":
            self._gamma = 1.0 / n_features
        elif gamma == "scale":
            # As in scikit-learn's SVR: the exponent of an RBF kernel is then
            # of order one for inputs of any scale and dimension. Weighted
            # samples count by their weights, as repeated samples would.
            if variance is None:
                variance = input_variance(X, weights)
            self._gamma = 1.0 / (n_features * variance) if variance > 0 else 1.0
        else:
            self._gamma = float(gamma)

    def _kernel(self, X: np.ndarray, Y: np.ndarray) -> np.ndarray:
        """k(X, Y) for fresh inputs X and stored inputs Y (rows are samples)."""
        return self._kernel_columns(Y)(X)

    def _kernel_columns(self, Y: np.ndarray) -> KernelColumns:
        """The kernel against the fixed inputs Y, as a function of the rows X."""
        return KernelColumns(
            type(self).__name__, self.kernel, Y, self._gamma, self.degree, self.coef0
        )

    def _training_basis(self, X: np.ndarray, centres: Optional[np.ndarray] = None) -> np.ndarray:
        """The kernel columns of the training samples ``centres`` (None: all)."""
        if self.kernel == "precomputed":
            return X if centres is None else X[:, centres]
        if centres is not None:
            if callable(self.kernel):
                return self._kernel(X, X[centres])
            return self._kernel(X[centres], X).T
        gram = self._kernel(X, X)
        if callable(self.kernel):
            return gram
        # The named kernels are symmetric, so the transposed view is the same
        # Gram matrix (to rounding) in the column-major order the core reads
        # without a transposing copy.
        return gram.T

    def _check_prediction_kernel(self, X: np.ndarray, relevant: np.ndarray) -> None:
        """Refuse a fit whose kernel cannot be evaluated again at its own inputs.

        For finite but extreme inputs the training Gram matrix can be finite
        (a point's distance to itself is exactly 0 there) while the kernel
        between two separately given huge points is inf - inf = NaN, so that
        the fitted model would predict NaN even at the training inputs.
        """
        if self.kernel == "precomputed" or len(relevant) == 0:
            return
        check_basis_finite(type(self).__name__, self._kernel(X, X[relevant]))

    def _relevance_basis(self, X: np.ndarray) -> np.ndarray:
        """Kernel between X and the relevance vectors only."""
        if self.kernel == "precomputed":
            # X holds k(x, x_n) for every training sample n; keep the relevant ones.
            return X[:, self.relevant_indices_]
        if len(self.relevant_indices_) == 0:
            return np.zeros((X.shape[0], 0))
        basis = self._kernel(X, self.relevance_vectors_)
        check_basis_finite(type(self).__name__, basis)
        return basis

    def _empty_model_remedy(self, weights_cause: Optional[str] = None) -> str:
        """The likely cause of an intercept-only fit of this kernel, and the remedy;
        ``weights_cause`` (from ``light_weights_cause``) when the weights are to blame."""
        if weights_cause is not None:
            return weights_cause
        if self.kernel == "precomputed":
            return (
                "The precomputed kernel is probably too wide: its values barely change "
                "from one training sample to another. Use a narrower kernel (for an RBF "
                "kernel a larger gamma) on standardised inputs."
            )
        return (
            "The kernel is probably too wide for the spacing of the inputs (gamma too "
            "small), or the inputs are badly scaled. Standardise X (for example with "
            "StandardScaler) and choose gamma by cross-validation; gamma='scale' adapts "
            "it to the scale of the inputs."
        )

    def _more_kernel_tags(self, tags: Any) -> Any:
        tags.input_tags.pairwise = self.kernel == "precomputed"
        # Kernels of sparse X as pairwise_kernels computes them.
        tags.input_tags.sparse = self.kernel != "precomputed" and not callable(self.kernel)
        return tags
