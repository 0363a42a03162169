"""Exceptions and warnings raised by Vandrel.

The compiled core's failures have classes of their own. Each derives from the
built-in exception that the failure has always been raised as, so code that
catches ``ValueError`` or ``RuntimeError`` keeps working:

- :class:`NonFiniteInputError` (a ``ValueError``): the basis or the targets
  passed to ``Lumora.inference``, or the statistics passed to
  ``Lumora.inference_from_gram``, hold NaN or an infinity.
- :class:`NoStartingBasisError` (a ``RuntimeError``): no basis function
  explains the targets better than the starting noise level, so the fit has
  no model to start from.
- :class:`NumericalFailureError` (a ``RuntimeError``): the arithmetic of the
  fit left floating-point range, or a factorisation of the posterior failed.

The estimators turn these into ``ValueError`` messages that name the input or
option to change.

Their warnings derive from :class:`VandrelWarning` (a ``UserWarning``), so that
``warnings.simplefilter("ignore", VandrelWarning)`` silences them as a group;
reaching ``max_iter`` warns with scikit-learn's ``ConvergenceWarning``.
"""

from __future__ import annotations

from ._lumora_bindings import NonFiniteInputError, NoStartingBasisError, NumericalFailureError

__all__ = [
    "EmptyModelWarning",
    "FewCentresWarning",
    "FitStoppedWarning",
    "InputScaleWarning",
    "InterpolationWarning",
    "NoStartingBasisError",
    "NonFiniteInputError",
    "NumericalFailureError",
    "NumericalWarning",
    "VandrelWarning",
]


class VandrelWarning(UserWarning):
    """Base class of the warnings Vandrel raises."""


class EmptyModelWarning(VandrelWarning):
    """A fit kept no basis function besides the intercept.

    Such a model predicts a constant (or, without an intercept, zero)
    everywhere. For a kernel estimator the usual cause is a kernel far wider
    than the spacing of the inputs (``gamma`` too small) or inputs on a
    scale the kernel cannot resolve; standardising X (for example with
    :class:`~sklearn.preprocessing.StandardScaler`) and choosing ``gamma`` by
    cross-validation are the remedies. The kernel estimators :class:`~vandrel.RVR`
    and :class:`~vandrel.RVC` raise it; for :class:`~vandrel.ARDRegressor` an
    empty model is a finding (no feature explains the targets beyond the
    noise), not a symptom.
    """


class NumericalWarning(VandrelWarning):
    """The fit met a numerical problem it could continue from.

    For example the log marginal likelihood fell in an iteration whose
    predicted gain was positive, a sign that the incrementally updated
    statistics drifted from their exact values.
    """


class FitStoppedWarning(VandrelWarning):
    """The ``callback`` ended the fit early; the model is the one reached so far."""


class InputScaleWarning(VandrelWarning):
    """The features of X have spreads that differ by orders of magnitude, and the
    kernel is stationary ('rbf', 'laplacian').

    Such a kernel measures one distance over all features, so that a feature of
    spread 1e5 among features of spread 1 makes the others invisible: the fit
    sees one input only, or (with a kernel narrow enough for the small
    features) none of them varies smoothly. Raised when the largest standard
    deviation of a feature exceeds the smallest nonzero one by more than a
    factor of 100 (a factor of 10⁴ in their contributions to squared
    distances). Standardise X, for example with
    :class:`~sklearn.preprocessing.StandardScaler` in a pipeline.
    """


class InterpolationWarning(VandrelWarning):
    """A regression model reproduces its training targets, noise included.

    Raised by :class:`~vandrel.RVR` when the fit keeps at least 90 % of the
    training samples as relevance vectors and estimates a noise standard
    deviation below 1 % of the targets' own: each kernel function then covers
    little more than its own sample, so the model follows the noise and
    predicts poorly between the samples. The kernel is too narrow for the
    spacing of the inputs (``gamma`` too large); choose ``gamma`` by
    cross-validation, or start from ``gamma='scale'`` on standardised inputs.
    """


class FewCentresWarning(VandrelWarning):
    """The candidate centres, not the data, limit the model.

    Raised by :class:`~vandrel.RVR` with ``n_basis`` smaller than the number
    of samples when the fit keeps at least 80 % of the candidate centres: the
    evidence found nearly every centre it was offered worth keeping, so more
    centres would most likely give a better model. (Fits with enough centres
    keep a small fraction of them, since neighbouring kernel functions are
    largely redundant.) Increase ``n_basis``.
    """
