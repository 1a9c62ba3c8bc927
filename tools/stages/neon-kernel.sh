#!/usr/bin/env bash
# The arm64 depth kernel's exactness, cross-compiled and emulated (x86_64 only).
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
if [ "$(uname -m)" != x86_64 ]; then
    echo "not an x86_64 machine: the native build already runs this kernel"
    exit 0
fi
bash tools/check_neon_kernel.sh "$out/neon"
