"""Vandrel: sparse Bayesian learning with a fast C++ core."""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

from ._lumora_bindings import Bernoulli, Gaussian, Likelihood, Lumora
from .classification import RVC
from .exceptions import (
    EmptyModelWarning,
    NoStartingBasisError,
    NonFiniteInputError,
    NumericalFailureError,
)
from .regression import RVR, ARDRegressor

try:
    __version__ = version("vandrel")
except PackageNotFoundError:  # pragma: no cover - running from a source tree
    __version__ = "0.0.0"

__all__ = [
    "ARDRegressor",
    "Bernoulli",
    "EmptyModelWarning",
    "Gaussian",
    "Likelihood",
    "Lumora",
    "NoStartingBasisError",
    "NonFiniteInputError",
    "NumericalFailureError",
    "RVC",
    "RVR",
    "__version__",
]
