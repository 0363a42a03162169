"""Runs inside the fresh environment that holds the installed wheel.

Usage: python -I wheel_fits.py PROBLEMS.npz RESULTS.npz

Fits every problem of PROBLEMS.npz with the installed extension and writes the
result dictionaries to RESULTS.npz, with where the package was imported from.
"""

from __future__ import annotations

import sys

import numpy as np

import vandrel
from vandrel import Likelihood, Lumora

problems = np.load(sys.argv[1])
results: dict[str, object] = {"vandrel_file": vandrel.__file__}
for name, likelihood in (("gaussian", Likelihood.Gaussian), ("bernoulli", Likelihood.Bernoulli)):
    fit = Lumora(likelihood=likelihood, use_bias=True).inference(
        problems[f"{name}_basis"], problems[f"{name}_targets"]
    )
    for key, value in fit.items():
        results[f"{name}_{key}"] = value
np.savez(sys.argv[2], **results)
