#!/usr/bin/env bash
# The threaded C++ tests under ThreadSanitizer.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
cmake --preset tsan -B "$out/tsan"
cmake --build "$out/tsan" -j "$jobs"
ctest --test-dir "$out/tsan" -j "$jobs" -L threads --output-on-failure
