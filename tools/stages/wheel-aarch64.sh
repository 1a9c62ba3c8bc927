#!/usr/bin/env bash
# The aarch64 wheel, cross-compiled for Debian's arm64 Python 3.11: built,
# repaired, its layout and tag checked (auditwheel show), then the Python
# tests run against it on that Python under qemu-aarch64.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=tools/lib/wheels.sh
. "$root/tools/lib/wheels.sh"
# shellcheck source=tools/lib/arm64_python.sh
. "$root/tools/lib/arm64_python.sh"
cd "$root"
rm -f "$dist"/raw/*_aarch64.whl "$dist"/*_aarch64.whl
ensure_apt_packages g++-aarch64-linux-gnu python3-venv
# The replay codecs, for the target (auditwheel puts them in the wheel).
ensure_foreign_architecture arm64
ensure_apt_packages libzstd-dev:arm64 liblz4-dev:arm64
host_python=/usr/bin/python$arm64_python_version
[ -x "$host_python" ] || {
    echo "the aarch64 wheel is built with the host's Python $arm64_python_version, absent here" >&2
    exit 1
}
arm=$(arm64_python_root)
venv=$(tools_venv "$host_python" wheel-tools-arm64)
soabi=cpython-${arm64_python_version/./}-aarch64-linux-gnu
# The wheel tag, the module's file name and the headers are the target's;
# Debian's pyconfig.h picks the aarch64 one by the compiler's own macros.
CMAKE_BUILD_PARALLEL_LEVEL=$jobs _PYTHON_HOST_PLATFORM=linux-aarch64 SETUPTOOLS_EXT_SUFFIX=".$soabi.so" \
    "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps -w "$dist/raw" \
    --config-settings=build-dir="$out/wheel-build-aarch64" \
    --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    --config-settings=cmake.define.Python_INCLUDE_DIR="$arm/usr/include/python$arm64_python_version" \
    --config-settings=cmake.define.Python3_INCLUDE_DIR="$arm/usr/include/python$arm64_python_version" \
    --config-settings=cmake.define.PYTHON_MODULE_EXTENSION=".$soabi.so" \
    --config-settings=cmake.define.CMAKE_CXX_FLAGS="-I$arm/usr/include" \
    "$root"
PATH="$venv/bin:$PATH" auditwheel repair -w "$dist" "$dist"/raw/*_aarch64.whl
arm_wheel=$(ls "$dist"/*manylinux*_aarch64.whl)
"$venv/bin/auditwheel" show "$arm_wheel"
check_wheel "$arm_wheel" "$venv"
"$venv/bin/python" -c 'import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
assert any(n.endswith(sys.argv[2] + ".so") and "/" not in n for n in names), names' "$arm_wheel" "$soabi"

step "Python tests on the emulated arm64 Python $arm64_python_version, against the aarch64 wheel"
# The wheel unpacked is the wheel installed; pytest is pure Python.
site="$out/arm64-site"
rm -rf "$site"
"$venv/bin/python" -m zipfile -e "$arm_wheel" "$site"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -c "$constraints" --target "$site" pytest
# The tests start examples with sys.executable: a host script that runs the
# interpreter through the emulator, named as the interpreter (-0) beside it
# so that Python finds its prefix.
emulated="$arm/usr/bin/python3-emulated"
cat >"$emulated" <<SCRIPT
#!/bin/sh
exec qemu-aarch64 -L "$arm" -0 "\$0" "$arm/usr/bin/python$arm64_python_version" "\$@"
SCRIPT
chmod +x "$emulated"
"$emulated" -c 'import platform, sys; print("emulated:", platform.machine(), sys.version.split()[0])'
(cd "$out" && PYTHONPATH="$site" "$emulated" -m pytest -q -p no:cacheprovider "$root/tests/python")
ls -l "$dist"/*.whl
