#!/usr/bin/env bash
# Every C++ test under AddressSanitizer and UBSan; the benchmarks are built
# too, so a change that breaks them fails here.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
cmake --preset asan -B "$out/asan"
cmake --build "$out/asan" -j "$jobs"
ctest --test-dir "$out/asan" -j "$jobs" --output-on-failure
