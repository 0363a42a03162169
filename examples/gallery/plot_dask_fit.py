"""
Fitting a Dask array
====================

A Gaussian fit reads its basis only through sums of products, a number of
them that does not grow with the rows. :class:`~vandrel.RVR` with
``n_basis`` candidate centres and :class:`~vandrel.ARDRegressor` therefore
fit Dask arrays: each row block becomes its sums on the worker that holds it,
and only the small result reaches the fit. With a ``dask.distributed``
client active, the same calls run on the cluster; here the local scheduler
runs them.
"""

# %%
# Fifty thousand noisy samples of sin(x)/x, generated block by block: the
# arrays below are recipes, and no block exists until a computation needs it.
import dask.array as da
import matplotlib.pyplot as plt
import numpy as np

from vandrel import RVR

n = 50_000
rng = da.random.default_rng(0)
X = rng.uniform(-10.0, 10.0, size=(n, 1), chunks=(10_000, 1))
y = da.sinc(X[:, 0] / np.pi) + 0.2 * rng.standard_normal(n, chunks=10_000)
X

# %%
# 100 training inputs drawn at random serve as candidate centres. One pass
# over the blocks gathers them; a second builds each block's kernel columns
# and their 100 x 100 sums of products, and the fit runs on those alone.
rvr = RVR(gamma=0.5, n_basis=100, random_state=0).fit(X, y)
print(f"relevance vectors: {len(rvr.relevant_indices_)} of {len(rvr.basis_indices_)} centres")
print(f"estimated noise std: {rvr.beta_**-0.5:.3f} (true 0.2)")

# %%
# ``predict`` of a Dask array is a Dask array with the same row blocks,
# computed where the blocks are; the mean residual of the whole set is one
# more pass.
residual = y - rvr.predict(X)
print(f"root mean square residual: {float(da.sqrt(da.mean(residual**2)).compute()):.3f}")

# %%
# On a grid in memory the predictive band is as for any fit.
grid = np.linspace(-10.0, 10.0, 400)
mean, std = rvr.predict(grid[:, None], return_std=True)
sample = X[:2000, 0].compute(), y[:2000].compute()

fig, ax = plt.subplots(figsize=(8, 4.5))
ax.scatter(*sample, s=2, color="0.7", label="2000 of the 50 000 samples")
ax.fill_between(
    grid, mean - 2 * std, mean + 2 * std, color="tab:blue", alpha=0.25, label="±2σ predictive band"
)
ax.plot(grid, np.sinc(grid / np.pi), "k--", lw=1, label="sin(x)/x")
ax.plot(grid, mean, color="tab:blue", lw=2, label="predictive mean")
centres = rvr.relevance_vectors_[:, 0]
ax.plot(
    centres, np.full_like(centres, -0.6), "|", color="tab:red", ms=12, label="relevance vectors"
)
ax.set_xlabel("x")
ax.set_ylabel("y")
ax.set_title("RVR with 100 candidate centres, fitted to a Dask array")
ax.legend(loc="upper right", fontsize=8)
fig.tight_layout()
plt.show()
