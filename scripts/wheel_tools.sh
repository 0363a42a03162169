# Sourced by the packaging scripts: the tools environment of make wheel under
# build/wheel-tools-<tag>, created on first use and brought up to date with the
# `wheel` dependency group whenever pyproject.toml changes, so that nothing is
# downloaded once it exists. Sets here (the repository, also the working
# directory), python, tag (cp3XY), tools (the environment) and py (its Python).
#
#   source "$(dirname "$0")/wheel_tools.sh"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

python=${PYTHON:-python3}
tag=$("$python" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
tools="$here/build/wheel-tools-$tag"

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
