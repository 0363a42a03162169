"""The benchmark's problems: one function per family, and the list of families.

Each builder returns a `Problem` holding the training basis ``B`` (N x K),
the targets ``y``, a test basis ``Bt`` with the noise-free test function or
test labels ``ft``, and, where a peer needs them, the raw inputs ``X``/``Xt``,
a kernel or Gram matrix ``P``/``Pt`` and the RBF kernel's gamma ``G``. A
method runs on a problem only when the problem has every array it needs.

To add a problem: write a builder, then add a `Family` line to `families`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np


def rbf_kernel(a: np.ndarray, b: np.ndarray, width: float) -> np.ndarray:
    """exp(-|a_i - b_j|² / (2 width²)) built from the expansion of the square.

    Avoids the N × K × D broadcast temporary of the direct difference, so the
    memory high-water mark of building the inputs stays close to the result.
    """
    a = np.atleast_2d(a.T).T if a.ndim == 1 else a
    b = np.atleast_2d(b.T).T if b.ndim == 1 else b
    d2 = a @ b.T
    d2 *= -2.0
    d2 += np.einsum("ij,ij->i", a, a)[:, None]
    d2 += np.einsum("ij,ij->i", b, b)[None, :]
    np.maximum(d2, 0.0, out=d2)
    d2 *= -0.5 / width**2
    np.exp(d2, out=d2)
    return d2


@dataclass
class Problem:
    """One case: training basis and raw inputs, test data, and metadata."""

    family: str
    likelihood: str  # "gaussian" or "bernoulli"
    n: int
    k: int
    use_bias: bool
    arrays: dict[str, np.ndarray]
    note: str = ""

    @property
    def size_label(self) -> str:
        return f"{self.n}x{self.k}"

    @property
    def scale(self) -> float:
        # Within a family N and K grow in a fixed ratio, so one number orders
        # the cases; used to extrapolate fit times to the next size.
        return float(max(self.n, self.k))

    @property
    def basis_bytes(self) -> int:
        return int(self.arrays["B"].nbytes)


N_TEST = 1000


def make_sinc(n: int, seed: int) -> Problem:
    rng = np.random.default_rng(seed)
    x = rng.uniform(-10.0, 10.0, n)
    y = np.sinc(x / np.pi) + 0.1 * rng.standard_normal(n)
    xt = np.linspace(-10.0, 10.0, N_TEST)
    width = 1.5
    B = rbf_kernel(x[:, None], x[:, None], width)
    Bt = rbf_kernel(xt[:, None], x[:, None], width)
    return Problem(
        "sinc-1d",
        "gaussian",
        n,
        n,
        True,
        dict(
            B=B,
            y=y,
            Bt=Bt,
            ft=np.sinc(xt / np.pi),
            X=x[:, None],
            Xt=xt[:, None],
            P=B,
            Pt=Bt,
            G=np.array(0.5 / width**2),
        ),
        "y = sin(x)/x + N(0, 0.1²), x ~ U(-10, 10); RBF width 1.5; bias column",
    )


def friedman1_5(x: np.ndarray) -> np.ndarray:
    return (
        10.0 * np.sin(np.pi * x[:, 0] * x[:, 1])
        + 20.0 * (x[:, 2] - 0.5) ** 2
        + 10.0 * x[:, 3]
        + 5.0 * x[:, 4]
    )


def make_rbf5d(n: int, seed: int) -> Problem:
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 5))
    y = friedman1_5(x) + rng.standard_normal(n)
    xt = rng.uniform(0.0, 1.0, (N_TEST, 5))
    width = 0.5
    B = rbf_kernel(x, x, width)
    Bt = rbf_kernel(xt, x, width)
    return Problem(
        "rbf-5d",
        "gaussian",
        n,
        n,
        True,
        dict(
            B=B, y=y, Bt=Bt, ft=friedman1_5(xt), X=x, Xt=xt, P=B, Pt=Bt, G=np.array(0.5 / width**2)
        ),
        "Friedman #1 on 5 inputs in [0,1]^5 + N(0, 1); RBF width 0.5; bias column",
    )


def correlated_features(rng: np.random.Generator, n: int, k: int, rho: float) -> np.ndarray:
    """Rows with AR(1) correlation corr(x_i, x_j) = rho^|i - j|, unit variance."""
    z = rng.standard_normal((n, k))
    x = np.empty_like(z)
    x[:, 0] = z[:, 0]
    c = math.sqrt(1.0 - rho * rho)
    for j in range(1, k):
        x[:, j] = rho * x[:, j - 1] + c * z[:, j]
    return x


def make_linear(n: int, k: int, seed: int, family: str) -> Problem:
    rng = np.random.default_rng(seed)
    rho = 0.7
    x = correlated_features(rng, n, k, rho)
    xt = correlated_features(rng, N_TEST, k, rho)
    w = sparse_weights(rng, k)
    n_true = int(np.sum(w != 0))
    y = x @ w + rng.standard_normal(n)
    return Problem(
        family,
        "gaussian",
        n,
        k,
        False,
        dict(B=x, y=y, Bt=xt, ft=xt @ w, X=x, Xt=xt, P=x @ x.T, Pt=xt @ x.T),
        f"y = Xw + N(0, 1); AR(1) features rho={rho}; {n_true} of {k} weights "
        "non-zero; no bias; SVR-pre uses the linear Gram matrix X Xᵀ",
    )


def sparse_weights(rng: np.random.Generator, k: int) -> np.ndarray:
    """5 % of k weights (at least 5) non-zero, of magnitude 1 to 3 and random sign."""
    w = np.zeros(k)
    n_true = max(5, k // 20)
    support = rng.choice(k, n_true, replace=False)
    w[support] = rng.choice([-1.0, 1.0], n_true) * rng.uniform(1.0, 3.0, n_true)
    return w


def true_weights(k: int, seed: int) -> np.ndarray:
    """The weights of every block of ``linear_block(..., k, seed)``."""
    return sparse_weights(np.random.default_rng([seed, 2**31]), k)


def linear_block(
    index: int, rows: int, k: int, seed: int, rho: float = 0.7
) -> tuple[np.ndarray, np.ndarray]:
    """Block ``index`` of a large linear problem: AR(1) features as in `make_linear`
    and y = x w + N(0, 1), w = ``true_weights(k, seed)``; the same block for the same
    arguments, so that blocks can be generated anywhere, in any order."""
    rng = np.random.default_rng([seed, index])
    x = correlated_features(rng, rows, k, rho)
    return x, x @ true_weights(k, seed) + rng.standard_normal(rows)


def scale_rbf_bases(x: np.ndarray, n: int) -> tuple[float, np.ndarray, np.ndarray]:
    """RBF gamma by scikit-learn's "scale" rule, 1 / (D var X), from the first n
    rows, with the training basis (first n rows) and the test basis (the rest)."""
    gamma = 1.0 / (x.shape[1] * x[:n].var())
    width = math.sqrt(0.5 / gamma)
    return gamma, rbf_kernel(x[:n], x[:n], width), rbf_kernel(x[n:], x[:n], width)


def make_friedman10d(n: int, seed: int) -> Problem:
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=n + N_TEST, n_features=10, noise=1.0, random_state=seed)
    gamma, B, Bt = scale_rbf_bases(x, n)
    return Problem(
        "friedman-10d",
        "gaussian",
        n,
        n,
        True,
        dict(
            B=B,
            y=y[:n],
            Bt=Bt,
            ft=friedman1_5(x[n:]),
            X=x[:n],
            Xt=x[n:],
            P=B,
            Pt=Bt,
            G=np.array(gamma),
        ),
        "Friedman #1 (make_friedman1, 10 inputs, 5 used) + N(0, 1); RBF gamma 1/(10 var X); "
        "bias column",
    )


def ripley_like(rng: np.random.Generator, n: int) -> tuple[np.ndarray, np.ndarray]:
    """Two classes, each an equal mixture of two isotropic Gaussians (sd 0.2)."""
    centres = np.array([[-0.3, 0.7], [0.4, 0.7], [-0.7, 0.3], [0.3, 0.3]])
    comp = rng.integers(0, 4, n)
    x = centres[comp] + 0.2 * rng.standard_normal((n, 2))
    y = (comp >= 2).astype(float)
    return x, y


def make_ripley(n: int, seed: int) -> Problem:
    rng = np.random.default_rng(seed)
    x, y = ripley_like(rng, n)
    xt, yt = ripley_like(rng, 2 * N_TEST)
    width = 0.5
    B = rbf_kernel(x, x, width)
    Bt = rbf_kernel(xt, x, width)
    return Problem(
        "ripley-2d",
        "bernoulli",
        n,
        n,
        True,
        dict(B=B, y=y, Bt=Bt, ft=yt, X=x, Xt=xt, G=np.array(0.5 / width**2)),
        "2-D two-class Gaussian mixture (overlapping classes); RBF width 0.5; bias column",
    )


def make_classification10d(n: int, seed: int) -> Problem:
    from sklearn.datasets import make_classification

    x, y = make_classification(
        n_samples=n + N_TEST, n_features=10, n_informative=5, random_state=seed
    )
    gamma, B, Bt = scale_rbf_bases(x, n)
    return Problem(
        "cls-10d",
        "bernoulli",
        n,
        n,
        True,
        dict(
            B=B,
            y=y[:n].astype(float),
            Bt=Bt,
            ft=y[n:].astype(float),
            X=x[:n],
            Xt=x[n:],
            G=np.array(gamma),
        ),
        "make_classification, 10 features (5 informative); RBF gamma 1/(10 var X); bias column",
    )


@dataclass
class Family:
    name: str
    likelihood: str
    sizes: list[Any]
    build: Callable[[Any, int], Problem]


SIZES = {
    "quick": [100, 300, 600],
    "default": [100, 200, 500, 1000, 2000],
    "full": [100, 200, 500, 1000, 2000, 3000, 5000],
}


def families(mode: str) -> list[Family]:
    """The benchmark's problems; every family runs at the sizes of `mode`.

    Sizes are N = K for the kernel families and K for lin-tall (N = 2K).
    """
    sizes = SIZES[mode]
    small = sizes[:2] if mode == "quick" else sizes  # slow at 600 with --quick
    linear = [s for s in small if s <= 2500]
    return [
        Family("sinc-1d", "gaussian", sizes, make_sinc),
        Family("rbf-5d", "gaussian", small, make_rbf5d),
        Family("friedman-10d", "gaussian", small, make_friedman10d),
        Family("lin-tall", "gaussian", linear, lambda k, s: make_linear(2 * k, k, s, "lin-tall")),
        Family("lin-wide", "gaussian", linear, lambda n, s: make_linear(n, 2 * n, s, "lin-wide")),
        Family("ripley-2d", "bernoulli", sizes, make_ripley),
        Family("cls-10d", "bernoulli", small, make_classification10d),
    ]
