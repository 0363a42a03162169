"""Data sets shared by the test modules and the interruption child, and the keys
of the compiled module's result."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

#: The keys of the module's result dictionary, in order.
RESULT_KEYS = [
    "mean",
    "covariance",
    "relevant_idx",
    "alpha",
    "beta",
    "n_iter",
    "status",
    "log_marginal_likelihood_trace",
]


def friedman(n: int, d: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Friedman's first regression problem: d ≥ 5 uniform inputs on [0, 1], the
    first five used, unit Gaussian noise."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, d))
    y = (
        10.0 * np.sin(np.pi * x[:, 0] * x[:, 1])
        + 20.0 * (x[:, 2] - 0.5) ** 2
        + 10.0 * x[:, 3]
        + 5.0 * x[:, 4]
        + rng.standard_normal(n)
    )
    return x, y


def sinc(
    n: int, seed: int = 0, noise_std: float = 0.1, *, spread: str = "grid"
) -> tuple[np.ndarray, np.ndarray]:
    """sin(x)/x on [-10, 10] plus N(0, noise_std²): n inputs evenly spaced
    (``spread="grid"``) or uniform at random (``"uniform"``); 1-D inputs and targets."""
    rng = np.random.default_rng(seed)
    x = np.linspace(-10.0, 10.0, n) if spread == "grid" else rng.uniform(-10.0, 10.0, n)
    return x, np.sinc(x / np.pi) + noise_std * rng.standard_normal(n)


def sparse_problem(seed=7, n=800, d=40):
    """Counts of rare words: 5 % of the entries nonzero, four of the words carry y."""
    rng = np.random.default_rng(seed)
    X = sp.random(
        n,
        d,
        density=0.05,
        format="csr",
        random_state=seed,
        data_rvs=lambda k: rng.poisson(2.0, k) + 1.0,
    )
    y = X @ np.r_[2.0, -1.0, 1.5, 0.5, np.zeros(d - 4)] + 1.0 + 0.3 * rng.standard_normal(n)
    return X, y
