"""
RVC's probabilities against SVC with Platt scaling
==================================================

:class:`~vandrel.RVC` returns probabilities from its model: the logistic
function averaged over the posterior of the log-odds. scikit-learn's
:class:`~sklearn.svm.SVC` has no probabilistic model; its probabilities come
from a sigmoid fitted to its decision values on held-out folds (Platt
scaling), here by :class:`~sklearn.calibration.CalibratedClassifierCV`, as
``SVC(probability=True)`` does internally. Both are compared here on held-out data
by calibration curves, the Brier score and the log-loss.
"""

# %%
# Two overlapping classes in 2-D, each a mixture of two Gaussians (laid out
# as in Ripley's synthetic problem), with 250 training and 4000 test points.
import time

import matplotlib.pyplot as plt
import numpy as np
from sklearn.calibration import CalibratedClassifierCV, CalibrationDisplay
from sklearn.metrics import accuracy_score, brier_score_loss, log_loss
from sklearn.svm import SVC

from vandrel import RVC

rng = np.random.default_rng(0)
centres = {0: [(-0.3, 0.7), (0.4, 0.7)], 1: [(-0.7, 0.3), (0.3, 0.3)]}


def draw(n):
    labels = rng.integers(0, 2, n)
    which = rng.integers(0, 2, n)
    means = np.array([centres[c][k] for c, k in zip(labels, which)])
    return means + 0.2 * rng.standard_normal((n, 2)), labels


X, y = draw(250)
X_test, y_test = draw(4000)

# %%
# One kernel width for both (length scale 0.5). SVC's ``C`` is left at its
# default; RVC has no such parameter. The sigmoid is fitted on five folds and
# applied to the SVC fitted to all the data (``ensemble=False``).
gamma = 2.0
models = {
    "RVC": RVC(gamma=gamma),
    "SVC + Platt": CalibratedClassifierCV(SVC(gamma=gamma), method="sigmoid", cv=5, ensemble=False),
}
proba = {}
for name, model in models.items():
    start = time.process_time()
    model.fit(X, y)
    elapsed = time.process_time() - start
    proba[name] = model.predict_proba(X_test)[:, 1]
    if name == "RVC":
        kept = len(model.relevant_indices_)
    else:
        kept = len(model.calibrated_classifiers_[0].estimator.support_)
    print(
        f"{name:12s} accuracy {accuracy_score(y_test, model.predict(X_test)):.3f}  "
        f"Brier {brier_score_loss(y_test, proba[name]):.4f}  "
        f"log-loss {log_loss(y_test, proba[name]):.4f}  "
        f"points kept {kept:3d}  fit CPU {elapsed:.2f} s"
    )

# %%
# Both classify equally well, RVC with three relevance vectors against
# SVC's hundred support vectors. RVC's probabilities come with its one fit;
# SVC's need five more fits for the sigmoid.
#
# The calibration curves bin the test points by predicted probability and
# plot the share of positives in each bin: a calibrated classifier lies on
# the diagonal. Both lie close to it on held-out data; the Platt-scaled
# SVC's Brier score and log-loss are slightly lower here, since its sigmoid
# is fitted to exactly this purpose on held-out folds, while RVC's
# probabilities are those of its model fitted to the training data alone.
# The histograms show how sharp each one's probabilities are.
fig, (ax, hist) = plt.subplots(
    2, 1, figsize=(6, 7), gridspec_kw={"height_ratios": [3, 1]}, sharex=True
)
for name, p in proba.items():
    CalibrationDisplay.from_predictions(y_test, p, n_bins=10, name=name, ax=ax)
    hist.hist(p, bins=20, range=(0, 1), histtype="step", lw=1.5, label=name)
ax.set_title("Calibration on 4000 test points")
ax.set_xlabel("")
hist.set_xlabel("predicted probability of class 1")
hist.set_ylabel("test points")
hist.legend(fontsize=8)
fig.tight_layout()

# %%
# The probability maps (relevance vectors circled). Away from its relevance
# vectors, where no kernel function reaches, RVC's probability returns to
# that of its intercept alone. Here the three relevance vectors all sit in
# class 0's region, and the intercept says class 1: so RVC is confident of
# class 1 far from the data in every direction, upper left included, where
# there is no training point at all. The moderation of the probability by
# the uncertainty of the log-odds does not reach there, since the model's
# uncertainty does not grow away from the data. SVC's sigmoid of its
# decision value behaves much the same.
grid = np.stack(np.meshgrid(np.linspace(-1.5, 1.2, 120), np.linspace(-0.6, 1.4, 90)), -1)
flat = grid.reshape(-1, 2)
fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
for ax, (name, model) in zip(axes, models.items()):
    image = ax.contourf(
        grid[..., 0],
        grid[..., 1],
        model.predict_proba(flat)[:, 1].reshape(grid.shape[:2]),
        levels=np.linspace(0, 1, 11),
        cmap="RdBu_r",
        alpha=0.8,
    )
    ax.scatter(X[:, 0], X[:, 1], c=y, cmap="RdBu_r", s=8, edgecolors="k", linewidths=0.3)
    if name == "RVC":
        ax.scatter(*model.relevance_vectors_.T, s=80, facecolors="none", edgecolors="k")
    ax.set_title(f"{name}: P(class 1)", fontsize=10)
fig.colorbar(image, ax=axes, shrink=0.9)
plt.show()
