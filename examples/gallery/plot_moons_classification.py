"""
Classification of two half-moons, with moderated probabilities
===============================================================

:class:`~vandrel.RVC` passes a sparse kernel expansion through the logistic
function. Its probabilities average that function over the Laplace posterior
of the weights (MacKay's moderated output), so they are less extreme where
the weights are uncertain.
"""

# %%
# 200 training points of two interleaved half-moons, and 1000 more to test on.
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_moons

from vandrel import RVC

X, y = make_moons(200, noise=0.2, random_state=0)
X_test, y_test = make_moons(1000, noise=0.2, random_state=1)

rvc = RVC(kernel="rbf", gamma=2.0).fit(X, y)
print(f"test accuracy: {rvc.score(X_test, y_test):.3f}")
print(f"relevance vectors: {len(rvc.relevant_indices_)} of {len(X)}")

# %%
# The probability of class 1 over the plane, with the 0.1, 0.5 and 0.9
# contours and the relevance vectors circled. The relevance vectors are not
# the points nearest the boundary, as support vectors would be, but
# prototypes of each class.
lo, hi = X.min(axis=0) - 0.5, X.max(axis=0) + 0.5
gx, gy = np.meshgrid(np.linspace(lo[0], hi[0], 150), np.linspace(lo[1], hi[1], 150))
proba = rvc.predict_proba(np.column_stack([gx.ravel(), gy.ravel()]))[:, 1].reshape(gx.shape)

fig, ax = plt.subplots(figsize=(7, 5))
filled = ax.contourf(gx, gy, proba, levels=np.linspace(0, 1, 11), cmap="RdBu_r", alpha=0.45)
lines = ax.contour(gx, gy, proba, levels=[0.1, 0.5, 0.9], colors="k", linewidths=[0.8, 1.8, 0.8])
ax.clabel(lines, fmt="%.1f", fontsize=8)
for label, colour in [(0, "tab:blue"), (1, "tab:red")]:
    ax.scatter(
        X[y == label, 0],
        X[y == label, 1],
        s=14,
        color=colour,
        edgecolors="white",
        linewidths=0.4,
        label=f"class {label}",
    )
rv = rvc.relevance_vectors_
ax.scatter(
    rv[:, 0],
    rv[:, 1],
    s=140,
    facecolors="none",
    edgecolors="k",
    linewidths=1.5,
    label=f"relevance vectors ({len(rv)})",
)
fig.colorbar(filled, ax=ax, label="P(class 1)")
ax.set_title("Relevance vector classification of two half-moons")
ax.legend(loc="lower left", fontsize=8)
fig.tight_layout()

# %%
# Moderated against plain probabilities
# -------------------------------------
# The plain probability would be ``sigmoid(a)`` at the posterior mode ``a`` of
# the log-odds; the moderated one is ``sigmoid(a / sqrt(1 + pi * var_a / 8))``,
# with ``var_a`` the posterior variance of the log-odds. ``decision_function``
# returns the moderated log-odds, so ``predict``, ``predict_proba`` and
# ``decision_function`` always agree. The moderation pulls probabilities
# towards 0.5, the more the larger the uncertainty.
from scipy.special import expit
from sklearn.metrics.pairwise import rbf_kernel

Phi = rbf_kernel(X_test, rvc.relevance_vectors_, gamma=2.0)
mode_log_odds = Phi @ rvc.dual_coef_[0] + rvc.intercept_[0]
moderated = rvc.predict_proba(X_test)[:, 1]

fig, ax = plt.subplots(figsize=(5, 4))
ax.scatter(expit(mode_log_odds), moderated, s=6)
ax.plot([0, 1], [0, 1], "k--", lw=1)
ax.set_xlabel("sigmoid of the log-odds at the posterior mode")
ax.set_ylabel("moderated probability (predict_proba)")
ax.set_title("Moderation on the test points")
fig.tight_layout()
plt.show()
