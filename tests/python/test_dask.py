"""Fits of Dask arrays on a local cluster of two worker processes, against in-memory fits.

The statistics of a Dask fit are summed in another order (per row block, in
a tree) than those of an in-memory fit, so the two agree at rounding level:
the same relevant functions, the same number of iterations, values within
1e-6 relative.
"""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import clone

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

from _problems import friedman, sparse_problem  # noqa: E402

from vandrel import RVR, ARDRegressor  # noqa: E402
from vandrel._base import identity_basis  # noqa: E402
from vandrel._dask import statistics as dask_statistics  # noqa: E402
from vandrel._statistics import in_memory_statistics  # noqa: E402
from vandrel.exceptions import (  # noqa: E402
    FewCentresWarning,
    FitStoppedWarning,
    InputScaleWarning,
)


@pytest.fixture(scope="module")
def cluster_client():
    """Two worker processes on the loopback interface; the default scheduler meanwhile."""
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            scheduler_port=0,
            dashboard_address=":0",
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def _linear(seed=0, n=600, d=12):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)) + 0.3
    coef = np.zeros(d)
    coef[[1, 4, 9]] = [2.0, -1.5, 0.7]
    y = X @ coef + 4.0 + 0.3 * rng.standard_normal(n)
    return X, y


def _friedman(seed=0, n=700):
    return friedman(n, 5, seed)


def _assert_same_fit(a, b, names):
    assert a.n_iter_ == b.n_iter_
    for name in names:
        got, want = np.asarray(getattr(b, name)), np.asarray(getattr(a, name))
        assert got.shape == want.shape, name
        finite = np.isfinite(want)
        np.testing.assert_array_equal(np.isfinite(got), finite, err_msg=name)
        # Beyond units of 1e150 the squares of y's scale overflow in σ² alike.
        np.testing.assert_array_equal(got[~finite], want[~finite], err_msg=name)
        if finite.any():
            np.testing.assert_allclose(
                got[finite],
                want[finite],
                rtol=1e-6,
                atol=1e-9 * np.max(np.abs(want[finite])),
                err_msg=name,
            )


ARD_ATTRIBUTES = ("coef_", "intercept_", "alpha_", "lambda_", "sigma_", "scores_")


def _weights(n, kind, seed=0):
    """Weights with zeros among them, in memory or as a Dask array of blocks unlike X's."""
    if kind is None:
        return None, None
    rng = np.random.default_rng(seed)
    weights = rng.uniform(0.2, 3.0, n)
    weights[rng.choice(n, n // 5, replace=False)] = 0.0
    return weights, weights if kind == "numpy" else da.from_array(weights, chunks=77)


RVR_ATTRIBUTES = (
    "relevant_indices_",
    "relevance_vectors_",
    "dual_coef_",
    "intercept_",
    "alpha_",
    "sigma_",
    "beta_",
    "log_marginal_likelihood_trace_",
)


# Uneven row blocks, X split by columns too, and y in units of 1e200 shifted
# far from zero: the statistics are merged exactly as the rows are laid out.
# Weights (a fifth of them zero) in memory or in blocks of their own enter
# the statistics of each block.
@pytest.mark.parametrize(
    "row_chunks, col_chunks, y_scale, y_shift, fit_intercept, weighting",
    [
        ((100, 7, 293, 200), 12, 1.0, 0.0, True, None),
        (64, 5, 1.0, 0.0, False, None),
        (150, 12, 1e200, 3e201, True, None),
        ((100, 7, 293, 200), 12, 1.0, 0.0, True, "numpy"),
        (64, 5, 1.0, 0.0, False, "dask"),
        (150, 12, 1e200, 3e201, True, "dask"),
    ],
)
def test_ard_fit_on_the_cluster_equals_the_in_memory_fit(
    cluster_client, row_chunks, col_chunks, y_scale, y_shift, fit_intercept, weighting
):
    X, y = _linear()
    y = y_shift + y_scale * y
    weights, given = _weights(len(y), weighting)
    expected = ARDRegressor(fit_intercept=fit_intercept).fit(X, y, sample_weight=weights)
    dX = da.from_array(X, chunks=(row_chunks, col_chunks))
    dy = da.from_array(y, chunks=50)
    fitted = ARDRegressor(fit_intercept=fit_intercept).fit(dX, dy, sample_weight=given)
    _assert_same_fit(expected, fitted, ARD_ATTRIBUTES)
    assert fitted.solver_ == "gram"
    assert fitted.n_features_in_ == X.shape[1]
    assert {1, 4, 9} <= set(np.flatnonzero(np.isfinite(fitted.lambda_)))

    mean, std = fitted.predict(dX, return_std=True)
    assert isinstance(mean, da.Array) and isinstance(std, da.Array)
    assert mean.chunks[0] == dX.chunks[0]
    want_mean, want_std = expected.predict(X, return_std=True)
    np.testing.assert_allclose(mean.compute(), want_mean, rtol=1e-9, atol=1e-9 * y_scale)
    np.testing.assert_allclose(std.compute(), want_std, rtol=1e-6)
    np.testing.assert_allclose(
        fitted.predict(dX).compute(), want_mean, rtol=1e-9, atol=1e-9 * y_scale
    )


# With weights the centres are drawn among the samples of positive weight,
# and gamma='scale' comes from the weighted variance of X.
@pytest.mark.parametrize(
    "kernel, gamma, weighting",
    [
        ("rbf", "scale", None),
        ("laplacian", 0.5, None),
        ("rbf", "scale", "dask"),
        ("laplacian", 0.5, "numpy"),
    ],
)
def test_rvr_with_centres_on_the_cluster_equals_the_in_memory_fit(
    cluster_client, kernel, gamma, weighting
):
    X, y = _friedman()
    weights, given = _weights(len(y), weighting, seed=1)
    params = dict(kernel=kernel, gamma=gamma, n_basis=120, random_state=3)
    expected = RVR(**params).fit(X, y, sample_weight=weights)
    dX = da.from_array(X, chunks=(128, 5))
    fitted = RVR(**params).fit(dX, da.from_array(y, chunks=128), sample_weight=given)
    np.testing.assert_array_equal(fitted.basis_indices_, expected.basis_indices_)
    if weights is not None:
        assert np.all(weights[fitted.basis_indices_] > 0)
        assert fitted._gamma == pytest.approx(expected._gamma, rel=1e-12)
    _assert_same_fit(expected, fitted, RVR_ATTRIBUTES)
    assert set(fitted.relevant_indices_) <= set(fitted.basis_indices_)
    predicted = fitted.predict(dX)
    assert isinstance(predicted, da.Array)
    np.testing.assert_allclose(predicted.compute(), expected.predict(X), rtol=1e-8, atol=1e-8)


@pytest.mark.parametrize("rows", [300, 64])
def test_weighted_statistics_on_the_cluster_are_those_of_the_same_blocks_in_memory(
    cluster_client, rows
):
    # Each block's statistics are the same function on the workers; they
    # differ only by the workers' BLAS rounding and the order of the merges
    # (a tree rather than one block after another).
    X, y = _linear()
    weights, _ = _weights(len(y), "numpy")
    expected = in_memory_statistics(X, y, identity_basis, weights, block_rows=rows)
    got = dask_statistics(
        "test",
        da.from_array(X, chunks=(rows, 12)),
        da.from_array(y, chunks=rows),
        identity_basis,
        da.from_array(weights, chunks=rows),
    )
    for name in ("gram", "basis_sums", "basis_targets", "weight", "mean", "squares", "largest"):
        want = np.asarray(getattr(expected, name))
        np.testing.assert_allclose(
            getattr(got, name), want, rtol=1e-13, atol=1e-13 * np.max(np.abs(want)), err_msg=name
        )
    assert got.exponent == expected.exponent


def test_dask_fit_reports_to_the_callback_and_stops_with_it():
    # The fit from Dask statistics runs through the same lock-free entry as
    # every fit, with its progress and callback.
    X, y = _linear()
    dX, dy = da.from_array(X, chunks=100), da.from_array(y, chunks=100)
    seen = []
    fitted = ARDRegressor(callback=seen.append).fit(dX, dy)
    assert [f["iteration"] for f in seen] == list(range(1, fitted.n_iter_ + 1))
    assert [f["log_marginal_likelihood"] for f in seen] == list(fitted.scores_)
    with pytest.warns(FitStoppedWarning, match="after 3 iterations"):
        stopped = ARDRegressor(callback=lambda f: f["iteration"] < 3).fit(dX, dy)
    assert stopped.n_iter_ == 3


def test_precomputed_kernel_rows_on_the_cluster(cluster_client):
    X, y = _friedman(n=300)
    from sklearn.metrics.pairwise import rbf_kernel

    K = rbf_kernel(X, gamma=2.0)
    expected = RVR(kernel="precomputed", n_basis=60, random_state=0).fit(K, y)
    fitted = RVR(kernel="precomputed", n_basis=60, random_state=0).fit(
        da.from_array(K, chunks=(70, 300)), y
    )
    _assert_same_fit(expected, fitted, RVR_ATTRIBUTES[:1] + RVR_ATTRIBUTES[2:])


def test_a_non_finite_block_is_named_by_its_rows(cluster_client):
    X, y = _linear(n=200)
    X[130, 3] = np.nan
    with pytest.raises(ValueError, match=r"X contains NaN or infinity \(in rows 100 to 149\)"):
        ARDRegressor().fit(da.from_array(X, chunks=(50, 12)), y)


def _masked(dX):
    keep = dX[:, 0] > 0
    return dX[keep], da.ones(dX.shape[0], chunks=100)[keep]


@pytest.mark.parametrize(
    "estimator, make, message",
    [
        (RVR(), lambda X, y: (da.from_array(X, chunks=100), y), "needs n_basis"),
        (ARDRegressor(), lambda X, y: _masked(da.from_array(X, chunks=100)), "unknown sizes"),
        # A NumPy X or y beside a Dask one: the words of an all-Dask fit.
        *[
            (est, make, "X has 200 rows but y has 199 entries")
            for est in (ARDRegressor(), RVR(n_basis=20))
            for make in (
                lambda X, y: (da.from_array(X, chunks=100), y[:-1]),
                lambda X, y: (X, da.from_array(y[:-1], chunks=100)),
                lambda X, y: (da.from_array(X, chunks=100), da.from_array(y[:-1], chunks=100)),
            )
        ],
        (ARDRegressor(), lambda X, y: (da.from_array(X[:, 0], chunks=100), y), "must be 2-D"),
        (
            ARDRegressor(solver="basis"),
            lambda X, y: (da.from_array(X, chunks=100), y),
            "use solver='auto' or 'gram'",
        ),
    ],
)
def test_dask_inputs_that_cannot_be_fitted(estimator, make, message):
    X, y = _linear(n=200)
    with pytest.raises(ValueError, match=message):
        estimator.fit(*make(X, y))


@pytest.mark.parametrize(
    "weights",
    [
        np.ones(199),
        np.ones((200, 2)),
        np.r_[np.ones(199), -1.0],
        np.r_[np.ones(150), np.inf, np.ones(49)],
        np.zeros(200),
        np.full(200, 0.004),
        np.full(200, 1e308),
    ],
    ids=["length", "2-D", "negative", "infinite", "all-zero", "sum-below-1", "sum-overflows"],
)
@pytest.mark.parametrize("estimator", [ARDRegressor(), RVR(n_basis=20, random_state=0)])
def test_dask_fits_refuse_the_weights_that_in_memory_fits_refuse(
    cluster_client, estimator, weights
):
    # The values of Dask weights are checked on the workers, in blocks
    # unlike X's; the refusals read as those of a fit in memory.
    X, y = _linear(n=200)
    with pytest.raises(ValueError) as in_memory:
        clone(estimator).fit(X, y, sample_weight=weights)
    dX = da.from_array(X, chunks=(60, 12))
    for given in (weights, da.from_array(weights, chunks=45)):
        with pytest.raises(ValueError) as on_cluster:
            clone(estimator).fit(dX, y, sample_weight=given)
        assert str(on_cluster.value) == str(in_memory.value)


def test_dask_prediction_refuses_the_joint_covariance_and_sampling():
    X, y = _linear(n=200)
    fitted = ARDRegressor().fit(X, y)
    dX = da.from_array(X, chunks=50)
    with pytest.raises(ValueError, match="return_cov"):
        fitted.predict(dX, return_cov=True)
    with pytest.raises(TypeError, match="sample_y"):
        fitted.sample_y(dX)
    with pytest.raises(ValueError, match="features"):
        fitted.predict(dX[:, :5])


def test_the_package_works_without_dask():
    # Every import of dask fails in this interpreter.
    script = (
        "import sys\n"
        "sys.modules['dask'] = None\n"
        "import numpy as np\n"
        "from vandrel import ARDRegressor, RVR\n"
        "X = np.random.default_rng(0).standard_normal((60, 3))\n"
        "y = X[:, 0] + 0.1 * X[:, 1]\n"
        "print(ARDRegressor().fit(X, y).predict(X[:2]).shape, "
        "RVR(n_basis=20, random_state=0).fit(X, y).predict(X[:2]).shape)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["(2,)", "(2,)"]


@pytest.mark.parametrize(
    "scale, warning",
    [(np.ones(5), FewCentresWarning), (np.r_[1e5, np.ones(4)], InputScaleWarning)],
    ids=["few-centres", "unscaled"],
)
def test_dask_fits_give_the_hints_of_in_memory_fits(scale, warning):
    # The centres are the same rows in memory and on Dask, and so are the
    # spreads measured on them and the number of centres kept.
    X, y = friedman(2000, 5, 0)
    X = X * scale
    messages = []
    for inputs in ((X, y), (da.from_array(X, chunks=500), da.from_array(y, chunks=500))):
        with pytest.warns(warning) as caught:
            RVR(n_basis=20, random_state=0).fit(*inputs)
        messages.append([str(w.message) for w in caught if w.category is warning])
    assert messages[0] == messages[1] and len(messages[0]) == 1


def _generated_block(log: str, index: int, rows: int, k: int):
    """X, y and weights of one block from one task, which logs every time it runs."""
    with open(log, "a") as f:
        f.write(f"{index}\n")
    rng = np.random.default_rng(index)
    X = rng.standard_normal((rows, k)) + 0.3
    y = X[:, 0] - 0.5 * X[:, 2] + 0.2 * rng.standard_normal(rows)
    return X, y, rng.uniform(0.5, 2.0, rows)


def _generated(log, n_blocks=6, rows=150, k=5):
    import dask

    pieces = [
        dask.delayed(_generated_block, pure=True)(str(log), i, rows, k) for i in range(n_blocks)
    ]
    X = da.concatenate([da.from_delayed(p[0], (rows, k), np.float64) for p in pieces])
    y = da.concatenate([da.from_delayed(p[1], (rows,), np.float64) for p in pieces])
    w = da.concatenate([da.from_delayed(p[2], (rows,), np.float64) for p in pieces])
    return X, y, w


def _runs(log):
    from collections import Counter

    runs = Counter(log.read_text().split()) if log.exists() else Counter()
    log.unlink(missing_ok=True)
    return dict(runs)


# RVR draws its centres before the statistics: the rows of the centres (and
# the variance of X for gamma='scale') need one pass of their own, and the
# weights' count of positive samples one more when there are weights.
@pytest.mark.parametrize(
    "estimator, weighted, passes",
    [
        (ARDRegressor(), False, 1),
        (ARDRegressor(), True, 1),
        (RVR(n_basis=40, random_state=0, gamma=0.3), False, 2),
        (RVR(n_basis=40, random_state=0), False, 2),
    ],
    ids=["ard", "ard-weighted", "rvr", "rvr-scale"],
)
@pytest.mark.parametrize("scheduler", ["threads", "cluster"])
def test_a_fit_runs_each_block_task_once_per_pass(
    request, tmp_path, estimator, weighted, passes, scheduler
):
    # X, y and the weights of a block come from one task, as when one file
    # holds them all; the fit must run it once per pass, not once per array.
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    if scheduler == "cluster":
        request.getfixturevalue("cluster_client")
    log = tmp_path / "runs"
    X, y, w = _generated(log)
    import dask

    with dask.config.set(scheduler="threads") if scheduler == "threads" else _nothing():
        dask.compute(X.T @ X, X.T @ y)
        assert _runs(log) == {str(i): 1 for i in range(6)}
        fitted = clone(estimator).fit(X, y, sample_weight=w if weighted else None)
        assert _runs(log) == {str(i): passes for i in range(6)}
    expected = clone(estimator).fit(
        X.compute(), y.compute(), sample_weight=w.compute() if weighted else None
    )
    _runs(log)
    names = ARD_ATTRIBUTES if isinstance(estimator, ARDRegressor) else RVR_ATTRIBUTES
    _assert_same_fit(expected, fitted, names)


def _nothing():
    from contextlib import nullcontext

    return nullcontext()


@pytest.mark.parametrize("scheduler", ["threads", "cluster"])
def test_the_dask_pass_reports_its_blocks_as_they_end(request, tmp_path, monkeypatch, scheduler):
    import dask

    import vandrel._progress as progress_module

    monkeypatch.setattr(progress_module, "PROGRESS_SECONDS", 0.0)
    if scheduler == "cluster":
        request.getfixturevalue("cluster_client")
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    X, y, _ = _generated(tmp_path / "runs")
    seen = []
    with dask.config.set(scheduler="threads") if scheduler == "threads" else _nothing():
        fitted = ARDRegressor(callback=seen.append).fit(X, y)
    passes = [f for f in seen if f["action"] == "statistics_pass"]
    assert seen[: len(passes)] == passes
    assert [f["blocks_done"] for f in passes] == [1, 2, 3, 4, 5, 6]
    assert [f["rows_done"] for f in passes] == [150 * k for k in range(1, 7)]
    assert all(f["n_blocks"] == 6 and f["n_rows"] == 900 for f in passes)
    assert [f["iteration"] for f in seen[len(passes) :]] == list(range(1, fitted.n_iter_ + 1))


@pytest.mark.parametrize(
    "estimator",
    [ARDRegressor(), RVR(n_basis=120, random_state=3)],
    ids=["ARDRegressor", "RVR"],
)
def test_dask_dataframes_fit_and_predict_as_their_pandas_frames(estimator):
    # Partitions become row blocks (their lengths counted first); the column
    # names are recorded as for pandas, and predict keeps the partitions and
    # the index.
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    X, y = _friedman()
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])])
    frame.index = frame.index * 3 + 7
    target = pd.Series(y, index=frame.index, name="y")
    weights = pd.Series(np.linspace(0.5, 2.0, len(y)), index=frame.index)
    expected = clone(estimator).fit(frame, target, sample_weight=weights)
    dframe, dtarget, dweights = (dd.from_pandas(v, npartitions=4) for v in (frame, target, weights))
    fitted = clone(estimator).fit(dframe, dtarget, sample_weight=dweights)
    np.testing.assert_array_equal(fitted.feature_names_in_, expected.feature_names_in_)
    names = ARD_ATTRIBUTES if isinstance(estimator, ARDRegressor) else RVR_ATTRIBUTES
    _assert_same_fit(expected, fitted, names)

    mean, std = fitted.predict(dframe, return_std=True)
    predicted = fitted.predict(dframe)
    for series in (predicted, mean, std):
        assert isinstance(series, dd.Series)
        assert series.npartitions == dframe.npartitions
    want_mean, want_std = expected.predict(frame, return_std=True)
    got = predicted.compute()
    pd.testing.assert_index_equal(got.index, frame.index)
    np.testing.assert_allclose(got.to_numpy(), want_mean, rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(std.compute().to_numpy(), want_std, rtol=1e-6)


def test_dask_dataframes_that_cannot_be_fitted_are_refused():
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    X, y = _linear(n=200)
    frame = pd.DataFrame(X[:, :3], columns=["a", "b", "c"]).assign(d=["u"] * 200)
    with pytest.raises(ValueError, match="must hold real numbers only"):
        ARDRegressor().fit(dd.from_pandas(frame, npartitions=2), y)
    fitted = ARDRegressor().fit(X, y)
    with pytest.raises(ValueError, match="must be 2-D"):
        fitted.predict(dd.from_pandas(pd.Series(X[:, 0]), npartitions=2))


def _scheduler(request, scheduler):
    """The threaded scheduler, or the local cluster as the default one."""
    import dask

    if scheduler == "threads":
        return dask.config.set(scheduler="threads")
    request.getfixturevalue("cluster_client")
    return _nothing()


def _stream_of(model, batches):
    """``partial_fit`` on every batch; the bytes the model keeps of the rows after each."""
    sizes = set()
    for batch in batches:
        model.partial_fit(*batch)
        sizes.add(sum(np.asarray(v).nbytes for v in vars(model._stream).values()))
    return sizes


# A one-row Dask batch, batches of uneven blocks, Dask weights in blocks
# unlike X's and one batch in memory among them: the stream's statistics are
# those of all rows whatever the batches, and so is the fit.
STREAM_BOUNDS = (0, 1, 150, 151, 430, 600)


def _dask_batches(X, y, weights, in_memory=(3,)):
    batches = []
    for i, (a, b) in enumerate(zip(STREAM_BOUNDS[:-1], STREAM_BOUNDS[1:])):
        w = None if weights is None else weights[a:b]
        if i in in_memory:
            batches.append((X[a:b], y[a:b], w))
            continue
        dw = None if w is None else da.from_array(w, chunks=41)
        batches.append(
            (da.from_array(X[a:b], chunks=(64, 5)), da.from_array(y[a:b], chunks=64), dw)
        )
    return batches


@pytest.mark.parametrize(
    "fit_intercept, weighted, scheduler",
    [
        (True, False, "threads"),
        (False, False, "threads"),
        (True, True, "threads"),
        (False, True, "threads"),
        (True, True, "cluster"),
    ],
)
def test_a_stream_of_dask_batches_equals_fit_on_all_rows(
    request, fit_intercept, weighted, scheduler
):
    X, y = _linear()
    X = X + 50.0 * np.arange(12)
    weights, _ = _weights(len(y), "numpy" if weighted else None, seed=2)
    expected = ARDRegressor(solver="gram", fit_intercept=fit_intercept).fit(
        X, y, sample_weight=weights
    )
    model = ARDRegressor(fit_intercept=fit_intercept)
    with _scheduler(request, scheduler):
        sizes = _stream_of(model, _dask_batches(X, y, weights))
    # What the estimator keeps of the rows does not grow with them.
    assert len(sizes) == 1
    assert model.n_samples_seen_ == 600 and model.n_features_in_ == 12
    _assert_same_fit(expected, model, ARD_ATTRIBUTES)


@pytest.mark.parametrize("scheduler", ["threads", "cluster"])
def test_an_rvr_stream_of_dask_batches_equals_fit_on_all_rows(request, scheduler):
    # Centres given with the first batch: the fit of all rows on those centres.
    rng = np.random.default_rng(9)
    X = rng.uniform(-3.0, 3.0, (600, 2))
    y = np.sinc(X[:, 0]) * np.cos(X[:, 1]) + 0.1 * rng.standard_normal(600)
    weights = rng.uniform(0.0, 2.0, 600)
    params = dict(gamma=0.7, n_basis=60, random_state=0)
    expected = RVR(**params).fit(X, y, sample_weight=weights)
    batches = _dask_batches(X, y, weights)
    batches[0] = (*batches[0], X[expected.basis_indices_])
    model = RVR(gamma=0.7)
    with _scheduler(request, scheduler):
        sizes = _stream_of(model, batches)
    assert len(sizes) == 1 and model.n_samples_seen_ == 600
    np.testing.assert_array_equal(model.relevance_vectors_, expected.relevance_vectors_)
    _assert_same_fit(expected, model, RVR_ATTRIBUTES[2:])


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_an_rvr_stream_draws_the_centres_of_a_dask_batch_as_of_the_batch_in_memory(weighted):
    # n_basis centres among the first batch's samples of positive weight, and
    # gamma='scale' from its (weighted) variance, as in memory.
    import dask

    X, y = _friedman(n=600)
    weights, _ = _weights(len(y), "numpy" if weighted else None, seed=5)
    bounds = (0, 250, 600)
    params = dict(n_basis=60, random_state=2)
    expected, model = RVR(**params), RVR(**params)
    with dask.config.set(scheduler="threads"):
        for a, b in zip(bounds[:-1], bounds[1:]):
            w = None if weights is None else weights[a:b]
            expected.partial_fit(X[a:b], y[a:b], w)
            dw = None if w is None else da.from_array(w, chunks=70)
            model.partial_fit(
                da.from_array(X[a:b], chunks=(90, 5)), da.from_array(y[a:b], chunks=90), dw
            )
    np.testing.assert_array_equal(model.basis_indices_, expected.basis_indices_)
    assert model._gamma == pytest.approx(expected._gamma, rel=1e-12)
    _assert_same_fit(expected, model, RVR_ATTRIBUTES)


def test_dask_batches_are_checked_against_the_stream():
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    X, y = _linear(n=200)
    dX, dy = da.from_array(X, chunks=50), da.from_array(y, chunks=50)
    model = ARDRegressor().partial_fit(dX[:100], dy[:100])
    with pytest.raises(ValueError, match="X has 5 features, but ARDRegressor is expecting 12"):
        model.partial_fit(dX[100:, :5], dy[100:])
    with pytest.raises(ValueError, match="sample_weight is zero for every sample"):
        model.partial_fit(dX[100:], dy[100:], da.zeros(100, chunks=50))
    with pytest.raises(ValueError, match="centres are fixed by the first call"):
        RVR(n_basis=10).partial_fit(X[:50], y[:50]).partial_fit(dX[50:], dy[50:], centres=X[:5])
    with pytest.raises(ValueError, match="needs n_basis"):
        RVR().partial_fit(dX, dy)
    # Feature names: those of the first batch, as for pandas batches.
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(12)])
    named = ARDRegressor().partial_fit(dd.from_pandas(frame[:100], npartitions=2), y[:100])
    np.testing.assert_array_equal(named.feature_names_in_, frame.columns)
    with pytest.raises(ValueError, match="feature names"):
        named.partial_fit(dd.from_pandas(frame[100:].iloc[:, ::-1], npartitions=2), y[100:])
    named.partial_fit(dd.from_pandas(frame[100:], npartitions=2), y[100:])
    _assert_same_fit(ARDRegressor(solver="gram").fit(frame, y), named, ARD_ATTRIBUTES)


class _DenseRefusingCSR(sp.csr_matrix):
    """A CSR block that fails the test if anything makes it dense."""

    def toarray(self, *args, **kwargs):
        raise AssertionError("a sparse block was made dense")

    todense = toarray

    def __array__(self, *args, **kwargs):
        raise AssertionError("a sparse block was made dense")


@pytest.mark.parametrize(
    "blocks, fit_intercept, weighted",
    [
        ("from_array", True, False),
        ("from_array", False, True),
        ("map_blocks", True, True),
        ("csc", True, False),
        ("refusing", True, True),
    ],
)
def test_sparse_dask_blocks_give_the_fit_of_dense_X(blocks, fit_intercept, weighted):
    # Gram statistics from sparse products per block, centred in the
    # statistics: the fit, predictions and stream of the dense X in memory.
    import dask

    X, y = sparse_problem()
    weights = np.random.default_rng(8).uniform(0.0, 2.0, len(y)) if weighted else None
    dense = ARDRegressor(fit_intercept=fit_intercept).fit(X.toarray(), y, sample_weight=weights)
    if blocks == "map_blocks":
        dX = da.from_array(X.toarray(), chunks=(150, 13)).map_blocks(sp.csr_matrix)
    else:
        kind = {"csc": sp.csc_matrix, "refusing": _DenseRefusingCSR}.get(blocks, sp.csr_matrix)
        dX = da.from_array(kind(X), chunks=(150, 40), asarray=False)
    assert isinstance(dX._meta, sp.spmatrix)
    dy = da.from_array(y, chunks=150)
    dw = None if weights is None else da.from_array(weights, chunks=150)
    with dask.config.set(scheduler="threads"):
        model = ARDRegressor(fit_intercept=fit_intercept).fit(dX, dy, sample_weight=dw)
        streamed = ARDRegressor(fit_intercept=fit_intercept)
        for rows in (slice(0, 300), slice(300, 800)):
            streamed.partial_fit(dX[rows], dy[rows], None if dw is None else dw[rows])
        if blocks != "refusing":
            predicted = model.predict(dX[:300]).compute()
            np.testing.assert_allclose(predicted, dense.predict(X[:300].toarray()), rtol=1e-6)
    assert set(np.flatnonzero(model.coef_)) >= {0, 1, 2, 3}
    for fitted in (model, streamed):
        np.testing.assert_array_equal(np.isfinite(fitted.lambda_), np.isfinite(dense.lambda_))
        for name in ("coef_", "intercept_", "alpha_", "sigma_", "log_marginal_likelihood_"):
            np.testing.assert_allclose(
                getattr(fitted, name), getattr(dense, name), rtol=1e-6, err_msg=name
            )


def test_kernel_estimators_refuse_sparse_dask_blocks():
    X, y = sparse_problem(n=200)
    dX = da.from_array(X, chunks=(50, 40), asarray=False)
    for call in (
        lambda: RVR(n_basis=20).fit(dX, y),
        lambda: RVR(n_basis=20).partial_fit(dX, y),
    ):
        with pytest.raises(ValueError, match="sparse blocks is not taken by the kernel"):
            call()


def test_a_sparse_X_in_memory_beside_a_dask_y_is_split_along_its_blocks():
    import dask

    X, y = sparse_problem(n=300)
    with dask.config.set(scheduler="threads"):
        model = ARDRegressor().fit(X, da.from_array(y, chunks=70))
    _assert_same_fit(ARDRegressor().fit(X.toarray(), y), model, ARD_ATTRIBUTES)
