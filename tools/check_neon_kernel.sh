#!/usr/bin/env bash
# Runs the depth exactness test on the arm64 (NEON) kernel from an x86_64
# machine: cross-compiles the depth sources, the exhaustive test and
# GoogleTest for arm64 with the kernel's own compile options, and runs the
# program under user-mode emulation. Raspberry Pi and Jetson boards run this
# kernel; without this step it would only be checked on such a board.
#
# Needs g++-aarch64-linux-gnu, qemu-user and libgtest-dev (for the GoogleTest
# sources). Usage: check_neon_kernel.sh [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-neon}
gtest=/usr/src/googletest/googletest
cxx=aarch64-linux-gnu-g++
mkdir -p "$out"

# The whole build's options, then the vector kernels' (as src/CMakeLists.txt
# sets them): exactness rests on no contraction and no reassociation.
common=(-std=c++17 -O2 -ffp-contract=off -I"$root/src" -DKELVORA_HQVGA_KERNEL_NEON)
kernel=(-O3 -fno-math-errno -ffp-contract=off)

objects=()
compile() {
    local source=$1 object
    object="$out/$(basename "${source%.*}").o"
    shift
    "$cxx" "${common[@]}" "$@" -c "$source" -o "$object"
    objects+=("$object")
}
compile "$gtest/src/gtest-all.cc" -I"$gtest/include" -I"$gtest"
compile "$gtest/src/gtest_main.cc" -I"$gtest/include"
compile "$root/src/device/hqvga_depth.cpp"
compile "$root/src/device/hqvga_depth_neon.cpp" "${kernel[@]}"
compile "$root/tests/cpp/hqvga_depth_exactness_test.cpp" -I"$gtest/include"
# Static, so the emulator needs no arm64 system libraries. The linker's
# warning about GoogleTest's result streaming (getaddrinfo in a static
# program) is dropped: the test never streams.
"$cxx" -static -pthread "${objects[@]}" -o "$out/hqvga_depth_exactness_test" 2>&1 |
    { grep -v -e 'getaddrinfo' -e 'MakeConnection' >&2 || true; }

log="$out/hqvga_depth_exactness_test.log"
qemu-aarch64 "$out/hqvga_depth_exactness_test" 2>&1 | tee "$log"
# A skipped test (no kernel built in) would prove nothing.
if grep -q '^\[  SKIPPED' "$log"; then
    echo "the NEON kernel was not built into the test" >&2
    exit 1
fi
