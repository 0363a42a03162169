"""The fast schedule of Gaussian fits: where it ends, how it gets there, and
that the estimators run it on every solver."""

from __future__ import annotations

import numpy as np
import pytest
from sklearn.datasets import make_friedman1

from vandrel import RVR, ARDRegressor
from vandrel._lumora_bindings import _fit


def rbf_basis(x: np.ndarray, centres: np.ndarray, width: float) -> np.ndarray:
    d2 = ((x[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2)
    return np.exp(-d2 / width**2)


def sinc_problem() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(0)
    x = np.linspace(-10, 10, 100)[:, None]
    t = np.sinc(x[:, 0] / np.pi) + 0.1 * rng.standard_normal(100)
    return rbf_basis(x, x, 3.0), t


def friedman_problem() -> tuple[np.ndarray, np.ndarray]:
    x, t = make_friedman1(n_samples=160, noise=1.0, random_state=3)
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    return rbf_basis(x, x, 4.0), t


def linear_problem() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(5)
    x = rng.standard_normal((200, 40))
    w = np.zeros(40)
    w[:8] = rng.uniform(0.5, 2.0, 8)
    return x, x @ w + 0.5 * rng.standard_normal(200)


PROBLEMS = {"sinc": sinc_problem, "friedman1": friedman_problem, "linear": linear_problem}


def with_bias(basis: np.ndarray, use_bias: bool) -> np.ndarray:
    return np.column_stack([basis, np.ones(len(basis))]) if use_bias else basis


def log_evidence(phi: np.ndarray, t: np.ndarray, alpha: np.ndarray, beta: float) -> float:
    """log N(t | 0, β⁻¹I + ΦA⁻¹Φᵀ) through the M×M posterior (the N×N
    covariance is ill-conditioned beside the intercept's tiny α)."""
    precision = np.diag(alpha) + beta * phi.T @ phi
    mu = beta * np.linalg.solve(precision, phi.T @ t)
    error = np.sum((t - phi @ mu) ** 2)
    _, log_det = np.linalg.slogdet(precision)
    n = len(t)
    return 0.5 * (
        n * np.log(beta / (2 * np.pi))
        - beta * error
        - mu @ (alpha * mu)
        + np.sum(np.log(alpha))
        - log_det
    )


def single_action_check(basis, t, relevant, alpha, beta):
    """Every candidate's single action at the model, from its posterior
    Σ = (A + βΦᵀΦ)⁻¹ built afresh: the gains of the additions, deletions and
    re-estimations, each re-estimate's |Δ ln α|, and the change of ln β of
    MacKay's noise update. (C⁻¹ = βI − β²ΦΣΦᵀ; the N×N marginal covariance
    itself is ill-conditioned beside the intercept's tiny α.)"""
    phi = basis[:, relevant]
    sigma = np.linalg.inv(np.diag(alpha) + beta * phi.T @ phi)
    mu = beta * sigma @ phi.T @ t
    cross = basis.T @ phi
    big_s = beta * np.einsum("nk,nk->k", basis, basis) - beta**2 * np.einsum(
        "km,mj,kj->k", cross, sigma, cross
    )
    big_q = beta * basis.T @ t - beta**2 * cross @ (sigma @ (phi.T @ t))
    a_k = np.full(basis.shape[1], np.inf)
    a_k[relevant] = alpha
    in_model = np.isfinite(a_k)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        s = np.where(in_model, a_k * big_s / (a_k - big_s), big_s)
        q = np.where(in_model, a_k * big_q / (a_k - big_s), big_q)
    theta = q**2 - s

    def ell(a):  # a candidate's share of L at prior precision a (0 at a = ∞)
        return 0.5 * (np.log(a / (a + s)) + q**2 / (a + s))

    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        new_alpha = s**2 / theta
        current = np.where(in_model, a_k, 1.0)
        gain = np.where(in_model & (theta <= 0), -ell(current), 0.0)
        gain = np.where(~in_model & (theta > 0), ell(new_alpha), gain)
        gain = np.where(in_model & (theta > 0), ell(new_alpha) - ell(current), gain)
        log_change = np.where(in_model & (theta > 0), np.abs(np.log(new_alpha / current)), 0.0)
    gamma_sum = np.sum(1 - alpha * np.diag(sigma))
    new_beta = (len(t) - gamma_sum) / np.sum((t - phi @ mu) ** 2)
    return {
        "gain": gain,
        "reestimate": in_model & (theta > 0),
        "log_change": log_change,
        "noise": abs(np.log(new_beta / beta)),
    }


def fit(basis, t, schedule="fast", **options):
    return _fit(np.asfortranarray(basis), t, iterations=5000, schedule=schedule, **options)


CASES = [
    pytest.param(name, bias, fixed, id=f"{name}-bias{int(bias)}-fixed{int(fixed)}")
    for name in PROBLEMS
    for bias in (False, True)
    for fixed in (False, True)
]


@pytest.mark.parametrize(("name", "use_bias", "fixed_noise"), CASES)
def test_fast_fit_ends_where_no_single_action_gains(name, use_bias, fixed_noise):
    basis, t = PROBLEMS[name]()
    noise = {"fixed_noise": True, "noise_std": 0.3 * np.std(t)} if fixed_noise else {}
    r = fit(basis, t, use_bias=use_bias, **noise)
    assert r["status"] == 0
    full = with_bias(basis, use_bias)
    relevant = np.asarray(r["relevant_idx"])
    check = single_action_check(full, t, relevant, np.asarray(r["alpha"]), r["beta"])
    # The intercept stays whatever it would gain; the termination rule allows
    # a best action that gains nothing, or a negligible re-estimation.
    gain = check["gain"][: basis.shape[1]]
    best = int(np.argmax(gain))
    if check["reestimate"][best]:
        assert check["log_change"][best] < 1e-3
    else:
        assert gain[best] <= 1e-9 * abs(r["log_marginal_likelihood_trace"][-1])
    if not fixed_noise:
        assert check["noise"] < 1e-5


@pytest.mark.parametrize(("name", "use_bias", "fixed_noise"), CASES)
def test_fast_fit_ends_at_the_joint_optimum_of_its_relevant_set(name, use_bias, fixed_noise):
    # Mid-fit polishes stop early; the last one runs to convergence, so the
    # gradient of L in every free ln α (and ln β) vanishes at the end:
    # ∂L/∂ln α_i = ½(1 − α_i(Σ_ii + μ_i²)), ∂L/∂ln β = ½(N − Σγ − β‖t − Φμ‖²).
    basis, t = PROBLEMS[name]()
    noise = {"fixed_noise": True, "noise_std": 0.3 * np.std(t)} if fixed_noise else {}
    r = fit(basis, t, use_bias=use_bias, **noise)
    relevant = np.asarray(r["relevant_idx"])
    alpha, beta = np.asarray(r["alpha"]), r["beta"]
    phi = with_bias(basis, use_bias)[:, relevant]
    sigma = np.linalg.inv(np.diag(alpha) + beta * phi.T @ phi)
    mu = beta * sigma @ phi.T @ t
    free = relevant != basis.shape[1]  # the intercept's α is held
    grad_alpha = 0.5 * (1 - alpha * (np.diag(sigma) + mu**2))
    assert np.abs(grad_alpha[free]).max() < 1e-6
    if not fixed_noise:
        gamma_sum = np.sum(1 - alpha * np.diag(sigma))
        grad_beta = 0.5 * (len(t) - gamma_sum - beta * np.sum((t - phi @ mu) ** 2))
        assert abs(grad_beta) < 1e-6 * len(t)


@pytest.mark.parametrize("name", list(PROBLEMS))
def test_every_step_raises_the_evidence_and_the_last_is_the_models(name):
    basis, t = PROBLEMS[name]()
    r = fit(basis, t, use_bias=True)
    trace = np.asarray(r["log_marginal_likelihood_trace"])
    assert np.all(np.diff(trace) >= -1e-9 * np.abs(trace[1:]))
    full = with_bias(basis, True)
    relevant = np.asarray(r["relevant_idx"])
    direct = log_evidence(full[:, relevant], t, np.asarray(r["alpha"]), r["beta"])
    assert trace[-1] - 0.5 * len(t) * np.log(2 * np.pi) == pytest.approx(direct, rel=1e-8)


def test_fast_takes_far_fewer_rebuilds_than_exact_on_the_same_criterion():
    basis, t = friedman_problem()
    exact = fit(basis, t, schedule="exact", use_bias=True)
    fast = fit(basis, t, use_bias=True)
    assert fast["n_iter"] < exact["n_iter"] / 2
    # Both are local optima of the same L; the fast one is not worse by more
    # than the spread between local optima.
    l_exact = exact["log_marginal_likelihood_trace"][-1]
    l_fast = fast["log_marginal_likelihood_trace"][-1]
    assert l_fast >= l_exact - 0.01 * abs(l_exact)


# Easy problems: a smooth curve of a few relevant functions, and a linear
# problem of eight strong features among forty (with and without intercept),
# with the tolerance of the weights relative to the largest: the linear fit
# keeps ten weak features whose weights are 1 % of the strong ones.
AGREEMENT = [("sinc", False, 1e-6), ("linear", False, 1e-5), ("linear", True, 1e-5)]


@pytest.mark.parametrize(("name", "use_bias", "weight_tolerance"), AGREEMENT)
def test_both_schedules_agree_on_easy_problems(name, use_bias, weight_tolerance):
    basis, t = PROBLEMS[name]()
    exact = fit(basis, t, schedule="exact", use_bias=use_bias)
    fast = fit(basis, t, use_bias=use_bias)
    np.testing.assert_array_equal(exact["relevant_idx"], fast["relevant_idx"])
    atol = weight_tolerance * np.max(np.abs(exact["mean"]))
    np.testing.assert_allclose(fast["mean"], exact["mean"], rtol=1e-3, atol=atol)
    # Both stop where re-estimates change ln α by less than 1e-3, so L agrees
    # far inside that.
    l_exact = exact["log_marginal_likelihood_trace"][-1]
    l_fast = fast["log_marginal_likelihood_trace"][-1]
    assert l_fast == pytest.approx(l_exact, rel=1e-6)


def test_fast_on_weights_is_fast_on_repeated_rows():
    basis, t = linear_problem()
    counts = np.random.default_rng(1).integers(1, 4, len(t))
    weighted = fit(basis, t, use_bias=True, weights=counts.astype(float))
    repeated = fit(np.repeat(basis, counts, axis=0), np.repeat(t, counts), use_bias=True)
    np.testing.assert_array_equal(weighted["relevant_idx"], repeated["relevant_idx"])
    # Equal up to where the fits stop: re-estimates below |Δ ln α| = 1e-3.
    np.testing.assert_allclose(weighted["mean"], repeated["mean"], rtol=1e-4)
    assert weighted["beta"] == pytest.approx(repeated["beta"], rel=1e-4)


def test_the_callback_sees_every_step_of_a_fast_fit_by_name():
    x, t = make_friedman1(n_samples=150, noise=1.0, random_state=0)
    seen: list[dict] = []
    model = RVR(schedule="fast", callback=seen.append).fit(x, t)
    assert len(seen) == model.n_iter_
    actions = {figures["action"] for figures in seen}
    assert "polish" in actions
    assert actions <= {"add", "delete", "reestimate", "noise_update", "terminate", "polish"}
    assert seen[-1]["action"] == "terminate"


@pytest.mark.parametrize("solver", ["basis", "gram"])
def test_ard_fast_reaches_a_model_as_good_as_exact(solver):
    x, t = linear_problem()
    exact = ARDRegressor(solver=solver).fit(x, t)
    fast = ARDRegressor(solver=solver, schedule="fast").fit(x, t)
    assert fast.log_marginal_likelihood_ >= exact.log_marginal_likelihood_ - 1e-6 * abs(
        exact.log_marginal_likelihood_
    )
    np.testing.assert_allclose(fast.coef_, exact.coef_, atol=1e-3)


def test_ard_partial_fit_runs_the_fast_schedule():
    x, t = linear_problem()
    model = ARDRegressor(schedule="fast")
    model.partial_fit(x[:100], t[:100]).partial_fit(x[100:], t[100:])
    whole = ARDRegressor(solver="gram", schedule="fast").fit(x, t)
    np.testing.assert_allclose(model.coef_, whole.coef_, rtol=1e-8, atol=1e-10)


def near_noiseless_problem() -> tuple[np.ndarray, np.ndarray]:
    """A smooth surface under noise 0.01 on a kernel far wider than the inputs:
    β grows to thousands and the basis is nearly singular, so that the
    candidates' S and the relevant functions' α − S are differences of nearly
    equal terms."""
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, (400, 2))
    t = np.sin(2 * x[:, 0]) * np.cos(x[:, 1]) + 0.01 * rng.standard_normal(400)
    return rbf_basis(x, x, 2.0), t


def test_near_noiseless_fast_fit_raises_the_fresh_evidence_at_every_step():
    # The fit stopped after k iterations is the model of step k; its L from
    # scratch must never fall, however the running statistics round.
    basis, t = near_noiseless_problem()
    final = fit(basis, t, use_bias=True)
    full = with_bias(basis, True)
    fresh = []
    for k in range(1, final["n_iter"] + 1):
        r = _fit(np.asfortranarray(basis), t, iterations=k, schedule="fast", use_bias=True)
        relevant = np.asarray(r["relevant_idx"])
        fresh.append(log_evidence(full[:, relevant], t, np.asarray(r["alpha"]), r["beta"]))
    fresh = np.asarray(fresh)
    assert np.all(np.diff(fresh) >= -1e-9 * np.abs(fresh[1:]))
    trace = np.asarray(final["log_marginal_likelihood_trace"])
    assert np.all(np.diff(trace) >= -1e-9 * np.abs(trace[1:]))
    assert trace[-1] - 0.5 * len(t) * np.log(2 * np.pi) == pytest.approx(fresh[-1], rel=1e-9)


def test_near_noiseless_fast_fit_is_not_worse_than_exact_beyond_local_optima():
    # Local optima differ by a few nats here; the drifted statistics once ended
    # the fast fit 1900 nats below the exact one.
    basis, t = near_noiseless_problem()
    l_exact = fit(basis, t, schedule="exact", use_bias=True)["log_marginal_likelihood_trace"][-1]
    l_fast = fit(basis, t, use_bias=True)["log_marginal_likelihood_trace"][-1]
    assert l_fast >= l_exact - 0.01 * abs(l_exact)


def wide_problem() -> tuple[np.ndarray, np.ndarray]:
    """More relevant functions than a joint polish takes (M above 500): the
    fit takes single actions with the noise update scored as one more."""
    rng = np.random.default_rng(11)
    x = rng.standard_normal((1100, 560))
    w = rng.choice([-1.0, 1.0], 560) * rng.uniform(0.5, 2.0, 560)
    w[530:] = 0.0
    return x, x @ w + rng.standard_normal(1100)


def test_wide_fast_fit_ends_at_a_local_optimum_by_steps_that_raise_the_evidence():
    basis, t = wide_problem()
    r = fit(basis, t)
    assert r["status"] == 0
    relevant = np.asarray(r["relevant_idx"])
    assert len(relevant) > 500
    trace = np.asarray(r["log_marginal_likelihood_trace"])
    assert np.all(np.diff(trace) >= -1e-9 * np.abs(trace[1:]))
    alpha = np.asarray(r["alpha"])
    direct = log_evidence(basis[:, relevant], t, alpha, r["beta"])
    assert trace[-1] - 0.5 * len(t) * np.log(2 * np.pi) == pytest.approx(direct, rel=1e-8)
    check = single_action_check(basis, t, relevant, alpha, r["beta"])
    best = int(np.argmax(check["gain"]))
    if check["reestimate"][best]:
        assert check["log_change"][best] < 1e-3
    else:
        assert check["gain"][best] <= 1e-9 * abs(trace[-1])
    assert check["noise"] < 1e-5
