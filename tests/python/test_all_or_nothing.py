"""A fit is all or nothing, and a prediction reads one fit.

A refit builds every attribute on the side and publishes them together when
it returns, so that a prediction made while the core runs (from another
thread, or here from inside the core call itself, which makes the test
deterministic) gives exactly the previous fit's answer; a refit that raises
leaves every attribute as it was; a completed refit equals a fresh fit of the
same data. A prediction works on the attributes of one fit even when a refit
publishes in the middle of it.
"""

from __future__ import annotations

import numpy as np
import pytest
from _problems import friedman
from sklearn.base import clone
from sklearn.datasets import make_blobs

import vandrel._base as base
from vandrel import RVC, RVR, ARDRegressor


def _regression(seed, n, d, scale=1.0):
    X, y = friedman(n, max(d, 5), seed)
    return scale * X[:, :d], y


def _dask(X, y):
    da = pytest.importorskip("dask.array")
    return da.from_array(X, chunks=(len(X) // 3, -1)), da.from_array(y, chunks=len(y) // 3)


# (estimator, first data, second data): the second fit changes what the fit
# derives before the core runs (gamma='scale' of inputs ten times larger, the
# number of features, the classes).
CASES = {
    "RVR-full-basis": (RVR(), _regression(0, 80, 5), _regression(1, 60, 5, scale=10.0)),
    "RVR-centres-gram": (
        RVR(n_basis=25, random_state=0),
        _regression(0, 200, 5),
        _regression(1, 150, 5, scale=10.0),
    ),
    "RVR-centres-dask": (
        RVR(n_basis=25, random_state=0),
        _regression(0, 150, 5),
        ("dask",) + _regression(1, 120, 5, scale=10.0),
    ),
    "ARD-basis": (ARDRegressor(), _regression(0, 80, 6), _regression(1, 90, 4)),
    "ARD-gram": (ARDRegressor(solver="gram"), _regression(0, 80, 6), _regression(1, 90, 4)),
    "ARD-dask": (ARDRegressor(), _regression(0, 90, 6), ("dask",) + _regression(1, 90, 4)),
    "RVC-one-vs-rest": (
        RVC(),
        make_blobs(90, centers=3, random_state=0),
        (lambda X, y: (3.0 * X, np.where(y == 0, "a", "b")))(
            *make_blobs(80, centers=2, random_state=1)
        ),
    ),
}


def _answer(est, X):
    return est.predict_proba(X) if isinstance(est, RVC) else est.predict(X, return_std=True)


def _assert_same_answer(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def _data(inputs):
    if isinstance(inputs[0], str):
        return _dask(*inputs[1:])
    return inputs


@pytest.fixture
def core_hook(monkeypatch):
    """Run ``hook`` inside every call of the core, before it fits."""
    hooks = []

    def wrap(core):
        def hooked(*args, **kwargs):
            for hook in hooks:
                hook()
            return core(*args, **kwargs)

        return hooked

    monkeypatch.setattr(base, "_fit", wrap(base._fit))
    monkeypatch.setattr(base, "_fit_gram", wrap(base._fit_gram))
    return hooks


@pytest.mark.parametrize("case", list(CASES))
def test_refit_publishes_every_attribute_at_the_end(case, core_hook):
    estimator, first, second = CASES[case]
    est = clone(estimator).fit(*first)
    queries = first[0][:7]
    before = dict(vars(est))
    answer = _answer(est, queries)
    calls = []

    def unchanged():
        # Nothing of the previous fit is replaced or removed, nothing added.
        assert vars(est).keys() == before.keys()
        assert all(vars(est)[k] is v for k, v in before.items())
        _assert_same_answer(_answer(est, queries), answer)
        calls.append(1)

    def fail():
        raise RuntimeError("the core fails")

    X2, y2 = _data(second)
    core_hook.append(fail)
    with pytest.raises(RuntimeError, match="the core fails"):
        est.fit(X2, y2)
    assert vars(est).keys() == before.keys()
    assert all(vars(est)[k] is v for k, v in before.items())

    core_hook[:] = [unchanged]
    est.fit(X2, y2)
    assert calls, "the core was not called"
    core_hook.clear()
    fresh = clone(estimator).fit(X2, y2)
    assert vars(est).keys() == vars(fresh).keys()
    queries2 = np.asarray(second[-2])[:7]
    _assert_same_answer(_answer(est, queries2), _answer(fresh, queries2))


@pytest.mark.parametrize(
    "estimator, method",
    [
        (RVR(), "_relevance_basis"),
        (ARDRegressor(), "_query_design"),
        (RVC(), "_relevance_basis"),
    ],
    ids=["RVR", "ARDRegressor", "RVC"],
)
def test_a_refit_published_during_a_prediction_does_not_mix_into_it(monkeypatch, estimator, method):
    # The refit is published between the prediction's first reads of the
    # fitted attributes and its last ones.
    if isinstance(estimator, RVC):
        X1, y1 = make_blobs(60, centers=2, random_state=0)
        X2, y2 = make_blobs(70, centers=2, random_state=3)
        X2 = 5.0 * X2
    else:
        X1, y1 = _regression(0, 70, 5)
        X2, y2 = _regression(1, 50, 5, scale=10.0)
    est = clone(estimator).fit(X1, y1)
    queries = X1[:9]
    answer = _answer(est, queries)
    original = getattr(type(est), method)
    refits = []

    def refit_in_between(self, X):
        part = original(self, X)
        if not refits:
            refits.append(est.fit(X2, y2))
        return part

    monkeypatch.setattr(type(est), method, refit_in_between)
    _assert_same_answer(_answer(est, queries), answer)
    assert refits
    monkeypatch.undo()
    _assert_same_answer(_answer(est, queries), _answer(clone(estimator).fit(X2, y2), queries))
