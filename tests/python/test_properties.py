"""Property tests of input handling, for the compiled module and the estimators.

Every generated call must end in one of two ways: a result dictionary that
describes a finite model with consistent shapes, or one of the documented
exceptions with its documented message. On top of that, a few metamorphic
properties must hold for any input:

* the element type and memory layout of an array change nothing beyond the
  float64 values that NumPy's cast produces from it (same result bit for bit,
  or the same exception with the same message);
* a fit does not depend on what the same estimator object did before;
* errors that follow from the inputs alone (shape, convertibility,
  non-finite values, invalid noise options, empty axes) are the predicted ones,
  and in the documented order: basis before targets, conversion before the
  row-count check, the row-count check before the noise options;
* scaling a column by a power of two rescales its weight exactly.

Sizes stay at most 60 x 60 so that the whole file runs in seconds with the
default profile; see ``_hypothesis_profiles`` for the larger run.
"""

from __future__ import annotations

import re
import warnings
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import pytest
from _hypothesis_profiles import profile, scaled
from _problems import RESULT_KEYS
from hypothesis import event, example, given, note
from hypothesis import strategies as st

try:
    from numpy.exceptions import ComplexWarning
except ImportError:  # NumPy < 1.25, the lowest supported
    from numpy import ComplexWarning
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils._param_validation import InvalidParameterError

from vandrel import (
    RVC,
    RVR,
    ARDRegressor,
    EmptyModelWarning,
    FewCentresWarning,
    InputScaleWarning,
    InterpolationWarning,
    NonFiniteInputError,
    NoStartingBasisError,
    NumericalFailureError,
)
from vandrel._lumora_bindings import Likelihood, Lumora

MAX_SIDE = 60

# A cap far beyond what a converging fit needs. Fits that never settle (a
# Bernoulli model can cycle between two states) run to the cap, so it is kept
# to what such a fit runs through in seconds; the largest 32-bit cap has its own
# memory test.
HUGE_ITERATIONS = 2**16

# Messages the module may raise, by exception class. Fixed texts are matched
# whole; the linear-algebra library's dimension errors name the operation and
# the shapes, so only their fixed part is matched.
DOCUMENTED_MESSAGES = {
    RuntimeError: [
        re.escape(text)
        for text in (
            "basis must be 2D",
            "targets must be 1D",
            "basis must be convertible to float64",
            "targets must be convertible to float64",
            "arma::memory::acquire(): requested size is too large",
            "stddev(): object has no elements",
            "index_max(): object has no elements",
        )
    ]
    + [r".*: incompatible matrix dimensions: \d+x\d+ and \d+x\d+"],
    NoStartingBasisError: [re.escape("Error: no relevant basis function at initialization")],
    # The library's own failures inside a fit are numerical failures too.
    NumericalFailureError: [
        re.escape(text)
        for text in (
            "Error: numerical failure during inference",
            "chol(): decomposition failed",
            "inv(): matrix is singular",
            "solve(): solution not found",
        )
    ],
    NonFiniteInputError: [
        re.escape("basis must contain only finite values"),
        re.escape("targets must contain only finite values"),
    ],
    ValueError: [
        re.escape(text)
        for text in (
            "Error: noise_std must be set when fixed_noise is true",
            "Error: noise_std must be positive",
            "Error: noise_std must be finite",
            "Error: Bernoulli targets must lie in [0, 1]",
        )
    ],
}

# Values that sit at the edges of float64: non-finite, the largest and smallest
# normal magnitudes, a subnormal, and signed zero.
SPECIAL_VALUES = [
    np.nan,
    np.inf,
    -np.inf,
    1e300,
    -1e300,
    1e-300,
    -1e-300,
    5e-324,
    np.finfo(np.float64).max,
    0.0,
    -0.0,
]


# ---------------------------------------------------------------------------
# Outcomes of one call


@dataclass
class Outcome:
    result: Optional[dict] = None
    error: Optional[BaseException] = None
    complex_warnings: int = 0

    def describe(self) -> str:
        if self.error is not None:
            return f"{type(self.error).__name__}: {self.error}"
        return f"fit with relevant_idx={self.result['relevant_idx'].tolist()}"


def call(estimator: Lumora, basis: Any, targets: Any) -> Outcome:
    """Run one inference, keeping the exception instead of raising it.

    NumPy's cast of a complex array to float64 drops the imaginary part and
    warns with ComplexWarning. Under an "error" warning filter (as the test
    suite runs) that warning aborts the cast, and the module reports the array
    as not convertible; here the warning is recorded instead, so the fit sees
    the real parts, as it would in a program with default filters.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = Outcome(result=estimator.inference(basis, targets))
        except Exception as exc:  # classified by the caller
            outcome = Outcome(error=exc)
    others = [w for w in caught if not issubclass(w.category, ComplexWarning)]
    assert not others, [str(w.message) for w in others]
    outcome.complex_warnings = len(caught) - len(others)
    return outcome


def same_outcome(a: Outcome, b: Outcome) -> bool:
    if (a.error is None) != (b.error is None):
        return False
    if a.error is not None:
        return type(a.error) is type(b.error) and str(a.error) == str(b.error)
    for key in RESULT_KEYS:
        x, y = a.result[key], b.result[key]
        if isinstance(x, np.ndarray):
            if x.dtype != y.dtype or not np.array_equal(x, y, equal_nan=x.dtype.kind == "f"):
                return False
        elif not (x == y or (np.isnan(x) and np.isnan(y))):
            return False
    return True


def is_documented_error(exc: BaseException) -> bool:
    if type(exc) in DOCUMENTED_MESSAGES:
        return any(re.fullmatch(pattern, str(exc)) for pattern in DOCUMENTED_MESSAGES[type(exc)])
    return type(exc) in (IndexError, MemoryError)


def check_fit(result: dict, n_columns: int, options: dict) -> None:
    """A returned fit is a finite model of consistent shape."""
    assert list(result) == RESULT_KEYS
    idx = result["relevant_idx"]
    m = len(idx)
    assert idx.dtype == np.int64 and idx.shape == (m,)
    assert np.all(np.diff(idx) > 0), "relevant_idx must be strictly ascending"
    use_bias = options["use_bias"]
    if m:
        assert idx[0] >= 0 and idx[-1] < n_columns + use_bias
    if use_bias:
        # The bias column starts the model and is never deleted.
        assert m >= 1 and idx[-1] == n_columns

    for key, shape in (("mean", (m,)), ("alpha", (m,)), ("covariance", (m, m))):
        value = result[key]
        assert value.dtype == np.float64 and value.shape == shape, key
        assert np.all(np.isfinite(value)), key
    # A precision is positive in exact arithmetic, but S^2 / (Q^2 - S) for targets
    # near 1e300 is around 1e-600 and rounds to 0, so only a sign is required.
    assert np.all(result["alpha"] >= 0), "prior precisions are not negative"

    n_iter, status = result["n_iter"], result["status"]
    assert type(n_iter) is int and type(status) is int
    trace = result["log_marginal_likelihood_trace"]
    assert trace.dtype == np.float64 and trace.shape == (n_iter,)
    # A non-finite evidence is a numerical failure, never a fitted model.
    assert np.all(np.isfinite(trace)), "log marginal likelihood trace"
    assert status in (0, 1)
    assert 0 <= n_iter <= options["iterations"]
    if m == 0:
        assert status == 1
    elif n_iter < options["iterations"]:
        assert status == 0, "a fit that stopped before the cap converged"

    beta = result["beta"]
    assert type(beta) is float
    if options["likelihood"] == Likelihood.Gaussian:
        assert np.isfinite(beta) and beta > 0
        if options["fixed_noise"]:
            assert beta == 1.0 / (options["noise_std"] * options["noise_std"])
    else:
        assert np.isnan(beta)


# ---------------------------------------------------------------------------
# What the module sees, and the errors that follow from it alone


def as_float64(array: Any) -> Optional[np.ndarray]:
    """The float64 array that NumPy's forced cast makes of ``array``, or None."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ComplexWarning)
        try:
            return np.asarray(array).astype(np.float64, order="C")
        except (TypeError, ValueError):
            return None


def predicted_error(
    basis: Optional[np.ndarray], targets: Optional[np.ndarray], options: dict
) -> Optional[tuple[type, str]]:
    """The error that the inputs and options alone imply, in the order of checks.

    Returns (exception type, message regex) or None when only the fit itself can
    tell (it may succeed or fail numerically).
    """
    for name, array, ndim in (("basis", basis, 2), ("targets", targets, 1)):
        if array is None:
            return RuntimeError, re.escape(f"{name} must be convertible to float64")
        if array.ndim != ndim:
            return RuntimeError, re.escape(f"{name} must be {ndim}D")
        if not np.all(np.isfinite(array)):
            return NonFiniteInputError, re.escape(f"{name} must contain only finite values")
    n, k = basis.shape
    if len(targets) != n:
        return RuntimeError, r".*: incompatible matrix dimensions: .*"
    if options["likelihood"] == Likelihood.Bernoulli and np.any((targets < 0) | (targets > 1)):
        return ValueError, re.escape("Error: Bernoulli targets must lie in [0, 1]")
    if options["likelihood"] == Likelihood.Gaussian:
        noise_std = options["noise_std"]
        if noise_std is None:
            if options["fixed_noise"]:
                return ValueError, re.escape(
                    "Error: noise_std must be set when fixed_noise is true"
                )
            if n == 0:
                return RuntimeError, re.escape("stddev(): object has no elements")
        elif np.isinf(noise_std):
            return ValueError, re.escape("Error: noise_std must be finite")
        elif not noise_std > 0:
            return ValueError, re.escape("Error: noise_std must be positive")
    if k == 0 and not options["use_bias"]:
        return RuntimeError, re.escape("index_max(): object has no elements")
    return None


# ---------------------------------------------------------------------------
# Strategies


sides = st.one_of(st.sampled_from([0, 1, 2, 3]), st.integers(0, MAX_SIDE))


@st.composite
def value_matrices(draw, n: int, k: int) -> np.ndarray:
    """An n x k float64 matrix with the structures that trouble a solver."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["normal", "integers", "binary", "rbf", "zeros", "constant"]))
    if kind == "normal":
        values = rng.standard_normal((n, k))
    elif kind == "integers":
        values = rng.integers(-5, 6, size=(n, k)).astype(np.float64)
    elif kind == "binary":
        values = rng.integers(0, 2, size=(n, k)).astype(np.float64)
    elif kind == "rbf":
        x, centres = rng.uniform(-3, 3, n), rng.uniform(-3, 3, k)
        values = np.exp(-((x[:, None] - centres[None, :]) ** 2))
    elif kind == "zeros":
        values = np.zeros((n, k))
    else:
        values = np.full((n, k), draw(st.sampled_from([1.0, -2.5, 1e-200, 1e200])))

    if n and k:
        for _ in range(draw(st.integers(0, 3))):
            edit = draw(st.sampled_from(["duplicate", "negate", "constant", "zero", "scale"]))
            j, source = draw(st.integers(0, k - 1)), draw(st.integers(0, k - 1))
            if edit == "duplicate":
                values[:, j] = values[:, source]
            elif edit == "negate":
                values[:, j] = -values[:, source]
            elif edit == "constant":
                values[:, j] = 1.0
            elif edit == "zero":
                values[:, j] = 0.0
            else:
                with np.errstate(over="ignore", under="ignore"):
                    values[:, j] *= 10.0 ** draw(st.integers(-300, 300))
        for _ in range(draw(st.sampled_from([0] * 6 + [1, 2]))):
            values[draw(st.integers(0, n - 1)), draw(st.integers(0, k - 1))] = draw(
                st.sampled_from(SPECIAL_VALUES)
            )
    return values


@st.composite
def target_vectors(draw, basis: np.ndarray, likelihood: Likelihood) -> np.ndarray:
    n, k = basis.shape
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    length = draw(st.sampled_from([n] * 12 + [n + 1] + ([n - 1] if n else [])))
    kinds = ["combination", "normal", "constant", "labels", "huge", "tiny"]
    if likelihood == Likelihood.Bernoulli:
        kinds = ["labels"] * 4 + kinds
    kind = draw(st.sampled_from(kinds))
    if kind == "combination" and length == n and k:
        # A sparse combination of the columns plus a little noise: the kind of
        # targets for which a fit has something to find.
        weights = np.where(rng.random(k) < 0.2, rng.standard_normal(k), 0.0)
        with np.errstate(all="ignore"):
            values = np.nan_to_num(basis) @ weights + 0.1 * rng.standard_normal(n)
    elif kind == "constant":
        values = np.full(length, draw(st.sampled_from([0.0, 1.0, -3.0])))
    elif kind == "labels":
        values = rng.integers(0, 2, size=length).astype(np.float64)
    elif kind == "huge":
        values = 1e300 * rng.standard_normal(length)
    elif kind == "tiny":
        values = 1e-300 * rng.standard_normal(length)
    else:
        values = rng.standard_normal(length)
    if length and draw(st.sampled_from([False] * 9 + [True])):
        values[draw(st.integers(0, length - 1))] = draw(st.sampled_from(SPECIAL_VALUES))
    return values


DTYPES = [
    "float64",
    "float64",
    "float64",
    "float32",
    "int64",
    "int8",
    "bool",
    "complex",
    "object",
    "str",
]
LAYOUTS = ["C", "F", "strided", "negative", "transposed"]


def with_dtype(values: np.ndarray, dtype: str, rng: np.random.Generator) -> np.ndarray:
    """The values stored in another element type, cast as a caller might."""
    # Element-wise operations on a 0-d array give NumPy scalars, not arrays.
    return np.asarray(_cast(values, dtype, rng))


def _cast(values: np.ndarray, dtype: str, rng: np.random.Generator) -> Any:
    with np.errstate(all="ignore"):
        if dtype == "float32":
            return values.astype(np.float32)
        if dtype in ("int64", "int8"):
            # Casting NaN or an out-of-range value to an integer type gives some
            # integer; whatever it is, the module must see the same one.
            return np.round(values).astype(dtype)
        if dtype == "bool":
            return values != 0
        if dtype == "complex":
            return values + 1j * rng.standard_normal(values.shape)
        if dtype == "object":
            return values.astype(object)
        if dtype == "str":
            return values.astype(str)
    return values


def with_layout(array: np.ndarray, layout: str) -> np.ndarray:
    """The same elements in another memory layout (a view wherever possible)."""
    if array.ndim == 0:
        return array
    if layout == "F":
        return np.asfortranarray(array)
    if layout == "strided":
        steps = (2, 3, 2)[: array.ndim]
        wide = np.zeros(tuple(s * max(d, 1) for s, d in zip(steps, array.shape)), dtype=array.dtype)
        view = wide[tuple(slice(None, s * d, s) for s, d in zip(steps, array.shape))]
        view[...] = array
        return view
    if layout == "negative":
        flipped = tuple(slice(None, None, -1) for _ in range(array.ndim))
        return np.ascontiguousarray(array[flipped])[flipped]
    if layout == "transposed":
        return np.ascontiguousarray(array.T).T
    return np.ascontiguousarray(array)


@st.composite
def arrays_as_passed(draw, values: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    dtype = draw(st.sampled_from(DTYPES))
    array = with_dtype(values, dtype, rng)
    if dtype == "str" and array.size and draw(st.sampled_from([False] * 4 + [True])):
        array = array.astype("<U32")
        array.flat[draw(st.integers(0, array.size - 1))] = "not a number"
    return with_layout(array, draw(st.sampled_from(LAYOUTS)))


iteration_caps = st.one_of(
    st.sampled_from([0, 1, 2, 1000, 1000, 1000, HUGE_ITERATIONS, -1, -(2**31)]), st.integers(-3, 60)
)
noise_levels = st.sampled_from(
    [None] * 8 + [0.0, -1.0, 1e-300, 1e-8, 0.1, 1.0, 1e8, 1e300, np.nan, np.inf, -np.inf]
)


@st.composite
def options(draw) -> dict:
    return {
        "likelihood": draw(st.sampled_from([Likelihood.Gaussian, Likelihood.Bernoulli])),
        "iterations": draw(iteration_caps),
        "use_bias": draw(st.booleans()),
        "verbose": False,
        "prioritize_addition": draw(st.booleans()),
        "prioritize_deletion": draw(st.booleans()),
        "fixed_noise": draw(st.booleans()),
        "noise_std": draw(noise_levels),
    }


@st.composite
def module_calls(draw) -> tuple[dict, Any, Any]:
    opts = draw(options())
    n, k = draw(sides), draw(sides)
    basis = draw(value_matrices(n, k))
    targets = draw(target_vectors(basis, opts["likelihood"]))
    shape_fault = draw(
        st.sampled_from([None] * 20 + ["basis-1d", "basis-3d", "targets-2d", "targets-0d"])
    )
    if shape_fault == "basis-1d":
        basis = basis.ravel()
    elif shape_fault == "basis-3d":
        basis = basis[None]
    elif shape_fault == "targets-2d":
        targets = targets[:, None]
    elif shape_fault == "targets-0d":
        targets = np.array(targets[0] if len(targets) else 1.0)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    return opts, draw(arrays_as_passed(basis, rng)), draw(arrays_as_passed(targets, rng))


# ---------------------------------------------------------------------------
# The compiled module


@profile
@given(module_calls())
@example(  # the linear-algebra library's size error for a negative cap
    (
        {
            "likelihood": Likelihood.Gaussian,
            "iterations": -1,
            "use_bias": True,
            "verbose": False,
            "prioritize_addition": False,
            "prioritize_deletion": True,
            "fixed_noise": False,
            "noise_std": None,
        },
        np.eye(4),
        np.arange(4.0),
    )
)
def test_inference_fits_or_raises_a_documented_error(call_args):
    opts, basis, targets = call_args
    note(f"basis {basis.dtype} {basis.shape} strides {basis.strides}")
    note(f"targets {targets.dtype} {targets.shape} strides {targets.strides}")
    estimator = Lumora(**opts)
    outcome = call(estimator, basis, targets)
    note(outcome.describe())
    event("fit" if outcome.error is None else type(outcome.error).__name__)

    basis64, targets64 = as_float64(basis), as_float64(targets)
    expected = predicted_error(basis64, targets64, opts)
    if expected is not None:
        kind, message = expected
        assert type(outcome.error) is kind and re.fullmatch(message, str(outcome.error)), (
            outcome.describe(),
            expected,
        )
    elif outcome.error is not None:
        assert is_documented_error(outcome.error), outcome.describe()
        if opts["use_bias"]:
            # The bias column starts the model with a fixed tiny precision, so
            # there is always a relevant function to start from.
            assert "no relevant basis function" not in str(outcome.error)
    else:
        assert opts["iterations"] >= 0, "a negative cap cannot allocate its trace"
        check_fit(outcome.result, basis64.shape[1], opts)

    # The imaginary part is dropped with a warning; basis is converted first,
    # so a complex targets array warns only when basis got through.
    if np.iscomplexobj(basis):
        assert outcome.complex_warnings >= 1
    if not (np.iscomplexobj(basis) or np.iscomplexobj(targets)):
        assert outcome.complex_warnings == 0

    # Element type and layout matter only through the float64 values, and the
    # same estimator object gives the same answer on its next call.
    if basis64 is not None and targets64 is not None:
        again = call(estimator, basis64, targets64)
        assert same_outcome(outcome, again), (outcome.describe(), again.describe())


@scaled(0.5)
@given(
    opts=options(),
    n=st.integers(1, 40),
    k=st.integers(1, 40),
    seed=st.integers(0, 2**32 - 1),
    power=st.integers(-40, 40),
)
def test_scaling_a_column_by_a_power_of_two_rescales_only_its_weight(opts, n, k, seed, power):
    # Columns are normalised before the fit, so multiplying one by 2**p (exact
    # in binary floating point) leaves the working problem bit for bit the
    # same; only the mapping back to the caller's units changes: the weight
    # by 2**-p, its prior precision by 2**2p and its covariance row and
    # column by 2**-p.
    rng = np.random.default_rng(seed)
    basis = rng.standard_normal((n, k))
    weights = np.where(rng.random(k) < 0.3, rng.standard_normal(k), 0.0)
    targets = basis @ weights + 0.2 * rng.standard_normal(n)
    if opts["likelihood"] == Likelihood.Bernoulli:
        targets = (targets > 0).astype(np.float64)
    j = int(rng.integers(k))
    scaled_basis = basis.copy()
    scaled_basis[:, j] *= 2.0**power

    reference = call(Lumora(**opts), basis, targets)
    rescaled = call(Lumora(**opts), scaled_basis, targets)
    note(reference.describe())
    if reference.error is not None:
        assert type(rescaled.error) is type(reference.error)
        assert str(rescaled.error) == str(reference.error)
        return
    assert rescaled.error is None, rescaled.describe()
    a, b = reference.result, rescaled.result
    for key in ("relevant_idx", "n_iter", "status"):
        assert np.array_equal(a[key], b[key]), key
    trace_a, trace_b = a["log_marginal_likelihood_trace"], b["log_marginal_likelihood_trace"]
    assert np.array_equal(trace_a, trace_b)
    assert a["beta"] == b["beta"] or np.isnan(a["beta"]) and np.isnan(b["beta"])
    s = np.where(a["relevant_idx"] == j, 2.0**power, 1.0)
    assert np.array_equal(b["mean"] * s, a["mean"])
    assert np.array_equal(b["alpha"] / s**2, a["alpha"])
    assert np.array_equal(b["covariance"] * np.outer(s, s), a["covariance"])


@pytest.mark.parametrize(
    ("basis", "targets", "noise_std"),
    [
        # One row: beta starts at 1e14 (the noise floor of a single target) and
        # Q = beta * phi't = 1e14 t overflows when squared for t = 1e155, so the
        # starting precision S^2 / (Q^2 - S) is 0 instead of a tiny positive number.
        ([[0.12573022]], [1e155], None),
        # One row fitted exactly with a noise precision of 1e16.
        ([[1.0]], [1.0], 1e-8),
    ],
    ids=["overflowing-targets", "single-row-tiny-noise"],
)
def test_single_row_fit_gives_a_finite_evidence_or_a_numerical_failure(basis, targets, noise_std):
    try:
        result = Lumora(noise_std=noise_std).inference(np.array(basis), np.array(targets))
    except RuntimeError as exc:
        assert str(exc) == "Error: numerical failure during inference"
        return
    assert np.all(np.isfinite(result["log_marginal_likelihood_trace"]))
    assert np.all(result["alpha"] > 0)


def test_complex_input_under_an_error_filter_is_not_convertible():
    # With warnings turned into errors, NumPy's cast aborts on ComplexWarning
    # and the module reports the array as not convertible (basis first).
    basis, targets = np.eye(3) + 1j, np.arange(3.0) + 1j
    with warnings.catch_warnings():
        warnings.simplefilter("error", ComplexWarning)
        with pytest.raises(RuntimeError, match="^basis must be convertible to float64$"):
            Lumora().inference(basis, targets)
        with pytest.raises(RuntimeError, match="^targets must be convertible to float64$"):
            Lumora().inference(basis.real, targets)


# ---------------------------------------------------------------------------
# The estimators

# A message that only makes sense inside the core: its own "Error:" prefix,
# the names of its arguments, or the linear-algebra library's function names.
RAW_CORE_MESSAGE = re.compile(
    r"^Error: |^(basis|targets) must |\w+\(\): |incompatible matrix dimensions|arma::"
)


@st.composite
def estimator_calls(draw) -> tuple[Any, np.ndarray, np.ndarray]:
    name = draw(st.sampled_from(["RVR", "RVC", "ARDRegressor"]))
    n, d = draw(st.integers(0, 40)), draw(st.integers(0, 6))
    X = draw(value_matrices(n, d))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if name == "RVC":
        labels = draw(st.sampled_from(["binary", "three", "strings", "one-class"]))
        if labels == "binary":
            y = rng.integers(0, 2, n)
        elif labels == "three":
            y = rng.integers(0, 3, n)
        elif labels == "strings":
            y = np.array(["cat", "dog"])[rng.integers(0, 2, n)]
        else:
            y = np.zeros(n, dtype=int)
    else:
        y = draw(target_vectors(X, Likelihood.Gaussian))[:n]
        if len(y) < n:
            y = np.resize(y, n)

    params: dict[str, Any] = {
        "fit_intercept": draw(st.booleans()),
        "max_iter": draw(
            st.sampled_from([1, 2, 5] + [1000] * 6 + [HUGE_ITERATIONS, 0, -1, 2**31, 2.5])
        ),
        "prioritize_addition": draw(st.booleans()),
        "prioritize_deletion": draw(st.booleans()),
    }
    if name != "RVC":
        params["noise_std"] = draw(noise_levels)
        params["fixed_noise"] = draw(st.booleans())
    if name != "ARDRegressor":
        params["kernel"] = draw(st.sampled_from(["rbf", "linear", "poly", "laplacian"]))
        params["gamma"] = draw(st.sampled_from(["scale", "auto", 0.1, 10.0]))
    estimator = {"RVR": RVR, "RVC": RVC, "ARDRegressor": ARDRegressor}[name](**params)
    return estimator, X, y


def fit_estimator(
    estimator: Any, X: np.ndarray, y: np.ndarray, strict: bool = True
) -> Optional[Exception]:
    """Fit and check the predictions on the training inputs; return the error, if any.

    Reaching the iteration cap is reported with ConvergenceWarning, and extreme
    inputs make NumPy warn about overflow inside the kernel; both are expected
    here. Any other warning is a failure. Unless ``strict``, predictions after
    such an overflow warning only need the right shape: a kernel value of
    inf - inf is NaN, and the estimators do not refuse such inputs yet.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            estimator.fit(X, y)
        except Exception as exc:
            return exc
        n = X.shape[0]
        overflowed = any(issubclass(w.category, RuntimeWarning) for w in caught)
        if not strict and overflowed:
            prediction = estimator.predict(X)
            assert prediction.shape == (n,)
        elif isinstance(estimator, RVC):
            proba = estimator.predict_proba(X)
            assert proba.shape == (n, len(estimator.classes_))
            assert np.all(np.isfinite(proba)) and np.all((proba >= 0) & (proba <= 1))
            assert np.allclose(proba.sum(axis=1), 1.0)
            assert np.all(np.isin(estimator.predict(X), estimator.classes_))
        else:
            mean, std = estimator.predict(X, return_std=True)
            assert mean.shape == std.shape == (n,)
            assert np.all(np.isfinite(mean)), "predictive mean"
            assert np.all(np.isfinite(std)) and np.all(std > 0), "predictive std"
    unexpected = [
        w
        for w in caught
        # Arbitrary data may well be badly scaled, interpolated or have too few
        # centres; the fit then says so with the package's warnings.
        if not issubclass(
            w.category,
            (
                ConvergenceWarning,
                RuntimeWarning,
                EmptyModelWarning,
                InputScaleWarning,
                InterpolationWarning,
                FewCentresWarning,
            ),
        )
    ]
    assert not unexpected, [f"{w.category.__name__}: {w.message}" for w in unexpected]
    return None


def _known_leak() -> tuple[Any, np.ndarray, np.ndarray]:
    # A noise level whose square underflows: 1e-300**2 == 0, so beta = inf and
    # the core fails numerically.
    X = np.linspace(-1.0, 1.0, 10)[:, None]
    return RVR(noise_std=1e-300), X, np.sin(3 * X[:, 0])


@scaled(0.5)
@given(estimator_calls())
@example(_known_leak())
def test_estimator_fit_succeeds_or_refuses_in_its_own_words(call_args):
    estimator, X, y = call_args
    note(repr(estimator))
    error = fit_estimator(estimator, X, y)
    if error is not None:
        # An invalid constructor parameter gets scikit-learn's ValueError.
        assert type(error) in (ValueError, InvalidParameterError), (
            f"{type(error).__name__}: {error}"
        )
        assert str(error).strip() and not RAW_CORE_MESSAGE.search(str(error)), str(error)


@scaled(0.5)
@given(estimator_calls())
def test_estimator_fit_is_finite_or_fails_with_a_known_error(call_args):
    # The weaker contract that holds today: a fit either predicts finite values
    # of the right shape, or fails with the estimators' ValueError or one of the
    # core's documented errors. The stronger one is the test above.
    estimator, X, y = call_args
    note(repr(estimator))
    error = fit_estimator(estimator, X, y, strict=False)
    event(f"{type(estimator).__name__}: " + ("fit" if error is None else type(error).__name__))
    if error is not None and type(error) not in (ValueError, InvalidParameterError):
        assert is_documented_error(error), f"{type(error).__name__}: {error}"
