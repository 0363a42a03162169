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
    "FitStoppedWarning",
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
