"""Vandrel: sparse Bayesian learning with a fast C++ core."""

from __future__ import annotations

import logging
from importlib.metadata import PackageNotFoundError, version

from ._lumora_bindings import Bernoulli, Gaussian, Likelihood, Lumora
from .classification import RVC
from .exceptions import (
    EmptyModelWarning,
    FewCentresWarning,
    FitStoppedWarning,
    InputScaleWarning,
    InterpolationWarning,
    NonFiniteInputError,
    NoStartingBasisError,
    NumericalFailureError,
    NumericalWarning,
    VandrelWarning,
)
from .regression import RVR, ARDRegressor

# Progress lines go to this logger; without logging set up, the estimators
# print them instead (see vandrel._progress).
logging.getLogger("vandrel").addHandler(logging.NullHandler())

try:
    __version__ = version("vandrel")
except PackageNotFoundError:  # pragma: no cover - running from a source tree
    __version__ = "0.0.0"

__all__ = [
    "ARDRegressor",
    "Bernoulli",
    "EmptyModelWarning",
    "FewCentresWarning",
    "FitStoppedWarning",
    "Gaussian",
    "InputScaleWarning",
    "InterpolationWarning",
    "Likelihood",
    "Lumora",
    "NoStartingBasisError",
    "NonFiniteInputError",
    "NumericalFailureError",
    "NumericalWarning",
    "RVC",
    "RVR",
    "VandrelWarning",
    "__version__",
]
