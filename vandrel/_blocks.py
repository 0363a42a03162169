"""Kernel bases and predictions one block of rows at a time, and the choice of centres.

A kernel basis of N rows against m centres, and the predictions at N
queries, need memory for their result only; formed whole, the kernel of
scikit-learn's pairwise functions holds several N × m temporaries (the
squared distances, their exponential) and a float64 copy of a float32 X.
Formed block by block, what exists beyond X and the result is one block of
rows and the model, for either dtype of X.
"""

from __future__ import annotations

from numbers import Integral
from typing import Any, Callable, Optional

import numpy as np
from scipy import sparse

from ._base import candidate_centres, random_generator
from ._statistics import row_blocks

#: Entries of one block of a kernel basis or of a prediction's design: 1 MB
#: of float64, enough rows for BLAS and the pairwise kernels to run at speed.
BLOCK_ENTRIES = 1 << 17


def block_rows(n_columns: int) -> int:
    """Rows per block of an N × ``n_columns`` basis: a block is about BLOCK_ENTRIES entries."""
    return max(1, BLOCK_ENTRIES // max(1, n_columns))


def draw_centres(owner: str, n_basis: Any, random_state: Any, n: int) -> Optional[np.ndarray]:
    """``n_basis`` indices of ``range(n)`` drawn uniformly without replacement, ascending.

    None (every index) when ``n_basis`` is None or at least ``n``.
    """
    if n_basis is None:
        return None
    if (
        not isinstance(n_basis, Integral)
        or isinstance(n_basis, (bool, np.bool_))
        or int(n_basis) < 1
    ):
        raise ValueError(f"{owner}: n_basis must be None or a positive integer, got {n_basis!r}.")
    if int(n_basis) >= n:
        return None
    rng = random_generator(random_state)
    return np.sort(rng.choice(n, int(n_basis), replace=False)).astype(np.intp)


def weighted_centres(
    owner: str, n_basis: Any, random_state: Any, n: int, weights: Optional[np.ndarray]
) -> Optional[np.ndarray]:
    """The candidate centres among the samples of positive weight; None for all samples.

    The draw ranks the samples of positive weight, so that a Dask fit that
    counts them block by block finds the same centres.
    """
    positive = candidate_centres(weights)
    if positive is None:
        return draw_centres(owner, n_basis, random_state, n)
    chosen = draw_centres(owner, n_basis, random_state, len(positive))
    return positive if chosen is None else positive[chosen]


def basis_in_blocks(
    columns: Callable[[np.ndarray], np.ndarray], X: np.ndarray, n_columns: int
) -> np.ndarray:
    """``columns(X)`` as a column-major N × ``n_columns`` float64 array, built by blocks of rows.

    Column-major is the layout the core reads without a copy.
    """
    basis = np.empty((X.shape[0], n_columns), order="F")
    for rows in row_blocks(X.shape[0], block_rows(n_columns)):
        basis[rows] = columns(X[rows])
    return basis


def rows_in_blocks(X: Any, function: Callable[[Any], Any], n_columns: int) -> Any:
    """``function`` of blocks of rows of X, its results (an array or a tuple of arrays)
    stacked by rows into arrays allocated once.

    ``n_columns`` is the width per row of the largest intermediate of
    ``function`` (the relevant kernel columns), which sets the block size.
    """
    n = X.shape[0]
    if n <= block_rows(n_columns):
        return function(X)
    out: Optional[list[np.ndarray]] = None
    single = False
    for rows in row_blocks(n, block_rows(n_columns)):
        part = function(X[rows])
        single = not isinstance(part, tuple)
        parts = (part,) if single else part
        if out is None:
            out = [np.empty((n,) + p.shape[1:], dtype=p.dtype) for p in parts]
        for whole, p in zip(out, parts):
            whole[rows] = p
    assert out is not None
    return out[0] if single else tuple(out)


def input_variance(X: np.ndarray, weights: Optional[np.ndarray]) -> Optional[float]:
    """The variance of all entries of X, each row counted by its weight, formed by blocks.

    None when a float64 X fits in one block: then ``_base.input_variance``
    takes X whole, as it always has. Otherwise the mean and then the mean square
    deviation are summed in float64 one block of rows at a time, so that
    neither a float64 copy of a float32 X nor a deviation array the size of X
    is made.
    """
    rows = block_rows(X.shape[1])
    if X.shape[0] <= rows and X.dtype == np.float64:
        return None
    if weights is not None and not np.all(weights > 0):
        keep = np.flatnonzero(weights > 0)
        X, weights = X[keep], weights[keep]
    blocks = list(row_blocks(X.shape[0], rows))
    if weights is None:
        count = float(X.size)
        mean = sum(float(X[r].sum(dtype=np.float64)) for r in blocks) / count
        squares = sum(float(_squared_deviations(X[r], mean).sum()) for r in blocks)
    else:
        count = X.shape[1] * float(weights.sum())
        mean = sum(float(weights[r] @ X[r].sum(axis=1, dtype=np.float64)) for r in blocks) / count
        squares = sum(
            float(weights[r] @ _squared_deviations(X[r], mean).sum(axis=1)) for r in blocks
        )
    return squares / count


def scale_variance(est: Any, X: Any, weights: Optional[np.ndarray]) -> Optional[float]:
    """The variance gamma='scale' needs, formed by blocks for a large dense X; else None."""
    if sparse.issparse(X):
        return None
    if isinstance(est.gamma, str) and est.gamma == "scale" and est.kernel != "precomputed":
        return input_variance(X, weights)
    return None


def _squared_deviations(block: np.ndarray, mean: float) -> np.ndarray:
    # Subtracting into a float64 array: float32 minus a Python float would
    # stay float32, and the deviations must be those of the float64 values.
    deviations = np.subtract(block, mean, dtype=np.float64)
    return np.multiply(deviations, deviations, out=deviations)


def real_dtypes(X: Any) -> Any:
    """The dtypes validation keeps: float32 too for a dense X (converted block by
    block), float64 for a sparse one (whose kernels scikit-learn forms whole)."""
    return np.float64 if sparse.issparse(X) else (np.float64, np.float32)


def rows_as_float64(X: Any, rows: np.ndarray) -> Any:
    """The rows of X at ``rows``: float64 when X is dense, sparse as X when it is."""
    return X[rows] if sparse.issparse(X) else np.asarray(X[rows], dtype=np.float64)
