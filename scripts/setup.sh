#!/usr/bin/env bash
# Idempotent set-up: system libraries, then a virtual environment in .venv with
# the package, its test extras, the lint tools and the tools of the documentation. Re-running it only does what is missing.
#
#   scripts/setup.sh            system packages + .venv + package (editable)
#   scripts/setup.sh --system   system packages only
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# clang-format checks the C++ layout in make test; ccache keeps compiled objects
# between the builds of make test and across its reruns.
SYSTEM_PACKAGES=(g++ make libarmadillo-dev libopenblas-dev liblapack-dev libgtest-dev clang-format ccache)
TRIXIE_SOURCE=/etc/apt/sources.list.d/vandrel-trixie.sources
TRIXIE_PIN=/etc/apt/preferences.d/vandrel-trixie

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

have_packages() {
  dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c '^install ok installed$' |
    grep -qx "$#"
}

# ensmallen is not packaged for bookworm. Trixie's header-only package works with
# bookworm's Armadillo, so a trixie source is added at a low pin priority and only
# that one package is taken from it. The source entry is derived from the machine's
# own configured Debian source so that the same mirror is used.
add_trixie_source() {
  [ -f "$TRIXIE_SOURCE" ] && return 0
  local src=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$src" ]; then
    echo "setup: $src not found; cannot derive a trixie source for ensmallen" >&2
    return 1
  fi
  # First deb822 stanza whose suites include plain "bookworm" (not -security).
  awk '
    BEGIN { RS=""; FS="\n" }
    {
      main = 0
      for (i = 1; i <= NF; i++)
        if ($i ~ /^Suites:/ && $i ~ /(^|[ \t])bookworm([ \t]|$)/) main = 1
      if (!main || done) next
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^#/) continue
        if ($i ~ /^Suites:/) print "Suites: trixie"; else print $i
      }
      done = 1
    }' "$src" | as_root tee "$TRIXIE_SOURCE.tmp" >/dev/null
  if ! grep -q '^URIs:' "$TRIXIE_SOURCE.tmp"; then
    as_root rm -f "$TRIXIE_SOURCE.tmp"
    echo "setup: no bookworm entry in $src" >&2
    return 1
  fi
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' | as_root tee "$TRIXIE_PIN" >/dev/null
  as_root mv "$TRIXIE_SOURCE.tmp" "$TRIXIE_SOURCE"
}

install_system() {
  if have_packages "${SYSTEM_PACKAGES[@]}" libensmallen-dev; then
    return 0
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! have_packages "${SYSTEM_PACKAGES[@]}"; then
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends "${SYSTEM_PACKAGES[@]}"
  fi
  if ! have_packages libensmallen-dev; then
    add_trixie_source
    as_root apt-get update -qq
    as_root apt-get install -y -qq --no-install-recommends libensmallen-dev/trixie
  fi
}

install_python() {
  local venv="$here/.venv"
  # The editable extension compiles through ccache, as the builds of make test do.
  if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  fi
  if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
  fi
  local py="$venv/bin/python"
  local stamp="$venv/.vandrel-deps"
  local want
  want=$(sha256sum pyproject.toml | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    "$py" -m pip install -q --upgrade pip
    # Build requirements live in the environment: the package is installed without
    # build isolation so that rebuilds after a C++ change are incremental.
    "$py" -m pip install -q "scikit-build-core>=0.11" "pybind11>=3.0" "hatch-fancy-pypi-readme>=23.2" \
      "numpy>=1.24" "cmake>=3.24" ninja
    "$py" -m pip install -q --no-build-isolation -e ".[test,plot,dask]"
    "$py" -m pip install -q --group docs --group lint
    echo "$want" >"$stamp"
  else
    # Incremental rebuild of the extension (fast when nothing changed).
    "$py" -m pip install -q --no-build-isolation --no-deps -e .
  fi
}

install_system
if [ "${1:-}" != "--system" ]; then
  install_python
fi
