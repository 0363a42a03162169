"""Fits from Gram statistics against fits on the basis they summarise.

``Lumora.inference_from_gram(X^T X, X^T t, X^T 1, sum(t), t^T t, N)`` runs the
same algorithm as ``Lumora.inference(X, t)`` with every product read from the
statistics. On well-conditioned problems both select the same functions in the
same order, stop after the same number of iterations, and agree at rounding
level: 1e-6 relative for the posterior, the noise precision and the trace of
the log marginal likelihood, 1e-5 for the prior precisions.
"""

from __future__ import annotations

import contextlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import make_sinc, rbf_basis

from vandrel._lumora_bindings import Likelihood, Lumora, NonFiniteInputError

RTOL = 1e-6
ALPHA_RTOL = 1e-5


def gram_statistics(basis: np.ndarray, targets: np.ndarray) -> tuple:
    return (
        basis.T @ basis,
        basis.T @ targets,
        basis.sum(axis=0),
        float(targets.sum()),
        float(targets @ targets),
        len(targets),
    )


def relative_difference(a: np.ndarray, b: np.ndarray) -> float:
    """max |a - b| / max(|b|, tiny), entry by entry, for matching shapes."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert a.shape == b.shape
    if a.size == 0:
        return 0.0
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300)))


def assert_same_fit_to_rounding(from_gram: dict, on_basis: dict) -> None:
    assert list(from_gram) == list(on_basis)
    assert from_gram["n_iter"] == on_basis["n_iter"]
    assert from_gram["status"] == on_basis["status"]
    np.testing.assert_array_equal(from_gram["relevant_idx"], on_basis["relevant_idx"])
    for key in ("mean", "covariance", "beta", "log_marginal_likelihood_trace"):
        assert relative_difference(from_gram[key], on_basis[key]) <= RTOL, key
    assert relative_difference(from_gram["alpha"], on_basis["alpha"]) <= ALPHA_RTOL


def linear_problem(n: int, k: int, noise: float, offset: float, seed: int):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, k)) * rng.uniform(0.5, 20.0, k)
    w = np.zeros(k)
    w[: min(k, 4)] = [2.0, -3.0, 0.5, 1.0][: min(k, 4)] / np.std(X[:, : min(k, 4)], axis=0)
    return X, X @ w + offset + noise * rng.standard_normal(n)


def sinc(n: int, noise: float, seed: int):
    d = make_sinc(n=n, noise_std=noise, seed=seed)
    return d.basis, d.targets


PROBLEMS = {
    "sinc": (lambda: sinc(100, 0.1, 0), {}),
    "sinc-bias": (lambda: sinc(100, 0.1, 0), {"use_bias": True}),
    "sinc-300-bias": (lambda: sinc(300, 0.05, 2), {"use_bias": True}),
    "sinc-fixed-noise": (lambda: sinc(100, 0.1, 0), {"fixed_noise": True, "noise_std": 0.1}),
    "sinc-prefer-addition": (lambda: sinc(100, 0.1, 1), {"prioritize_addition": True}),
    "sinc-no-deletion-preference": (lambda: sinc(100, 0.1, 1), {"prioritize_deletion": False}),
    "sinc-cap": (lambda: sinc(100, 0.1, 0), {"use_bias": True, "iterations": 7}),
    "linear-tall": (lambda: linear_problem(5000, 30, 0.3, 0.0, 0), {}),
    "linear-tall-bias-offset": (lambda: linear_problem(5000, 30, 0.3, 40.0, 1), {"use_bias": True}),
    "linear-wide": (lambda: linear_problem(40, 120, 0.05, 0.0, 2), {}),
    "linear-wide-bias": (lambda: linear_problem(40, 120, 0.05, 1.0, 2), {"use_bias": True}),
    "linear-fixed-noise": (
        lambda: linear_problem(2000, 20, 0.3, 5.0, 3),
        {"use_bias": True, "fixed_noise": True, "noise_std": 0.5},
    ),
}


@pytest.mark.parametrize(("make", "options"), PROBLEMS.values(), ids=PROBLEMS.keys())
def test_fit_from_gram_statistics_equals_the_fit_on_the_basis(make, options):
    basis, targets = make()
    on_basis = Lumora(**options).inference(basis, targets)
    from_gram = Lumora(**options).inference_from_gram(*gram_statistics(basis, targets))
    assert on_basis["n_iter"] > 3
    assert_same_fit_to_rounding(from_gram, on_basis)


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("offset", [0.0, 100.0])
def test_near_noiseless_fit_from_gram_statistics(seed, offset):
    """Targets that two columns reproduce exactly. From the statistics, the
    residual t^T t - 2 mu^T Phi^T t + mu^T Phi^T Phi mu cancels to rounding, as
    often negative as not; taken as the zero it cannot be told from, it lets
    the noise precision reach the same cap 1e6 / var(t) as on the basis."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((500, 5))
    y = 2.0 * X[:, 0] - X[:, 1] + offset
    options = {"use_bias": offset != 0.0}
    on_basis = Lumora(**options).inference(X, y)
    from_gram = Lumora(**options).inference_from_gram(*gram_statistics(X, y))
    assert on_basis["beta"] == pytest.approx(1e6 / np.var(y, ddof=1), rel=1e-9)
    assert_same_fit_to_rounding(from_gram, on_basis)


_NUMBER = re.compile(r"-?\d+(?:\.\d+)?(?:e[-+]\d+)?")


def aligned_pair(seed: int):
    """Column 8 is column 0 plus a little noise (cosine above 0.999), and the
    targets need their difference: the addition of column 8 is deferred."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((200, 8))
    X = np.hstack([X, X[:, :1] + 0.03 * rng.standard_normal((200, 1))])
    y = X[:, 0] + 20 * (X[:, 8] - X[:, 0]) + X[:, 3] + 0.1 * rng.standard_normal(200)
    return X, y


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        pytest.param(lambda: sinc(100, 0.1, 0), "Iter  20", id="sinc"),
        pytest.param(lambda: aligned_pair(0), "Alignment deferrals: 1", id="aligned"),
    ],
)
def test_verbose_lines_are_those_of_the_fit_on_the_basis(capfd, make, expected):
    """The same lines in the same order; the printed values agree to their
    last printed digits."""
    basis, targets = make()
    Lumora(verbose=True, use_bias=True).inference(basis, targets)
    on_basis = capfd.readouterr().out.splitlines()
    Lumora(verbose=True, use_bias=True).inference_from_gram(*gram_statistics(basis, targets))
    from_gram = capfd.readouterr().out.splitlines()

    assert any(line.startswith(expected) for line in on_basis)
    assert len(from_gram) == len(on_basis)
    for gram_line, basis_line in zip(from_gram, on_basis):
        assert _NUMBER.sub("#", gram_line) == _NUMBER.sub("#", basis_line)
        for a, b in zip(_NUMBER.findall(gram_line), _NUMBER.findall(basis_line)):
            assert float(a) == pytest.approx(float(b), rel=1e-5, abs=2e-6), (gram_line, basis_line)


def test_integer_weights_are_repeated_observations():
    """Statistics weighted by integer counts w (X^T W X, X^T W t, X^T w, sum wt,
    sum wt^2, N = sum w) are those of the data with every row repeated w times."""
    rng = np.random.default_rng(5)
    X, y = linear_problem(300, 8, 0.3, 2.0, 5)
    counts = rng.integers(1, 4, len(y))
    repeated = Lumora(use_bias=True).inference(np.repeat(X, counts, axis=0), np.repeat(y, counts))
    weighted = Lumora(use_bias=True).inference_from_gram(
        X.T @ (counts[:, None] * X),
        X.T @ (counts * y),
        X.T @ counts,
        float(counts @ y),
        float(counts @ y**2),
        float(counts.sum()),
    )
    assert_same_fit_to_rounding(weighted, repeated)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(np.asfortranarray, id="fortran"),
        pytest.param(lambda g: g.T, id="transposed-view"),
        pytest.param(lambda g: np.round(g * 4).astype(np.int64), id="integers"),
        pytest.param(lambda g: g.tolist(), id="list"),
    ],
)
def test_gram_of_any_layout_and_type(convert):
    rng = np.random.default_rng(0)
    X = rng.integers(-3, 4, (200, 6)).astype(float)
    y = X[:, 0] - X[:, 2] + 0.25 * rng.integers(-2, 3, 200)
    gram, *rest = gram_statistics(X, y)
    reference = Lumora(use_bias=True).inference_from_gram(np.ascontiguousarray(gram), *rest)
    if isinstance(convert(gram), list):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            Lumora(use_bias=True).inference_from_gram(convert(gram), *rest)
        return
    result = Lumora(use_bias=True).inference_from_gram(convert(gram), *rest)
    if np.array_equal(np.asarray(convert(gram), dtype=float), gram):
        for key in reference:
            np.testing.assert_array_equal(result[key], reference[key])
    else:
        assert result["n_iter"] > 0


@pytest.mark.parametrize("n_samples", [200, 200.0, np.int64(200), np.float32(200)])
def test_n_samples_may_be_an_integer_or_a_float(n_samples):
    X, y = linear_problem(200, 5, 0.3, 1.0, 7)
    gram, bt, sums, total, squares, _ = gram_statistics(X, y)
    as_int = Lumora(use_bias=True).inference_from_gram(gram, bt, sums, total, squares, 200)
    result = Lumora(use_bias=True).inference_from_gram(gram, bt, sums, total, squares, n_samples)
    np.testing.assert_array_equal(result["mean"], as_int["mean"])
    assert result["beta"] == as_int["beta"]


def _spoiled(**changes):
    X, y = linear_problem(50, 4, 0.3, 1.0, 8)
    stats = dict(
        zip(
            [
                "gram",
                "basis_targets",
                "basis_sums",
                "targets_sum",
                "targets_squared_norm",
                "n_samples",
            ],
            gram_statistics(X, y),
        )
    )
    for name, change in changes.items():
        stats[name] = change(stats[name])
    return list(stats.values())


def _asymmetric(g):
    g = g.copy()
    g[2, 0] *= 1.01
    return g


def _with_nan(g):
    g = g.copy()
    g[1, 1] = np.nan
    return g


REFUSALS = {
    "gram-1d": (_spoiled(gram=np.diag), RuntimeError, "gram must be 2D"),
    "gram-strings": (
        _spoiled(gram=lambda g: np.full(g.shape, "x")),
        RuntimeError,
        "gram must be convertible to float64",
    ),
    "gram-not-square": (
        _spoiled(gram=lambda g: g[:, :3]),
        ValueError,
        "Error: gram must be square, got 4 x 3",
    ),
    "basis-targets-2d": (
        _spoiled(basis_targets=lambda b: b[:, None]),
        RuntimeError,
        "basis_targets must be 1D",
    ),
    "basis-targets-short": (
        _spoiled(basis_targets=lambda b: b[:3]),
        ValueError,
        "Error: basis_targets must have one entry per column of gram (4), got 3",
    ),
    "basis-sums-long": (
        _spoiled(basis_sums=lambda s: np.r_[s, 1.0]),
        ValueError,
        "Error: basis_sums must have one entry per column of gram (4), got 5",
    ),
    "gram-nan": (
        _spoiled(gram=_with_nan),
        NonFiniteInputError,
        "gram must contain only finite values",
    ),
    "basis-sums-inf": (
        _spoiled(basis_sums=lambda s: s * np.inf),
        NonFiniteInputError,
        "basis_sums must contain only finite values",
    ),
    "targets-sum-nan": (
        _spoiled(targets_sum=lambda v: np.nan),
        NonFiniteInputError,
        "targets_sum must be finite",
    ),
    "n-samples-zero": (
        _spoiled(n_samples=lambda n: 0),
        ValueError,
        "Error: n_samples must be at least 1, got 0",
    ),
    "n-samples-fraction": (
        _spoiled(n_samples=lambda n: 0.5),
        ValueError,
        "Error: n_samples must be at least 1, got 0.5",
    ),
    "targets-squared-norm-negative": (
        _spoiled(targets_squared_norm=lambda v: -v),
        ValueError,
        "Error: targets_squared_norm must not be negative: it is the sum of the squared targets",
    ),
    "gram-negative-diagonal": (
        _spoiled(gram=lambda g: -g),
        ValueError,
        "Error: gram has the negative diagonal entry",
    ),
    "gram-asymmetric": (
        _spoiled(gram=_asymmetric),
        ValueError,
        "Error: gram is not symmetric: entries (2, 0) and their mirror differ by more than "
        "rounding",
    ),
    # Statistics that violate the bounds every sum over data obeys.
    "gram-indefinite": (
        [np.array([[1.0, 2.0], [2.0, 1.0]]), np.zeros(2), np.zeros(2), 0.0, 1.0, 10],
        ValueError,
        "Error: gram is not positive semidefinite",
    ),
    "targets-squared-norm-zero": (
        _spoiled(targets_squared_norm=lambda v: 0.0),
        ValueError,
        "Error: targets_sum",
    ),
    "basis-targets-beyond-cauchy-schwarz": (
        _spoiled(basis_targets=lambda b: b * 1e3),
        ValueError,
        "Error: basis_targets is inconsistent with gram and targets_squared_norm",
    ),
    "targets-sum-beyond-cauchy-schwarz": (
        _spoiled(targets_sum=lambda v: 1e6),
        ValueError,
        "Error: targets_sum",
    ),
    "basis-sums-beyond-cauchy-schwarz": (
        _spoiled(basis_sums=lambda s: s + 1e6),
        ValueError,
        "Error: basis_sums is inconsistent with gram and n_samples",
    ),
    "zero-gram-with-basis-targets": (
        [np.zeros((1, 1)), np.ones(1), np.zeros(1), 1.0, 1.0, 10],
        ValueError,
        "Error: basis_targets is inconsistent",
    ),
}


def _float32_statistics(X, y):
    X32, y32 = X.astype(np.float32), y.astype(np.float32)
    return [X32.T @ X32, X32.T @ y32, X32.sum(axis=0), float(y32.sum()), float(y32 @ y32), len(y)]


def _block_statistics(X, y, blocks=7):
    parts = [
        gram_statistics(Xb, yb)
        for Xb, yb in zip(np.array_split(X, blocks), np.array_split(y, blocks))
    ]
    return [sum(p[i] for p in parts) for i in range(6)]


def _weighted_statistics(X, y):
    w = np.random.default_rng(3).uniform(0.0, 5.0, len(y))
    return [
        X.T @ (w[:, None] * X),
        X.T @ (w * y),
        w @ X,
        float(w @ y),
        float(w @ y**2),
        float(w.sum()),
    ]


def _wide(X, y):
    # More columns than rows: a singular Gram matrix, positive semidefinite to rounding.
    rng = np.random.default_rng(5)
    Xw = rng.standard_normal((30, 120)) * rng.uniform(1e-3, 1e3, 120)
    yw = Xw[:, :3] @ (np.array([1.0, -2.0, 0.5]) / np.std(Xw[:, :3], axis=0))
    return list(gram_statistics(Xw, yw))


def _targets_as_columns(X, y):
    # Columns parallel to t reach the Cauchy-Schwarz bound of Xᵀt with equality.
    return list(gram_statistics(np.column_stack([X, y, -3.0 * y]), y))


REAL_STATISTICS = {
    "float32": _float32_statistics,
    "row-blocks": _block_statistics,
    "weights": _weighted_statistics,
    "more-columns-than-rows": _wide,
    "bounds-with-equality": _targets_as_columns,
}


@pytest.mark.parametrize("summarise", REAL_STATISTICS.values(), ids=REAL_STATISTICS.keys())
@pytest.mark.parametrize("offset", [0.0, 1e4])
def test_statistics_summed_from_data_pass_the_bounds(summarise, offset):
    X, y = linear_problem(400, 6, 0.3, 1.0, 11)
    result = Lumora(use_bias=True).inference_from_gram(*summarise(X + offset, y))
    assert np.all(np.isfinite(result["mean"]))


def test_constant_targets_reach_the_bound_of_their_sum():
    # (Σt)² = N·tᵀt for constant targets: no refusal of the statistics (the
    # fit itself may find no function to start from).
    X, _ = linear_problem(60, 3, 0.3, 1.0, 2)
    with contextlib.suppress(RuntimeError):
        Lumora(use_bias=True, iterations=5).inference_from_gram(
            *gram_statistics(X, np.full(60, 2.5))
        )


@pytest.mark.parametrize(("arguments", "error", "message"), REFUSALS.values(), ids=REFUSALS.keys())
def test_invalid_statistics_are_refused_by_name(arguments, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        Lumora(use_bias=True).inference_from_gram(*arguments)


@pytest.mark.parametrize("use_bias", [False, True])
def test_indefinite_gram_is_refused_with_or_without_the_bias_column(use_bias):
    # Unit diagonal, every bound of the sums met, eigenvalues -0.8, 1.9, 1.9;
    # with the bias column the caller's block sits inside a larger matrix.
    gram = np.array([[1.0, 0.9, 0.9], [0.9, 1.0, -0.9], [0.9, -0.9, 1.0]])
    with pytest.raises(ValueError, match="gram is not positive semidefinite"):
        Lumora(use_bias=use_bias).inference_from_gram(gram, np.zeros(3), np.zeros(3), 0.0, 1.0, 10)


# A child process, so that its peak resident memory is that of this fit alone.
# A Gram matrix of K = 1500 columns (18 MB) of rank 8 plus small noise: the
# model keeps a handful of functions, so everything beyond the matrix the core
# holds is small. Prints the peak growth over the fit in units of K×K numbers.
_GRAM_MEMORY_CHILD = textwrap.dedent(
    """
    import numpy as np
    from vandrel._lumora_bindings import Lumora

    def status(field):
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))

    k = 1500
    rng = np.random.default_rng(0)
    Z = rng.standard_normal((600, 8))
    X = Z @ rng.standard_normal((8, k)) + 1e-3 * rng.standard_normal((600, k))
    y = Z @ rng.standard_normal(8) + 1e-3 * rng.standard_normal(600)
    stats = (X.T @ X, X.T @ y, X.sum(axis=0), float(y.sum()), float(y @ y), len(y))
    del X
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    base = status("VmRSS:")
    result = Lumora(use_bias=True).inference_from_gram(*stats)
    print((status("VmHWM:") - base) / (k * k * 8), len(result["relevant_idx"]))
    """
)


def test_fit_from_gram_holds_one_copy_of_the_matrix():
    """The core copies the caller's Gram matrix once (into its working storage)
    and checks it in place: the peak growth over a fit that keeps a few
    functions stays well below two K×K copies (three before: the check formed
    the correlation matrix and its Cholesky factor beside the storage)."""
    out = subprocess.run(
        [sys.executable, "-c", _GRAM_MEMORY_CHILD], capture_output=True, text=True, check=True
    )
    copies, relevant = out.stdout.split()
    assert int(relevant) <= 20
    assert 0.9 < float(copies) < 1.8


def test_bernoulli_fits_need_the_basis():
    with pytest.raises(ValueError, match="needs the Gaussian likelihood"):
        Lumora(Likelihood.Bernoulli).inference_from_gram(*_spoiled())


def test_arguments_are_positional_only():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Lumora().inference_from_gram(*_spoiled()[:5], n_samples=50)


def test_columns_and_their_statistics_in_any_units():
    """Scaling a column of X scales its row and column of the Gram matrix; the
    fit on the unit-norm working basis is the same, and the returned weight,
    precision and covariance follow the units as on the basis."""
    X, y = linear_problem(400, 6, 0.3, 1.0, 9)
    scaled = X * np.array([1.0, 1e3, 1.0, 1e-4, 1.0, 1.0])
    plain = Lumora(use_bias=True).inference_from_gram(*gram_statistics(X, y))
    result = Lumora(use_bias=True).inference_from_gram(*gram_statistics(scaled, y))
    on_basis = Lumora(use_bias=True).inference(scaled, y)
    np.testing.assert_array_equal(result["relevant_idx"], plain["relevant_idx"])
    assert_same_fit_to_rounding(result, on_basis)


def test_zero_column_keeps_unit_scale():
    X, y = linear_problem(300, 5, 0.3, 0.0, 10)
    X[:, 3] = 0.0
    from_gram = Lumora().inference_from_gram(*gram_statistics(X, y))
    assert 3 not in from_gram["relevant_idx"]
    assert_same_fit_to_rounding(from_gram, Lumora().inference(X, y))


def test_statistics_of_an_rbf_basis_with_a_shared_centre():
    """Duplicate centres give identical columns: the second is deferred by the
    alignment check on both paths."""
    x = np.linspace(-5.0, 5.0, 120)
    centres = np.r_[x[::4], x[8]]
    basis = rbf_basis(x, centres, 1.0)
    targets = np.sin(x) + 0.05 * np.random.default_rng(11).standard_normal(len(x))
    on_basis = Lumora(use_bias=True).inference(basis, targets)
    from_gram = Lumora(use_bias=True).inference_from_gram(*gram_statistics(basis, targets))
    assert_same_fit_to_rounding(from_gram, on_basis)
