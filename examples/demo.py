"""Vandrel demo: relevance vector regression and classification on two classic problems.

1. Noisy sinc regression (100 points, noise std 0.1) with an RBF kernel and a bias.
2. Two interleaved half-moons, classified with an RBF relevance vector classifier.

The figures of merit are printed; when matplotlib is available, figures are
written to examples/output/. Run from the repository root:

    .venv/bin/python examples/demo.py
"""

from __future__ import annotations

import time
import warnings
from pathlib import Path

import numpy as np
from sklearn.datasets import make_moons
from sklearn.exceptions import ConvergenceWarning

from vandrel import RVC, RVR

OUTPUT = Path(__file__).resolve().parent / "output"
SEED = 0


def timed_fit(estimator, X, y):
    """Fit, returning the wall time and whether the fit stopped on its own."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        start = time.perf_counter()
        estimator.fit(X, y)
        seconds = time.perf_counter() - start
    capped = any(issubclass(w.category, ConvergenceWarning) for w in caught)
    return seconds, "iteration cap reached" if capped else "converged"


def sinc_regression():
    rng = np.random.default_rng(SEED)
    noise_std = 0.1
    x = np.linspace(-10.0, 10.0, 100)
    y = np.sinc(x / np.pi) + noise_std * rng.standard_normal(x.size)
    X = x[:, None]

    rvr = RVR(kernel="rbf", gamma=0.25, fit_intercept=True)
    seconds, status = timed_fit(rvr, X, y)

    grid = np.linspace(-10.0, 10.0, 1000)
    mean, std = rvr.predict(grid[:, None], return_std=True)
    rmse = np.sqrt(np.mean((mean - np.sinc(grid / np.pi)) ** 2))

    print("1) Sinc regression: N = 100, noise std 0.1, RBF kernel (gamma 0.25) + bias")
    print(f"   relevant basis functions : {len(rvr.relevant_indices_)} of {x.size}")
    print(f"   estimated noise std      : {rvr.beta_**-0.5:.4f} (true {noise_std})")
    print(f"   iterations               : {rvr.n_iter_}")
    print(f"   status                   : {status}")
    print(f"   RMSE vs noiseless sinc   : {rmse:.4f} (on {grid.size} grid points)")
    print(f"   fit time                 : {seconds * 1e3:.1f} ms")
    return dict(x=x, y=y, rvr=rvr, grid=grid, mean=mean, std=std)


def moons_classification():
    X, y = make_moons(200, noise=0.2, random_state=SEED)
    X_test, y_test = make_moons(1000, noise=0.2, random_state=SEED + 1)

    rvc = RVC(kernel="rbf", gamma=2.0)
    seconds, status = timed_fit(rvc, X, y)
    accuracy = rvc.score(X_test, y_test)

    print("2) Two half-moons: 200 training and 1000 test points, noise 0.2, RBF kernel (gamma 2)")
    print(f"   test accuracy            : {accuracy:.3f}")
    print(f"   relevance vectors        : {len(rvc.relevant_indices_)} of {len(X)}")
    print(f"   iterations               : {int(rvc.n_iter_[0])}")
    print(f"   status                   : {status}")
    print(f"   fit time                 : {seconds * 1e3:.1f} ms")
    return dict(X=X, y=y, rvc=rvc)


def plot(sinc, moons):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    OUTPUT.mkdir(parents=True, exist_ok=True)
    written = []

    rvr = sinc["rvr"]
    fig, ax = plt.subplots(figsize=(8, 4.5))
    grid, mean, std = sinc["grid"], sinc["mean"], sinc["std"]
    ax.fill_between(
        grid,
        mean - 2 * std,
        mean + 2 * std,
        color="tab:blue",
        alpha=0.2,
        label="±2σ predictive band",
    )
    ax.plot(grid, np.sinc(grid / np.pi), "k--", lw=1, label="sin(x)/x")
    ax.plot(grid, mean, color="tab:blue", lw=2, label="predictive mean")
    ax.scatter(sinc["x"], sinc["y"], s=10, color="0.5", label="noisy data")
    idx = rvr.relevant_indices_
    ax.scatter(
        sinc["x"][idx],
        sinc["y"][idx],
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
    written.append(OUTPUT / "sinc_fit.png")
    fig.savefig(written[-1], dpi=110)
    plt.close(fig)

    fig, axes = plt.subplots(1, 2, figsize=(9, 3.5))
    for ax, trace, title in [
        (axes[0], rvr.log_marginal_likelihood_trace_, "Sinc regression"),
        (axes[1], moons["rvc"].log_marginal_likelihood_trace_[0], "Half-moons classification"),
    ]:
        ax.plot(np.arange(len(trace)), trace, marker=".", lw=1)
        ax.set_xlabel("iteration")
        ax.set_ylabel("log marginal likelihood")
        ax.set_title(title)
        # The first additions dominate the scale; start the axis after them.
        ax.set_ylim(trace[min(2, len(trace) - 1)] - 0.05 * np.ptp(trace), None)
    fig.tight_layout()
    written.append(OUTPUT / "log_marginal_likelihood.png")
    fig.savefig(written[-1], dpi=110)
    plt.close(fig)

    rvc, X, y = moons["rvc"], moons["X"], moons["y"]
    lo, hi = X.min(axis=0) - 0.5, X.max(axis=0) + 0.5
    gx, gy = np.meshgrid(np.linspace(lo[0], hi[0], 200), np.linspace(lo[1], hi[1], 200))
    proba = rvc.predict_proba(np.column_stack([gx.ravel(), gy.ravel()]))[:, 1].reshape(gx.shape)
    fig, ax = plt.subplots(figsize=(7, 5))
    filled = ax.contourf(gx, gy, proba, levels=np.linspace(0, 1, 11), cmap="RdBu_r", alpha=0.45)
    lines = ax.contour(
        gx, gy, proba, levels=[0.1, 0.5, 0.9], colors="k", linewidths=[0.8, 1.8, 0.8]
    )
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
    written.append(OUTPUT / "moons_probability.png")
    fig.savefig(written[-1], dpi=110)
    plt.close(fig)
    return written


def main():
    sinc = sinc_regression()
    print()
    moons = moons_classification()
    print()
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib is not installed: no figures written (pip install matplotlib).")
        return
    for path in plot(sinc, moons):
        print(f"wrote {path.relative_to(Path.cwd()) if path.is_relative_to(Path.cwd()) else path}")


if __name__ == "__main__":
    main()
