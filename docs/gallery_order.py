"""Order of the examples in the gallery: those listed first, then the rest by file name."""

from __future__ import annotations

from pathlib import Path
from typing import Union

FIRST = [
    "plot_sinc_regression.py",
    "plot_compare_regressors.py",
    "plot_evidence_trace.py",
    "plot_moons_classification.py",
    "plot_rvc_calibration.py",
    "plot_ard_feature_selection.py",
    "plot_ard_lasso.py",
    "plot_ard_partial_fit.py",
    "plot_kernel_width.py",
    "plot_gamma_cross_validation.py",
]


class GalleryOrder:
    """Sort key of sphinx-gallery's ``within_subsection_order``."""

    def __init__(self, src_dir: Union[str, Path]) -> None:
        self.src_dir = src_dir

    def __call__(self, filename: Union[str, Path]) -> tuple[int, str]:
        name = Path(filename).name
        return (FIRST.index(name) if name in FIRST else len(FIRST), name)

    def __repr__(self) -> str:
        return f"<{type(self).__name__}>"
