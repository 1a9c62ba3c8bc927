#!/usr/bin/env bash
# The kelvora command and its tools: pip-installs the package with the
# tools' extras (all but the viewer's OpenCV window, which needs a display)
# and the tests' independent readers and client, into a fresh virtual
# environment of the reference Python, and runs the tools' tests and the
# examples, which are built on them.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
python=$(find_test_python)
venv="$out/venv-tools"
fresh_venv "$python" tools
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
# rosbags decodes CDR on its own, mcap-ros2-support encodes it from the
# message definitions, websockets and protobuf make a Foxglove client: the
# tests check the tools with code that is not theirs.
"${pip[@]}" -c "$constraints" pytest rosbags mcap-ros2-support websockets protobuf
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "${pip[@]}" --config-settings=build-dir="$out/wheel-build-tools" \
    "${root}[cli,record,capture,view,serve,geometry]"
(cd "$out" && PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    -m tools "$root/tests/python")
