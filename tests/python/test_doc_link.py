"""The estimators' HTML representation links to their page of the API reference."""

from __future__ import annotations

import re

import numpy as np
import pytest

from vandrel import RVC, RVR, ARDRegressor, _doc_link

ESTIMATORS = [RVR, RVC, ARDRegressor]


def links(html: str) -> set[str]:
    return set(re.findall(r'href="([^"]*)"', html))


def api_links(html: str) -> set[str]:
    """Links to an API page, without the fragment of a parameter's entry."""
    return {link.split("#")[0] for link in links(html) if "api/vandrel." in link}


@pytest.fixture
def no_configured_docs(monkeypatch, tmp_path):
    """No environment variable, no published site, and an empty source-tree build."""
    monkeypatch.delenv(_doc_link.DOCS_URL_VARIABLE, raising=False)
    monkeypatch.setattr(_doc_link, "published_docs_url", lambda: None)
    monkeypatch.setattr(_doc_link, "SOURCE_TREE_DOCS", tmp_path)
    return tmp_path


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("base", ["file:///srv/vandrel-docs/", "http://localhost:8000", ".."])
def test_links_under_the_configured_base(cls, base, monkeypatch):
    monkeypatch.setenv(_doc_link.DOCS_URL_VARIABLE, base)
    page = f"{base.rstrip('/')}/api/vandrel.{cls.__name__}.html"
    # The header links to the page, and (in recent scikit-learn) each
    # parameter to its entry on the same page.
    assert api_links(cls(max_iter=100)._repr_html_()) == {page}


def test_fitted_estimator_links_to_the_same_page(monkeypatch):
    monkeypatch.setenv(_doc_link.DOCS_URL_VARIABLE, "http://localhost:8000")
    x = np.linspace(-5, 5, 40)[:, None]
    rvr = RVR(gamma=0.5).fit(x, np.sin(x[:, 0]))
    assert api_links(rvr._repr_html_()) == {"http://localhost:8000/api/vandrel.RVR.html"}


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_links_to_a_local_build_and_otherwise_to_nothing(cls, no_configured_docs):
    assert api_links(cls()._repr_html_()) == set()

    page = no_configured_docs / "api" / f"vandrel.{cls.__name__}.html"
    page.parent.mkdir()
    page.write_text("<html></html>")
    assert api_links(cls()._repr_html_()) == {page.as_uri()}


def test_published_site_comes_before_a_local_build(monkeypatch, no_configured_docs):
    (no_configured_docs / "api").mkdir()
    (no_configured_docs / "api" / "vandrel.RVR.html").write_text("<html></html>")
    monkeypatch.setattr(_doc_link, "published_docs_url", lambda: "http://localhost:8000/stable")
    assert api_links(RVR()._repr_html_()) == {"http://localhost:8000/stable/api/vandrel.RVR.html"}


@pytest.mark.parametrize(
    "urls, expected",
    [
        ([], None),
        (["Source, http://localhost:8000/src"], None),
        (
            ["Homepage, http://localhost:8000", "Documentation, http://localhost:8000/docs/"],
            "http://localhost:8000/docs/",
        ),
        (["docs, http://localhost:8000/d"], "http://localhost:8000/d"),
        (["Documentation,"], None),
    ],
)
def test_documentation_url_among_project_urls(urls, expected):
    assert _doc_link.documented_url(urls) == expected


def test_published_site_is_the_documentation_project_url(monkeypatch):
    """The package metadata's Documentation URL is where the representation links."""
    from email.message import Message
    from importlib import metadata

    fake = Message()
    fake["Project-URL"] = "Source, http://localhost:8000/src"
    fake["Project-URL"] = "Documentation, http://localhost:8000/stable/"
    real = metadata.metadata
    monkeypatch.delenv(_doc_link.DOCS_URL_VARIABLE, raising=False)
    monkeypatch.setattr(
        metadata, "metadata", lambda name: fake if name == "vandrel" else real(name)
    )
    _doc_link.published_docs_url.cache_clear()
    try:
        assert api_links(RVR()._repr_html_()) == {
            "http://localhost:8000/stable/api/vandrel.RVR.html"
        }
    finally:
        _doc_link.published_docs_url.cache_clear()


def test_subclass_outside_the_package_has_no_link(monkeypatch):
    monkeypatch.setenv(_doc_link.DOCS_URL_VARIABLE, "http://localhost:8000")

    class MyRVR(RVR):
        pass

    assert api_links(MyRVR()._repr_html_()) == set()
