"""Sphinx configuration of Vandrel's documentation (built by ``make docs``)."""

from __future__ import annotations

import os
from pathlib import Path

import vandrel

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent

project = "Vandrel"
author = "The Vandrel developers"
copyright = "Vandrel developers, BSD-3-Clause"
release = vandrel.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
]

exclude_patterns = ["_build", "README.md"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
templates_path = ["_templates"]

# Estimator pages come from the docstrings: autosummary writes one page per
# class into api/, numpydoc renders the NumPy-style sections.
autosummary_generate = True
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_attributes_as_param_list = True

# The gallery: every examples/gallery/plot_*.py is run at build time and its
# figures are drawn into the page (see docs/README.md).
sphinx_gallery_conf = {
    "examples_dirs": [str(ROOT / "examples" / "gallery")],
    "gallery_dirs": ["auto_examples"],
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "min_reported_time": 1,
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "show_memory": False,
    "abort_on_example_error": True,
    # "Examples using this class" on each API page.
    "doc_module": ("vandrel",),
    "backreferences_dir": "gen_modules/backreferences",
}

# An estimator shown in a gallery page links to its API page in this site:
# the gallery pages sit one level below the root.
os.environ["VANDREL_DOCS_URL"] = ".."

html_theme = "pydata_sphinx_theme"
html_title = f"Vandrel {release}"
html_static_path: list[str] = []
html_show_sourcelink = False
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_context = {"default_mode": "light"}
