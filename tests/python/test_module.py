"""The Python surface of the compiled module: registration, argument conversion,
the result dictionary and the exceptions raised into Python."""

from __future__ import annotations

import operator
import pickle
import re

import numpy as np
import pytest
from _problems import RESULT_KEYS

import vandrel
from vandrel import _lumora_bindings as lb
from vandrel._lumora_bindings import Likelihood, Lumora


def assert_same_fit(a: dict, b: dict) -> None:
    """Bit-for-bit equality of two result dictionaries (NaN beta counts as equal)."""
    assert list(a) == list(b) == RESULT_KEYS
    for key in ("mean", "covariance", "relevant_idx", "alpha", "log_marginal_likelihood_trace"):
        assert a[key].dtype == b[key].dtype, key
        assert np.array_equal(a[key], b[key]), key
    assert a["beta"] == b["beta"] or (np.isnan(a["beta"]) and np.isnan(b["beta"]))
    assert (a["n_iter"], a["status"]) == (b["n_iter"], b["status"])


def full_match(message: str) -> str:
    return "^" + re.escape(message) + "$"


# ---------------------------------------------------------------------------
# Module object and the Likelihood enumeration


def test_module_docstring_is_one_line():
    doc = lb.__doc__
    assert isinstance(doc, str) and doc.strip()
    assert "\n" not in doc.strip()


def test_package_reexports_the_compiled_names():
    assert vandrel.Lumora is lb.Lumora
    assert vandrel.Likelihood is lb.Likelihood
    assert vandrel.Gaussian is lb.Likelihood.Gaussian
    assert vandrel.Bernoulli is lb.Likelihood.Bernoulli


def test_members_are_exported_into_the_module():
    assert lb.Gaussian is Likelihood.Gaussian
    assert lb.Bernoulli is Likelihood.Bernoulli
    assert set(Likelihood.__members__) == {"Gaussian", "Bernoulli"}
    assert Likelihood.__doc__.startswith("Members:")


@pytest.mark.parametrize(
    ("member", "name", "value"),
    [(Likelihood.Gaussian, "Gaussian", 0), (Likelihood.Bernoulli, "Bernoulli", 1)],
)
def test_likelihood_member_interface(member, name, value):
    assert member.name == name
    assert member.value == value
    assert int(member) == value
    assert operator.index(member) == value
    assert repr(member) == f"<Likelihood.{name}: {value}>"
    assert str(member) == f"Likelihood.{name}"
    assert Likelihood(value) == member
    assert Likelihood(value=value) == member
    assert hash(Likelihood(value)) == hash(member)
    assert pickle.loads(pickle.dumps(member)) == member
    assert member.__getstate__() == value


def test_likelihood_equality_is_strict():
    # A member is never equal to its integer value: the enumeration is not arithmetic.
    assert (Likelihood.Gaussian == 0) is False
    assert (Likelihood.Bernoulli == 1) is False
    assert Likelihood.Gaussian != 0
    assert Likelihood.Gaussian != Likelihood.Bernoulli
    assert int(Likelihood.Bernoulli) == 1


# ---------------------------------------------------------------------------
# Constructor


def test_default_constructor_matches_explicit_defaults(small_regression, capfd):
    d = small_regression
    default = Lumora().inference(d.basis, d.targets)
    explicit = Lumora(Likelihood.Gaussian, 1000, False, False, False, True, False, None)
    assert_same_fit(default, explicit.inference(d.basis, d.targets))
    # Visible consequences of the defaults: a Gaussian fit (finite noise precision),
    # no appended bias column, not verbose, and a fit that ends well before 1000.
    assert np.isfinite(default["beta"]) and default["beta"] > 0
    assert default["relevant_idx"].max() < d.basis.shape[1]
    assert default["status"] == 0 and default["n_iter"] < 1000
    assert capfd.readouterr().out == ""


def test_positional_and_keyword_construction_agree(overlapping_classes):
    c = overlapping_classes
    positional = Lumora(Likelihood.Bernoulli, 50).inference(c.basis, c.targets)
    keywords = Lumora(iterations=50, likelihood=Likelihood.Bernoulli).inference(c.basis, c.targets)
    assert_same_fit(positional, keywords)
    assert np.isnan(positional["beta"])
    assert positional["n_iter"] <= 50


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((), {"likelihood": 1}, id="int-likelihood"),
        pytest.param((1,), {}, id="int-likelihood-positional"),
        pytest.param((), {"iterations": 10.0}, id="float-iterations"),
        pytest.param((), {"iterations": 2**31}, id="iterations-above-int32"),
        pytest.param((), {"iterations": -(2**31) - 1}, id="iterations-below-int32"),
        pytest.param((), {"noise_std": "0.1"}, id="string-noise-std"),
        pytest.param((), {"unknown": True}, id="unknown-keyword"),
        pytest.param(
            (Likelihood.Gaussian, 10, False, False, False, True, False, None, 1),
            {},
            id="nine-positional",
        ),
    ],
)
def test_constructor_rejects_unconvertible_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Lumora(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"likelihood": Likelihood(1)},
        {"iterations": -(2**31)},
        {"iterations": 2**31 - 1},
        {"iterations": np.int32(5)},
        {"noise_std": 2},
        {"noise_std": None},
        {"fixed_noise": True},
        {"noise_std": -1.0},
    ],
    ids=repr,
)
def test_constructor_accepts_and_validates_nothing(kwargs):
    assert isinstance(Lumora(**kwargs), Lumora)


def test_integer_noise_std_is_converted_to_float(small_regression):
    d = small_regression
    targets = 20.0 * d.targets
    as_int = Lumora(fixed_noise=True, noise_std=2).inference(d.basis, targets)
    as_float = Lumora(fixed_noise=True, noise_std=2.0).inference(d.basis, targets)
    assert_same_fit(as_int, as_float)
    assert as_int["beta"] == 0.25


def test_fixed_noise_without_level_fails_only_at_a_gaussian_fit(
    small_regression, overlapping_classes
):
    estimator = Lumora(fixed_noise=True)
    with pytest.raises(
        ValueError, match=full_match("Error: noise_std must be set when fixed_noise is true")
    ):
        estimator.inference(small_regression.basis, small_regression.targets)
    # The noise options mean nothing to a classifier and are not checked there.
    c = overlapping_classes
    result = Lumora(Likelihood.Bernoulli, fixed_noise=True).inference(c.basis, c.targets)
    assert np.isnan(result["beta"])


def test_lumora_exposes_no_options_or_results():
    estimator = Lumora(verbose=True)
    with pytest.raises(AttributeError):
        estimator.verbose  # noqa: B018
    with pytest.raises(AttributeError):
        estimator.anything = 1


@pytest.mark.parametrize(
    ("method", "arguments"),
    [
        (
            Lumora.__init__,
            "likelihood: vandrel._lumora_bindings.Likelihood = <Likelihood.Gaussian: 0>, "
            "iterations: ",
        ),
        (
            Lumora.inference,
            "basis: numpy.ndarray, targets: numpy.ndarray, /, *, "
            "weights: numpy.ndarray | None = None) -> dict",
        ),
        (
            Lumora.inference_from_gram,
            "gram: numpy.ndarray, basis_targets: numpy.ndarray, "
            "basis_sums: numpy.ndarray, targets_sum: ",
        ),
    ],
    ids=["__init__", "inference", "inference_from_gram"],
)
def test_help_names_the_arguments_and_says_what_each_method_does(method, arguments):
    signature, blank, summary = method.__doc__.strip().split("\n")
    assert signature.startswith(
        f"{method.__name__}(self: vandrel._lumora_bindings.Lumora, {arguments}"
    )
    assert "arg0" not in signature
    assert blank == "" and summary.endswith(".")
    assert Lumora.__doc__ is None


# ---------------------------------------------------------------------------
# inference(): argument passing


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda m, X, y: m.inference(basis=X, targets=y), id="keywords"),
        pytest.param(lambda m, X, y: m.inference(X.tolist(), y), id="list-basis"),
        pytest.param(lambda m, X, y: m.inference(X, y.tolist()), id="list-targets"),
        pytest.param(lambda m, X, y: m.inference(X), id="one-argument"),
        pytest.param(lambda m, X, y: m.inference(X, y, y), id="three-arguments"),
    ],
)
def test_inference_accepts_only_two_positional_arrays(call, small_regression):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(Lumora(), small_regression.basis, small_regression.targets)


def test_inference_accepts_ndarray_subclasses(small_regression):
    class Tagged(np.ndarray):
        pass

    d = small_regression
    plain = Lumora().inference(d.basis, d.targets)
    tagged = Lumora().inference(d.basis.view(Tagged), d.targets.view(Tagged))
    assert_same_fit(plain, tagged)


# ---------------------------------------------------------------------------
# The result dictionary


FITS = {
    "gaussian": ({}, "regression"),
    "gaussian-bias": ({"use_bias": True}, "regression"),
    "gaussian-cap": ({"iterations": 3}, "regression"),
    "gaussian-no-iteration": ({"iterations": 0}, "regression"),
    "bernoulli": ({"likelihood": Likelihood.Bernoulli}, "classes"),
    "bernoulli-bias": ({"likelihood": Likelihood.Bernoulli, "use_bias": True}, "classes"),
}


@pytest.fixture(params=list(FITS), ids=list(FITS))
def fit(request, small_regression, overlapping_classes):
    kwargs, data_name = FITS[request.param]
    data = small_regression if data_name == "regression" else overlapping_classes
    return kwargs, data, Lumora(**kwargs).inference(data.basis, data.targets)


def test_result_dictionary_layout(fit):
    kwargs, data, result = fit
    assert type(result) is dict
    assert list(result) == RESULT_KEYS

    idx = result["relevant_idx"]
    m = len(idx)
    assert m >= 1
    for key in ("mean", "alpha", "log_marginal_likelihood_trace"):
        assert type(result[key]) is np.ndarray and result[key].dtype == np.float64, key
        assert result[key].ndim == 1 and result[key].flags.c_contiguous, key
    assert idx.dtype == np.int64 and idx.shape == (m,) and idx.strides == (8,)
    assert result["mean"].shape == result["alpha"].shape == (m,)

    cov = result["covariance"]
    assert cov.dtype == np.float64 and cov.shape == (m, m)
    assert cov.strides == (8, 8 * m) and cov.flags.f_contiguous

    assert type(result["beta"]) is float
    assert type(result["n_iter"]) is int and type(result["status"]) is int
    assert result["status"] in (0, 1)
    assert result["log_marginal_likelihood_trace"].shape == (result["n_iter"],)

    # Column indices refer to the caller's columns, plus the appended bias column.
    n_columns = data.basis.shape[1] + bool(kwargs.get("use_bias"))
    assert np.all(np.diff(idx) > 0)
    assert 0 <= idx[0] and idx[-1] < n_columns

    if kwargs.get("likelihood") == Likelihood.Bernoulli:
        assert np.isnan(result["beta"])
    else:
        assert np.isfinite(result["beta"]) and result["beta"] > 0

    # A posterior covariance is symmetric with a positive diagonal; precisions are positive.
    assert np.allclose(cov, cov.T, rtol=1e-10, atol=0)
    assert np.all(np.diag(cov) > 0)
    assert np.all(result["alpha"] > 0)


def test_results_own_their_data(small_regression):
    d = small_regression
    estimator = Lumora()
    first = estimator.inference(d.basis, d.targets)
    reference = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in first.items()}
    for key, value in first.items():
        if isinstance(value, np.ndarray):
            assert value.flags.owndata and value.flags.writeable, key
            value[...] = 0
    second = estimator.inference(d.basis, d.targets)
    assert_same_fit(second, reference)
    for key in ("mean", "covariance", "relevant_idx", "alpha", "log_marginal_likelihood_trace"):
        assert not np.shares_memory(first[key], second[key]), key


def test_inputs_are_not_modified(small_regression):
    d = small_regression
    basis, targets = d.basis.copy(), d.targets.copy()
    Lumora(use_bias=True).inference(basis, targets)
    assert np.array_equal(basis, d.basis) and np.array_equal(targets, d.targets)


# ---------------------------------------------------------------------------
# Conversion of the arrays and the errors raised into Python


WORDS = np.array([["a", "b"], ["c", "d"]])

# (id, basis from (basis, targets), targets from (basis, targets), message)
CONVERSION_ERRORS = [
    ("basis-1d", lambda X, y: X[:, 0], lambda X, y: y, "basis must be 2D"),
    ("basis-3d", lambda X, y: X[None], lambda X, y: y, "basis must be 2D"),
    ("basis-0d", lambda X, y: np.array(1.0), lambda X, y: y, "basis must be 2D"),
    ("targets-column", lambda X, y: X, lambda X, y: y[:, None], "targets must be 1D"),
    ("targets-0d", lambda X, y: X, lambda X, y: np.array(1.0), "targets must be 1D"),
    # The basis is converted completely before the targets are looked at.
    (
        "both-strings",
        lambda X, y: WORDS,
        lambda X, y: np.array(["x", "y"]),
        "basis must be convertible to float64",
    ),
    (
        "strings-and-column",
        lambda X, y: WORDS,
        lambda X, y: y[:, None],
        "basis must be convertible to float64",
    ),
    (
        "basis-objects",
        lambda X, y: np.full((3, 2), {}, dtype=object),
        lambda X, y: y,
        "basis must be convertible to float64",
    ),
    (
        "targets-strings",
        lambda X, y: X,
        lambda X, y: np.array(["x"] * len(y)),
        "targets must be convertible to float64",
    ),
]


@pytest.mark.parametrize(
    ("make_basis", "make_targets", "message"),
    [case[1:] for case in CONVERSION_ERRORS],
    ids=[case[0] for case in CONVERSION_ERRORS],
)
def test_conversion_errors(small_regression, make_basis, make_targets, message):
    d = small_regression
    basis, targets = make_basis(d.basis, d.targets), make_targets(d.basis, d.targets)
    with pytest.raises(RuntimeError, match=full_match(message)):
        Lumora().inference(basis, targets)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_inputs_are_refused(small_regression, bad):
    # A NaN or infinite entry would propagate through every factor of the fit; it is
    # refused at the boundary, the basis before the targets.
    d = small_regression
    basis, targets = d.basis.copy(), d.targets.copy()
    basis[3, 2] = bad
    targets[5] = bad
    with pytest.raises(ValueError, match=full_match("basis must contain only finite values")):
        Lumora().inference(basis, targets)
    with pytest.raises(ValueError, match=full_match("targets must contain only finite values")):
        Lumora().inference(d.basis, targets)


def test_basis_shape_error_comes_before_targets_conversion():
    with pytest.raises(RuntimeError, match=full_match("basis must be 2D")):
        Lumora().inference(np.ones(4), np.array(["x", "y", "z", "w"]))


@pytest.mark.parametrize("n_targets", [29, 31])
def test_row_count_mismatch_is_a_dimension_error(small_regression, n_targets):
    d = small_regression
    targets = np.resize(d.targets, n_targets)
    with pytest.raises(RuntimeError, match="incompatible matrix dimensions"):
        Lumora().inference(d.basis, targets)


@pytest.mark.parametrize("fixed_noise", [False, True])
@pytest.mark.parametrize("noise_std", [0, 0.0, -1.0])
def test_non_positive_noise_level_is_rejected(small_regression, noise_std, fixed_noise):
    d = small_regression
    estimator = Lumora(fixed_noise=fixed_noise, noise_std=noise_std)
    with pytest.raises(ValueError, match=full_match("Error: noise_std must be positive")):
        estimator.inference(d.basis, d.targets)


NO_RELEVANT = "Error: no relevant basis function at initialization"


def test_column_orthogonal_to_targets_cannot_start_a_model():
    # With Q = beta * phi't = 0 the starting precision S^2 / (Q^2 - S) = -S is negative:
    # the only column explains none of the targets.
    targets = np.tile([1.0, -1.0], 10)
    basis = np.ones((20, 1))
    with pytest.raises(RuntimeError, match=full_match(NO_RELEVANT)):
        Lumora().inference(basis, targets)


def test_best_column_below_the_noise_cannot_start_a_model(small_regression):
    # With noise_std = 10 every unit-norm column has (phi't)^2 < noise variance, so Q^2 < S.
    d = small_regression
    assert np.max(np.abs(d.basis.T @ d.targets) / np.linalg.norm(d.basis, axis=0)) < 10.0
    with pytest.raises(RuntimeError, match=full_match(NO_RELEVANT)):
        Lumora(noise_std=10.0).inference(d.basis, d.targets)


@pytest.mark.parametrize("noise_std", [None, 0.1])
def test_all_zero_basis_is_rejected_instead_of_fitting_nan(small_regression, noise_std):
    # Regression: an all-zero basis without a bias column gave S = Q = 0 and a starting
    # precision 0/0 = NaN, which slipped past the sign check and produced a NaN fit.
    d = small_regression
    with pytest.raises(RuntimeError, match=full_match(NO_RELEVANT)):
        Lumora(noise_std=noise_std).inference(np.zeros((len(d.targets), 4)), d.targets)


@pytest.mark.parametrize("iterations", [-1, -(2**31)])
def test_negative_iteration_cap_fails_the_fit(small_regression, iterations):
    d = small_regression
    # The trace cannot be allocated with a negative length; the linear-algebra library
    # reports that as a size error (RuntimeError) or as exhausted memory (MemoryError).
    with pytest.raises((RuntimeError, MemoryError)):
        Lumora(iterations=iterations).inference(d.basis, d.targets)


def test_failed_fit_does_not_disturb_the_estimator(small_regression):
    d = small_regression
    estimator = Lumora()
    before = estimator.inference(d.basis, d.targets)
    with pytest.raises(RuntimeError):
        estimator.inference(d.basis, d.targets[:-1])
    with pytest.raises(RuntimeError):
        estimator.inference(np.zeros_like(d.basis), d.targets)
    assert_same_fit(estimator.inference(d.basis, d.targets), before)


# ---------------------------------------------------------------------------
# Equivalent memory layouts and element types


def _layouts(basis: np.ndarray, targets: np.ndarray):
    """The same values in other layouts and types; each entry is (basis, targets)."""
    wide = np.zeros((basis.shape[0] * 2, basis.shape[1] * 3))
    wide[::2, ::3] = basis
    long_targets = np.zeros(targets.shape[0] * 3)
    long_targets[::3] = targets
    return {
        "fortran": (np.asfortranarray(basis), targets),
        "transposed-view": (np.ascontiguousarray(basis.T).T, targets),
        "strided-views": (wide[::2, ::3], long_targets[::3]),
        "negative-strides": (basis[::-1, ::-1].copy()[::-1, ::-1], targets[::-1].copy()[::-1]),
    }


@pytest.mark.parametrize(
    "layout", ["fortran", "transposed-view", "strided-views", "negative-strides"]
)
def test_layouts_give_identical_fits(small_regression, layout):
    d = small_regression
    basis, targets = _layouts(d.basis, d.targets)[layout]
    assert not (basis.flags.c_contiguous and targets.flags.c_contiguous)
    assert np.array_equal(basis, d.basis) and np.array_equal(targets, d.targets)
    reference = Lumora(use_bias=True).inference(d.basis, d.targets)
    assert_same_fit(Lumora(use_bias=True).inference(basis, targets), reference)


@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.int64, np.uint16])
def test_integer_arrays_give_the_fit_of_their_float64_values(dtype):
    # Integer-valued data: a few columns of small integers and targets that are an
    # integer combination of two of them plus a rounded perturbation.
    rng = np.random.default_rng(7)
    basis = rng.integers(0, 9, size=(40, 6))
    targets = 3 * basis[:, 1] - 2 * basis[:, 4] + rng.integers(-2, 3, size=40) + 20
    reference = Lumora().inference(basis.astype(np.float64), targets.astype(np.float64))
    assert reference["status"] == 0
    result = Lumora().inference(basis.astype(dtype), targets.astype(dtype))
    assert_same_fit(result, reference)


def test_float32_and_bool_arrays_give_the_fit_of_their_float64_values(
    small_regression, overlapping_classes
):
    d = small_regression
    basis32, targets32 = d.basis.astype(np.float32), d.targets.astype(np.float32)
    assert_same_fit(
        Lumora().inference(basis32, targets32),
        Lumora().inference(basis32.astype(np.float64), targets32.astype(np.float64)),
    )
    c = overlapping_classes
    labels = c.targets.astype(bool)
    assert_same_fit(
        Lumora(Likelihood.Bernoulli).inference(c.basis, labels),
        Lumora(Likelihood.Bernoulli).inference(c.basis, labels.astype(np.float64)),
    )


# ---------------------------------------------------------------------------
# Refusals and the classes of the core's failures

BERNOULLI_RANGE = "Error: Bernoulli targets must lie in [0, 1]"


@pytest.mark.parametrize(
    "make_targets",
    [
        pytest.param(lambda t: 2.0 * t - 1.0, id="plus-minus-one"),
        pytest.param(lambda t: 2.0 * t, id="zero-two"),
        pytest.param(lambda t: 1e6 * t, id="counts"),
        pytest.param(lambda t: t - 1e-300, id="just-below-zero"),
        pytest.param(lambda t: t + 1e-15, id="just-above-one"),
    ],
)
def test_bernoulli_targets_outside_the_unit_interval_are_refused(overlapping_classes, make_targets):
    # Such targets used to fail deep in the mode search as a numerical failure.
    c = overlapping_classes
    with pytest.raises(ValueError, match=full_match(BERNOULLI_RANGE)):
        Lumora(Likelihood.Bernoulli, use_bias=True).inference(c.basis, make_targets(c.targets))


def test_bernoulli_range_check_comes_after_the_shape_and_length_checks(overlapping_classes):
    c = overlapping_classes
    labels = 2.0 * c.targets - 1.0
    estimator = Lumora(Likelihood.Bernoulli)
    with pytest.raises(RuntimeError, match=full_match("targets must be 1D")):
        estimator.inference(c.basis, labels[:, None])
    with pytest.raises(RuntimeError, match="incompatible matrix dimensions"):
        estimator.inference(c.basis, labels[:-1])
    with pytest.raises(ValueError, match=full_match("targets must contain only finite values")):
        estimator.inference(c.basis, np.append(labels[:-1], np.nan))


def test_bernoulli_targets_inside_the_unit_interval_are_accepted(overlapping_classes):
    # Soft labels are probabilities; the fit of exact 0/1 labels is unchanged.
    c = overlapping_classes
    soft = np.clip(c.targets + np.where(c.targets > 0, -0.2, 0.2), 0.0, 1.0)
    result = Lumora(Likelihood.Bernoulli).inference(c.basis, soft)
    assert result["status"] == 0 and np.all(np.isfinite(result["mean"]))
    extremes = c.targets.copy()
    extremes[:2] = [0.0, 1.0]
    Lumora(Likelihood.Bernoulli).inference(c.basis, extremes)


@pytest.mark.parametrize("value", [5, -1, 2])
def test_a_likelihood_that_is_not_a_member_is_refused_by_the_estimator(value):
    # The enumeration keeps the binding library's interface, which builds a value
    # from any integer; the estimator is where it would take effect.
    likelihood = Likelihood(value)
    assert likelihood.value == value
    message = full_match("Error: likelihood must be Gaussian or Bernoulli")
    with pytest.raises(ValueError, match=message):
        Lumora(likelihood)
    with pytest.raises(ValueError, match=message):
        Lumora(likelihood=pickle.loads(pickle.dumps(likelihood)))


@pytest.mark.parametrize("argument", ["basis", "targets"])
def test_running_out_of_memory_in_conversion_stays_a_memory_error(argument):
    # A broadcast boolean view of a few bytes whose float64 copy needs tebibytes.
    huge_basis = np.broadcast_to(np.array([[True]]), (2**20, 2**20))
    huge_targets = np.broadcast_to(np.array([True]), (2**42,))
    basis, targets = (huge_basis, np.ones(3)) if argument == "basis" else (np.eye(3), huge_targets)
    with pytest.raises(MemoryError):
        Lumora().inference(basis, targets)


def test_failure_classes_derive_from_the_types_raised_before():
    assert vandrel.exceptions.NonFiniteInputError is lb.NonFiniteInputError
    assert issubclass(lb.NonFiniteInputError, ValueError)
    assert issubclass(lb.NoStartingBasisError, RuntimeError)
    assert issubclass(lb.NumericalFailureError, RuntimeError)
    for name in ("NonFiniteInputError", "NoStartingBasisError", "NumericalFailureError"):
        assert getattr(vandrel, name) is getattr(lb, name)
        assert name in vandrel.__all__ and name in vandrel.exceptions.__all__


# Two observations and four columns, two of them equal up to 2e-13: the
# posterior precision of the model the fit reaches is not positive definite.
# Whether it is depends on rounding, so a change of the core's arithmetic may
# need another such basis (random 2 x 4 ones with a near-copy of a column fail
# often).
SINGULAR_BASIS = np.array(
    [
        [
            1.0531157544867582e00,
            1.7764913038169929e00,
            1.0531157544869325e00,
            -1.3796506137840808e-01,
        ],
        [
            1.0137194090532766e00,
            1.3521418253819912e00,
            1.0137194090533308e00,
            1.4971178525878377e00,
        ],
    ]
)


@pytest.mark.parametrize(
    ("make_call", "kind", "message"),
    [
        pytest.param(
            lambda d: Lumora().inference(np.where(d.basis > 0.5, np.inf, d.basis), d.targets),
            lb.NonFiniteInputError,
            "basis must contain only finite values",
            id="non-finite",
        ),
        pytest.param(
            lambda d: Lumora(noise_std=10.0).inference(d.basis, d.targets),
            lb.NoStartingBasisError,
            NO_RELEVANT,
            id="no-start",
        ),
        pytest.param(
            lambda d: Lumora(use_bias=True, noise_std=1e-200).inference(d.basis, d.targets),
            lb.NumericalFailureError,
            "Error: numerical failure during inference",
            id="overflow",
        ),
        pytest.param(
            # The linear-algebra library's own failure keeps its message.
            lambda d: Lumora().inference(SINGULAR_BASIS, np.ones(2)),
            lb.NumericalFailureError,
            "chol(): decomposition failed",
            id="factorisation",
        ),
    ],
)
def test_core_failures_raise_their_classes_with_unchanged_messages(
    small_regression, make_call, kind, message
):
    with pytest.raises(kind, match=full_match(message)):
        make_call(small_regression)
