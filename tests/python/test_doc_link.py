"""The estimators' HTML representation links to their page of the API reference."""

from __future__ import annotations

import re

import numpy as np
import pytest

from vandrel import RVC, RVR, ARDRegressor, _doc_link

ESTIMATORS = [RVR, RVC, ARDRegressor]


def links(html: str) -> set[str]:
    return set(re.findall(r'href="([^"]*)"', html))


@pytest.fixture
def no_configured_docs(monkeypatch, tmp_path):
    """No environment variable, no published site, and an empty source-tree build."""
    monkeypatch.delenv(_doc_link.DOCS_URL_VARIABLE, raising=False)
    monkeypatch.setattr(_doc_link, "PUBLISHED_DOCS_URL", None)
    monkeypatch.setattr(_doc_link, "SOURCE_TREE_DOCS", tmp_path)
    return tmp_path


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("base", ["file:///srv/vandrel-docs/", "http://localhost:8000", ".."])
def test_links_under_the_configured_base(cls, base, monkeypatch):
    monkeypatch.setenv(_doc_link.DOCS_URL_VARIABLE, base)
    page = f"{base.rstrip('/')}/api/vandrel.{cls.__name__}.html"
    found = links(cls(max_iter=100)._repr_html_())
    assert page in found
    # Each changed parameter links to its entry on the same page.
    assert any(link.startswith(f"{page}#:~:text=max_iter") for link in found)


def test_fitted_estimator_links_its_attributes(monkeypatch):
    monkeypatch.setenv(_doc_link.DOCS_URL_VARIABLE, "http://localhost:8000")
    x = np.linspace(-5, 5, 40)[:, None]
    rvr = RVR(gamma=0.5).fit(x, np.sin(x[:, 0]))
    page = "http://localhost:8000/api/vandrel.RVR.html"
    assert page in links(rvr._repr_html_())


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_links_to_a_local_build_and_otherwise_to_nothing(cls, no_configured_docs):
    assert "api/vandrel." not in cls()._repr_html_()

    page = no_configured_docs / "api" / f"vandrel.{cls.__name__}.html"
    page.parent.mkdir()
    page.write_text("<html></html>")
    assert page.as_uri() in links(cls()._repr_html_())


def test_published_site_comes_before_a_local_build(monkeypatch, no_configured_docs):
    (no_configured_docs / "api").mkdir()
    (no_configured_docs / "api" / "vandrel.RVR.html").write_text("<html></html>")
    monkeypatch.setattr(_doc_link, "PUBLISHED_DOCS_URL", "http://localhost:8000/stable")
    assert "http://localhost:8000/stable/api/vandrel.RVR.html" in links(RVR()._repr_html_())


def test_subclass_outside_the_package_has_no_link(monkeypatch):
    monkeypatch.setenv(_doc_link.DOCS_URL_VARIABLE, "http://localhost:8000")

    class MyRVR(RVR):
        pass

    assert "api/vandrel." not in MyRVR()._repr_html_()
