#!/usr/bin/env bash
# The Python tests of waits and of the kelvora layer against the module and
# the library built with AddressSanitizer and UBSan: stop, close, start and
# dropping a camera from another thread while one waits, many times over;
# plane views kept across restarts and past their camera; the reasons the
# library holds for a failed call.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
python=$(find_test_python)
venv="$out/venv-asan"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -c "$constraints" numpy pybind11 pytest
build="$out/python-asan"
cmake --preset python-asan -B "$build" -DPython_EXECUTABLE="$venv/bin/python"
cmake --build "$build" -j "$jobs"
# The package with its compiled part beside it, as the wheel lays them out.
site="$build/site"
rm -rf "$site"
mkdir -p "$site"
cp -R python/kelvora "$site/"
cp "$build"/lib/kelvora/_diagnostics*.so "$site/kelvora/"
# The interpreter is not built with the sanitizers: their runtime comes
# first, and the interpreter's own allocations are not leak-checked.
runtime="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
(cd "$out" && LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
    PYTHONPATH="$build/lib:$site" KELVORA_MODULE_DIR="$build/lib" \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider -m sanitize "$root/tests/python")
