"""
Regression of a noisy sinc, with its predictive band
====================================================

:class:`~vandrel.RVR` fits a kernel expansion over the training inputs and
keeps only the few kernel functions that the evidence supports, the relevance
vectors. Its predictions come with a predictive standard deviation that adds
the estimated noise to the uncertainty of the weights.
"""

# %%
# A hundred noisy samples of sin(x)/x, with noise of standard deviation 0.1.
import matplotlib.pyplot as plt
import numpy as np

from vandrel import RVR

rng = np.random.default_rng(0)
x = np.linspace(-10.0, 10.0, 100)
y = np.sinc(x / np.pi) + 0.1 * rng.standard_normal(x.size)
X = x[:, None]

# %%
# An RBF kernel of width ``gamma = 0.25`` (a length scale of about 1.4) with an
# intercept. The fitted estimator shows its parameters and fitted attributes;
# in a notebook the "?" and the parameter names link to the API reference.
rvr = RVR(kernel="rbf", gamma=0.25).fit(X, y)
rvr

# %%
# A few of the hundred training points carry the whole fit, and the noise level
# is estimated from the data.
print(f"relevance vectors: {len(rvr.relevant_indices_)} of {len(x)}")
print(f"estimated noise std: {rvr.beta_**-0.5:.3f} (true 0.1)")
print(f"iterations: {rvr.n_iter_}")

# %%
# The predictive mean with a band of two predictive standard deviations, and
# the relevance vectors circled.
grid = np.linspace(-10.0, 10.0, 500)
mean, std = rvr.predict(grid[:, None], return_std=True)

fig, ax = plt.subplots(figsize=(8, 4.5))
ax.fill_between(
    grid, mean - 2 * std, mean + 2 * std, color="tab:blue", alpha=0.2, label="±2σ predictive band"
)
ax.plot(grid, np.sinc(grid / np.pi), "k--", lw=1, label="sin(x)/x")
ax.plot(grid, mean, color="tab:blue", lw=2, label="predictive mean")
ax.scatter(x, y, s=10, color="0.5", label="noisy data")
idx = rvr.relevant_indices_
ax.scatter(
    x[idx],
    y[idx],
    s=90,
    facecolors="none",
    edgecolors="tab:red",
    linewidths=1.5,
    label=f"relevance vectors ({len(idx)})",
)
ax.set_xlabel("x")
ax.set_ylabel("y")
ax.set_title("Relevance vector regression of a noisy sinc")
ax.legend(loc="upper right", fontsize=8)
fig.tight_layout()

# %%
# Where the standard deviation comes from
# ---------------------------------------
# The predictive variance at x is ``1 / beta_ + phi(x) @ Sigma @ phi(x)``: the
# noise, and the variance of the fitted function from the posterior of the
# weights. Outside the data the kernel functions vanish and only the noise and
# the intercept's uncertainty remain, so the band does *not* widen far from the
# data: the model is only as flexible as the relevance vectors it kept. Read
# the band as an uncertainty about the data's region, not about extrapolation.
# Draws from the posterior predictive (:meth:`~vandrel.RVR.sample_y`) show the
# same.
wide = np.linspace(-20.0, 20.0, 400)
mean_w, std_w = rvr.predict(wide[:, None], return_std=True)
draws = rvr.sample_y(wide[:, None], n_samples=3, random_state=0)
noise_std = rvr.beta_**-0.5

fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 5.5), sharex=True)
top.plot(wide, draws, lw=0.8, alpha=0.8)
top.plot(wide, mean_w, color="k", lw=1.5, label="predictive mean")
top.axvspan(-10, 10, color="0.9", zorder=-1, label="training inputs")
top.set_ylabel("y")
top.legend(loc="upper right", fontsize=8)
top.set_title("Three draws from the posterior predictive")
bottom.plot(wide, std_w, color="tab:blue", label="predictive std")
bottom.axhline(noise_std, color="tab:red", ls="--", label="estimated noise std")
bottom.axvspan(-10, 10, color="0.9", zorder=-1)
bottom.set_xlabel("x")
bottom.set_ylabel("standard deviation")
bottom.legend(loc="upper right", fontsize=8)
fig.tight_layout()
plt.show()
