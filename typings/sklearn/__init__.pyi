# Annotations of the few scikit-learn functions whose results the package
# narrows on (scikit-learn ships none); every other name is left untyped.
from typing import Any

def __getattr__(name: str) -> Any: ...
