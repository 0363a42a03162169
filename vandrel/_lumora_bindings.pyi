"""Python bindings of the Lumora sparse Bayesian estimator core."""

from typing import Any, ClassVar, Optional, SupportsFloat, SupportsIndex, SupportsInt, Union

import numpy

class Likelihood:
    """Observation model of a fit.

    Members:

      Gaussian

      Bernoulli
    """

    Gaussian: ClassVar[Likelihood]
    Bernoulli: ClassVar[Likelihood]
    __members__: ClassVar[dict[str, Likelihood]]

    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

Gaussian: Likelihood
Bernoulli: Likelihood

class Lumora:
    def __init__(
        self,
        likelihood: Likelihood = ...,
        iterations: Union[SupportsInt, SupportsIndex] = 1000,
        use_bias: bool = False,
        verbose: bool = False,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        fixed_noise: bool = False,
        noise_std: Optional[Union[SupportsFloat, SupportsIndex]] = None,
    ) -> None: ...
    def inference(self, basis: numpy.ndarray, targets: numpy.ndarray, /) -> dict[str, Any]:
        """Fit the sparse Bayesian model to ``basis`` (N x K) and ``targets`` (N,).

        Returns a dict with "mean", "covariance", "relevant_idx", "alpha",
        "beta", "n_iter", "status" and "log_marginal_likelihood_trace".
        """
