#!/usr/bin/env bash
# ROS 2 over DDS: builds the package with Cyclone DDS (Debian's), and runs
# `kelvora ros2` against a subscriber in another process that knows only
# the DDS standard types (PyPI's Cyclone DDS binding, x86-64 wheels only)
# and decodes with rosbags. DDS stays on 127.0.0.1 (tests/ros2/conftest.py).
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
ensure_apt_packages cyclonedds-dev cyclonedds-tools
python=$(find_test_python)
venv="$out/venv-ros2"
fresh_venv "$python" ros2
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "${pip[@]}" --config-settings=build-dir="$out/wheel-build-ros2" \
    "${root}[ros2,record]"
"$venv/bin/python" -c 'import kelvora._dds' ||
    { echo "the package was built without the ROS 2 publisher (Cyclone DDS not found)" >&2; exit 1; }
if [ "$(uname -m)" != x86_64 ]; then
    echo "no subscriber test here: PyPI's Cyclone DDS binding has x86-64 wheels only"
    exit 0
fi
"${pip[@]}" pytest rosbags cyclonedds
(cd "$out" && PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -s -p no:cacheprovider \
    "$root/tests/ros2")
# Figures: CPU per frame published beside the capture alone, and the time
# from a frame's stamp to the subscriber.
(cd "$out" && "$venv/bin/python" "$root/bench/ros2_publish.py" --seconds 1.5)
