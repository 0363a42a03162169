"""
Feature selection: ARD against ARDRegression and the Lasso
==========================================================

Three ways to fit a linear model of many features of which few matter:
:class:`~vandrel.ARDRegressor`, scikit-learn's
:class:`~sklearn.linear_model.ARDRegression` (the same model, fitted by
re-estimating all the precisions at once and pruning those above
``threshold_lambda``), and the Lasso with its penalty chosen by
cross-validation (:class:`~sklearn.linear_model.LassoCV`). Each is scored on
which features it keeps, on its prediction error and on its fit time, over
several random problems.
"""

# %%
# Each problem: 150 samples of 100 correlated features (neighbours with
# correlation 0.5), of which 8 enter the target with coefficients of size 1
# to 3, plus noise of standard deviation 1.
import time
import warnings

import matplotlib.pyplot as plt
import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import ARDRegression, LassoCV

from vandrel import ARDRegressor

n_samples, n_features, n_informative = 150, 100, 8
cov = 0.5 ** np.abs(np.subtract.outer(np.arange(n_features), np.arange(n_features)))
chol = np.linalg.cholesky(cov)


def problem(seed):
    rng = np.random.default_rng(seed)
    coef = np.zeros(n_features)
    informative = rng.choice(n_features, n_informative, replace=False)
    coef[informative] = rng.choice([-1, 1], n_informative) * rng.uniform(1, 3, n_informative)
    X = rng.standard_normal((n_samples + 2000, n_features)) @ chol.T
    y = X @ coef + rng.standard_normal(len(X))
    return X[:n_samples], y[:n_samples], X[n_samples:], y[n_samples:], coef


methods = {
    "vandrel ARDRegressor": lambda: ARDRegressor(),
    "ARDRegression": lambda: ARDRegression(),
    "LassoCV": lambda: LassoCV(cv=5, random_state=0),
}

# %%
# Six problems. A feature counts as kept when its coefficient is not exactly
# zero. Vandrel's fit is also read a second way: keeping only the features
# whose coefficient is more than three posterior standard deviations from
# zero (the square roots of the diagonal of ``sigma_``, which covers the kept
# features in order).
SELECTED_BY_Z = "ARDRegressor, |coef| > 3 sd"
results = {name: [] for name in [*methods, SELECTED_BY_Z]}
for seed in range(6):
    X, y, X_test, y_test, coef = problem(seed)
    for name, make in methods.items():
        start = time.process_time()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model = make().fit(X, y)
        elapsed = time.process_time() - start
        selections = {name: model.coef_ != 0}
        if isinstance(model, ARDRegressor):
            z = np.zeros(n_features)
            nonzero = np.flatnonzero(model.coef_)
            z[nonzero] = np.abs(model.coef_[nonzero]) / np.sqrt(np.diag(model.sigma_))
            selections[SELECTED_BY_Z] = z > 3
        rmse = np.sqrt(np.mean((model.predict(X_test) - y_test) ** 2))
        for label, kept in selections.items():
            results[label].append(
                dict(
                    found=np.sum(kept & (coef != 0)),
                    spurious=np.sum(kept & (coef == 0)),
                    rmse=rmse,
                    cpu=elapsed,
                    coef=np.where(kept, model.coef_, 0.0),
                )
            )
    if seed == 0:
        example = (coef, {name: rows[0]["coef"] for name, rows in results.items()})

print(
    f"{'':27s} {'informative kept':>16s} {'irrelevant kept':>16s} {'test RMSE':>10s} {'CPU ms':>7s}"
)
for name, rows in results.items():
    mean = {
        key: np.mean([row[key] for row in rows]) for key in ("found", "spurious", "rmse", "cpu")
    }
    print(
        f"{name:27s} {mean['found']:10.1f} of {n_informative} {mean['spurious']:16.1f} "
        f"{mean['rmse']:10.3f} {1000 * mean['cpu']:7.1f}"
    )
print("noise std 1.0: the best possible RMSE (the |coef| > 3 sd row predicts with the full fit)")

# %%
# All of them find the eight informative features; they differ in what else
# they keep. With 150 samples of 100 features, every method keeps many
# irrelevant ones with small coefficients. scikit-learn's ARDRegression,
# which prunes only the precisions above ``threshold_lambda`` (10⁴) after
# re-estimating all of them together, keeps most features. Vandrel's fit adds
# a feature whenever that raises the evidence at all, which happens by chance
# for a fair share of the irrelevant ones, and then drops those whose
# precision on standardised data reaches ``threshold_lambda``: it keeps about
# as many as the Lasso, whose cross-validated penalty is chosen for
# prediction rather than selection. The Lasso predicts slightly better here; Vandrel's fit is the
# fastest by an order of magnitude.
#
# The posterior separates the two kinds of kept features: the informative
# ones stand many standard deviations from zero, the chance ones within a
# few. Reading the coefficients against their posterior spread (last row)
# leaves the informative features and about one irrelevant one. That needs
# no cross-validation, and comes from the one fit.
#
# The coefficients of the first problem:
true_coef, fitted = example
fig, axes = plt.subplots(len(fitted), 1, figsize=(9, 8), sharex=True, sharey=True)
for ax, (name, c) in zip(axes, fitted.items()):
    informative = true_coef != 0
    ax.vlines(np.flatnonzero(c), 0, c[c != 0], color="tab:blue", lw=2)
    ax.scatter(
        np.flatnonzero(informative),
        true_coef[informative],
        s=60,
        facecolors="none",
        edgecolors="tab:red",
        label="true non-zero coefficients",
    )
    ax.axhline(0, color="k", lw=0.5)
    ax.set_title(f"{name}: {np.count_nonzero(c)} features kept", fontsize=10)
axes[0].legend(fontsize=8)
axes[-1].set_xlabel("feature")
fig.tight_layout()

# %%
# The numbers of irrelevant features kept, problem by problem.
fig, ax = plt.subplots(figsize=(7, 3))
width = 0.2
for i, (name, rows) in enumerate(results.items()):
    ax.bar(np.arange(6) + (i - 1.5) * width, [row["spurious"] for row in rows], width, label=name)
ax.set_xlabel("problem (seed)")
ax.set_ylabel("irrelevant features kept")
ax.legend(fontsize=8)
fig.tight_layout()
plt.show()
