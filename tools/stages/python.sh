#!/usr/bin/env bash
# pip-installs the Python module into a fresh virtual environment of the
# reference Python and runs the Python tests (examples included).
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
python=$(find_reference_python) || { echo "Python 3.12 not found" >&2; exit 1; }
echo "python: $python"
venv="$out/venv"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q pytest
"$venv/bin/python" -m pip install -q .
# Run from outside the source tree so the installed module is imported.
(cd "$out" && "$venv/bin/python" -m pytest -q "$root/tests/python")
