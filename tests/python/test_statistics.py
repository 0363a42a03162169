"""Sufficient statistics gathered block by block: against the straightforward sums."""

from __future__ import annotations

import math
from functools import reduce

import numpy as np
import pytest

from vandrel._gaussian import TargetScale
from vandrel._statistics import (
    block_statistics,
    core_statistics,
    in_memory_statistics,
    merge_statistics,
    target_scale,
)


def _problem(seed, n=97, k=6, y_scale=1.0, y_shift=0.0, weighted=False):
    rng = np.random.default_rng(seed)
    B = rng.standard_normal((n, k)) + 0.5
    y = y_shift + y_scale * (B @ rng.standard_normal(k) + rng.standard_normal(n))
    w = rng.uniform(0.0, 3.0, n) if weighted else None
    return B, y, w


def _direct(B, t, w):
    """The statistics of t straight from their definitions."""
    w = np.ones(len(t)) if w is None else w
    return (B.T @ (w[:, None] * B), B.T @ (w * t), B.T @ w, w @ t, w @ (t * t), w.sum())


def _weighted_scale(y, w, centre):
    """Weighted mean and standard deviation of y, in the form of TargetScale."""
    if w is None:
        return TargetScale.of(y, centre)
    largest = np.max(np.abs(y))
    unit = y / largest
    mean = (w @ unit) / w.sum()
    spread = math.sqrt((w @ (unit - mean) ** 2) / w.sum())
    return TargetScale(largest * mean if centre else 0.0, largest * spread)


# Units of y from 1e-300 to 1e300, shifted far from zero, and sample weights
# (a zero weight among them): the sums of squares neither overflow nor cancel.
@pytest.mark.parametrize(
    "y_scale, y_shift, weighted",
    [
        (1.0, 0.0, False),
        (1e-300, 0.0, False),
        (1e300, 0.0, False),
        (1.0, 1e7, False),
        (3e250, 0.0, True),
        (1.0, 0.0, True),
    ],
)
@pytest.mark.parametrize("centre", [True, False])
@pytest.mark.parametrize("splits", [[97], [1, 96], [10, 40, 0, 47], [5] * 19 + [2]])
def test_merged_blocks_give_the_statistics_of_the_standardised_targets(
    y_scale, y_shift, weighted, centre, splits
):
    B, y, w = _problem(0, y_scale=y_scale, y_shift=y_shift, weighted=weighted)
    if w is not None:
        w[3] = 0.0
    edges = np.cumsum([0] + splits)
    parts = [
        block_statistics(B[a:b], y[a:b], None if w is None else w[a:b])
        for a, b in zip(edges[:-1], edges[1:])
    ]
    # Merged in a balanced tree and left to right: the same statistics.
    merged = reduce(merge_statistics, parts)
    while len(parts) > 1:
        parts = [reduce(merge_statistics, parts[i : i + 2]) for i in range(0, len(parts), 2)]
    # Deviations from a mean 1e7 times the spread carry only 16 - 7 digits, in
    # any order of summation.
    rtol = 1e-12 * (1.0 + y_shift / y_scale)
    expected_scale = _weighted_scale(y, w, centre)
    t = expected_scale.standardise(y)
    want = _direct(B, t, w)
    # The rounding bound of a sum: relative to the sum of the magnitudes.
    magnitudes = _direct(np.abs(B), np.abs(t), w)
    for stats in (merged, parts[0]):
        assert stats.finite
        scale = TargetScale(*target_scale(stats, centre))
        assert scale.scale == pytest.approx(expected_scale.scale, rel=rtol)
        assert scale.offset == pytest.approx(expected_scale.offset, rel=rtol)
        got = core_statistics(stats, scale.offset, scale.scale).arguments()
        for g, e, m in zip(got, want, magnitudes):
            np.testing.assert_allclose(g, e, rtol=0, atol=100 * rtol * np.max(m))


def test_constant_and_zero_targets():
    B, _, _ = _problem(1)
    for value in (0.0, -2.5e200):
        y = np.full(len(B), value)
        stats = merge_statistics(block_statistics(B[:50], y[:50]), block_statistics(B[50:], y[50:]))
        for centre in (True, False):
            scale = TargetScale(*target_scale(stats, centre))
            assert scale == TargetScale.of(y, centre)
            args = core_statistics(stats, scale.offset, scale.scale).arguments()
            want = _direct(B, scale.standardise(y), None)
            for g, e in zip(args, want):
                np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-12 * len(y))


def test_non_finite_entries_are_flagged():
    B, y, _ = _problem(2)
    B[5, 2] = np.nan
    first, second = block_statistics(B[:50], y[:50]), block_statistics(B[50:], y[50:])
    assert not first.finite and second.finite
    assert not merge_statistics(second, first).finite
    y[60] = np.inf
    assert not block_statistics(B[50:], y[50:]).finite


# The Gram matrix of a block summed in chunks of rows (symmetric rank-k
# updates, weighted through √w) against the straightforward sums.
@pytest.mark.parametrize("chunk_rows", [None, 7, 64])
@pytest.mark.parametrize("weighted", [False, True])
def test_in_memory_pass_builds_the_basis_one_block_at_a_time(chunk_rows, weighted):
    B, y, w = _problem(3, n=1000, weighted=weighted)
    seen = []

    def basis(rows):
        seen.append(len(rows))
        return np.exp(-rows)

    stats = in_memory_statistics(B, y, basis, w, block_rows=300, chunk_rows=chunk_rows)
    assert seen == [300, 300, 300, 100]
    scale = TargetScale(*target_scale(stats, True))
    t = scale.standardise(y)
    want, magnitudes = _direct(np.exp(-B), t, w), _direct(np.exp(-B), np.abs(t), w)
    for g, e, m in zip(
        core_statistics(stats, scale.offset, scale.scale).arguments(), want, magnitudes
    ):
        np.testing.assert_allclose(g, e, rtol=0, atol=1e-12 * np.max(m))
