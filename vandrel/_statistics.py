"""Sufficient statistics of a Gaussian fit, gathered block by block of rows.

A Gaussian fit reads its N × K basis B and its targets only through

    BᵀWB,  BᵀWt,  Bᵀw,  Σ w t,  Σ w t²,  Σ w

(W = diag(w); w = 1 without sample weights), K² + 2K + 3 numbers however
large N is. Blocks of rows give partial statistics that add up, so they can
be computed one block at a time in memory, or by Dask on a cluster with one
map over the row blocks and a tree of pairwise merges.

The targets enter centred and in a power-of-two unit: each block keeps
Σ w (u − ū)² and Bᵀ W (u − ū) about its own weighted mean ū of u = y / 2^e,
and two blocks are merged with the pairwise update of Chan, Golub and
LeVeque. The standardisation of y (its mean and standard deviation) then
comes from the merged statistics without a second pass over y, the
statistics of the standardised targets are formed without the cancellation
of Σ y² − N ȳ², and targets of any magnitude (near 1e±300 too) neither
overflow nor lose precision: rescaling by a power of two is exact.

A linear model with an intercept reads the columns centred on their
weighted means b̄ instead (``centre=True``): each block keeps
Σ w (b − b̄)(b − b̄)ᵀ about its own means, and the same pairwise update merges
them, so that columns with a large offset (a year, a price level) keep their
precision; BᵀWB − Σw b̄b̄ᵀ would cancel it away.

This module uses NumPy (and SciPy for sparse blocks) only; Dask calls ``block_statistics`` and
``merge_statistics`` as plain functions on its workers.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass, replace
from typing import Callable, Optional

import numpy as np
from scipy import sparse
from scipy.linalg import blas

#: Rows per block of an in-memory pass: a block of a 1000-column kernel basis
#: is then 32 MB.
BLOCK_ROWS = 4096


@dataclass(frozen=True)
class BlockStatistics:
    """The statistics of a set of rows, targets y = 2**exponent · u.

    ``weight`` is Σ w (the row count without weights), ``mean`` the weighted
    mean ū of u, ``squares`` Σ w (u − ū)², ``basis_targets`` Bᵀ W (u − ū),
    ``basis_sums`` Bᵀ w, ``gram`` BᵀWB and ``largest`` max |u| over rows of
    positive weight. ``finite`` is False when some entry of the block's basis,
    targets or weights was NaN or infinite; the other fields are then those of
    no rows. When ``centred``, ``gram`` is Σ w (b − b̄)(b − b̄)ᵀ about the
    weighted column means b̄ = Bᵀw / Σw.
    """

    gram: np.ndarray
    basis_sums: np.ndarray
    basis_targets: np.ndarray
    weight: float
    mean: float
    squares: float
    largest: float
    exponent: int
    finite: bool
    centred: bool = False

    @property
    def basis_means(self) -> np.ndarray:
        """The weighted column means b̄ of the basis (0 for statistics of no rows)."""
        if self.weight == 0.0:
            return np.zeros_like(self.basis_sums)
        return self.basis_sums / self.weight

    def rescaled(self, exponent: int) -> BlockStatistics:
        """The same statistics in the unit 2**exponent (exponent >= self.exponent)."""
        if exponent == self.exponent:
            return self
        # A power of two: exact unless it underflows, and then the values were
        # negligible next to those of the larger unit anyway.
        factor = math.ldexp(1.0, self.exponent - exponent)
        return BlockStatistics(
            gram=self.gram,
            basis_sums=self.basis_sums,
            basis_targets=self.basis_targets * factor,
            weight=self.weight,
            mean=self.mean * factor,
            squares=self.squares * factor * factor,
            largest=self.largest * factor,
            exponent=exponent,
            finite=self.finite,
            centred=self.centred,
        )


def block_statistics(
    basis: np.ndarray,
    targets: np.ndarray,
    weights: Optional[np.ndarray] = None,
    centre: bool = False,
    chunk_rows: Optional[int] = None,
) -> BlockStatistics:
    """The statistics of one block: ``basis`` (n × K), ``targets`` (n,), ``weights`` (n,).

    With ``centre`` the Gram matrix is that of the columns centred on the
    block's weighted means. A SciPy sparse basis stays sparse: its
    statistics come from sparse products. A dense Gram matrix is summed in
    chunks of ``chunk_rows`` rows, between which Ctrl-C is honoured.
    """
    column_sums = np.zeros(0)  # of a dense basis only
    if sparse.issparse(basis):
        basis = sparse.csr_matrix(basis, dtype=np.float64)
        finite_basis = bool(np.isfinite(basis.data).all())
    else:
        basis = np.asarray(basis, dtype=np.float64)
        # 1ᵀB in one matrix-vector product: a NaN or an infinity anywhere makes
        # its column's sum non-finite, so only a sum that overflowed from
        # finite values needs the element-wise check.
        column_sums = np.ones(basis.shape[0]) @ basis
        finite_basis = bool(np.isfinite(column_sums).all()) or bool(np.isfinite(basis).all())
    targets = np.asarray(targets, dtype=np.float64)
    finite = finite_basis and bool(np.isfinite(targets).all())
    if weights is not None:
        weights = np.asarray(weights, dtype=np.float64)
        finite = finite and bool(np.isfinite(weights).all())
    k = basis.shape[1]
    weight = float(len(targets) if weights is None else weights.sum())
    if weight == 0.0 or not finite:
        # Non-finite statistics are of no use: only the flag is kept.
        return _empty(k, finite, centre)
    magnitudes = np.abs(targets if weights is None else targets[weights != 0])
    largest = float(magnitudes.max()) if magnitudes.size else 0.0
    exponent = math.frexp(largest)[1] if 0.0 < largest < math.inf else 0
    units = np.ldexp(targets, -exponent)
    # The mean as a shift plus the mean of the shifted values: exact for a
    # constant block, whose deviations are then exactly 0.
    shift = float(units[0])
    if sparse.issparse(basis):
        return _sparse_block(basis, units, shift, weights, weight, centre, largest, exponent)
    if weights is None:
        mean = shift + float((units - shift).mean())
        deviations = units - mean
        weighted = deviations
        basis_sums = column_sums
    else:
        mean = shift + float(weights @ (units - shift)) / weight
        deviations = units - mean
        weighted = weights * deviations
        basis_sums = basis.T @ weights
    squares = float(weighted @ deviations)
    correction = None
    if centre:
        basis, correction, basis_sums = _shifted(basis, basis_sums, weights, weight)
    basis_targets = basis.T @ weighted
    gram = _gram(basis, weights, chunk_rows)
    if correction is not None:
        # (D − 1cᵀ)ᵀW(D − 1cᵀ) = DᵀWD − Σw ccᵀ, as c = DᵀWd / Σw; c is of the
        # order of the rounding of the means, so nothing cancels.
        gram -= weight * np.outer(correction, correction)
        basis_targets -= correction * float(weighted.sum())
    return BlockStatistics(
        gram=gram,
        basis_sums=basis_sums,
        basis_targets=basis_targets,
        weight=weight,
        mean=mean,
        squares=squares,
        largest=largest * math.ldexp(1.0, -exponent),
        exponent=exponent,
        finite=finite,
        centred=centre,
    )


def _gram(
    basis: np.ndarray, weights: Optional[np.ndarray], chunk_rows: Optional[int]
) -> np.ndarray:
    """BᵀWB of a dense block, by symmetric rank-k updates of at most ``chunk_rows`` rows."""
    n, k = basis.shape
    if chunk_rows is None or n <= chunk_rows:
        # Bᵀ B of one operand: NumPy takes the symmetric rank-k update.
        return basis.T @ basis if weights is None else basis.T @ (weights[:, None] * basis)
    gram = np.zeros((k, k), order="F")
    for rows in row_blocks(n, chunk_rows):
        part = basis[rows] if weights is None else np.sqrt(weights[rows])[:, None] * basis[rows]
        # A C-ordered chunk's transpose is a Fortran K × n array: Σ bbᵀ into
        # the upper triangle, in place.
        blas.dsyrk(1.0, part.T, beta=1.0, c=gram, trans=0, lower=0, overwrite_c=1)
    upper = np.triu(gram)
    return upper + np.triu(upper, 1).T


def _sparse_block(
    basis: sparse.csr_matrix,
    units: np.ndarray,
    shift: float,
    weights: Optional[np.ndarray],
    weight: float,
    centre: bool,
    largest: float,
    exponent: int,
) -> BlockStatistics:
    """``block_statistics`` of a sparse basis, which is never made dense.

    The centred Gram matrix is BᵀWB − Σw b̄b̄ᵀ: the columns of sparse data are
    mostly zeros, without the large offsets that would cancel there.
    """
    w = np.ones(len(units)) if weights is None else weights
    mean = shift + float(w @ (units - shift)) / weight
    deviations = units - mean
    weighted = w * deviations
    basis_sums = np.asarray(basis.T @ w).ravel()
    scaled = basis if weights is None else sparse.csr_matrix(basis.multiply(w[:, None]))
    gram = np.asarray((basis.T @ scaled).toarray())
    if centre:
        means = basis_sums / weight
        # By rows, so that no second K × K array exists.
        for rows in row_blocks(len(means), 256):
            gram[rows] -= (weight * means[rows])[:, None] * means
    return BlockStatistics(
        gram=gram,
        basis_sums=basis_sums,
        basis_targets=np.asarray(basis.T @ weighted).ravel(),
        weight=weight,
        mean=mean,
        squares=float(weighted @ deviations),
        largest=largest * math.ldexp(1.0, -exponent),
        exponent=exponent,
        finite=True,
        centred=centre,
    )


def _shifted(
    basis: np.ndarray, sums: np.ndarray, weights: Optional[np.ndarray], weight: float
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The columns less a first guess of their weighted means, the rest of the means, and the sums.

    ``_centred`` without its last pass over the block: D = B − 1ḡᵀ and the
    weighted mean c of D, so that the centred columns are D − 1cᵀ.
    """
    guess = sums / weight
    deviations = basis - guess
    if weights is None:
        correction = np.ones(basis.shape[0]) @ deviations / weight
    else:
        correction = (weights @ deviations) / weight
    return deviations, correction, (guess + correction) * weight


def _centred(
    basis: np.ndarray, sums: np.ndarray, weights: Optional[np.ndarray], weight: float
) -> tuple[np.ndarray, np.ndarray]:
    """The columns centred on their weighted means, and the sums those means give.

    Σ w b / Σw of columns with a large offset c errs by about c·ε·log n; a
    second pass over b − guess, of the order of the spread, refines it to
    the rounding of c itself, and the centred columns then sum to rounding.
    """
    deviations, correction, sums = _shifted(basis, sums, weights, weight)
    deviations -= correction
    return deviations, sums


def centred_columns(
    X: np.ndarray, weights: Optional[np.ndarray] = None
) -> tuple[np.ndarray, np.ndarray]:
    """X − 1x̄ᵀ in float64 and the weighted column means x̄ (Σ w x / Σ w)."""
    X = np.asarray(X, dtype=np.float64)
    if weights is None:
        weight = float(X.shape[0])
        sums = X.sum(axis=0)
    else:
        weight = float(weights.sum())
        sums = X.T @ weights
    centred, sums = _centred(X, sums, weights, weight)
    return centred, sums / weight


def _empty(k: int, finite: bool, centred: bool = False) -> BlockStatistics:
    return BlockStatistics(
        gram=np.zeros((k, k)),
        basis_sums=np.zeros(k),
        basis_targets=np.zeros(k),
        weight=0.0,
        mean=0.0,
        squares=0.0,
        largest=0.0,
        exponent=-(2**31),
        finite=finite,
        centred=centred,
    )


def merge_statistics(first: BlockStatistics, second: BlockStatistics) -> BlockStatistics:
    """The statistics of the union of two disjoint sets of rows."""
    finite = first.finite and second.finite
    if second.weight == 0.0 or first.weight == 0.0:
        kept = first if second.weight == 0.0 else second
        return kept if kept.finite == finite else replace(kept, finite=finite)
    exponent = max(first.exponent, second.exponent)
    a, b = first.rescaled(exponent), second.rescaled(exponent)
    weight = a.weight + b.weight
    delta = b.mean - a.mean
    mean = a.mean + delta * (b.weight / weight)
    if first.centred != second.centred:
        raise ValueError("statistics of centred and uncentred columns do not merge")
    if a.centred:
        # Chan et al. for the co-moments: the parts' own sums about their
        # means plus w_a w_b / w times the product of the differences of the
        # means, so that no term carries the columns' offsets.
        basis_delta = b.basis_means - a.basis_means
        factor = a.weight * b.weight / weight
        gram = a.gram + b.gram + factor * np.outer(basis_delta, basis_delta)
        basis_targets = a.basis_targets + b.basis_targets + (factor * delta) * basis_delta
    else:
        gram = a.gram + b.gram
        # Each part's deviations re-centred on the joint mean: Σ w (u − m) over
        # a part is its own sum plus (ū_part − m) Σ w, and likewise with B.
        basis_targets = (
            a.basis_targets
            + (a.mean - mean) * a.basis_sums
            + b.basis_targets
            + (b.mean - mean) * b.basis_sums
        )
    return BlockStatistics(
        gram=gram,
        basis_sums=a.basis_sums + b.basis_sums,
        basis_targets=basis_targets,
        weight=weight,
        mean=mean,
        squares=a.squares + b.squares + delta * delta * (a.weight * b.weight / weight),
        largest=max(a.largest, b.largest),
        exponent=exponent,
        finite=finite,
        centred=a.centred,
    )


def target_scale(stats: BlockStatistics, centre: bool) -> tuple[float, float]:
    """The standardisation y = offset + scale · t from the statistics of y.

    The same as ``TargetScale.of`` computes from y itself: the (weighted) mean
    of y when ``centre`` (else 0) and its standard deviation, or the largest
    magnitude of a constant y, or (0, 1) for y = 0.
    """
    if stats.largest == 0.0:
        return 0.0, 1.0
    spread = math.sqrt(stats.squares / stats.weight)
    offset = stats.mean if centre else 0.0
    scale = spread if spread > 0.0 else stats.largest
    return math.ldexp(offset, stats.exponent), math.ldexp(scale, stats.exponent)


@dataclass(frozen=True)
class CoreStatistics:
    """The arguments of ``Lumora.inference_from_gram`` for the standardised targets."""

    gram: np.ndarray
    basis_targets: np.ndarray
    basis_sums: np.ndarray
    targets_sum: float
    targets_squared_norm: float
    n_samples: float

    def arguments(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, float, float, float]:
        return (
            self.gram,
            self.basis_targets,
            self.basis_sums,
            self.targets_sum,
            self.targets_squared_norm,
            self.n_samples,
        )


def core_statistics(stats: BlockStatistics, offset: float, scale: float) -> CoreStatistics:
    """Statistics of t = (y − offset) / scale, from those of y.

    With y = 2^e u, the offset and scale in the same unit are o and s; then
    t − t̄ = (u − ū) / s, and Bᵀ W t = (Bᵀ W (u − ū) + (ū − o) Bᵀ w) / s,
    Σ w t = Σ w (ū − o) / s, Σ w t² = (Σ w (u − ū)² + Σ w (ū − o)²) / s².
    Centred statistics are those of the centred basis B − 1b̄ᵀ, whose
    columns sum to 0.
    """
    if stats.weight == 0.0:
        raise ValueError("statistics of no rows")
    sums = np.zeros_like(stats.basis_sums) if stats.centred else stats.basis_sums
    if stats.largest == 0.0:
        # y = 0 everywhere, and so is t.
        k = len(stats.basis_sums)
        return CoreStatistics(stats.gram, np.zeros(k), sums, 0.0, 0.0, stats.weight)
    spread = math.ldexp(scale, -stats.exponent)
    shift = stats.mean - math.ldexp(offset, -stats.exponent)
    return CoreStatistics(
        gram=stats.gram,
        basis_targets=(stats.basis_targets + shift * sums) / spread,
        basis_sums=sums,
        targets_sum=stats.weight * shift / spread,
        targets_squared_norm=(stats.squares + stats.weight * shift * shift) / (spread * spread),
        n_samples=stats.weight,
    )


#: Multiply-adds of the Gram update of one block of an in-memory pass, so
#: that a block takes tens of milliseconds (Ctrl-C and the progress reports
#: wait for the block in progress) while BLAS still runs at full speed.
BLOCK_MULTIPLY_ADDS = 1 << 26


def rows_per_block(n_columns: int, most: int = BLOCK_ROWS) -> int:
    """Rows of an in-memory block of a K-column basis: ``most``, fewer for a wide one.

    The update BᵀB of n rows costs n K² / 2 multiply-adds; at least 64 rows
    keep it bound by arithmetic rather than by the K × K sums it updates.
    """
    return int(max(64, min(most, 2 * BLOCK_MULTIPLY_ADDS // max(1, n_columns) ** 2)))


#: Rows of a block of an in-memory pass of a wide basis, at the least: each
#: block costs a few K × K passes to merge besides its update BᵀB of
#: n K² / 2 multiply-adds, which this many rows keep a few per cent of it.
MERGE_ROWS = 2048


def pass_block_rows(n_columns: int, most: int = BLOCK_ROWS) -> int:
    """Rows of a block of an in-memory pass: those of ``rows_per_block``, or ``MERGE_ROWS``.

    A wide basis takes blocks of ``MERGE_ROWS`` rows (at most ``most``),
    whose Gram update runs in chunks of ``rows_per_block`` rows.
    """
    return int(max(rows_per_block(n_columns, most), min(most, MERGE_ROWS)))


def row_blocks(n: int, block_rows: Optional[int] = None) -> Iterator[slice]:
    block_rows = BLOCK_ROWS if block_rows is None else block_rows
    for start in range(0, n, block_rows):
        yield slice(start, min(n, start + block_rows))


def in_memory_statistics(
    X: np.ndarray,
    targets: np.ndarray,
    block_basis: Callable[[np.ndarray], np.ndarray],
    weights: Optional[np.ndarray] = None,
    block_rows: Optional[int] = None,
    centre: bool = False,
    progress: Optional[Callable[[int], None]] = None,
    chunk_rows: Optional[int] = None,
) -> BlockStatistics:
    """The statistics of all rows, with the basis of ``block_basis`` built one block at a time.

    Only one block of the basis exists at a time, so the memory is K² plus
    one block however many rows X has. ``progress`` is called with the rows
    of every block done; ``chunk_rows`` as for ``block_statistics``.
    """
    total: Optional[BlockStatistics] = None
    for rows in row_blocks(X.shape[0], block_rows):
        part = block_statistics(
            block_basis(X[rows]),
            targets[rows],
            None if weights is None else weights[rows],
            centre=centre,
            chunk_rows=chunk_rows,
        )
        total = part if total is None else merge_statistics(total, part)
        if progress is not None:
            progress(rows.stop - rows.start)
    if total is None:
        raise ValueError("statistics of no rows")
    return total
