"""The link from an estimator's HTML representation to its page of the API reference.

scikit-learn's HTML representation (shown by Jupyter) puts a "?" link to the
estimator's documentation in its header, and links each parameter and fitted
attribute to its entry there. Vandrel's documentation has no published home
yet, so the base URL of the pages is found, in this order:

1. the environment variable ``VANDREL_DOCS_URL``, used as given (a site, a
   ``file://`` URI of a local build, or a relative path such as ``..``, which
   the documentation's own gallery uses);
2. the ``Documentation`` entry of ``[project.urls]`` in ``pyproject.toml``,
   read from the installed package's metadata (`published_docs_url`). That
   entry is the one place to set once the documentation has a home; the
   package index shows the same link;
3. the documentation built by ``make docs`` in the source tree the package is
   imported from (``docs/_build/html``), as a ``file://`` URI.

Otherwise the representation has no link, which scikit-learn shows as an
estimator without documentation, rather than a link to a page that does not
exist.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Iterable
from pathlib import Path
from typing import Optional

#: Environment variable that sets the base URL of the documentation.
DOCS_URL_VARIABLE = "VANDREL_DOCS_URL"

#: Labels of the project URL that gives the documentation's home (as the
#: package index reads them, case and punctuation aside).
DOCS_URL_LABELS = ("documentation", "docs")


def documented_url(project_urls: Iterable[str]) -> Optional[str]:
    """The documentation's URL among ``Project-URL`` metadata entries ("label, url")."""
    for entry in project_urls:
        label, _, url = entry.partition(",")
        if "".join(c for c in label.lower() if c.isalnum()) in DOCS_URL_LABELS and url.strip():
            return url.strip()
    return None


@functools.cache
def published_docs_url() -> Optional[str]:
    """Base URL of the published documentation, None while it has no home."""
    # Read on first use: importing importlib.metadata costs more than the rest
    # of the package's import.
    from importlib import metadata

    try:
        urls = metadata.metadata("vandrel").get_all("Project-URL") or []
    except metadata.PackageNotFoundError:
        return None
    return documented_url(urls)


#: Where ``make docs`` writes the site, relative to the package's parent directory.
SOURCE_TREE_DOCS = Path(__file__).resolve().parent.parent / "docs" / "_build" / "html"

#: An estimator's page, relative to the base URL.
API_PAGE = "api/vandrel.{name}.html"


def docs_base_url(name: str) -> str:
    """Base URL of the documentation that has the page of estimator ``name``, or ""."""
    configured = os.environ.get(DOCS_URL_VARIABLE, "").strip() or published_docs_url()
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
