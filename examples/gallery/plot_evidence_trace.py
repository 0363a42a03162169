"""
The log evidence during a fit
=============================

The fit maximises the log marginal likelihood (the evidence) of the training
targets one basis function at a time: each iteration adds a basis function,
deletes one, or re-estimates the prior precision of one, whichever raises the
evidence most. The trace of the evidence over the iterations, kept in
``log_marginal_likelihood_trace_``, shows how the fit got there.
"""

# %%
# The noisy sinc of the regression example and two half-moons, each fitted
# with an RBF kernel.
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_moons

from vandrel import RVC, RVR

rng = np.random.default_rng(0)
x = np.linspace(-10.0, 10.0, 100)
y = np.sinc(x / np.pi) + 0.1 * rng.standard_normal(x.size)
rvr = RVR(kernel="rbf", gamma=0.25).fit(x[:, None], y)

X_moons, y_moons = make_moons(200, noise=0.2, random_state=0)
rvc = RVC(kernel="rbf", gamma=2.0).fit(X_moons, y_moons)

print(
    f"sinc: {rvr.n_iter_} iterations, {len(rvr.relevant_indices_)} relevance vectors, "
    f"log evidence {rvr.log_marginal_likelihood_:.2f}"
)
print(f"moons: {rvc.n_iter_[0]} iterations, {len(rvc.relevant_indices_)} relevance vectors")

# %%
# The first additions raise the evidence most and set the scale of the plot,
# so the axis starts after them. The regression's trace never falls: every
# step is taken because it raises the evidence. The classifier's steps are
# chosen on a Laplace approximation of the evidence at the current posterior
# mode, which moves after each step, so its trace can dip slightly before it
# settles.
fig, axes = plt.subplots(1, 2, figsize=(9, 3.5))
for ax, trace, title in [
    (axes[0], rvr.log_marginal_likelihood_trace_, "Sinc regression"),
    (axes[1], rvc.log_marginal_likelihood_trace_[0], "Half-moons classification"),
]:
    ax.plot(np.arange(len(trace)), trace, marker=".", lw=1)
    ax.set_xlabel("iteration")
    ax.set_ylabel("log marginal likelihood")
    ax.set_title(title)
    ax.set_ylim(trace[min(2, len(trace) - 1)] - 0.05 * np.ptp(trace), None)
fig.tight_layout()
plt.show()
