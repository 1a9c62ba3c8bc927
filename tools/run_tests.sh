#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian machine:
#   1. installs the build tools and libraries the tests need (apt, as root);
#   2. builds the C++ library and tests with AddressSanitizer and UBSan and
#      runs every C++ test;
#   3. builds with ThreadSanitizer and runs the threaded tests;
#      on x86_64 also runs the depth exactness test on the arm64 kernel,
#      cross-compiled and emulated;
#   4. builds a release, installs it into a scratch prefix and builds a
#      separate program against the installed CMake package;
#   5. prints the depth benchmark's figures;
#   6. pip-installs the Python module into a fresh Python 3.12 virtual
#      environment and runs the Python tests (examples included).
# Any failing test or sanitizer report makes the script fail.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
out=${KELVORA_TEST_BUILD_DIR:-$root/build-tests}

step() { printf '\n==== %s\n' "$*"; }

step "Packages"
apt_packages=(build-essential ninja-build cmake pkg-config libgtest-dev libgmock-dev
              libbenchmark-dev)
if [ "$(uname -m)" = x86_64 ]; then
    # The arm64 depth kernel's exactness test, cross-compiled and emulated.
    apt_packages+=(g++-aarch64-linux-gnu qemu-user)
fi
missing=()
for p in "${apt_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
fi

# Python 3.12: on PATH, or under pyenv.
python=""
for candidate in python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
        python=$(command -v "$candidate")
        break
    fi
done
if [ -z "$python" ]; then
    echo "Python 3.12 not found" >&2
    exit 1
fi
echo "python: $python"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# The tests choose their boards themselves.
unset KELVORA_VIRTUAL_CAMERA

step "C++ tests under AddressSanitizer and UBSan"
cmake -S . -B "$out/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=address \
    -DKELVORA_BUILD_EXAMPLES=OFF
cmake --build "$out/asan" -j "$jobs"
ctest --test-dir "$out/asan" -j "$jobs" --output-on-failure

step "Threaded C++ tests under ThreadSanitizer"
cmake -S . -B "$out/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_SANITIZE=thread \
    -DKELVORA_BUILD_EXAMPLES=OFF
cmake --build "$out/tsan" -j "$jobs"
ctest --test-dir "$out/tsan" -j "$jobs" -L threads --output-on-failure

if [ "$(uname -m)" = x86_64 ]; then
    step "Depth exactness of the arm64 kernel (cross-compiled, emulated)"
    bash tools/check_neon_kernel.sh "$out/neon"
fi

step "Release build, install, and a program built against the installed package"
cmake -S . -B "$out/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_BUILD_BENCH=ON \
    -DKELVORA_BUILD_TESTS=OFF
cmake --build "$out/release" -j "$jobs"
rm -rf "$out/prefix"
cmake --install "$out/release" --prefix "$out/prefix"
cmake -S tests/install_consumer -B "$out/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$out/prefix"
cmake --build "$out/consumer"
"$out/consumer/kelvora_consumer"
# The same installed library on the virtual board of every family; without
# the variable a missing node fails the open and the program goes on.
for board in jetson-nano:-1 jetson:-1 raspberry-pi:0 raspberry-pi-5:0 radxa-rock:0; do
    echo "-- virtual ${board%%:*}"
    KELVORA_VIRTUAL_CAMERA="${board%%:*},depth=1500" "$out/consumer/kelvora_stream_check" 1500 "${board##*:}"
done
echo "-- virtual pc"
KELVORA_VIRTUAL_CAMERA=pc "$out/consumer/kelvora_stream_check" open-fails
echo "-- no virtual camera"
"$out/consumer/kelvora_stream_check" open-fails

if [ -x "$out/release/bin/kelvora_bench" ]; then
    step "Depth benchmark (figures only)"
    "$out/release/bin/kelvora_bench" --benchmark_filter=BM_Hqvga --benchmark_min_time=0.2 \
        --benchmark_out="$out/bench.json" --benchmark_out_format=json
    # The figures the depth goal is stated in: speed-up over the reference
    # and distance from the memory floor, both from this one run.
    "$python" - "$out/bench.json" <<'PY'
import json, sys
times = {b["name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
fast, ref, floor = (times[n] for n in
                    ("BM_HqvgaDepth", "BM_HqvgaDepth_Reference", "BM_HqvgaMemoryFloor"))
print(f"BM_HqvgaDepth: {ref / fast:.1f}x faster than BM_HqvgaDepth_Reference, "
      f"{fast / floor:.1f}x the memory floor")
PY
fi

if [ -f pyproject.toml ]; then
    step "Python module and its tests"
    venv="$out/venv"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q pytest
    "$venv/bin/python" -m pip install -q .
    # Run from outside the source tree so the installed module is imported.
    (cd "$out" && "$venv/bin/python" -m pytest -q "$root/tests/python")
fi
