"""
Choosing the kernel width
=========================

The RBF kernel ``exp(-gamma * ||x - x'||^2)`` has one parameter that the fit
does not set: ``gamma``, the inverse squared width (the length scale is
``1 / sqrt(2 * gamma)``). The log evidence of the training targets,
``log_marginal_likelihood_``, compares widths on the training data alone;
cross-validation compares them on held-out data. Both are cheap here, since
each fit takes milliseconds.
"""

# %%
# The noisy sinc again, fitted over a wide grid of widths.
import warnings

import matplotlib.pyplot as plt
import numpy as np
from sklearn.model_selection import GridSearchCV, KFold

from vandrel import RVR, EmptyModelWarning, InterpolationWarning

rng = np.random.default_rng(0)
x = np.linspace(-10.0, 10.0, 100)
y = np.sinc(x / np.pi) + 0.1 * rng.standard_normal(x.size)
X = x[:, None]

gammas = np.logspace(-2, 2, 17)
fits = []
for gamma in gammas:
    with warnings.catch_warnings():
        # A kernel far too wide keeps nothing but the intercept, and one far
        # too narrow interpolates the targets; both say so.
        warnings.simplefilter("ignore", EmptyModelWarning)
        warnings.simplefilter("ignore", InterpolationWarning)
        fits.append(RVR(gamma=gamma).fit(X, y))
evidence = np.array([f.log_marginal_likelihood_ for f in fits])
noise = np.array([f.beta_**-0.5 for f in fits])
n_relevant = np.array([len(f.relevant_indices_) for f in fits])

with warnings.catch_warnings():
    warnings.simplefilter("ignore", EmptyModelWarning)
    warnings.simplefilter("ignore", InterpolationWarning)
    search = GridSearchCV(
        RVR(),
        {"gamma": gammas},
        cv=KFold(5, shuffle=True, random_state=0),
        scoring="neg_mean_squared_error",
    ).fit(X, y)
cv_mse = -search.cv_results_["mean_test_score"]

# %%
# Too wide a kernel (small ``gamma``) cannot follow the function: the fit
# keeps one basis function or none and calls the rest noise. As the kernel
# narrows, the evidence rises to a broad plateau where the cross-validated
# error is lowest, and the number of relevance vectors grows slowly.
#
# Once the kernel is narrower than the spacing of the inputs (here 0.2, so
# ``gamma`` above about 12), each kernel function covers one training point,
# the model can pass through every target, and the noise estimate collapses:
# the evidence then jumps to a spurious maximum of a degenerate model. Look at
# the noise estimate (``beta_ ** -0.5``) and the number of relevance vectors
# as well as the evidence, and keep the length scale above the spacing of
# the inputs. A fit that keeps nearly every sample with a noise estimate below
# 1 % of the spread of y warns with ``InterpolationWarning``.
spacing = np.diff(x).min()
resolvable = 1.0 / (2.0 * gammas) > spacing**2
best_evidence = gammas[resolvable][np.argmax(evidence[resolvable])]
print(f"largest evidence with the kernel wider than the spacing: gamma = {best_evidence:.3g}")
print(
    f"largest evidence over all widths: gamma = {gammas[np.argmax(evidence)]:.3g} "
    f"(noise estimate {noise[np.argmax(evidence)]:.2g})"
)
print(f"lowest cross-validated error: gamma = {search.best_params_['gamma']:.3g}")
print(f"gamma='scale' on these inputs: {1.0 / X.var():.3g}")

fig, axes = plt.subplots(3, 1, figsize=(7, 7), sharex=True)
axes[0].semilogx(gammas, evidence, marker="o")
axes[0].set_ylabel("log evidence")
axes[1].loglog(gammas, cv_mse, marker="s", color="tab:orange")
axes[1].set_ylabel("cross-validated MSE")
axes[2].loglog(gammas, noise, marker="^", color="tab:red", label="noise std estimate")
axes[2].loglog(
    gammas, n_relevant / 100, marker="v", color="tab:green", label="relevance vectors / N"
)
axes[2].set_xlabel("gamma")
axes[2].legend(fontsize=8)
for ax in axes:
    ax.axvspan(1.0 / (2.0 * spacing**2), gammas[-1], color="0.9", zorder=-1)
axes[0].set_title("Grey: kernel narrower than the spacing of the inputs", fontsize=10)
fig.tight_layout()

# %%
# The fits of a kernel too wide, of the width the evidence prefers, and of one
# far too narrow.
grid = np.linspace(-10, 10, 600)[:, None]
fig, ax = plt.subplots(figsize=(8, 4))
ax.scatter(x, y, s=8, color="0.5")
for gamma in (0.03, best_evidence, 30.0):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", InterpolationWarning)
        model = RVR(gamma=gamma).fit(X, y)
    for warning in caught:
        print(f"gamma = {gamma:.3g}: {warning.category.__name__}")
    ax.plot(
        grid,
        model.predict(grid),
        lw=1.2,
        label=f"gamma = {gamma:.3g} ({len(model.relevant_indices_)} relevance vectors)",
    )
ax.legend(fontsize=8)
ax.set_title("Fits of three widths")
fig.tight_layout()
plt.show()
