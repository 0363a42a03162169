#!/usr/bin/env bash
# Builds the source distribution into dist/ and checks its metadata and long
# description with twine. The tools come from the environment of make wheel
# (build/wheel-tools-*), so nothing is downloaded once that exists.
#
#   scripts/build_sdist.sh
set -euo pipefail

source "$(dirname "$0")/wheel_tools.sh"
dist="$here/dist"

mkdir -p "$dist"
rm -f "$dist"/vandrel-*.tar.gz
# Without isolation: an sdist compiles nothing, and the tools are all here.
"$py" -m build --sdist --no-isolation --outdir "$dist"
sdist=$(ls "$dist"/vandrel-*.tar.gz)
"$tools/bin/twine" check --strict "$sdist"
ls -l "$sdist"
