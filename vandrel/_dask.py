"""Dask arrays in the estimators.

A fit on a Dask array never gathers its rows: every row block becomes its
sufficient statistics (``_statistics.block_statistics``) on the worker that
holds it, a tree of pairwise merges adds them up, and only the K × K result
reaches the client and the core. The same graph runs on the local threaded
scheduler or on a ``dask.distributed`` cluster, whichever is the default when
``fit`` is called. Predictions are one task per row block (``map_blocks``),
with the fitted estimator shipped to the workers once.

Dask is optional: nothing here imports it until an estimator meets a Dask
array, and an estimator can only meet one when the caller has imported Dask.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Optional

import numpy as np
from scipy import sparse
from sklearn.utils import check_array

from ._base import check_sample_weight, check_weight_shape, check_weight_values, is_number
from ._statistics import BlockStatistics, block_statistics, merge_statistics

if TYPE_CHECKING:
    # Dask ships no annotations; its arrays follow NumPy's array interface.
    DaskArray = np.ndarray


def is_dask_array(x: Any) -> bool:
    """Whether ``x`` is a Dask array (False whenever Dask has not been imported)."""
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(x, module.Array)


def is_dask_frame(x: Any) -> bool:
    """Whether ``x`` is a Dask DataFrame or Series (False whenever those are not imported)."""
    module = sys.modules.get("dask.dataframe")
    return module is not None and isinstance(x, (module.DataFrame, module.Series))


def has_sparse_blocks(x: Any) -> bool:
    """Whether ``x`` is a Dask array whose blocks are SciPy sparse matrices."""
    from scipy import sparse

    return is_dask_array(x) and sparse.issparse(getattr(x, "_meta", None))


def is_dask_collection(x: Any) -> bool:
    return is_dask_array(x) or is_dask_frame(x)


def any_dask_array(*arrays: Any) -> bool:
    """Whether any of the inputs is a Dask array, DataFrame or Series."""
    return any(is_dask_collection(a) for a in arrays)


def frame_feature_names(X: Any) -> Optional[np.ndarray]:
    """The column names of a Dask DataFrame X, as scikit-learn records those of pandas."""
    if not is_dask_frame(X) or not hasattr(X, "columns"):
        return None
    from sklearn.utils.validation import _get_feature_names

    return _get_feature_names(X._meta)


def _is_real(dtype: Any) -> bool:
    try:
        return np.dtype(dtype).kind in "biuf"
    except TypeError:
        # pandas' own dtypes (strings, categories) are no NumPy dtypes.
        return False


def _lengths(frames: list[Any]) -> list[tuple[int, ...]]:
    """The partition lengths of Dask DataFrames and Series, counted in one computation."""
    import dask

    counted = dask.compute(*[f.map_partitions(len) for f in frames])
    return [tuple(int(n) for n in c) for c in counted]


def frames_as_arrays(owner: str, *values: Any) -> list[Any]:
    """Dask DataFrames and Series among ``values`` as Dask arrays with known row blocks.

    A Dask DataFrame does not know how many rows each partition holds; they
    are counted first (one ``len`` per partition, all in one computation),
    and each partition becomes one row block. Other values pass unchanged.
    """
    frames = [v for v in values if is_dask_frame(v)]
    if not frames:
        return list(values)
    for frame in frames:
        if frame.ndim == 2:
            if not all(_is_real(t) for t in frame.dtypes):
                raise ValueError(
                    f"{owner}: a Dask DataFrame must hold real numbers only, got columns of "
                    f"dtypes {sorted({str(t) for t in frame.dtypes})}."
                )
    lengths = iter(_lengths(frames))
    return [v.to_dask_array(lengths=list(next(lengths))) if is_dask_frame(v) else v for v in values]


def _require_numeric(owner: str, name: str, array: Any) -> None:
    if np.dtype(array.dtype).kind not in "biuf":
        raise ValueError(
            f"{owner}: {name} must hold real numbers, got a Dask array of dtype {array.dtype}."
        )


def _known_rows(owner: str, name: str, array: Any) -> None:
    if any(np.isnan(c) for c in array.chunks[0]):
        raise ValueError(
            f"{owner}: the row blocks of {name} have unknown sizes (as after boolean "
            f"indexing or DataFrame.values); call {name}.compute_chunk_sizes() first."
        )


def as_row_blocks(owner: str, X: Any, n_features: Optional[int] = None) -> Any:
    """X as a 2-D float64 Dask array split by rows only, its block sizes known."""
    import dask.array as da

    X = X if is_dask_array(X) else da.asarray(np.asarray(X))
    if X.ndim != 2:
        raise ValueError(
            f"{owner}: X must be 2-D (n_samples, n_features), got a Dask array of shape {X.shape}."
        )
    _require_numeric(owner, "X", X)
    _known_rows(owner, "X", X)
    if n_features is not None and X.shape[1] != n_features:
        raise ValueError(
            f"X has {X.shape[1]} features, but {owner} is expecting {n_features} features as input."
        )
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    return X.astype(np.float64)


def _aligned_vector(owner: str, name: str, v: Any, X: Any) -> Any:
    """A 1-D float64 Dask array with the row blocks of X."""
    import dask.array as da

    if not is_dask_array(v):
        v = np.asarray(v)
        if v.ndim != 1 or v.shape[0] != X.shape[0]:
            raise ValueError(
                f"{owner}: {name} must be 1-D with one entry per row of X ({X.shape[0]}), "
                f"got shape {v.shape}."
            )
        _require_numeric(owner, name, v)
        return da.from_array(v.astype(np.float64), chunks=(X.chunks[0],))
    if v.ndim != 1:
        raise ValueError(f"{owner}: {name} must be 1-D, got a Dask array of shape {v.shape}.")
    _require_numeric(owner, name, v)
    _known_rows(owner, name, v)
    if v.shape[0] != X.shape[0]:
        raise ValueError(f"{owner}: X has {X.shape[0]} rows but {name} has {v.shape[0]} entries.")
    if v.chunks[0] != X.chunks[0]:
        v = v.rechunk((X.chunks[0],))
    return v.astype(np.float64)


def fit_inputs(
    owner: str, X: Any, y: Any, sample_weight: Any = None, min_samples: int = 2
) -> tuple[DaskArray, DaskArray, Any]:
    """X, y (and the weights) as Dask arrays over the same row blocks, checked.

    ``min_samples`` is the fewest rows accepted (a batch of ``partial_fit``
    may hold one).
    """
    import dask.array as da

    X, y, sample_weight = frames_as_arrays(owner, X, y, sample_weight)
    if not is_dask_array(X):
        # y is the Dask array: split X along its blocks.
        y_rows = y.chunks[0] if is_dask_array(y) and y.ndim == 1 else "auto"
        if sparse.issparse(X):
            X = da.from_array(sparse.csr_matrix(X), chunks=(y_rows, -1), asarray=False)
        else:
            X = np.asarray(X)
            if X.ndim == 2:
                X = da.from_array(X, chunks=(y_rows, -1))
    X = as_row_blocks(owner, X)
    if X.shape[0] < min_samples:
        raise ValueError(
            f"{owner}: found {X.shape[0]} sample(s), while a minimum of {min_samples} is required."
        )
    if X.shape[1] < 1:
        raise ValueError(f"{owner}: X has no features.")
    y = _aligned_vector(owner, "y", y, X)
    return X, y, _aligned_weights(owner, sample_weight, X)


def _aligned_weights(owner: str, sample_weight: Any, X: Any) -> Any:
    """``sample_weight`` as a float64 Dask array with the row blocks of X.

    Weights in memory are checked here; those of a Dask array only for their
    shape, and for their values by ``weight_summary`` on the workers.
    """
    import dask.array as da

    if sample_weight is None:
        return None
    n = X.shape[0]
    if is_number(sample_weight):
        check_sample_weight(owner, float(sample_weight), 1)
        return da.full(n, float(sample_weight), chunks=(X.chunks[0],))
    if not is_dask_array(sample_weight):
        weights = check_sample_weight(owner, sample_weight, n)
        return da.from_array(weights, chunks=(X.chunks[0],))
    _require_numeric(owner, "sample_weight", sample_weight)
    if sample_weight.ndim == 1:
        _known_rows(owner, "sample_weight", sample_weight)
    check_weight_shape(owner, sample_weight.shape, n)
    if sample_weight.chunks[0] != X.chunks[0]:
        sample_weight = sample_weight.rechunk((X.chunks[0],))
    return sample_weight.astype(np.float64)


@dataclass(frozen=True)
class WeightSummary:
    """What a fit needs to know of its weights before it reads X.

    ``total`` is Σw, ``ones`` whether every weight is 1, and
    ``block_positive`` the number of samples of positive weight in each row
    block.
    """

    total: float
    ones: bool
    block_positive: np.ndarray

    @property
    def positive(self) -> int:
        return int(self.block_positive.sum())


def _weight_block(weights: np.ndarray, owner: str) -> tuple[float, bool, int]:
    # check_array first: NaN and infinity are refused in its words, as in memory.
    check_array(weights, ensure_2d=False, ensure_min_samples=0, input_name="sample_weight")
    check_weight_values(owner, weights)
    return float(weights.sum()), bool(np.all(weights == 1.0)), int(np.count_nonzero(weights > 0))


def weight_summary(owner: str, weights: Any) -> WeightSummary:
    """Check the weights block by block where they live, and sum them up: one pass over w."""
    import dask

    (blocks,) = block_tasks(weights)
    parts = compute(*[dask.delayed(_weight_block, pure=True)(b, owner) for b in blocks])
    return WeightSummary(
        total=float(np.sum([p[0] for p in parts])),
        ones=all(p[1] for p in parts),
        block_positive=np.array([p[2] for p in parts], dtype=np.int64),
    )


def _positive_at(weights: np.ndarray, ranks: np.ndarray, start: int) -> np.ndarray:
    return np.flatnonzero(weights > 0)[ranks] + start


def positive_rows(weights: Any, summary: WeightSummary, ranks: np.ndarray) -> np.ndarray:
    """The indices of the samples of positive weight with the given ascending ranks among them.

    Only the blocks that hold one of them are read, and only the indices
    reach the client.
    """
    import dask

    firsts = np.concatenate([[0], np.cumsum(summary.block_positive)])
    starts = np.concatenate([[0], np.cumsum(weights.chunks[0])[:-1]]).astype(int)
    bounds = np.searchsorted(ranks, firsts)
    tasks = [
        dask.delayed(_positive_at, pure=True)(block, ranks[lo:hi] - firsts[b], int(starts[b]))
        for b, (block, lo, hi) in enumerate(zip(block_tasks(weights)[0], bounds[:-1], bounds[1:]))
        if hi > lo
    ]
    return np.concatenate(compute(*tasks)).astype(np.intp)


def input_variance(X: Any, weights: Any = None, total: Optional[float] = None) -> Any:
    """The variance of all entries of X as a Dask scalar, each row counted by its weight.

    ``_base.input_variance`` for Dask arrays; ``total`` is Σw.
    """
    if weights is None:
        return X.var()
    column = weights[:, None]
    count = X.shape[1] * total
    mean = (column * X).sum() / count
    return (column * (X - mean) ** 2).sum() / count


def _block_weights(
    weights: Optional[np.ndarray], owner: str
) -> tuple[Optional[np.ndarray], tuple[float, bool, int]]:
    """A block's weights checked, their part of the summary, and None for weights of one."""
    if weights is None:
        return None, (0.0, True, 0)
    part = _weight_block(weights, owner)
    # Weights of one are no weights: the block's statistics are then those of
    # an unweighted fit to the bit.
    return (None if part[1] else weights), part


def _block(
    X: np.ndarray,
    y: np.ndarray,
    weights: Optional[np.ndarray],
    start: int,
    block_basis: Callable[[np.ndarray], np.ndarray],
    owner: str,
    centre: bool = False,
) -> _Part:
    """One row block's statistics and the summary of its weights, from one read of the block."""
    weights, part = _block_weights(weights, owner)
    # A sparse block is checked on its stored entries; its statistics come
    # from sparse products, never from a dense copy.
    entries = X.data if sparse.issparse(X) else X
    arrays = {"X": entries, "y": y}
    if weights is not None:
        arrays["sample_weight"] = weights
    for name, values in arrays.items():
        if not np.isfinite(values).all():
            raise ValueError(
                f"{owner}: {name} contains NaN or infinity (in rows {start} to "
                f"{start + len(y) - 1})."
            )
    stats = block_statistics(block_basis(X), y, weights, centre=centre)
    return stats, (part[0], part[1], (part[2],))


_Part = tuple[BlockStatistics, tuple[float, bool, tuple[int, ...]]]


def _merge(first: _Part, second: _Part) -> _Part:
    (a, (ta, oa, pa)), (b, (tb, ob, pb)) = first, second
    return merge_statistics(a, b), (ta + tb, oa and ob, pa + pb)


def _tree(parts: list[Any], merge: Callable[[Any, Any], Any]) -> Any:
    """Pairwise merges of ``parts`` in a fixed binary tree (a fixed order of the sums)."""
    while len(parts) > 1:
        pairs = [merge(parts[i], parts[i + 1]) for i in range(0, len(parts) - 1, 2)]
        parts = pairs + parts[len(parts) - len(parts) % 2 :]
    return parts[0]


def block_tasks(*arrays: Any) -> list[list[Any]]:
    """The row blocks of Dask arrays split alike, as delayed values, one list per array.

    The graphs are taken as they are, not optimised: optimising fuses a task
    that reads or generates the blocks of several arrays (X, y and the
    weights from one file, say) into each array's own tasks, which then run
    it once per array. Unfused, it is one task, run once.
    """
    return [list(a.to_delayed(optimize_graph=False).ravel()) for a in arrays]


def statistics(
    owner: str,
    X: Any,
    y: Any,
    block_basis: Callable[[np.ndarray], np.ndarray],
    weights: Any = None,
    centre: bool = False,
) -> BlockStatistics:
    """The merged statistics of all rows, computed by Dask (``statistics_pass`` without
    the weights' summary)."""
    return statistics_pass(owner, X, y, block_basis, weights, centre=centre)[0]


def statistics_pass(
    owner: str,
    X: Any,
    y: Any,
    block_basis: Callable[[np.ndarray], np.ndarray],
    weights: Any = None,
    progress: Optional[Callable[[int], None]] = None,
    centre: bool = False,
) -> tuple[BlockStatistics, Optional[WeightSummary]]:
    """The merged statistics of all rows and the summary of the weights, in one pass.

    One task per row block reads its X, y and weights together and computes
    that block's basis, statistics and weight summary; a binary tree of
    merges adds them, so no task holds more than one block and two K × K
    partial sums, and every block is read once. The weights are checked
    where they live, with the refusals of a fit in memory; their sum and
    whether any is zero are known when the pass ends. ``progress`` is called
    with the rows of every block done; ``centre`` as for ``block_statistics``.
    """
    import dask

    if weights is None:
        xs, ys = block_tasks(X, y)
        ws: list[Any] = [None] * len(xs)
    else:
        xs, ys, ws = block_tasks(X, y, weights)
    starts = np.concatenate([[0], np.cumsum(X.chunks[0])[:-1]]).astype(int)
    # One graph key for the basis builder (it may hold the centres), shared by
    # every block task instead of copied into each.
    basis = dask.delayed(block_basis, pure=True)
    parts = [
        dask.delayed(_block, pure=True)(xb, yb, wb, int(start), basis, owner, centre)
        for xb, yb, wb, start in zip(xs, ys, ws, starts)
    ]
    rows = {part.key: int(n) for part, n in zip(parts, X.chunks[0])}
    stats, (weight, ones, positive) = _merged(parts, rows, progress)
    if weights is None:
        return stats, None
    return stats, WeightSummary(weight, ones, np.array(positive, dtype=np.int64))


def _cluster_client() -> Any:
    """The ``dask.distributed`` client that ``dask.compute`` would use now, or None."""
    if "distributed" not in sys.modules:
        return None
    from dask.base import get_scheduler
    from distributed import Client

    owner = getattr(get_scheduler(), "__self__", None)
    return owner if isinstance(owner, Client) else None


def _merged(
    parts: list[Any], rows: dict[Any, int], progress: Optional[Callable[[int], None]]
) -> _Part:
    """The merge tree of the block tasks ``parts``, reporting each block done to ``progress``.

    On the local scheduler the scheduler's own hook sees the tasks end; on a
    cluster the blocks are futures whose completion this thread waits for,
    and an interruption cancels what is still running.
    """
    import dask

    client = _cluster_client() if progress is not None else None
    if client is None:
        tree = _tree(parts, dask.delayed(_merge, pure=True))
        (total,) = compute(tree, progress=None if progress is None else (rows, progress))
        return total
    from distributed import as_completed

    futures = client.compute(parts)
    pending = list(futures)
    try:
        root = _tree(futures, lambda a, b: client.submit(_merge, a, b))
        pending.append(root)
        for future in as_completed(futures):
            progress(rows[future.key])  # type: ignore[misc]
        return root.result()
    except Exception:
        # A block's error fails the fit and its futures are released with their
        # references: cancelling keys that the next fit may already be asking
        # for again (the block tasks are pure) trips the scheduler.
        raise
    except BaseException:
        client.cancel(pending)
        raise


def compute(
    *values: Any, progress: Optional[tuple[dict[Any, int], Callable[[int], None]]] = None
) -> tuple[Any, ...]:
    """``dask.compute``, with one BLAS thread per task when the tasks run here.

    Dask's local scheduler runs a task per core in threads of this process; a
    multithreaded BLAS in each of them oversubscribes the cores (ten times
    slower fits were measured on two busy cores). Workers of a distributed
    cluster start with one BLAS thread already, and there this limit on the
    client changes nothing. ``progress`` is a map from task keys to row
    counts and a function, called with the rows of each of those tasks when
    it ends (in this thread, on the local scheduler).

    Graphs run unoptimised, as ``block_tasks`` takes them: a key that one
    pass computed fused (the task that makes a block folded into the task
    that slices X out of it) and the next unfused would have two definitions,
    and a cluster that still holds the first when the next pass arrives keeps
    it, so that the fused task made the block again beside the unfused one.
    """
    import dask
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1, user_api="blas"):
        if progress is None:
            return dask.compute(*values, optimize_graph=False)
        from dask.callbacks import Callback

        rows, report = progress

        def finished(key: Any, *_: Any) -> None:
            if key in rows:
                report(rows[key])

        with Callback(posttask=finished):
            return dask.compute(*values, optimize_graph=False)


def map_rows(X: Any, function: Callable[..., np.ndarray], *args: Any, columns: int = 0) -> Any:
    """``function(block, *args)`` on every row block of X.

    A 1-D Dask array, or 2-D with ``columns`` columns. The arguments (the
    fitted estimator) go to the workers as one graph key, not one copy per
    block.
    """
    import dask

    shipped = [dask.delayed(a, pure=True) for a in args]
    if columns:
        return X.map_blocks(
            function,
            *shipped,
            chunks=(X.chunks[0], (columns,)),
            dtype=np.float64,
            meta=np.empty((0, 0), np.float64),
        )
    return X.map_blocks(
        function, *shipped, drop_axis=1, dtype=np.float64, meta=np.empty((0,), np.float64)
    )
