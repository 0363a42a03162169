"""Small data sets shared by the Python tests.

Every fixture is deterministic (fixed seeds) and small enough that a fit takes
milliseconds. Assertions built on them must hold for any seed, so they should
test properties with margins, never particular numbers drawn from the noise.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pytest
from _problems import sinc as sinc_data


def rbf_basis(x: np.ndarray, centres: np.ndarray, width: float) -> np.ndarray:
    """Gaussian radial basis functions exp(-|x - c|^2 / (2 width^2)).

    ``x`` is (N,) or (N, D) and ``centres`` is (K,) or (K, D); the result is the
    N x K design matrix with one column per centre.
    """
    x = np.asarray(x, dtype=float).reshape(len(x), -1)
    centres = np.asarray(centres, dtype=float).reshape(len(centres), -1)
    sq_dist = ((x[:, None, :] - centres[None, :, :]) ** 2).sum(axis=-1)
    return np.exp(-sq_dist / (2.0 * width**2))


@dataclass(frozen=True)
class RegressionData:
    x: np.ndarray
    basis: np.ndarray
    targets: np.ndarray
    clean: np.ndarray
    noise_std: float


@dataclass(frozen=True)
class ClassificationData:
    x: np.ndarray
    basis: np.ndarray
    targets: np.ndarray


def make_sinc(n: int = 100, noise_std: float = 0.1, seed: int = 0) -> RegressionData:
    """sin(x)/x on [-10, 10] with Gaussian noise and an RBF basis centred on the inputs."""
    x, targets = sinc_data(n, seed, noise_std)
    return RegressionData(x, rbf_basis(x, x, 1.5), targets, np.sinc(x / np.pi), noise_std)


def make_two_class(
    n_per_class: int = 40, separation: float = 4.0, seed: int = 0
) -> ClassificationData:
    """Two isotropic 2-D Gaussian blobs with unit spread, centres ``separation`` apart.

    Targets are 0 for the first blob and 1 for the second; the basis is an RBF
    on every training point, as a relevance vector classifier would use.
    """
    rng = np.random.default_rng(seed)
    half = np.array([separation / 2.0, 0.0])
    x = np.vstack(
        [rng.standard_normal((n_per_class, 2)) - half, rng.standard_normal((n_per_class, 2)) + half]
    )
    targets = np.repeat([0.0, 1.0], n_per_class)
    return ClassificationData(x, rbf_basis(x, x, 1.0), targets)


@pytest.fixture(scope="session")
def sinc() -> RegressionData:
    return make_sinc()


@pytest.fixture(scope="session")
def small_regression() -> RegressionData:
    """A 30-point sinc problem: enough structure for a fit of a few iterations."""
    return make_sinc(n=30, noise_std=0.1, seed=1)


@pytest.fixture(scope="session")
def separable_classes() -> ClassificationData:
    return make_two_class(separation=8.0, seed=2)


@pytest.fixture(scope="session")
def overlapping_classes() -> ClassificationData:
    return make_two_class(separation=2.0, seed=3)
