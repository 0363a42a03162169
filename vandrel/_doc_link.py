"""The link from an estimator's HTML representation to its page of the API reference.

scikit-learn's HTML representation (shown by Jupyter) puts a "?" link to the
estimator's documentation in its header, and links each parameter and fitted
attribute to its entry there. Vandrel's documentation has no published home
yet, so the base URL of the pages is found, in this order:

1. the environment variable ``VANDREL_DOCS_URL``, used as given (a site, a
   ``file://`` URI of a local build, or a relative path such as ``..``, which
   the documentation's own gallery uses);
2. ``PUBLISHED_DOCS_URL`` below, once the documentation is published;
3. the documentation built by ``make docs`` in the source tree the package is
   imported from (``docs/_build/html``), as a ``file://`` URI.

Otherwise the representation has no link, which scikit-learn shows as an
estimator without documentation, rather than a link to a page that does not
exist.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Optional

#: Environment variable that sets the base URL of the documentation.
DOCS_URL_VARIABLE = "VANDREL_DOCS_URL"

#: Base URL of the published documentation; None while it has no home.
PUBLISHED_DOCS_URL: Optional[str] = None

#: Where ``make docs`` writes the site, relative to the package's parent directory.
SOURCE_TREE_DOCS = Path(__file__).resolve().parent.parent / "docs" / "_build" / "html"

#: An estimator's page, relative to the base URL.
API_PAGE = "api/vandrel.{name}.html"


def docs_base_url(name: str) -> str:
    """Base URL of the documentation that has the page of estimator ``name``, or ""."""
    configured = os.environ.get(DOCS_URL_VARIABLE, "").strip() or PUBLISHED_DOCS_URL
    if configured:
        return configured.rstrip("/")
    if (SOURCE_TREE_DOCS / API_PAGE.format(name=name)).is_file():
        return SOURCE_TREE_DOCS.as_uri()
    return ""


class DocLinkMixin:
    """Points scikit-learn's HTML representation at the class's API page."""

    _doc_link_module = "vandrel"

    @property
    def _doc_link_template(self) -> str:
        # scikit-learn fills in {estimator_name}; "" means no link.
        name = type(self).__name__
        base = docs_base_url(name)
        if not base:
            return ""
        return (
            base.replace("{", "{{").replace("}", "}}")
            + "/"
            + API_PAGE.format(name="{estimator_name}")
        )
