#!/usr/bin/env bash
# Every C++ test built for 32-bit ARM (armhf: unsigned char, 32-bit long,
# size_t and pointers) and run under qemu-arm.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=tools/lib/cross.sh
. "$root/tools/lib/cross.sh"
run_cross_suite arm-linux-gnueabihf armhf
