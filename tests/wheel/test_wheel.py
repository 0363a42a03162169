"""The self-contained wheel of `make wheel`, installed into a fresh virtual
environment outside the source tree.

Checks what the wheel bundles and links, that it imports and fits there, and
that its fits (Armadillo header-only over the bundled OpenBLAS) agree at
rounding level with those of the developer build running these tests
(Armadillo's runtime library over the system's BLAS). `make test-wheel` builds
the wheel and runs this file.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest
from sklearn.datasets import make_friedman1, make_moons

from vandrel import Likelihood, Lumora

ROOT = Path(__file__).resolve().parents[2]
TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
BUNDLED = re.compile(r"vandrel\.libs/libscipy_openblas-[0-9a-f]+\.so$")
# What a manylinux wheel may take from the system instead of bundling it.
SYSTEM_LIBRARIES = {
    "libstdc++.so.6",
    "libm.so.6",
    "libgcc_s.so.1",
    "libc.so.6",
    "libpthread.so.0",
    "libdl.so.2",  # named by zig's linker (GLIBC=2.17 make wheel)
    "ld-linux-x86-64.so.2",
}


@pytest.fixture(scope="module")
def wheel() -> Path:
    found = sorted((ROOT / "dist").glob(f"vandrel-*-{TAG}-{TAG}-manylinux_*.whl"))
    if len(found) != 1:
        pytest.fail(f"expected one {TAG} manylinux wheel in dist/ (make wheel), found {found}")
    return found[0]


@pytest.fixture(scope="module")
def python(wheel: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The interpreter of a fresh environment with the wheel and its dependencies."""
    venv = tmp_path_factory.mktemp("wheel") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", str(wheel)],
        check=True,
    )
    return python


def run_isolated(python: Path, *args: str, cwd: Path) -> str:
    """Runs python -I (no source tree, no PYTHONPATH) in ``cwd``; returns stdout."""
    done = subprocess.run(
        [str(python), "-I", *args], cwd=cwd, capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_wheel_bundles_openblas_alone_with_the_licences(wheel: Path) -> None:
    names = [n for n in zipfile.ZipFile(wheel).namelist() if not n.endswith("/")]
    bundled = [n for n in names if n.startswith("vandrel.libs/")]
    assert len(bundled) == 1 and BUNDLED.match(bundled[0]), bundled
    licences = {Path(n).name for n in names if ".dist-info/licenses/" in n}
    assert licences == {"LICENSE", "scipy-openblas32-LICENSE.txt"}
    assert {"vandrel/py.typed", "vandrel/_lumora_bindings.pyi"} <= set(names)


def test_extension_links_the_bundled_openblas_and_its_thread_controls(python: Path) -> None:
    (extension,) = python.parents[1].glob("lib/python*/site-packages/vandrel/_lumora_bindings*.so")
    dynamic = subprocess.run(
        ["readelf", "--dynamic", "--dyn-syms", "--wide", str(extension)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    blas = needed - SYSTEM_LIBRARIES
    assert len(blas) == 1 and blas.pop().startswith("libscipy_openblas-"), needed
    assert "$ORIGIN/../vandrel.libs" in dynamic
    symbols = set(re.findall(r"\s(\w+)$", dynamic, flags=re.MULTILINE))
    # Unmapped names would stay unresolved; unmapped thread controls would
    # silently leave fits on threaded BLAS.
    assert {"scipy_dgemm_", "scipy_dpotrf_", "scipy_openblas_set_num_threads"} <= symbols
    assert not {"dgemm_", "dpotrf_", "openblas_set_num_threads"} & symbols


def rbf(X: np.ndarray, gamma: float) -> np.ndarray:
    sq = ((X[:, None, :] - X[None, :, :]) ** 2).sum(axis=-1)
    return np.exp(-gamma * sq)


def test_wheel_fits_like_the_developer_build(python: Path, tmp_path: Path) -> None:
    X, y = make_friedman1(120, n_features=5, noise=0.5, random_state=0)
    Xc, yc = make_moons(120, noise=0.25, random_state=0)
    problems = {
        "gaussian": (rbf(X, 1.0), y, Likelihood.Gaussian),
        "bernoulli": (rbf(Xc, 2.0), yc.astype(float), Likelihood.Bernoulli),
    }
    np.savez(
        tmp_path / "problems.npz",
        **{
            f"{n}_{part}": a
            for n, (B, t, _) in problems.items()
            for part, a in (("basis", B), ("targets", t))
        },
    )
    script = shutil.copy(Path(__file__).with_name("wheel_fits.py"), tmp_path)
    run_isolated(python, script, "problems.npz", "results.npz", cwd=tmp_path)
    got = np.load(tmp_path / "results.npz")
    assert Path(str(got["vandrel_file"])).is_relative_to(python.parents[1])

    for name, (basis, targets, likelihood) in problems.items():
        ref = Lumora(likelihood=likelihood, use_bias=True).inference(basis, targets)
        assert ref["status"] == 0, name  # converged: a fair comparison
        for key in ("relevant_idx", "n_iter", "status"):
            assert np.array_equal(got[f"{name}_{key}"], ref[key]), (name, key)
        for key, rtol in (
            ("mean", 1e-6),
            ("covariance", 1e-6),
            ("alpha", 1e-5),
            ("beta", 1e-6),
            ("log_marginal_likelihood_trace", 1e-6),
        ):
            want = np.asarray(ref[key])
            scale = np.abs(want[np.isfinite(want)]).max(initial=0.0)
            np.testing.assert_allclose(
                got[f"{name}_{key}"], want, rtol=rtol, atol=rtol * scale, err_msg=f"{name} {key}"
            )


def test_demo_runs_from_the_wheel(python: Path, tmp_path: Path) -> None:
    demo = shutil.copy(ROOT / "examples" / "demo.py", tmp_path)
    out = run_isolated(python, demo, cwd=tmp_path)
    assert "Sinc regression" in out and "test accuracy" in out
