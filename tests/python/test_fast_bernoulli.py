"""RVC with schedule='fast': runs of re-estimations at frozen logistic weights.

Every iteration of a fast Bernoulli fit ends on a rebuild of the Laplace
approximation, so its trace is the evidence of each model it passed through
and never falls (the C++ tests check its last value against the final model
from scratch, and the end point against a fresh rebuild). An iteration whose
action is a re-estimation may re-estimate several precisions.
"""

from __future__ import annotations

import numpy as np
import pytest
from sklearn.datasets import make_blobs, make_classification
from sklearn.exceptions import ConvergenceWarning

from vandrel import RVC
from vandrel.exceptions import FitStoppedWarning


def _problem(n_classes: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    if n_classes == 2:
        return make_classification(n_samples=160, n_features=5, n_informative=3, random_state=seed)
    return make_blobs(n_samples=150, centers=n_classes, cluster_std=2.0, random_state=seed)


@pytest.mark.parametrize(("n_classes", "seed"), [(2, 0), (2, 1), (3, 0)])
def test_fast_trace_rises_to_the_evidence_of_the_final_model(n_classes, seed):
    X, y = _problem(n_classes, seed)
    seen = []
    est = RVC(schedule="fast", callback=seen.append).fit(X, y)
    assert np.all(est.converged_)
    labels = est.classes_[1:] if n_classes == 2 else est.classes_
    for trace, label in zip(est.log_marginal_likelihood_trace_, labels):
        assert np.all(np.diff(trace) >= 0.0)
        figures = [f for f in seen if f.get("class") == label]
        assert [f["log_marginal_likelihood"] for f in figures] == list(trace)
        assert figures[-1]["action"] == "terminate"
        # Additions and deletions are single steps; a re-estimation step
        # re-estimates one precision or more.
        for before, after in zip(figures, figures[1:]):
            moved = tuple(
                after[name] - before[name] for name in ("n_added", "n_deleted", "n_reestimated")
            )
            expected = {"add": (1, 0), "delete": (0, 1)}.get(after["action"], (0, 0))
            assert moved[:2] == expected
            assert (moved[2] >= 1) == (after["action"] == "reestimate")


def test_fast_stopped_by_the_callback_is_the_fit_capped_there():
    X, y = _problem(2, 0)
    stop_after = 5
    with pytest.warns(FitStoppedWarning, match="after 5 iterations"):
        stopped = RVC(schedule="fast", callback=lambda f: f["iteration"] < stop_after).fit(X, y)
    with pytest.warns(ConvergenceWarning):
        capped = RVC(schedule="fast", max_iter=stop_after).fit(X, y)
    assert np.all(stopped.n_iter_ == stop_after)
    for name, value in vars(capped).items():
        if name.endswith("_") and name != "converged_":
            assert np.array_equal(getattr(stopped, name), value), name


def test_fast_reaches_an_end_point_of_the_same_quality():
    # Both schedules end at local optima of the same evidence, not always the
    # same one: on an easy problem they agree closely.
    X, y = _problem(2, 3)
    exact = RVC().fit(X, y)
    fast = RVC(schedule="fast").fit(X, y)
    exact_l = exact.log_marginal_likelihood_trace_[0][-1]
    fast_l = fast.log_marginal_likelihood_trace_[0][-1]
    assert abs(fast_l - exact_l) <= 0.05 * abs(exact_l)
    assert np.mean(fast.predict(X) == exact.predict(X)) >= 0.95
