#!/usr/bin/env bash
# Every C++ test (the NEON depth kernel's exactness among them) built for
# 64-bit ARM and run under qemu-aarch64.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=tools/lib/cross.sh
. "$root/tools/lib/cross.sh"
run_cross_suite aarch64-linux-gnu arm64
