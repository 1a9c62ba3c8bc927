#!/usr/bin/env bash
# The threaded C++ tests under ThreadSanitizer.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
cmake -S . -B "$out/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_SANITIZE=thread \
    -DKELVORA_BUILD_EXAMPLES=OFF
cmake --build "$out/tsan" -j "$jobs"
ctest --test-dir "$out/tsan" -j "$jobs" -L threads --output-on-failure
