"""
Streaming fits with partial_fit
===============================

A Bayesian linear model reads its data only through a few sums: the
column means, the Gram matrix of the centred columns, their products with
y, and the mean and spread of y. Sums of batches of rows add up, so
:meth:`~vandrel.ARDRegressor.partial_fit` can take the rows one batch at a
time, keep n_features² numbers however many rows it has seen, and refit from
them after each batch. After the last batch the model is the one
:meth:`~vandrel.ARDRegressor.fit` gives on all rows at once.
"""

# %%
# A stream of 40 batches of 500 rows, 12 features of which 3 enter y. The
# columns carry offsets in the thousands, as measurements in raw units do.
import matplotlib.pyplot as plt
import numpy as np

from vandrel import ARDRegressor

rng = np.random.default_rng(0)
n_features, batch, n_batches = 12, 500, 40
true_coef = np.zeros(n_features)
true_coef[[1, 5, 8]] = [0.8, -0.5, 0.3]
offsets = rng.uniform(1000.0, 5000.0, n_features)


def next_batch():
    X = rng.standard_normal((batch, n_features)) + offsets
    return X, (X - offsets) @ true_coef + 2.0 + rng.standard_normal(batch)


model = ARDRegressor()
seen, coefs, stds, X_all, y_all = [], [], [], [], []
for _ in range(n_batches):
    X, y = next_batch()
    model.partial_fit(X, y)
    X_all.append(X)
    y_all.append(y)
    seen.append(model.n_samples_seen_)
    coefs.append(model.coef_.copy())
    std = np.zeros(n_features)
    std[np.isfinite(model.lambda_)] = np.sqrt(np.diag(model.sigma_))
    stds.append(std)
coefs, stds = np.array(coefs), np.array(stds)

# %%
# The coefficients of the three features with their posterior standard
# deviations as rows arrive (grey: the other nine, which stay at or near 0;
# a feature whose coefficient is exactly 0 is out of the model).
fig, ax = plt.subplots(figsize=(7, 4))
for j in range(n_features):
    style = {"lw": 2} if true_coef[j] else {"lw": 0.8, "color": "0.6"}
    line = ax.plot(seen, coefs[:, j], **style)[0]
    if true_coef[j]:
        ax.fill_between(
            seen,
            coefs[:, j] - 2 * stds[:, j],
            coefs[:, j] + 2 * stds[:, j],
            color=line.get_color(),
            alpha=0.2,
        )
        ax.axhline(true_coef[j], color=line.get_color(), ls=":")
ax.set_xscale("log")
ax.set_xlabel("rows seen")
ax.set_ylabel("coefficient (± 2 posterior std)")
ax.set_title("ARDRegressor.partial_fit over a stream of batches")
fig.tight_layout()

# %%
# The streamed model against a fit on all 20 000 rows at once.
full = ARDRegressor(solver="gram").fit(np.vstack(X_all), np.concatenate(y_all))
print(f"features kept: {np.flatnonzero(model.coef_).tolist()}")
print(
    f"largest relative difference of the coefficients: "
    f"{np.max(np.abs(model.coef_ - full.coef_)) / np.max(np.abs(full.coef_)):.1e}"
)
print(f"prediction at the column offsets: {model.predict(offsets[None, :])[0]:.2f} (true 2)")
plt.show()
