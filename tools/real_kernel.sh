#!/usr/bin/env bash
# Runs the installed library on Debian's own kernel under QEMU (TCG), on the
# kernel's V4L2 test drivers: vivid from the kernel package, vimc built out
# of tree from the kernel's source package with our patch (entity names,
# 12-bit grey, bursts of frames, one input, all behind module parameters),
# and our I2C test adapter module. The boots run side by side; each one's
# verdict is the last line its guest prints.
#
#   bash tools/real_kernel.sh <work dir> [run ...]    (runs: jetson faults media)
#
# Needs (the real-kernel stage installs them): qemu-system-x86, busybox-static,
# kmod, cpio, linux-headers-<abi>, linux-source-<version>, the C++ tool chain.
# The kernel package is fetched once into the download cache
# ($KELVORA_KERNEL_CACHE, else /var/cache/kelvora-real-kernel when writable,
# else <work dir>/debs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=$1
shift
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(jetson faults media)
jobs=${KELVORA_JOBS:-4}
boot_timeout=${KELVORA_BOOT_TIMEOUT:-240}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The kernel apt offers now: linux-image-amd64's dependency names its ABI.
abi=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: linux-image-\([0-9][^ ]*-amd64\)$/\1/p' | head -n 1)
[ -n "$abi" ] || { echo "apt offers no linux-image-amd64" >&2; exit 1; }
headers=/usr/src/linux-headers-$abi
[ -d "$headers" ] || { echo "missing $headers (linux-headers-$abi)" >&2; exit 1; }
source_tar=$(compgen -G '/usr/src/linux-source-*.tar.xz' | head -n 1 || true)
[ -n "$source_tar" ] || { echo "missing /usr/src/linux-source-*.tar.xz (linux-source)" >&2; exit 1; }
echo "kernel $abi, source $(basename "$source_tar")"

cache=${KELVORA_KERNEL_CACHE:-/var/cache/kelvora-real-kernel}
mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache=$work/debs
mkdir -p "$cache"
image_deb=$(compgen -G "$cache/linux-image-${abi}_*.deb" | head -n 1 || true)
if [ -z "$image_deb" ]; then
    (cd "$cache" && apt-get download -q "linux-image-$abi")
    image_deb=$(compgen -G "$cache/linux-image-${abi}_*.deb" | head -n 1)
    # Kernels apt no longer offers are not kept.
    find "$cache" -maxdepth 1 -name 'linux-image-*.deb' ! -name "$(basename "$image_deb")" -delete
fi

# The kernel and its modules, unpacked once per package.
image=$work/image-$abi
if [ ! -f "$image/.unpacked" ] || [ "$(cat "$image/.unpacked")" != "$(basename "$image_deb")" ]; then
    rm -rf "$image"
    dpkg-deb -x "$image_deb" "$image"
    basename "$image_deb" > "$image/.unpacked"
fi
vmlinuz=$image/boot/vmlinuz-$abi

# vimc's source from the kernel's source package, patched, and our adapter.
vimc=$work/vimc-$abi
patch_sum=$(sha256sum < "$root/tests/real_kernel/vimc-kelvora.patch")
if [ ! -f "$vimc/.patched" ] || [ "$(cat "$vimc/.patched")" != "$patch_sum" ]; then
    rm -rf "$vimc" "$work/source"
    mkdir -p "$work/source"
    tar -xJf "$source_tar" -C "$work/source" --wildcards '*/drivers/media/test-drivers/vimc/*'
    mv "$work"/source/*/drivers/media/test-drivers/vimc "$vimc"
    rm -rf "$work/source"
    patch -s -d "$vimc" -p1 < "$root/tests/real_kernel/vimc-kelvora.patch"
    echo "$patch_sum" > "$vimc/.patched"
fi
# Runs a build, shows its output without the lines matching $1, and fails
# when the build fails.
build() {  # filter command...
    local filter=$1 log
    shift
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        return 1
    fi
    grep -v -E "$filter" "$log" || true
    rm -f "$log"
}

adapter=$work/adapter
rm -rf "$adapter"
mkdir -p "$adapter"
cp "$root/tests/real_kernel/kelvora_i2c_test_adapter.c" "$root/tests/real_kernel/Kbuild" "$adapter/"
for dir in "$vimc" "$adapter"; do
    rm -f "$dir"/*.ko
    build 'Skipping BTF generation' \
        make -s -C "$headers" M="$dir" CONFIG_VIDEO_VIMC=m -j"$jobs" modules
done
extra=$image/lib/modules/$abi/extra
mkdir -p "$extra"
cp "$vimc/vimc.ko" "$adapter/kelvora_i2c_test_adapter.ko" "$extra/"
depmod -b "$image" "$abi"

# The library, installed, and the guest program built against it.
(cd "$root" && cmake --preset real-kernel -B "$work/library" >/dev/null)
build '^\[[0-9]+/[0-9]+\] ' cmake --build "$work/library" -j "$jobs"
rm -rf "$work/prefix"
cmake --install "$work/library" --prefix "$work/prefix" >/dev/null
cmake -S "$root/tests/real_kernel" -B "$work/check" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/check"
program=$work/check/kelvora_kernel_check

# The initramfs: busybox, the modules each run loads (in dependency order),
# the program with the shared libraries it needs, and our init.
fs=$work/initramfs
rm -rf "$fs"
mkdir -p "$fs"/{bin,dev,proc,sys,tmp,modules,usr/local/bin,lib/x86_64-linux-gnu,lib64}
cp /bin/busybox "$fs/bin/busybox"
ln -s busybox "$fs/bin/sh"
if ldd "$fs/bin/busybox" >/dev/null 2>&1; then
    echo "/bin/busybox is not the static one (busybox-static)" >&2
    exit 1
fi
for module in vivid vimc i2c-dev kelvora_i2c_test_adapter; do
    modprobe -d "$image" -S "$abi" --show-depends "$module" |
        sed -n 's/^insmod \([^ ]*\).*/\1/p' > "$fs/modules/$module.list.host"
    while read -r path; do
        rel=${path#"$image"}
        mkdir -p "$fs$(dirname "$rel")"
        cp "$path" "$fs$rel"
        echo "$rel"
    done < "$fs/modules/$module.list.host" > "$fs/modules/$module.list"
    rm "$fs/modules/$module.list.host"
done
cp "$program" "$fs/usr/local/bin/"
ldd "$program" | awk '/=> \//{print $3} /^\t\/lib64/{print $1}' | while read -r lib; do
    case "$lib" in
        */ld-linux*) cp -L "$lib" "$fs/lib64/" ;;
        *) cp -L "$lib" "$fs/lib/x86_64-linux-gnu/" ;;
    esac
done
install -m 755 "$root/tests/real_kernel/init" "$fs/init"
(cd "$fs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz"

# The boots, side by side, each under a time limit; a guest that hangs is
# killed and fails its run.
boot() {  # run
    local run=$1 log=$work/$1.log
    local start=$SECONDS
    timeout --kill-after=10 "$boot_timeout" qemu-system-x86_64 -accel tcg -m 768 -smp 2 \
        -nographic -no-reboot -net none -monitor none -serial stdio -display none \
        -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
        -append "console=ttyS0 quiet loglevel=${KELVORA_GUEST_LOGLEVEL:-4} panic=-1 kelvora.run=$run" \
        </dev/null >"$log" 2>&1
    local rc=$?
    echo "$rc $((SECONDS - start))" > "$work/$run.status"
}
declare -A pids=()
for run in "${runs[@]}"; do
    boot "$run" &
    pids[$run]=$!
done
verdict=0
for run in "${runs[@]}"; do
    wait "${pids[$run]}" || true
    read -r rc secs < "$work/$run.status"
    echo
    echo "---- guest $run (${secs}s, qemu status $rc)"
    # The guest's lines from its first note on, without the firmware's.
    tr -d '\r' < "$work/$run.log" |
        awk 'index($0, "== kernel") { f = 1; $0 = substr($0, index($0, "== kernel")) } f' || true
    line=$(tr -d '\r' < "$work/$run.log" |
        grep -E "^real-kernel $run: [0-9]+ passed, [0-9]+ failed$" |
        tail -n 1 || true)
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        echo "FAILED: guest $run did not finish within ${boot_timeout}s (hang)"
        tr -d '\r' < "$work/$run.log" | tail -n 30
        verdict=1
    elif [ -z "$line" ]; then
        echo "FAILED: guest $run printed no verdict"
        tr -d '\r' < "$work/$run.log" | tail -n 30
        verdict=1
    elif [[ $line != *' 0 failed' ]]; then
        verdict=1
    fi
done
echo
for run in "${runs[@]}"; do
    tr -d '\r' < "$work/$run.log" | grep -E "^real-kernel $run: " | tail -n 1 ||
        echo "real-kernel $run: no verdict"
done
exit $verdict
