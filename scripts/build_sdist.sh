#!/usr/bin/env bash
# Builds the source distribution into dist/ and checks its metadata and long
# description with twine. The tools come from the environment of make wheel
# (build/wheel-tools-*), so nothing is downloaded once that exists.
#
#   scripts/build_sdist.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

python=${PYTHON:-python3}
tag=$("$python" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
tools="$here/build/wheel-tools-$tag"
dist="$here/dist"

if [ ! -x "$tools/bin/python" ]; then
  "$python" -m venv "$tools"
fi
py="$tools/bin/python"
stamp="$tools/.vandrel-wheel-tools"
want=$(sha256sum pyproject.toml | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  "$py" -m pip install -q --upgrade pip
  "$py" -m pip install -q --group wheel
  echo "$want" >"$stamp"
fi

mkdir -p "$dist"
rm -f "$dist"/vandrel-*.tar.gz
# Without isolation: an sdist compiles nothing, and the tools are all here.
"$py" -m build --sdist --no-isolation --outdir "$dist"
sdist=$(ls "$dist"/vandrel-*.tar.gz)
"$tools/bin/twine" check --strict "$sdist"
ls -l "$sdist"
