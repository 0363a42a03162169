"""What a fit reports about its own work: rebuilds, noise updates and polishes,
read against what the progress callback and the progress lines saw of the
same fit, and the final log evidence of the classifiers against the model."""

from __future__ import annotations

import re

import numpy as np
import pytest
from scipy.special import expit
from sklearn.datasets import make_blobs, make_classification
from sklearn.metrics.pairwise import rbf_kernel
from test_fast_schedule import PROBLEMS, fit, friedman_problem, linear_problem, sinc_problem

from vandrel import RVC, RVR, ARDRegressor
from vandrel._gaussian import TargetScale
from vandrel._lumora_bindings import Likelihood, Lumora, _fit

POLISH = 7  # the action code of a polish step
# A noise update below this change of ln β is rounding and rebuilds nothing.
REBUILD_THRESHOLD = 1e-6


def observed_fit(basis, t, schedule, **options):
    """A fit with every iteration's figures, from a known starting noise."""
    seen: list[dict] = []
    noise_std = 0.5 * float(np.std(t))
    r = fit(basis, t, schedule, noise_std=noise_std, progress=seen.append, **options)
    assert len(seen) == r["n_iter"]
    return r, seen, 1.0 / noise_std**2


def noise_updates_seen(seen: list[dict], beta_start: float) -> int:
    """Iterations where β moved beyond rounding, other than by a polish."""
    betas = np.array([beta_start] + [f["beta"] for f in seen])
    moved = np.abs(np.diff(np.log(betas))) > REBUILD_THRESHOLD
    polish = np.array([f["action"] == POLISH for f in seen])
    return int(np.count_nonzero(moved & ~polish))


@pytest.mark.parametrize("schedule", ["exact", "fast"])
@pytest.mark.parametrize("name", list(PROBLEMS))
def test_gaussian_counts_are_what_the_callback_saw(name, schedule):
    basis, t = PROBLEMS[name]()
    r, seen, beta_start = observed_fit(basis, t, schedule, use_bias=True)
    polishes = sum(f["action"] == POLISH for f in seen)
    assert r["n_polishes"] == polishes
    assert r["n_noise_updates"] == noise_updates_seen(seen, beta_start)
    # One rebuild to start, one per kept noise update and per polish; 'fast'
    # also rebuilds for noise updates it then undoes.
    kept = 1 + r["n_noise_updates"] + r["n_polishes"]
    if schedule == "exact":
        assert r["n_rebuilds"] == kept
        assert r["n_newton_steps"] == 0
    else:
        assert r["n_rebuilds"] >= kept


def test_fast_needs_fewer_rebuilds_than_exact_where_models_are_large():
    basis, t = friedman_problem()
    exact = fit(basis, t, "exact", use_bias=True)
    fast = fit(basis, t, "fast", use_bias=True)
    assert fast["n_polishes"] > 0 and fast["n_newton_steps"] > 0
    assert fast["n_rebuilds"] < exact["n_rebuilds"] / 2


def test_fixed_noise_updates_nothing():
    basis, t = sinc_problem()
    for schedule in ("exact", "fast"):
        r = fit(basis, t, schedule, fixed_noise=True, noise_std=0.1)
        assert r["n_noise_updates"] == 0
        assert r["n_rebuilds"] == 1 + r["n_polishes"]


SUMMARY = re.compile(r"Total of (\d+) log likelihood updates")


def classification_basis() -> tuple[np.ndarray, np.ndarray]:
    X, y = make_classification(n_samples=120, n_features=4, random_state=2)
    return rbf_kernel(X, X, gamma=0.3), y.astype(float)


@pytest.mark.parametrize("likelihood", ["gaussian", "bernoulli"])
def test_exact_counts_agree_with_the_progress_lines(likelihood, capfd):
    # The raw module's verbose fit prints its total of likelihood updates:
    # every performed action updates once, and so does every rebuild after
    # the first.
    if likelihood == "gaussian":
        basis, t = sinc_problem()
        code = Likelihood.Gaussian
    else:
        basis, t = classification_basis()
        code = Likelihood.Bernoulli
    core = Lumora(likelihood=code, iterations=5000, verbose=True)
    raw = core.inference(np.asfortranarray(basis), t)
    total = [SUMMARY.fullmatch(line) for line in capfd.readouterr().out.splitlines()]
    updates = int(next(m for m in total if m)[1])
    r = _fit(np.asfortranarray(basis), t, likelihood=code, iterations=5000)
    assert r["n_iter"] == raw["n_iter"]
    actions = r["n_added"] + r["n_deleted"] + r["n_reestimated"]
    assert r["n_polishes"] == r["n_newton_steps"] == 0
    if likelihood == "bernoulli":
        # Every action rebuilds the Laplace approximation, and nothing else
        # does (an action undone at the end keeps its rebuild).
        assert r["n_rebuilds"] == 1 + updates
        assert actions <= updates <= actions + 1
        assert r["n_noise_updates"] == 0
    else:
        # Actions update incrementally; only noise updates rebuild.
        assert r["n_rebuilds"] == 1 + updates - actions
        assert r["n_rebuilds"] == 1 + r["n_noise_updates"]


def test_fast_bernoulli_rebuilds_once_per_run():
    basis, t = classification_basis()
    seen: list[dict] = []
    r = _fit(
        np.asfortranarray(basis),
        t,
        likelihood=Likelihood.Bernoulli,
        iterations=5000,
        schedule="fast",
        progress=seen.append,
    )
    steps = sum(f["action"] in (1, 2, 3) for f in seen)  # reestimate, add, delete
    # At least one rebuild per step (undone steps rebuild too), and fewer than
    # one per re-estimation, the exact loop's count.
    assert r["n_rebuilds"] >= 1 + steps
    assert r["n_rebuilds"] < 1 + r["n_added"] + r["n_deleted"] + r["n_reestimated"]


FIGURES = ("n_rebuilds_", "n_noise_updates_", "n_polishes_", "n_newton_steps_")


@pytest.mark.parametrize("schedule", ["exact", "fast"])
@pytest.mark.parametrize("solver", ["basis", "gram", "partial_fit"])
def test_ard_regressor_reports_its_fit_on_every_solver(solver, schedule):
    x, t = linear_problem()
    seen: list[dict] = []
    model = ARDRegressor(schedule=schedule, callback=seen.append)
    if solver == "partial_fit":
        model.partial_fit(x, t)
    else:
        model.set_params(solver=solver).fit(x, t)
    for name in FIGURES:
        assert isinstance(getattr(model, name), int)
    assert model.n_polishes_ == sum(f["action"] == "polish" for f in seen)
    assert model.n_rebuilds_ >= 1 + model.n_noise_updates_ + model.n_polishes_
    if schedule == "exact":
        assert model.n_rebuilds_ == 1 + model.n_noise_updates_
        assert model.n_polishes_ == model.n_newton_steps_ == 0


@pytest.mark.parametrize("schedule", ["exact", "fast"])
def test_rvr_reports_the_figures_of_its_core_fit(schedule):
    # RVR on a precomputed kernel is the raw fit of that basis with a bias, on
    # the targets in its own units.
    basis, t = friedman_problem()
    model = RVR(kernel="precomputed", schedule=schedule).fit(basis, t)
    scale = TargetScale.of(t, centre=True)
    raw = fit(basis, (t - scale.offset) / scale.scale, schedule, use_bias=True)
    assert model.n_iter_ == raw["n_iter"]
    for name in FIGURES:
        assert getattr(model, name) == raw[name[:-1]]


def laplace_evidence(
    phi: np.ndarray, labels: np.ndarray, alpha: np.ndarray, w: np.ndarray
) -> float:
    """Laplace's log evidence of 0/1 labels at the prior precisions α and the
    posterior mode w: ln p(t|w) − ½wᵀAw + ½Σln α − ½ln|A + ΦᵀWΦ|."""
    z = phi @ w
    y = expit(z)
    hessian = np.diag(alpha) + phi.T @ (phi * (y * (1 - y))[:, None])
    _, log_det = np.linalg.slogdet(hessian)
    log_likelihood = np.sum(labels * z - np.logaddexp(0.0, z))
    return log_likelihood - 0.5 * w @ (alpha * w) + 0.5 * np.sum(np.log(alpha)) - 0.5 * log_det


@pytest.mark.parametrize("schedule", ["exact", "fast"])
@pytest.mark.parametrize("n_classes", [2, 3])
def test_rvc_log_evidence_is_that_of_each_final_model(n_classes, schedule):
    X, y = make_blobs(n_samples=120, centers=n_classes, cluster_std=2.5, random_state=4)
    kernel = rbf_kernel(X, X, gamma=0.2)
    model = RVC(kernel="precomputed", fit_intercept=False, schedule=schedule).fit(kernel, y)
    n_models = 1 if n_classes == 2 else n_classes
    assert model.log_marginal_likelihood_.shape == (n_models,)
    labels = model.classes_[1:] if n_classes == 2 else model.classes_
    for k, label in enumerate(labels):
        relevant = np.isfinite(model.alpha_[k])
        phi = kernel[:, model.relevant_indices_[relevant]]
        direct = laplace_evidence(
            phi,
            (y == label).astype(float),
            model.alpha_[k][relevant],
            model.dual_coef_[k][relevant],
        )
        assert model.log_marginal_likelihood_[k] == pytest.approx(direct, rel=1e-10)
        assert model.log_marginal_likelihood_[k] == model.log_marginal_likelihood_trace_[k][-1]
        for name in FIGURES:
            assert getattr(model, name).shape == (n_models,)
        actions = model.n_added_[k] + model.n_deleted_[k] + model.n_reestimated_[k]
        if schedule == "exact":
            # One rebuild per action; an action undone at the end keeps its own.
            assert 1 + actions <= model.n_rebuilds_[k] <= 2 + actions
        else:
            assert model.n_rebuilds_[k] >= 1 + model.n_added_[k] + model.n_deleted_[k]
    assert np.all(model.n_noise_updates_ == 0) and np.all(model.n_polishes_ == 0)
