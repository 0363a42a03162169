"""Sphinx configuration of Vandrel's documentation (built by ``make docs``)."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import vandrel
from vandrel._doc_link import published_docs_url

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS))  # gallery_order

project = "Vandrel"
author = "The Vandrel developers"
copyright = "Vandrel developers, BSD-3-Clause"
release = vandrel.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "sphinx.ext.mathjax",
    # MathJax 3 served from this site's _static/, so formulas render without a
    # network (the extension points mathjax_path at its own copy).
    "sphinx-mathjax-offline",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
]

exclude_patterns = ["_build", "README.md", "_inventories"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
templates_path = ["_templates"]

# Estimator pages come from the docstrings: autosummary writes one page per
# class into api/, numpydoc renders the NumPy-style sections.
autosummary_generate = True
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_attributes_as_param_list = True

# Links to NumPy, SciPy and scikit-learn from inventories kept in _inventories/
# (see the README there), so a build without a network still links them.
intersphinx_mapping = {
    "numpy": ("https://numpy.org/doc/stable/", str(DOCS / "_inventories" / "numpy.inv")),
    "scipy": ("https://docs.scipy.org/doc/scipy/", str(DOCS / "_inventories" / "scipy.inv")),
    "sklearn": ("https://scikit-learn.org/stable/", str(DOCS / "_inventories" / "sklearn.inv")),
}

# The gallery: every examples/gallery/plot_*.py is run at build time and its
# figures are drawn into the page (see docs/README.md).
sphinx_gallery_conf = {
    "examples_dirs": [str(ROOT / "examples" / "gallery")],
    "gallery_dirs": ["auto_examples"],
    "filename_pattern": r"/plot_",
    "within_subsection_order": "gallery_order.GalleryOrder",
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

# The site's own address (canonical links): the hosting service's, else the
# Documentation URL of the package's metadata (vandrel/_doc_link.py).
html_baseurl = os.environ.get("READTHEDOCS_CANONICAL_URL", "") or (published_docs_url() or "")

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
# Pages without sub-pages need no navigation sidebar; their tables need the width.
html_sidebars = {"index": [], "install": [], "user_guide": [], "benchmarks": []}


def check_estimator_pages(app, exception):
    """Every estimator's HTML representation links to a page this build wrote."""
    from sphinx.util import logging

    from vandrel._doc_link import API_PAGE

    if exception is not None or app.builder.format != "html":
        return
    for name in vandrel.__all__:
        cls = getattr(vandrel, name)
        if isinstance(cls, type) and hasattr(cls, "_doc_link_module"):
            page = API_PAGE.format(name=name)
            if not (Path(app.outdir) / page).is_file():
                logging.getLogger(__name__).warning(
                    "%s links its HTML representation to %s, which this build did not write",
                    name,
                    page,
                )


def setup(app):
    app.connect("build-finished", check_estimator_pages)
