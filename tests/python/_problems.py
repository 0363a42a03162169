"""Data sets shared by the test modules and the interruption child."""

from __future__ import annotations

import numpy as np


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
