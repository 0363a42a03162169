"""
Feature selection with automatic relevance determination
========================================================

:class:`~vandrel.ARDRegressor` gives every coefficient of a linear model a
prior precision of its own and maximises the evidence over them. The evidence
drives the precision of a feature that does not help to infinity, which
removes it: its coefficient is exactly 0. (Features left with a tiny weight,
a precision beyond ``threshold_lambda`` for standardised X and y, are dropped
as well.) It
takes scikit-learn's :class:`~sklearn.linear_model.ARDRegression` parameters
and attribute names, so it can stand in for it.
"""

# %%
# 300 samples of 60 correlated features, of which 6 enter the target.
import matplotlib.pyplot as plt
import numpy as np
from sklearn.linear_model import ARDRegression, LinearRegression

from vandrel import ARDRegressor

rng = np.random.default_rng(0)
n_samples, n_features = 300, 60
# Neighbouring features correlated with coefficient 0.5, which makes the
# selection harder than with independent ones.
cov = 0.5 ** np.abs(np.subtract.outer(np.arange(n_features), np.arange(n_features)))
X = rng.multivariate_normal(np.zeros(n_features), cov, size=n_samples)
true_coef = np.zeros(n_features)
informative = rng.choice(n_features, 6, replace=False)
true_coef[informative] = rng.choice([-1, 1], 6) * rng.uniform(1.0, 3.0, 6)
y = X @ true_coef + 5.0 + 1.0 * rng.standard_normal(n_samples)

# %%
# The Vandrel fit, scikit-learn's ARDRegression on the same data, and ordinary
# least squares for reference.
ard = ARDRegressor().fit(X, y)
sk_ard = ARDRegression().fit(X, y)
ols = LinearRegression().fit(X, y)

kept = np.flatnonzero(ard.coef_)
spurious = np.setdiff1d(kept, informative)
print(f"informative features: {sorted(informative.tolist())}")
print(
    f"kept: {len(kept)} of {n_features}, every informative one: "
    f"{bool(np.isin(informative, kept).all())}"
)
print(
    f"largest |coefficient| of a kept irrelevant feature: {np.abs(ard.coef_[spurious]).max():.3f}"
)
print(
    f"non-zero coefficients of scikit-learn's ARDRegression: "
    f"{np.count_nonzero(np.abs(sk_ard.coef_) > 1e-12)}"
)
print(f"estimated noise std: {ard.alpha_**-0.5:.3f} (true 1.0)")

# %%
# Every informative feature is kept, and so are some irrelevant ones: the fit
# adds a feature whenever doing so raises the evidence at all, which happens
# for a feature unrelated to y when its correlation with the residual is
# larger than about one standard error of chance, for roughly a third of
# them. Those enter with small coefficients. To rank features, sort them by
# ``abs(coef_)``, or by the coefficient over its posterior standard
# deviation.
#
# The coefficients. The posterior standard deviations of the kept
# coefficients are the square roots of the diagonal of ``sigma_``, which
# covers the kept features in order; a pruned feature has ``lambda_ = inf``
# and no posterior spread. Least squares spreads small non-zero weights over
# every feature.
coef_std = np.zeros(n_features)
coef_std[kept] = np.sqrt(np.diag(ard.sigma_))

fig, ax = plt.subplots(figsize=(9, 4))
ax.plot(ols.coef_, color="0.6", lw=0, marker=".", label="least squares")
ax.plot(sk_ard.coef_, color="tab:green", lw=0, marker="x", label="scikit-learn ARDRegression")
ax.errorbar(
    kept,
    ard.coef_[kept],
    yerr=2 * coef_std[kept],
    fmt="o",
    color="tab:blue",
    capsize=3,
    label="Vandrel ARDRegressor (±2σ)",
)
ax.scatter(
    informative,
    true_coef[informative],
    s=120,
    facecolors="none",
    edgecolors="tab:red",
    label="true non-zero coefficients",
)
ax.axhline(0, color="k", lw=0.5)
ax.set_xlabel("feature")
ax.set_ylabel("coefficient")
ax.set_title("Coefficients kept by automatic relevance determination")
ax.legend(fontsize=8, ncol=2)
fig.tight_layout()

# %%
# The selection does not depend on the units of the features: a feature
# multiplied by 1000 gets a prior precision 10⁶ times smaller and a
# coefficient 1000 times smaller, and the same features are kept.
scale = np.ones(n_features)
scale[::2] = 1000.0
rescaled = ARDRegressor().fit(X * scale, y)
print("same features kept:", np.array_equal(np.flatnonzero(rescaled.coef_), kept))
print("same coefficients:", np.allclose(rescaled.coef_ * scale, ard.coef_))
plt.show()
