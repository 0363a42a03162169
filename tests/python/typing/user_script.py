"""A user's script: the estimators and the core, annotated as under mypy --strict."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from vandrel import RVC, RVR, ARDRegressor, Likelihood, Lumora

if TYPE_CHECKING:
    from vandrel._lumora_bindings import InferenceResult


def core_fit(basis: NDArray[np.float64], targets: NDArray[np.float64]) -> InferenceResult:
    return Lumora(Likelihood.Gaussian, iterations=500, use_bias=True).inference(basis, targets)


rng = np.random.default_rng(0)
X = rng.uniform(-5.0, 5.0, (60, 1))
y = np.sinc(X[:, 0]) + 0.05 * rng.standard_normal(60)

fit = core_fit(np.exp(-((X - X.T) ** 2)), y)
relevant: NDArray[np.int64] = fit["relevant_idx"]
covariance: NDArray[np.float64] = fit["covariance"]
noise_std: float = fit["beta"] ** -0.5
iterations: int = fit["n_iter"]
trace: NDArray[np.float64] = fit["log_marginal_likelihood_trace"]
basis = np.exp(-((X - X.T) ** 2))
from_gram: InferenceResult = Lumora().inference_from_gram(
    basis.T @ basis, basis.T @ y, basis.sum(axis=0), float(y.sum()), float(y @ y), len(y)
)

regressor: RVR = RVR(kernel="rbf", gamma=0.5).fit(X, y)
classifier: RVC = RVC(gamma=0.5).fit(X, y > 0)
proba: NDArray[np.float64] = classifier.predict_proba(X)
labels: NDArray[np.bool_] = classifier.predict(X)
linear: ARDRegressor = ARDRegressor().fit(X, y)

# One return type for each form of predict.
mean: NDArray[np.float64] = regressor.predict(X)
mean, std = regressor.predict(X, return_std=True)
mean, joint = linear.predict(X, return_cov=True)
draws: NDArray[np.float64] = regressor.sample_y(X, n_samples=3, random_state=0)
evidence: float = linear.log_marginal_likelihood_


# fit keeps its signature and returns the estimator itself, of the caller's class.
def fitted_mean(X: NDArray[np.float64], y: NDArray[np.float64]) -> NDArray[np.float64]:
    return RVR(gamma=0.5).fit(X, y, sample_weight=None).predict(X)


class WideRVR(RVR):
    pass


wide: WideRVR = WideRVR(gamma=0.1).fit(X, y)
chained: NDArray[np.float64] = ARDRegressor().fit(X, y).predict(X)
