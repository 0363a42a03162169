"""Gaussian fits against a straightforward reference implementation.

The core keeps its statistics incrementally (rank-one updates, ΦᵀΦ read from
BᵀΦ, factors from one triangular solve, β applied inside the products). The
reference below recomputes every statistic from scratch after every action,
from the textbook formulas

    Σ = (βΦᵀΦ + diag α)⁻¹,  μ = βΣΦᵀt,
    S_k = β b_kᵀb_k − β² b_kᵀΦΣΦᵀb_k,  Q_k = β b_kᵀt − β² b_kᵀΦΣΦᵀt,
    L = ½(N ln β − β‖t − Φμ‖² − Σ α_i μ_i² + Σ ln α_i − ln|βΦᵀΦ + diag α|),

with the same choice, termination and noise-update rules. On well-conditioned
problems both select the same functions in the same order (the trace of L
agrees iteration by iteration) and stop after the same number of iterations.
"""

from __future__ import annotations

import numpy as np
import pytest
from _problems import friedman, sinc

from vandrel._lumora_bindings import Likelihood, Lumora

REESTIMATE, ADD, DELETE, TERMINATE, NOISE_UPDATE, DEFERRED = 1, 2, 3, 4, 5, 6


def _statistics(B, t, relevant, alpha, beta):
    phi = B[:, relevant]
    sigma = np.linalg.inv(beta * phi.T @ phi + np.diag(alpha))
    mu = beta * sigma @ (phi.T @ t)
    cross = B.T @ phi
    S = beta * np.sum(B * B, axis=0) - beta**2 * np.einsum("km,mn,kn->k", cross, sigma, cross)
    Q = beta * (B.T @ t) - beta**2 * cross @ (sigma @ (phi.T @ t))
    s, q = S.copy(), Q.copy()
    s[relevant] = alpha * S[relevant] / (alpha - S[relevant])
    q[relevant] = alpha * Q[relevant] / (alpha - S[relevant])
    residual = t - phi @ mu
    _, log_det = np.linalg.slogdet(beta * phi.T @ phi + np.diag(alpha))
    L = 0.5 * (
        len(t) * np.log(beta)
        - beta * residual @ residual
        - alpha @ mu**2
        + np.sum(np.log(alpha))
        - log_det
    )
    gamma = 1.0 - alpha * np.diag(sigma)
    return dict(sigma=sigma, mu=mu, S=S, Q=Q, s=s, q=q, theta=q**2 - s, L=L, gamma=gamma)


def reference_fit(basis, t, *, use_bias, iterations=1000, fixed_noise=False, noise_std=None):
    """The fast marginal-likelihood fit, every step recomputed from scratch."""
    n = len(t)
    B = np.hstack([basis, np.ones((n, 1))]) if use_bias else np.array(basis, dtype=float)
    scales = np.linalg.norm(B, axis=0)
    scales[scales == 0.0] = 1.0
    B = B / scales
    K = B.shape[1]
    if noise_std is not None:
        beta = 1.0 / noise_std**2
    else:
        beta = 1.0 / (0.1 * max(np.std(t, ddof=1), 1e-6)) ** 2
    if use_bias:
        relevant, alpha = [K - 1], np.array([np.finfo(float).eps])
    else:
        start = int(np.argmax(np.abs(B.T @ t)))
        S, Q = beta, beta * B[:, start] @ t
        relevant, alpha = [start], np.array([S**2 / (Q**2 - S)])
    st = _statistics(B, t, relevant, alpha, beta)
    L = st["L"]
    deferred: list[tuple[int, int]] = []  # (partner, candidate)
    trace = []
    for it in range(iterations):
        gains, actions = np.zeros(K), np.zeros(K, dtype=int)
        rel = np.array(relevant)
        theta_r = st["theta"][rel]
        for p, k in enumerate(rel):
            if theta_r[p] > 1e-12:
                new = st["s"][k] ** 2 / st["theta"][k]
                d = 1.0 / new - 1.0 / alpha[p]
                Sd = st["S"][k] * d + 1.0
                gains[k] = 0.5 * (st["Q"][k] ** 2 * d / Sd - np.log(Sd))
                actions[k] = REESTIMATE
            elif len(rel) > 1:
                s, q, a = st["s"][k], st["q"][k], alpha[p]
                gains[k] = -0.5 * (q**2 / (s + a) - np.log(1.0 + s / a))
                actions[k] = DELETE
        blocked = set(relevant) | {c for _, c in deferred}
        for k in range(K):
            if k not in blocked and st["theta"][k] > 1e-12:
                ratio = st["Q"][k] ** 2 / st["S"][k]
                gains[k] = 0.5 * ((ratio - 1.0) - np.log(ratio))
                actions[k] = ADD
        if use_bias:
            gains[K - 1], actions[K - 1] = 0.0, 0
        any_deletion = bool(np.any(actions == DELETE))
        if any_deletion:  # deletions first, the default preference
            gains[(actions == REESTIMATE) | (actions == ADD)] = 0.0
        i = int(np.argmax(gains))
        action, delta = int(actions[i]), gains[i]
        new_alpha = st["s"][i] ** 2 / st["theta"][i]
        if action in (REESTIMATE, DELETE):
            j = relevant.index(i)
            negligible = abs(np.log(new_alpha) - np.log(alpha[j])) < 1e-3
            if delta <= 0.0 or (action == REESTIMATE and negligible and not any_deletion):
                action = TERMINATE
        elif delta <= 0.0:
            action = TERMINATE
        if action == ADD:
            aligned = np.flatnonzero(np.abs(B[:, relevant].T @ B[:, i]) > 0.999)
            if len(aligned):
                deferred += [(relevant[a], i) for a in aligned]
                action = DEFERRED
        elif action == DELETE:
            deferred = [(p, c) for p, c in deferred if p != i]
        if action == REESTIMATE:
            alpha[j] = new_alpha
        elif action == ADD:
            relevant.append(i)
            alpha = np.append(alpha, new_alpha)
        elif action == DELETE:
            del relevant[j]
            alpha = np.delete(alpha, j)
        if action in (REESTIMATE, ADD, DELETE):
            st = _statistics(B, t, relevant, alpha, beta)
            L = st["L"]
        due = action == TERMINATE or it < 10 or (it + 1) % 5 == 0
        if not fixed_noise and due:
            residual = t - B[:, relevant] @ st["mu"]
            new_beta = min((n - st["gamma"].sum()) / (residual @ residual), 1e6 / np.var(t, ddof=1))
            if np.isfinite(new_beta) and new_beta > 0.0:
                changed = abs(np.log(new_beta) - np.log(beta)) > 1e-6
                beta = new_beta
                if changed:
                    st = _statistics(B, t, relevant, alpha, beta)
                    L = st["L"]
                    if action == TERMINATE:
                        action = NOISE_UPDATE
        trace.append(L)
        if action == TERMINATE:
            break
    order = np.argsort(relevant)
    idx = np.array(relevant)[order]
    return dict(
        relevant_idx=idx,
        mean=st["mu"][order] / scales[idx],
        alpha=alpha[order] * scales[idx] ** 2,
        beta=beta,
        n_iter=len(trace),
        log_marginal_likelihood_trace=np.array(trace),
    )


def _sinc(n, seed):
    x, y = sinc(n, seed, spread="uniform")
    return np.exp(-((x[:, None] - x[None, :]) ** 2) / (2 * 1.5**2)), y


def _friedman(n, d, seed):
    x, y = friedman(n, d, seed)
    sq = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    return np.exp(-sq / (2 * 0.5**2 * d / 5)), y


def _sparse_linear(n, k, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, k))
    w = np.zeros(k)
    w[rng.choice(k, 5, replace=False)] = rng.uniform(1.0, 3.0, 5)
    return x, x @ w + 0.5 * rng.standard_normal(n)


CASES = {
    "sinc-rbf": (lambda: _sinc(80, 1), dict(use_bias=True)),
    "sinc-rbf-fixed-noise": (
        lambda: _sinc(80, 2),
        dict(use_bias=True, fixed_noise=True, noise_std=0.1),
    ),
    "friedman-5d-rbf": (lambda: _friedman(100, 5, 3), dict(use_bias=True)),
    "friedman-10d-rbf": (lambda: _friedman(120, 10, 4), dict(use_bias=True)),
    "sparse-linear": (lambda: _sparse_linear(120, 40, 5), dict(use_bias=False)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_fit_follows_the_from_scratch_reference(name):
    make, options = CASES[name]
    basis, targets = make()
    # Scores of hopeless candidates may be NaN or infinite, as in the core,
    # where they never win.
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = reference_fit(basis, targets, **options)
    result = Lumora(Likelihood.Gaussian, **options).inference(basis, targets)

    assert result["n_iter"] == expected["n_iter"]
    np.testing.assert_array_equal(result["relevant_idx"], expected["relevant_idx"])
    # The same action at every iteration: L agrees step by step.
    np.testing.assert_allclose(
        result["log_marginal_likelihood_trace"],
        expected["log_marginal_likelihood_trace"],
        rtol=1e-6,
    )
    np.testing.assert_allclose(result["alpha"], expected["alpha"], rtol=1e-5)
    np.testing.assert_allclose(result["mean"], expected["mean"], rtol=1e-6, atol=0)
    assert result["beta"] == pytest.approx(expected["beta"], rel=1e-6)
