#!/usr/bin/env bash
# The x86_64 wheel for the reference Python (without the ROS 2 publisher,
# which a source build on the robot gets from its own Cyclone DDS): built, repaired, its layout
# and tag checked, and the Python tests run against it in a fresh
# environment.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=tools/lib/wheels.sh
. "$root/tools/lib/wheels.sh"
cd "$root"
rm -f "$dist"/raw/*_x86_64.whl "$dist"/*_x86_64.whl
python=$(find_test_python)
venv=$(tools_venv "$python" wheel-tools)
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python" -m pip wheel -q --disable-pip-version-check \
    --no-deps -w "$dist/raw" --config-settings=build-dir="$out/wheel-build-x86_64" \
    --config-settings=cmake.define.KELVORA_ROS2=OFF "$root"
PATH="$venv/bin:$PATH" auditwheel repair -w "$dist" "$dist"/raw/*_x86_64.whl
x86_wheel=$(ls "$dist"/*manylinux*_x86_64.whl)
"$venv/bin/auditwheel" show "$x86_wheel"
check_wheel "$x86_wheel" "$venv"
run_python_tests "$python" wheel-x86_64 "$x86_wheel"

# Every compiled file of the installed wheel finds its libraries by itself,
# not only once the module has loaded libkelvora.so.
site=$("$out/venv-wheel-x86_64/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
unresolved=$(cd "$site" && find KelvoraDepthCamera* kelvora* -name '*.so*' -type f \
    -exec sh -c 'ldd "$1" | sed -n "s|^\t*\(.*not found\)|$1: \1|p"' _ {} \;)
[ -z "$unresolved" ] || { echo "$unresolved" >&2; exit 1; }
