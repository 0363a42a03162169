#!/usr/bin/env bash
# Installs the source distribution in dist/ (make sdist) into a fresh virtual
# environment as a user without Armadillo, ensmallen, BLAS or LAPACK would, and
# runs the package's tests against the result.
#
# The system's copies are hidden twice: CMake's package searches are switched
# off (CMAKE_DISABLE_FIND_PACKAGE_*), and, where this runs as root with
# unshare(1), a private mount namespace lays empty directories over their
# header trees and /dev/null over their libraries, so that nothing reaches
# them through the compiler's default paths either. The build then takes the
# bundled headers and the OpenBLAS of scipy-openblas32 from the package index.
#
#   scripts/test_sdist.sh [pytest arguments]     (default: the whole tests/python)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

python=${PYTHON:-python3}
venv="$here/build/sdist-venv"
sdist=$(ls dist/vandrel-*.tar.gz)

hidden_dirs=()
hidden_files=()
for d in /usr/include/armadillo_bits /usr/include/ensmallen_bits; do
  [ -d "$d" ] && hidden_dirs+=("$d")
done
for f in /usr/include/armadillo /usr/include/ensmallen.hpp \
  /usr/lib/*/libarmadillo.so* /usr/lib/*/libopenblas*.so* /usr/lib/*/openblas*/lib*.so* \
  /usr/lib/*/libblas.so* /usr/lib/*/liblapack.so* /usr/lib/*/blas/lib*.so* /usr/lib/*/lapack/lib*.so*; do
  [ -e "$f" ] && hidden_files+=("$(readlink -f "$f")")
done

hide_and_run() {
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare -m true 2>/dev/null; then
    local empty
    empty=$(mktemp -d)
    local mounts=""
    for d in "${hidden_dirs[@]}"; do mounts+="mount --bind $empty $d && "; done
    for f in $(printf '%s\n' "${hidden_files[@]}" | sort -u); do mounts+="mount --bind /dev/null $f && "; done
    echo "test-sdist: hiding ${#hidden_dirs[@]} header trees and $(printf '%s\n' "${hidden_files[@]}" | sort -u | grep -c .) files of the system's Armadillo, ensmallen, BLAS and LAPACK"
    unshare -m bash -c "${mounts} \"\$@\"" hide "$@"
    rmdir "$empty"
  else
    echo "test-sdist: not root or no unshare; the system's libraries are hidden from CMake only"
    "$@"
  fi
}

rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip

hidden="-DCMAKE_DISABLE_FIND_PACKAGE_Armadillo=ON -DCMAKE_DISABLE_FIND_PACKAGE_BLAS=ON"
hidden+=" -DCMAKE_DISABLE_FIND_PACKAGE_LAPACK=ON -DCMAKE_DISABLE_FIND_PACKAGE_ensmallen=ON"
# The build's own log shows which route CMake took; the check below does not
# rely on it.
hide_and_run env CMAKE_ARGS="$hidden" "$venv/bin/python" -m pip install \
  --disable-pip-version-check -q --config-settings=build.verbose=true \
  "$sdist[test,dask]"

# What the installed extension links: the OpenBLAS installed beside it, and
# nothing of the system's Armadillo or BLAS.
extension=$(ls "$venv"/lib/python*/site-packages/vandrel/_lumora_bindings*.so)
needed=$(readelf --dynamic "$extension" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "test-sdist: $extension needs:" $needed
if echo "$needed" | grep -qE '^lib(armadillo|openblas|blas|lapack)\.'; then
  echo "test-sdist: the extension links the system's libraries" >&2
  exit 1
fi
echo "$needed" | grep -q '^libscipy_openblas' || { echo "test-sdist: no scipy-openblas library" >&2; exit 1; }
ls "$(dirname "$extension")"/libscipy_openblas*

"$venv/bin/python" -P -c 'import vandrel; print("test-sdist: testing", vandrel.__file__)'
# -P and a working directory outside the tree: the source tree's vandrel/ stays
# off the import path of the tests and of the interpreters they start, so all
# of them import the installed package; the system's libraries stay hidden.
if [ $# -eq 0 ]; then set -- "$here/tests/python"; fi
cd "$venv"
hide_and_run "$venv/bin/python" -P -m pytest -p no:cacheprovider \
  -c "$here/pyproject.toml" --rootdir "$here" "$@"
