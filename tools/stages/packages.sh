#!/usr/bin/env bash
# The build tools and libraries every C++ stage needs.
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
packages=(build-essential ninja-build cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
    libzstd-dev liblz4-dev cyclonedds-dev cyclonedds-tools)
if [ "$(uname -m)" = x86_64 ]; then
    # The whole C++ suite cross-compiled for arm64 and armhf and emulated.
    packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user)
fi
ensure_apt_packages "${packages[@]}"
