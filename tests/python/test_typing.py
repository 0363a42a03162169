"""The package's annotations and the extension's stub, seen by a user's mypy --strict."""

from __future__ import annotations

import inspect
import re
import runpy
import sys
import typing
from pathlib import Path

import pytest
from mypy import api

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
USER_SCRIPT = HERE / "typing" / "user_script.py"

# Misuses that the stub must catch, each appended to the user's script.
MISUSES = {
    'n_iter_as_text: str = fit["n_iter"]': "Incompatible types in assignment",
    'fit["betta"]': 'TypedDict "InferenceResult" has no key "betta"',
    "Lumora().inference(basis=X, targets=y)": "Unexpected keyword argument",
    "Lumora(iterations=1.5)": 'incompatible type "float"',
    "Lumora().inference_from_gram(X, y, y, 0.0, 1.0, n_samples=2)": "Unexpected keyword argument",
    # The estimators' fit keeps its signature and returns the estimator.
    "RVR().fit(X, y, sample_weights=None)": 'Unexpected keyword argument "sample_weights"',
    "RVR().fit(X, y).predict(X, return_sdt=True)": 'Unexpected keyword argument "return_sdt"',
    "RVC().fit(X, y > 0).predict_proba(X, y)": "Too many arguments",
    "ARDRegressor().fit(X, y).predict(X, return_cov='yes')": 'No overload variant of "predict"',
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory: pytest.TempPathFactory) -> dict[str, list[str]]:
    """One mypy --strict run over the script and over a copy with the misuses;
    the package is read from the source tree, as an installed one would be:
    its own modules are followed but only the user's files are reported on."""
    misused = tmp_path_factory.mktemp("typing") / "misused_script.py"
    misused.write_text(USER_SCRIPT.read_text() + "\n".join(MISUSES) + "\n")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MYPYPATH", str(ROOT))
        stdout, stderr, _ = api.run(
            [
                "--strict",
                "--follow-imports=silent",
                "--cache-dir",
                str(ROOT / "build" / "mypy-cache"),
                str(USER_SCRIPT),
                str(misused),
            ]
        )
    assert not stderr, stderr
    report: dict[str, list[str]] = {"user_script.py": [], "misused_script.py": []}
    for line in stdout.splitlines():
        match = re.match(r".*?(\w+\.py):(\d+): error: (.*)", line)
        if match:
            report[match[1]].append(f"{match[2]}: {match[3]}")
    return report


def test_user_script_runs() -> None:
    runpy.run_path(str(USER_SCRIPT), run_name="__main__")


def test_user_script_passes_mypy_strict(mypy_report: dict[str, list[str]]) -> None:
    assert mypy_report["user_script.py"] == []


def test_stub_catches_each_misuse(mypy_report: dict[str, list[str]]) -> None:
    first = len(USER_SCRIPT.read_text().splitlines()) + 1
    errors = mypy_report["misused_script.py"]
    for line, (_, message) in enumerate(MISUSES.items(), start=first):
        assert any(e.startswith(f"{line}: ") and message in e for e in errors), (line, errors)


@pytest.mark.parametrize("name", ["RVR", "RVC", "ARDRegressor"])
def test_annotations_resolve_at_run_time(name: str) -> None:
    """typing.get_type_hints, as documentation tools and run-time checkers call
    it, resolves every public method's annotations; fit returns the estimator."""
    import vandrel

    estimator = getattr(vandrel, name)
    for member_name, member in inspect.getmembers(estimator, inspect.isfunction):
        if not member_name.startswith("_"):
            typing.get_type_hints(member)
    if sys.version_info >= (3, 11):
        assert typing.get_type_hints(estimator.fit)["return"] is typing.Self
