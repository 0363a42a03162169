"""Following a fit from Python: verbose lines, logging, the callback, warnings,
the fitted attributes that say how the fit went, and the estimators' entry of
the module against its inference."""

from __future__ import annotations

import logging
import re
import warnings

import numpy as np
import pytest
from _problems import sinc
from sklearn.datasets import make_blobs
from sklearn.exceptions import ConvergenceWarning

import vandrel._progress as progress_module
import vandrel.regression as regression_module
from vandrel import RVC, RVR, ARDRegressor
from vandrel._base import DEFAULT_MAX_ITER, finish_fit
from vandrel._lumora_bindings import Likelihood, Lumora, _fit_gram
from vandrel._lumora_bindings import _fit as _lumora_fit
from vandrel.exceptions import FitStoppedWarning, NumericalWarning, VandrelWarning


def _sinc(n: int = 80, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    x, y = sinc(n, seed)
    return x[:, None], y


def _linear(n: int = 80, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 8))
    return X, 1.5 * X[:, 1] - 2.0 * X[:, 6] + 0.5 + 0.2 * rng.standard_normal(n)


def _classes(n_classes: int) -> tuple[np.ndarray, np.ndarray]:
    return make_blobs(n_samples=90, centers=n_classes, cluster_std=2.0, random_state=1)


# Each estimator with a problem it fits in tens of iterations. ARDRegressor
# without threshold_lambda: the figures are those of the iterations, and the
# threshold drops features after them.
CASES = {
    "RVR": (lambda **kw: RVR(gamma=0.25, **kw), _sinc),
    "ARDRegressor": (lambda **kw: ARDRegressor(threshold_lambda=np.inf, **kw), _linear),
    # The fits from sufficient statistics.
    "ARDRegressor-gram": (
        lambda **kw: ARDRegressor(solver="gram", threshold_lambda=np.inf, **kw),
        _linear,
    ),
    "RVR-centres": (lambda **kw: RVR(gamma=0.25, n_basis=30, random_state=0, **kw), _sinc),
    "RVC": (lambda **kw: RVC(**kw), lambda: _classes(2)),
    "RVC-one-vs-rest": (lambda **kw: RVC(**kw), lambda: _classes(3)),
}


def _fit(case: str, **params):
    make, data = CASES[case]
    return make(**params).fit(*data())


def _models(est) -> int:
    return np.size(est.n_iter_)


@pytest.fixture
def vandrel_logs(caplog):
    caplog.set_level(logging.INFO, logger="vandrel")
    return caplog


# ---------------------------------------------------------------------------
# verbose


@pytest.mark.parametrize("case", list(CASES))
def test_silent_by_default(case, capfd, caplog):
    caplog.set_level(logging.DEBUG)
    _fit(case)
    assert capfd.readouterr() == ("", "")
    assert caplog.records == []


@pytest.mark.parametrize("case", list(CASES))
def test_verbose_1_logs_a_start_and_a_summary_per_model(case, vandrel_logs, capfd):
    est = _fit(case, verbose=1)
    lines = [r.getMessage() for r in vandrel_logs.records]
    assert all(r.name == "vandrel" and r.levelno == logging.INFO for r in vandrel_logs.records)
    # Logging shows them, so they are not printed a second time.
    assert capfd.readouterr() == ("", "")
    models = _models(est)
    starts = [line for line in lines if "candidate basis functions" in line]
    summaries = [line for line in lines if "converged after" in line]
    assert len(starts) == len(summaries) == models
    # Anything else is a line of a fit that took more than a few seconds.
    assert all(": iteration " in line for line in lines if line not in starts + summaries)
    n_iter = np.atleast_1d(est.n_iter_)
    for k, summary in enumerate(summaries):
        assert f"converged after {n_iter[k]} iterations" in summary
        added = np.atleast_1d(est.n_added_)[k]
        assert f"; {added} added, " in summary
    if models > 1:
        for label in est.classes_:
            assert sum(f"[class {label.item()!r} vs rest]" in line for line in lines) == 2


@pytest.mark.parametrize("case", list(CASES))
def test_verbose_2_logs_every_iteration(case, vandrel_logs):
    est = _fit(case, verbose=2)
    lines = [r.getMessage() for r in vandrel_logs.records]
    iteration_lines = [line for line in lines if re.search(r": iteration \d+/", line)]
    assert len(iteration_lines) == np.sum(est.n_iter_)
    assert len(lines) == len(iteration_lines) + 2 * _models(est)
    noise = "noise std" in iteration_lines[0]
    assert noise == (not isinstance(est, RVC))
    pattern = re.compile(
        r"(?P<owner>\w+)( \[class .* vs rest\])?: iteration (?P<it>\d+)/(?P<cap>\d+): (?P<m>\d+) "
        r"(relevance vectors|relevant features), log evidence (?P<L>\S+), "
        r"(noise std \S+, )?last action: .+"
    )
    first_model = iteration_lines[: np.atleast_1d(est.n_iter_)[0]]
    trace = est.scores_ if isinstance(est, ARDRegressor) else est.log_marginal_likelihood_trace_
    if isinstance(est, RVC):
        trace = trace[0]
    for k, line in enumerate(first_model):
        match = pattern.fullmatch(line)
        assert match, line
        assert int(match["it"]) == k + 1
        assert int(match["cap"]) == DEFAULT_MAX_ITER
        assert float(match["L"]) == pytest.approx(trace[k], rel=1e-5)
    assert "last action: none improves the evidence" in first_model[-1]


def test_verbose_lines_are_printed_when_logging_is_not_set_up(capsys, caplog):
    # The package's NullHandler alone does not show INFO records: print them.
    est = _fit("RVR", verbose=2)
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == est.n_iter_ + 2
    assert printed[0].startswith("RVR: fitting 81 candidate basis functions to 80 samples")
    assert printed[-1].startswith(f"RVR: converged after {est.n_iter_} iterations")


def test_verbose_1_reports_every_few_seconds(vandrel_logs, monkeypatch):
    monkeypatch.setattr(progress_module, "PROGRESS_SECONDS", 0.05)
    X, y = make_blobs(n_samples=600, centers=2, cluster_std=4.0, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        est = RVC(max_iter=150, verbose=1).fit(X, y)
    iteration_lines = [r for r in vandrel_logs.records if ": iteration " in r.getMessage()]
    assert 1 <= len(iteration_lines) < est.n_iter_[0]


def test_the_package_installs_a_null_handler():
    handlers = logging.getLogger("vandrel").handlers
    assert any(isinstance(h, logging.NullHandler) for h in handlers)


@pytest.mark.parametrize("verbose", [-1, 1.5, "yes", None])
def test_verbose_is_checked(verbose):
    with pytest.raises(
        ValueError, match=r"The 'verbose' parameter of RVR must be an int in the range \[0, inf\)"
    ):
        _fit("RVR", verbose=verbose)


# ---------------------------------------------------------------------------
# callback


# What an action changes: (n_added, n_deleted, n_reestimated, n_relevant).
ACTION_STEPS = {"add": (1, 0, 0, 1), "delete": (0, 1, 0, -1), "reestimate": (0, 0, 1, 0)}


@pytest.mark.parametrize("case", list(CASES))
def test_callback_receives_the_figures_of_every_iteration(case):
    seen = []
    est = _fit(case, callback=seen.append)
    n_iter = np.atleast_1d(est.n_iter_)
    assert len(seen) == n_iter.sum()
    if isinstance(est, RVC):
        traces = est.log_marginal_likelihood_trace_
        labels = est.classes_[1:] if len(est.classes_) == 2 else est.classes_
    else:
        traces = [
            est.scores_ if isinstance(est, ARDRegressor) else est.log_marginal_likelihood_trace_
        ]
        labels = [None]
    for model, (trace, label) in enumerate(zip(traces, labels)):
        figures = [f for f in seen if f.get("class") == label]
        assert [f["iteration"] for f in figures] == list(range(1, len(trace) + 1))
        assert [f["log_marginal_likelihood"] for f in figures] == list(trace)
        last = figures[-1]
        assert last["action"] == "terminate" and last["index"] is None
        assert last["max_iter"] == DEFAULT_MAX_ITER
        assert last["n_added"] == np.atleast_1d(est.n_added_)[model]
        assert last["n_deleted"] == np.atleast_1d(est.n_deleted_)[model]
        assert last["n_reestimated"] == np.atleast_1d(est.n_reestimated_)[model]
        performed = sum(f["action"] in ("add", "delete", "reestimate") for f in figures)
        assert performed == last["n_added"] + last["n_deleted"] + last["n_reestimated"]
        assert all(
            f["index"] is not None
            for f in figures
            if f["action"] in ("add", "delete", "reestimate")
        )
        # Each action moves the counts and the model size its own way.
        for before, after in zip(figures, figures[1:]):
            step = ACTION_STEPS.get(after["action"], (0, 0, 0, 0))
            moved = tuple(
                after[name] - before[name]
                for name in ("n_added", "n_deleted", "n_reestimated", "n_relevant")
            )
            assert moved == step, (after["iteration"], after["action"], moved)
        if isinstance(est, RVC):
            assert last["noise_std"] is None
            assert last["n_relevant"] == np.count_nonzero(np.isfinite(est.alpha_[model]))
        else:
            noise = 1 / np.sqrt(est.alpha_ if isinstance(est, ARDRegressor) else est.beta_)
            assert last["noise_std"] == pytest.approx(noise, rel=1e-12)
            kept = est.lambda_ if isinstance(est, ARDRegressor) else est.alpha_
            assert last["n_relevant"] == np.count_nonzero(np.isfinite(kept))


@pytest.mark.parametrize("case", ["RVR", "ARDRegressor", "RVC", "ARDRegressor-gram", "RVR-centres"])
def test_callback_returning_false_stops_with_the_model_so_far(case):
    make, data = CASES[case]
    X, y = data()
    stop_after = 4
    with pytest.warns(FitStoppedWarning, match="after 4 iterations"):
        stopped = make(callback=lambda f: f["iteration"] < stop_after).fit(X, y)
    # Stopping after iteration 4 is the fit capped at 4 iterations.
    with pytest.warns(ConvergenceWarning):
        capped = make(max_iter=stop_after).fit(X, y)
    assert np.all(stopped.n_iter_ == stop_after)
    assert not np.any(stopped.converged_)
    for name, value in vars(capped).items():
        if name.endswith("_") and name != "converged_":
            assert np.array_equal(getattr(stopped, name), value), name
    assert np.array_equal(stopped.predict(X), capped.predict(X))


def test_an_exception_in_the_callback_ends_the_fit_and_keeps_the_previous_model():
    X, y = _sinc()
    est = RVR(gamma=0.25).fit(X, y)
    before = {k: v for k, v in vars(est).items()}

    def callback(figures):
        if figures["iteration"] == 3:
            raise ZeroDivisionError("from the callback")

    est.set_params(callback=callback)
    with pytest.raises(ZeroDivisionError, match="from the callback"):
        est.fit(X[:50, :], y[:50])
    assert vars(est).keys() == before.keys()
    for name, value in before.items():
        if name != "callback":
            assert np.array_equal(getattr(est, name), value), name


def test_callback_is_checked():
    with pytest.raises(
        ValueError, match="The 'callback' parameter of RVR must be a callable or None"
    ):
        _fit("RVR", callback=3)


# ---------------------------------------------------------------------------
# Fitted figures and warnings


@pytest.mark.parametrize("case", list(CASES))
def test_fitted_figures(case):
    est = _fit(case)
    added = np.atleast_1d(est.n_added_)
    deleted = np.atleast_1d(est.n_deleted_)
    reestimated = np.atleast_1d(est.n_reestimated_)
    assert np.all(np.atleast_1d(est.converged_))
    # Each iteration performs at most one action, and the last one none.
    assert np.all(added + deleted + reestimated <= np.atleast_1d(est.n_iter_) - 1)
    # With the intercept the model starts from the constant function alone.
    if isinstance(est, RVC):
        relevant = np.count_nonzero(np.isfinite(est.alpha_), axis=1)
    else:
        kept = est.lambda_ if isinstance(est, ARDRegressor) else est.alpha_
        relevant = np.count_nonzero(np.isfinite(kept))
    assert np.all(added - deleted == relevant)


def test_reaching_max_iter_is_not_converged():
    X, y = _sinc()
    with pytest.warns(ConvergenceWarning):
        est = RVR(gamma=0.25, max_iter=3).fit(X, y)
    assert est.converged_ is False
    assert est.n_added_ + est.n_deleted_ + est.n_reestimated_ == 3


def test_core_warnings_become_python_warnings_of_the_package():
    result = {
        "status": 0,
        "n_iter": 12,
        "stopped": False,
        "warnings": [
            "WARNING: decrease in log likelihood! (-0.500000)\n",
            "WARNING: decrease in log likelihood! (-0.250000)\n",
        ],
    }
    with pytest.warns(NumericalWarning) as record:
        finish_fit("RVR", result, 1000, None)
    assert len(record) == 1
    assert str(record[0].message) == (
        "RVR: WARNING: decrease in log likelihood! (-0.500000) (1 more in this fit)"
    )
    assert issubclass(NumericalWarning, VandrelWarning)
    assert issubclass(FitStoppedWarning, VandrelWarning)
    assert issubclass(VandrelWarning, UserWarning)


# ---------------------------------------------------------------------------
# The estimators' entry


@pytest.mark.parametrize("likelihood", [Likelihood.Gaussian, Likelihood.Bernoulli], ids=str)
@pytest.mark.parametrize(
    "options",
    [{}, {"use_bias": True}, {"prioritize_addition": True, "use_bias": True}, {"iterations": 7}],
    ids=["defaults", "bias", "additions", "cap"],
)
@pytest.mark.parametrize("followed", [False, True], ids=["quiet", "followed"])
def test_entry_without_the_lock_gives_the_modules_results_bit_for_bit(
    likelihood, options, followed
):
    X, y = _sinc(120, seed=3)
    basis = np.exp(-((X - X.T) ** 2) / 4.0)
    targets = y if likelihood == Likelihood.Gaussian else (y > 0.1).astype(float)
    expected = Lumora(likelihood, **options).inference(basis, targets)
    reports = []
    followers = {"progress": reports.append, "interrupt_check": lambda: None} if followed else {}
    got = _lumora_fit(basis, targets, likelihood=likelihood, **options, **followers)
    assert list(got)[: len(expected)] == list(expected)
    for key, value in expected.items():
        assert np.array_equal(got[key], value, equal_nan=True), key
    assert got["stopped"] is False and got["warnings"] == []
    assert len(reports) == (got["n_iter"] if followed else 0)


@pytest.mark.parametrize(
    "options", [{}, {"use_bias": True}, {"iterations": 7}], ids=["defaults", "bias", "cap"]
)
@pytest.mark.parametrize("followed", [False, True], ids=["quiet", "followed"])
def test_statistics_entry_without_the_lock_gives_the_modules_results_bit_for_bit(options, followed):
    X, y = _sinc(120, seed=3)
    basis = np.exp(-((X - X.T) ** 2) / 4.0)
    statistics = (basis.T @ basis, basis.T @ y, basis.sum(axis=0), y.sum(), y @ y, 120.0)
    expected = Lumora(Likelihood.Gaussian, **options).inference_from_gram(*statistics)
    reports = []
    followers = {"progress": reports.append, "interrupt_check": lambda: None} if followed else {}
    got = _fit_gram(*statistics, **options, **followers)
    assert list(got)[: len(expected)] == list(expected)
    for key, value in expected.items():
        assert np.array_equal(got[key], value, equal_nan=True), key
    assert got["stopped"] is False and got["warnings"] == []
    assert len(reports) == (got["n_iter"] if followed else 0)


# ---------------------------------------------------------------------------
# The statistics pass


@pytest.mark.parametrize("case", ["ARDRegressor-gram", "RVR-centres"])
def test_the_statistics_pass_reports_its_blocks_to_the_callback_and_the_log(
    case, monkeypatch, vandrel_logs
):
    # Reports due after every block, and 80 rows in blocks of 16.
    monkeypatch.setattr(progress_module, "PROGRESS_SECONDS", 0.0)
    monkeypatch.setattr(regression_module, "pass_block_rows", lambda k, most=0: 16)
    make, data = CASES[case]
    X, y = data()
    seen = []
    # A pass report's return value is ignored: False there does not stop the fit.
    est = make(verbose=1, callback=lambda f: seen.append(f) or f["action"] != "statistics_pass")
    est.fit(X, y)
    passes = [f for f in seen if f["action"] == "statistics_pass"]
    assert seen[: len(passes)] == passes, "the pass reports before the iterations"
    assert [f["blocks_done"] for f in passes] == [1, 2, 3, 4, 5]
    assert [f["rows_done"] for f in passes] == [16, 32, 48, 64, 80]
    assert all(f["n_blocks"] == 5 and f["n_rows"] == 80 for f in passes)
    assert all(f["iteration"] == 0 and f["rows_per_second"] > 0 for f in passes)
    assert set(passes[0]) >= set(seen[-1]), "a pass report has every key of an iteration's"
    iterations = seen[len(passes) :]
    assert [f["iteration"] for f in iterations] == list(range(1, est.n_iter_ + 1))
    assert est.converged_
    lines = [r.getMessage() for r in vandrel_logs.records if "statistics pass" in r.getMessage()]
    owner = type(est).__name__
    assert len(lines) == 5
    for k, line in enumerate(lines, start=1):
        assert re.fullmatch(
            rf"{owner}: statistics pass: {k}/5 blocks, {16 * k}/80 rows, \S+ rows/s", line
        ), line


@pytest.mark.parametrize("case", ["ARDRegressor-gram", "RVR-centres"])
def test_a_pass_shorter_than_the_report_interval_reports_nothing(case):
    seen = []
    est = _fit(case, callback=seen.append)
    assert [f["iteration"] for f in seen] == list(range(1, est.n_iter_ + 1))
