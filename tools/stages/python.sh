#!/usr/bin/env bash
# pip-installs the Python module into a fresh virtual environment of the
# reference Python (3.12; without it, the Python tools/lib/python.sh chooses)
# and runs the Python tests (examples included).
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
python=$(find_test_python)
run_python_tests "$python" reference
