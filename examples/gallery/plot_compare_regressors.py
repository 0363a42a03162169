"""
RVR, SVR and Gaussian-process regression on the same data
=========================================================

Three kernel regressors on one noisy problem: :class:`~vandrel.RVR`,
scikit-learn's :class:`~sklearn.svm.SVR` and
:class:`~sklearn.gaussian_process.GaussianProcessRegressor`. Each is scored
on a test set from the training range for accuracy, on the number of
training points its predictions need, on fit time, and (for the two that
give one) on how often its ±2σ predictive band holds a new observation.
"""

# %%
# The noisy sinc, 150 training points in [−10, 10] and 2000 test points from
# the same range.
import time

import matplotlib.pyplot as plt
import numpy as np
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
from sklearn.model_selection import GridSearchCV
from sklearn.svm import SVR

from vandrel import RVR

rng = np.random.default_rng(1)
noise = 0.1


def draw(x):
    return x[:, None], np.sinc(x / np.pi) + noise * rng.standard_normal(x.size)


X, y = draw(rng.uniform(-10.0, 10.0, 150))
X_test, y_test = draw(rng.uniform(-10.0, 10.0, 2000))
# And 2000 beyond it, 10 < |x| < 15, where there is no training data.
X_far, y_far = draw(rng.uniform(10.0, 15.0, 2000) * rng.choice([-1, 1], 2000))

# %%
# The three fits. The kernel width is the one choice all three share: RVR and
# SVR get the same ``gamma`` (length scale 1.6), and the Gaussian process
# starts from that length scale and fits its own, with the amplitude and
# noise level, by maximising its marginal likelihood. SVR has two more
# parameters, ``C`` and ``epsilon``, chosen here by 5-fold cross-validation;
# RVR has none.
gamma = 0.2
models = {
    "RVR": RVR(gamma=gamma),
    "SVR": GridSearchCV(
        SVR(gamma=gamma), {"C": [0.3, 1.0, 3.0, 10.0], "epsilon": [0.02, 0.05, 0.1, 0.2]}, cv=5
    ),
    "GP": GaussianProcessRegressor(
        ConstantKernel() * RBF(np.sqrt(0.5 / gamma)) + WhiteKernel(0.01), normalize_y=True
    ),
}
fit_time = {}
for name, model in models.items():
    start = time.process_time()
    model.fit(X, y)
    fit_time[name] = time.process_time() - start
svr = models["SVR"].best_estimator_

# %%
# Accuracy, sparsity, time and the coverage of the ±2σ band on the test
# targets (95.4 % for a band that is right). SVR's fit time includes its
# cross-validation, which its two parameters need; the process's includes the
# optimisation of its hyperparameters.
kept = {"RVR": len(models["RVR"].relevant_indices_), "SVR": len(svr.support_), "GP": len(X)}
print(
    f"{'':4s} {'test RMSE':>10s} {'points kept':>12s} {'fit CPU s':>10s} "
    f"{'±2σ coverage':>13s} {'beyond the data':>16s}"
)
for name, model in models.items():
    rmse = np.sqrt(np.mean((model.predict(X_test) - y_test) ** 2))
    coverage = ["", ""]
    if name != "SVR":
        for i, (Xt, yt) in enumerate([(X_test, y_test), (X_far, y_far)]):
            mean, std = model.predict(Xt, return_std=True)
            coverage[i] = f"{100 * np.mean(np.abs(yt - mean) <= 2 * std):.1f} %"
    print(
        f"{name:4s} {rmse:10.4f} {kept[name]:12d} {fit_time[name]:10.2f} "
        f"{coverage[0]:>13s} {coverage[1]:>16s}"
    )
print(f"noise std {noise}: the best possible RMSE")

# %%
# All three fit the function about equally well; RVR does it with a handful
# of relevance vectors where SVR keeps most of the training set
# as support vectors (126 of 150 here) and the process keeps all of it. Within the training
# range both bands hold close to the nominal share of new observations.
#
# The difference is away from the data. Beyond ±10 there are no training
# inputs: the process's band widens back to its prior there, as it should,
# while RVR's mean returns to its intercept and its band to the noise level
# plus the intercept's uncertainty, since every kernel function is near zero
# and the model knows of nothing it could be unsure about. Its band then
# holds only about half of the new observations there. RVR's band speaks for the region of the training inputs only (see
# "Reading the uncertainty" in the user guide).
grid = np.linspace(-15.0, 15.0, 600)[:, None]
fig, axes = plt.subplots(3, 1, figsize=(8, 8), sharex=True, sharey=True)
for ax, name in zip(axes, models):
    model = models[name]
    ax.scatter(X[:, 0], y, s=6, color="0.6")
    if name == "SVR":
        ax.plot(grid, model.predict(grid), color="tab:blue")
        ax.scatter(
            svr.support_vectors_[:, 0],
            y[svr.support_],
            s=25,
            facecolors="none",
            edgecolors="tab:red",
            label=f"{kept[name]} support vectors",
        )
    else:
        mean, std = model.predict(grid, return_std=True)
        ax.plot(grid, mean, color="tab:blue")
        ax.fill_between(
            grid[:, 0], mean - 2 * std, mean + 2 * std, color="tab:blue", alpha=0.2, label="±2σ"
        )
        if name == "RVR":
            ax.scatter(
                model.relevance_vectors_[:, 0],
                y[model.relevant_indices_],
                s=40,
                facecolors="none",
                edgecolors="tab:red",
                label=f"{kept[name]} relevance vectors",
            )
    ax.axvspan(-15, -10, color="0.93", zorder=-1)
    ax.axvspan(10, 15, color="0.93", zorder=-1)
    ax.set_title(f"{name} (grey: no training data)", fontsize=10)
    ax.legend(fontsize=8, loc="lower left")
axes[-1].set_xlabel("x")
fig.tight_layout()
plt.show()
