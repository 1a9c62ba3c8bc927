#!/usr/bin/env bash
# The installed library on Debian's own kernels in QEMU (x86_64 hosts only):
# the x86-64 kernel with the x86-64 library, the arm64 kernel with the arm64,
# armhf and armhf 64-bit time_t builds; every board's route on the kernel's
# V4L2 test drivers and on our test camera module, and the fault runs
# (docs/real-kernel.md).
set -euo pipefail
# shellcheck source=tools/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$root"
if [ "$(uname -m)" != x86_64 ]; then
    echo "not an x86_64 machine: the real-kernel stage boots an amd64 kernel under QEMU; skipped"
    exit 0
fi
tools=(build-essential ninja-build cmake qemu-system-x86 qemu-system-arm busybox-static kmod cpio
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
ensure_apt_packages "${tools[@]}"
# The kernel apt offers: its headers (for our modules) and its source
# package (for vimc); the kernel image itself is only downloaded. A machine
# whose package lists were never fetched gets them first.
offered() {  # meta-package, prefix of the package it depends on
    apt-cache depends "$1" 2>/dev/null | sed -n "s/^ *Depends: $2\([0-9][^ ]*\)$/\1/p" | head -n 1
}
if [ -z "$(offered linux-image-amd64 linux-image-)" ]; then
    (flock 9 && apt-get update -q && touch "$out/.apt-updated") 9>"$out/.apt.lock"
fi
abi=$(offered linux-image-amd64 linux-image-)
source_version=$(offered linux-source linux-source-)
if [ -z "$abi" ] || [ -z "$source_version" ]; then
    echo "apt offers no linux-image-amd64 or linux-source" >&2
    exit 1
fi
# The amd64 headers bring the kernel's build scripts (linux-kbuild), which
# build the arm64 modules too.
ensure_apt_packages "${tools[@]}" "linux-headers-$abi" "linux-source-$source_version"
bash tools/real_kernel.sh "$out/real-kernel"
