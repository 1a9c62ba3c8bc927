#!/usr/bin/env bash
# pip-installs the Python module into a fresh virtual environment of the
# reference Python (3.12; without it, the Python tools/lib/python.sh chooses)
# and runs the Python tests (examples included).
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
python=$(find_test_python)
run_python_tests "$python" reference

# Types (the style stage checks the whole package and the examples). The
# stubs against the built module; and, from outside the source tree, a
# program using both layers as an editor sees them in the installed wheel
# (the module's stubs, kelvora's py.typed).
venv="$out/venv-reference"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -c "$constraints" mypy
(cd "$out" && "$venv/bin/python" -m mypy.stubtest KelvoraDepthCamera \
    --allowlist "$root/tests/typing/stubtest-allowlist.txt")
(cd "$out" && "$venv/bin/python" -m mypy --strict --no-incremental --cache-dir "$out/mypy-cache" \
    "$root/tests/typing/both_layers.py")

# Figures: another thread's rate while frames are awaited, and how soon
# Ctrl-C ends an endless wait; a plane's cost as a copy, into out= and as a view.
(cd "$out" && "$venv/bin/python" "$root/bench/python_waits.py")
(cd "$out" && "$venv/bin/python" "$root/bench/python_planes.py")
