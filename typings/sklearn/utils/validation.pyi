from typing import Any, Literal, overload

import numpy as np

def __getattr__(name: str) -> Any: ...
def check_is_fitted(
    estimator: Any, attributes: Any = ..., *, msg: Any = ..., all_or_any: Any = ...
) -> None: ...

# The validated inputs: NumPy arrays (sparse matrices only where accept_sparse lets them through).
@overload
def validate_data(
    _estimator: Any,
    /,
    X: Any = ...,
    y: Literal["no_validation"] = ...,
    reset: bool = ...,
    validate_separately: Any = ...,
    skip_check_array: bool = ...,
    **check_params: Any,
) -> np.ndarray: ...
@overload
def validate_data(
    _estimator: Any,
    /,
    X: Any,
    y: Any,
    reset: bool = ...,
    validate_separately: Any = ...,
    skip_check_array: bool = ...,
    **check_params: Any,
) -> tuple[np.ndarray, np.ndarray]: ...
