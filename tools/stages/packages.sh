#!/usr/bin/env bash
# The build tools and libraries every C++ stage needs.
set -euo pipefail
. "$(dirname "$0")/../lib/common.sh"
packages=(build-essential ninja-build cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
    libzstd-dev liblz4-dev)
if [ "$(uname -m)" = x86_64 ]; then
    # The arm64 depth kernel's exactness test, cross-compiled and emulated.
    packages+=(g++-aarch64-linux-gnu qemu-user)
fi
ensure_apt_packages "${packages[@]}"
