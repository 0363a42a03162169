"""
Choosing gamma by cross-validation
==================================

RVR has no regularisation parameter, but its kernel has a width, and the fit
does not choose it. Two ways to choose ``gamma``: the evidence of each fit
(``log_marginal_likelihood_``, one fit per value, training data only), and
cross-validation (:class:`~sklearn.model_selection.GridSearchCV`, five fits
per value). This example compares their choices on four standard problems
by the error on a large test set.
"""

# %%
# The noisy sinc and Friedman's three problems (``make_friedman1`` to ``3``
# with noise at a third of the function's spread), 150 training points each,
# inputs standardised on the training set in a pipeline.
import warnings

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_friedman1, make_friedman2, make_friedman3
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from vandrel import RVR, EmptyModelWarning

n_train, n_test = 150, 1000


def sinc(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-10.0, 10.0, n)
    return x[:, None], np.sinc(x / np.pi) + 0.1 * rng.standard_normal(n)


def friedman(make, noise, **options):
    def build(n, seed):
        X, f = make(n, noise=0.0, random_state=seed, **options)
        return X, f + noise * np.random.default_rng(seed).standard_normal(n)

    return build


problems = {
    "sinc": sinc,
    "Friedman #1": friedman(make_friedman1, 1.0),
    "Friedman #2": friedman(make_friedman2, 125.0),
    "Friedman #3": friedman(make_friedman3, 0.1),
}
gammas = np.logspace(-2, 1.5, 10)

# %%
# For every problem and width: the evidence of the fit to all 200 points,
# the 5-fold cross-validated error, and the error on the test set (which
# neither choice sees).
curves = {}
with warnings.catch_warnings():
    # A kernel far too wide keeps nothing but the intercept, and says so.
    warnings.simplefilter("ignore", EmptyModelWarning)
    for name, build in problems.items():
        X, y = build(n_train, 0)
        X_test, y_test = build(n_test, 1)
        evidence, test_mse = [], []
        for gamma in gammas:
            model = make_pipeline(StandardScaler(), RVR(gamma=gamma)).fit(X, y)
            evidence.append(model[-1].log_marginal_likelihood_)
            test_mse.append(np.mean((model.predict(X_test) - y_test) ** 2))
        search = GridSearchCV(
            make_pipeline(StandardScaler(), RVR()),
            {"rvr__gamma": gammas},
            cv=KFold(5, shuffle=True, random_state=0),
            scoring="neg_mean_squared_error",
        ).fit(X, y)
        curves[name] = dict(
            evidence=np.array(evidence),
            cv=-search.cv_results_["mean_test_score"],
            test=np.array(test_mse),
        )

print(
    f"{'':12s} {'gamma by evidence':>18s} {'gamma by CV':>12s} {'test MSE: evidence / CV / best':>32s}"
)
for name, c in curves.items():
    by_evidence, by_cv = np.argmax(c["evidence"]), np.argmin(c["cv"])
    print(
        f"{name:12s} {gammas[by_evidence]:18.3g} {gammas[by_cv]:12.3g} "
        f"{c['test'][by_evidence]:14.4g} / {c['test'][by_cv]:.4g} / {c['test'].min():.4g}"
    )

# %%
# The test error against ``gamma`` (relative to its minimum over the grid),
# with the width of largest evidence (red) and of least cross-validated
# error (green, dotted).
#
# On the sinc the two choices agree. On Friedman's three problems the
# evidence prefers kernels too narrow: 2.5 times the ``gamma`` of
# cross-validation on #1 and #2, with test errors about 30 % and 15 % above
# it, and on #3 a width below the spacing of the inputs, where the model
# nearly interpolates, with three times the test error. The evidence is the
# right yardstick only when the model is right, and here it is not: one
# width for inputs of different relevance, a noise level estimated from the
# same data, and, at the narrowest widths, the spurious maximum of a model
# that can give every point its own basis function (see "Choosing the kernel
# width" in the user guide). Cross-validation lands on or next to the best
# width of the grid on all four.
#
# Choose ``gamma`` by cross-validation when prediction matters. The evidence
# is five times cheaper (one fit per value instead of five) and a reasonable
# start on smooth one-dimensional problems; compare its choice with the
# spacing of the inputs before trusting it.
fig, axes = plt.subplots(2, 2, figsize=(9, 6), sharex=True)
for ax, (name, c) in zip(axes.ravel(), curves.items()):
    ax.loglog(gammas, c["test"] / c["test"].min(), marker="o", color="0.3", label="test MSE")
    ax.loglog(
        gammas, c["cv"] / c["test"].min(), ls="--", color="tab:green", label="cross-validated MSE"
    )
    ax.axvline(gammas[np.argmax(c["evidence"])], color="tab:red", lw=2, label="largest evidence")
    ax.axvline(gammas[np.argmin(c["cv"])], color="tab:green", lw=2, ls=":", label="least CV error")
    ax.set_title(name, fontsize=10)
    ax.yaxis.set_major_formatter("{x:g}")
    ax.yaxis.set_minor_formatter("{x:g}")
    ax.set_ylabel("MSE / best test MSE")
for ax in axes[-1]:
    ax.set_xlabel("gamma (standardised inputs)")
axes[0, 0].legend(fontsize=7)
fig.tight_layout()
plt.show()
