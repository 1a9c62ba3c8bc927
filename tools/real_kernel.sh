#!/usr/bin/env bash
# Runs the installed library on Debian's own kernels under QEMU (TCG), on the
# kernel's V4L2 test drivers (vivid from the kernel package, vimc built out
# of tree from the kernel's source package with our patch: entity names,
# 12-bit grey, bursts of frames, one input, all behind module parameters),
# our I2C test adapter and our test camera module. The boots run side by
# side; each one's verdict is the last line its guest prints.
#
#   bash tools/real_kernel.sh <work dir> [target ...]
#
# A target is <kernel>/<userland>[/<run>,<run>...] (runs: jetson faults media
# boards; all four when none are named). Kernels: amd64 (Debian's x86-64
# kernel, qemu-system-x86_64) and arm64 (Debian's arm64 kernel,
# qemu-system-aarch64 -M virt -cpu cortex-a72). Userlands: x86_64 on amd64;
# arm64, armhf and armhf-time64 (armhf with a 64-bit time_t) on arm64.
# Default: $KELVORA_REAL_KERNEL_TARGETS, else every kernel and userland.
#
# Needs (the real-kernel stage installs them): qemu-system-x86 and
# qemu-system-arm, busybox-static, kmod, cpio, linux-headers-<abi> of the
# amd64 kernel, linux-source-<version>, the C++ tool chain and the arm64 and
# armhf cross tool chains. The kernel packages of each architecture are
# fetched once into the download cache ($KELVORA_KERNEL_CACHE, else
# /var/cache/kelvora-real-kernel when writable, else <work dir>/debs); the
# arm64 ones through an apt state of their own in that cache, so the host's
# package set is untouched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=$1
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    read -r -a targets <<< "${KELVORA_REAL_KERNEL_TARGETS:-amd64/x86_64 arm64/arm64 arm64/armhf arm64/armhf-time64}"
fi
all_runs=jetson,faults,media,boards
jobs=${KELVORA_JOBS:-4}
boot_timeout=${KELVORA_BOOT_TIMEOUT:-240}
mkdir -p "$work"
work=$(cd "$work" && pwd)

cache=${KELVORA_KERNEL_CACHE:-/var/cache/kelvora-real-kernel}
mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache=$work/debs
mkdir -p "$cache"

source_tar=$(compgen -G '/usr/src/linux-source-*.tar.xz' | head -n 1 || true)
[ -n "$source_tar" ] || { echo "missing /usr/src/linux-source-*.tar.xz (linux-source)" >&2; exit 1; }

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

# ---------------------------------------------------------------- kernels

# apt for a kernel architecture: the host's own for amd64, a state of its
# own in the cache for arm64 (its package lists fetched on first use).
kernel_apt() {  # arch apt-command args...
    local arch=$1 command=$2
    shift 2
    if [ "$arch" = amd64 ]; then
        "$command" "$@"
        return
    fi
    local state=$cache/apt-$arch
    "$command" -o Dir::State="$state/state" -o Dir::State::status="$state/state/status" \
        -o Dir::Cache="$state/cache" -o APT::Architecture="$arch" \
        -o APT::Architectures::="$arch" "$@"
}

# The kernel ABI apt offers for the architecture now (linux-image-<arch>'s
# dependency names it).
kernel_abi() {  # arch
    local arch=$1 abi
    abi=$(kernel_apt "$arch" apt-cache depends "linux-image-$arch" 2>/dev/null |
        sed -n "s/^ *Depends: linux-image-\([0-9][^ ]*-$arch\)$/\1/p" | head -n 1)
    if [ -z "$abi" ] && [ "$arch" != amd64 ]; then
        local state=$cache/apt-$arch
        mkdir -p "$state/state/lists/partial" "$state/cache/archives/partial"
        touch "$state/state/status"
        kernel_apt "$arch" apt-get -q update >/dev/null
        abi=$(kernel_apt "$arch" apt-cache depends "linux-image-$arch" 2>/dev/null |
            sed -n "s/^ *Depends: linux-image-\([0-9][^ ]*-$arch\)$/\1/p" | head -n 1)
    fi
    echo "$abi"
}

# A package's .deb in the cache, downloaded once; older versions go.
cached_deb() {  # arch package
    local arch=$1 package=$2 deb
    deb=$(compgen -G "$cache/${package}_*.deb" | head -n 1 || true)
    if [ -z "$deb" ]; then
        (cd "$cache" && kernel_apt "$arch" apt-get download -q "$package" >/dev/null 2>&1) || {
            echo "apt could not download $package" >&2
            return 1
        }
        deb=$(compgen -G "$cache/${package}_*.deb" | head -n 1)
        # Kernels apt no longer offers are not kept.
        case $package in
            linux-image-*)
                find "$cache" -maxdepth 1 -name "linux-image-*-${arch}_*.deb" \
                    ! -name "$(basename "$deb")" -delete
                ;;
        esac
    fi
    echo "$deb"
}

# Unpacks a .deb into a folder once per package version.
unpack() {  # deb folder
    if [ ! -f "$2/.unpacked" ] || [ "$(cat "$2/.unpacked")" != "$(basename "$1")" ]; then
        rm -rf "$2"
        mkdir -p "$2"
        dpkg-deb -x "$1" "$2"
        basename "$1" > "$2/.unpacked"
    fi
}

# The headers to build modules for a kernel: the host's installed ones for
# amd64; for another architecture the packages unpacked, with the build
# scripts of the host's kbuild package (host programs) in place of theirs.
kernel_headers() {  # arch abi
    local arch=$1 abi=$2
    if [ "$arch" = amd64 ]; then
        [ -d "/usr/src/linux-headers-$abi" ] || {
            echo "missing /usr/src/linux-headers-$abi (linux-headers-$abi)" >&2
            return 1
        }
        echo "/usr/src/linux-headers-$abi"
        return
    fi
    local common=${abi%-"$arch"}-common dir=$work/headers-$abi kbuild
    unpack "$(cached_deb "$arch" "linux-headers-$abi")" "$dir/arch"
    unpack "$(cached_deb "$arch" "linux-headers-$common")" "$dir/common"
    local tree=$dir/arch/usr/src/linux-headers-$abi
    kbuild=$(readlink "$tree/scripts" | sed -n 's|.*/\(linux-kbuild-[^/]*\)/scripts$|\1|p')
    [ -d "/usr/lib/$kbuild/scripts" ] || {
        echo "missing /usr/lib/$kbuild ($kbuild, the host's build scripts)" >&2
        return 1
    }
    local link
    for link in "$tree"/scripts "$tree"/tools "$dir"/common/usr/src/linux-headers-"$common"/scripts \
        "$dir"/common/usr/src/linux-headers-"$common"/tools; do
        [ -L "$link" ] && ln -sfn "/usr/lib/$kbuild/$(basename "$link")" "$link"
    done
    sed -i "s|^include .*/linux-headers-$common/Makefile|include $dir/common/usr/src/linux-headers-$common/Makefile|" \
        "$tree/Makefile"
    echo "$tree"
}

cross_prefix() {  # arch
    case $1 in
        amd64) echo "" ;;
        arm64) echo aarch64-linux-gnu- ;;
    esac
}

# The kernel of an architecture with its modules and ours (vimc patched, the
# I2C adapter, the test camera) in <work>/image-<abi>; sets kernel_image,
# kernel_tree and kernel_release.
prepare_kernel() {  # arch
    local arch=$1 abi headers
    abi=$(kernel_abi "$arch")
    [ -n "$abi" ] || { echo "apt offers no linux-image-$arch" >&2; return 1; }
    headers=$(kernel_headers "$arch" "$abi")
    echo "kernel $abi, source $(basename "$source_tar")"
    local image=$work/image-$abi
    unpack "$(cached_deb "$arch" "linux-image-$abi")" "$image"

    local vimc=$work/vimc-$abi patch_sum
    patch_sum=$(sha256sum < "$root/tests/real_kernel/vimc-kelvora.patch")
    if [ ! -f "$vimc/.patched" ] || [ "$(cat "$vimc/.patched")" != "$patch_sum" ]; then
        rm -rf "$vimc" "$work/source-$abi"
        mkdir -p "$work/source-$abi"
        tar -xJf "$source_tar" -C "$work/source-$abi" --wildcards '*/drivers/media/test-drivers/vimc/*'
        mv "$work/source-$abi"/*/drivers/media/test-drivers/vimc "$vimc"
        rm -rf "$work/source-$abi"
        patch -s -d "$vimc" -p1 < "$root/tests/real_kernel/vimc-kelvora.patch" || {
            echo "the vimc patch does not apply to $abi's source" >&2
            return 1
        }
        echo "$patch_sum" > "$vimc/.patched"
    fi
    local ours=$work/modules-$abi
    rm -rf "$ours"
    mkdir -p "$ours"
    cp "$root/tests/real_kernel/kelvora_i2c_test_adapter.c" \
        "$root/tests/real_kernel/kelvora_test_camera.c" "$root/tests/real_kernel/Kbuild" "$ours/"
    local dir
    for dir in "$vimc" "$ours"; do
        rm -f "$dir"/*.ko
        build 'Skipping BTF generation' \
            make -s -C "$headers" M="$dir" ARCH="${arch/amd64/x86}" \
            CROSS_COMPILE="$(cross_prefix "$arch")" CONFIG_VIDEO_VIMC=m -j"$jobs" modules
    done
    mkdir -p "$image/lib/modules/$abi/extra"
    cp "$vimc/vimc.ko" "$ours/kelvora_i2c_test_adapter.ko" "$ours/kelvora_test_camera.ko" \
        "$image/lib/modules/$abi/extra/"
    depmod -b "$image" "$abi"
    kernel_tree=$image
    kernel_release=$abi
    kernel_image=$image/boot/vmlinuz-$abi
}

# ---------------------------------------------------------------- userlands

# The tool chain file, compiler flags, dynamic loader and library folders
# of a userland.
userland_triplet() {  # userland
    case $1 in
        x86_64) echo x86_64-linux-gnu ;;
        arm64) echo aarch64-linux-gnu ;;
        armhf | armhf-time64) echo arm-linux-gnueabihf ;;
    esac
}

# The library built and installed for the userland, and the guest program
# built against the installed package; sets program, program_libs and
# program_sdk (the depth SDK's stand-in).
prepare_userland() {  # userland
    local userland=$1 triplet cmake_args=() flags=""
    triplet=$(userland_triplet "$userland")
    [ "$userland" = x86_64 ] ||
        cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake")
    # Debian 13's and 32-bit Raspberry Pi OS trixie's ABI.
    [ "$userland" = armhf-time64 ] && flags="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
    local library=$work/library-$userland prefix=$work/prefix-$userland check=$work/check-$userland
    cmake -S "$root" -B "$library" -G Ninja -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}" \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
        -DKELVORA_BUILD_TESTS=OFF -DKELVORA_BUILD_EXAMPLES=OFF >/dev/null
    build '^\[[0-9]+/[0-9]+\] ' cmake --build "$library" -j "$jobs"
    rm -rf "$prefix"
    cmake --install "$library" --prefix "$prefix" >/dev/null
    cmake -S "$root/tests/real_kernel" -B "$check" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        "${cmake_args[@]}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    build '^\[[0-9]+/[0-9]+\] ' cmake --build "$check"
    program=$check/kelvora_kernel_check
    program_sdk=$prefix/lib/kelvora-virtual/libsi4c.so
    program_libs=("$prefix/lib" "/usr/$triplet/lib" "/usr/lib/$triplet" "/lib/$triplet")
}

# The shared libraries a program needs, found in the given folders (its
# own NEEDED entries and theirs), and its dynamic loader.
needed_libraries() {  # program folder...
    local program=$1
    shift
    local queue=("$program") seen=" " item lib dir
    readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'
    while [ ${#queue[@]} -gt 0 ]; do
        item=${queue[0]}
        queue=("${queue[@]:1}")
        for lib in $(readelf -d "$item" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
            case $seen in *" $lib "*) continue ;; esac
            seen="$seen$lib "
            for dir in "$@"; do
                if [ -e "$dir/$lib" ]; then
                    echo "$dir/$lib"
                    queue+=("$dir/$lib")
                    break
                fi
            done
        done
    done
}

# A static busybox for the kernel's architecture.
busybox_for() {  # arch
    if [ "$1" = amd64 ]; then
        echo /bin/busybox
        return
    fi
    local dir=$work/busybox-$1
    unpack "$(cached_deb "$1" busybox-static)" "$dir"
    echo "$dir/bin/busybox"
}

# The initramfs of one kernel and userland: busybox, the modules each run
# loads (in dependency order), the program with the shared libraries it
# needs (in /lib/guest, the loader where the program asks for it), our init.
make_initramfs() {  # arch userland output
    local arch=$1 userland=$2 output=$3 fs=$work/initramfs-$1-$2
    rm -rf "$fs"
    mkdir -p "$fs"/{bin,dev,proc,sys,tmp,modules,usr/local/bin,lib/guest}
    cp "$(busybox_for "$arch")" "$fs/bin/busybox"
    if [[ $(readelf -l "$fs/bin/busybox") == *'program interpreter'* ]]; then
        echo "$(busybox_for "$arch") is not the static one (busybox-static)" >&2
        return 1
    fi
    ln -s busybox "$fs/bin/sh"
    local module path rel
    for module in vivid vimc i2c-dev kelvora_i2c_test_adapter kelvora_test_camera; do
        modprobe -d "$kernel_tree" -S "$kernel_release" --show-depends "$module" |
            sed -n 's/^insmod \([^ ]*\).*/\1/p' > "$fs/modules/$module.list.host"
        while read -r path; do
            rel=${path#"$kernel_tree"}
            mkdir -p "$fs$(dirname "$rel")"
            cp "$path" "$fs$rel"
            echo "$rel"
        done < "$fs/modules/$module.list.host" > "$fs/modules/$module.list"
        rm "$fs/modules/$module.list.host"
    done
    cp "$program" "$fs/usr/local/bin/"
    local first=1 lib
    while read -r lib; do
        if [ $first = 1 ]; then
            mkdir -p "$fs$(dirname "$lib")"
            # The loader path as the program names it, from the library
            # folders (the host has no loader of a foreign architecture).
            local found=""
            for dir in "${program_libs[@]}"; do
                [ -e "$dir/$(basename "$lib")" ] && { found=$dir/$(basename "$lib"); break; }
            done
            [ -n "$found" ] || found=$lib
            cp -L "$found" "$fs$lib"
            first=0
        else
            cp -L "$lib" "$fs/lib/guest/"
        fi
    done < <(needed_libraries "$program" "${program_libs[@]}")
    # The depth SDK's stand-in, which the 640 x 480 camera loads by its name.
    cp "$program_sdk" "$fs/lib/guest/"
    install -m 755 "$root/tests/real_kernel/init" "$fs/init"
    (cd "$fs" && find . | cpio -o -H newc --quiet | gzip -1) > "$output"
}

# ---------------------------------------------------------------- boots

# One boot under a time limit; a guest that hangs is killed and fails its
# run. Writes "<qemu status> <seconds>" to <log>.status.
boot() {  # arch kernel initramfs run log
    local arch=$1 kernel=$2 initrd=$3 run=$4 log=$5 start=$SECONDS rc=0 qemu console
    case $arch in
        amd64) qemu=(qemu-system-x86_64 -accel tcg) console=ttyS0 ;;
        arm64) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72) console=ttyAMA0 ;;
    esac
    timeout --kill-after=10 "$boot_timeout" "${qemu[@]}" -m 768 -smp 2 \
        -nographic -no-reboot -net none -monitor none -serial stdio -display none \
        -kernel "$kernel" -initrd "$initrd" \
        -append "console=$console quiet loglevel=${KELVORA_GUEST_LOGLEVEL:-4} panic=-1 kelvora.run=$run" \
        </dev/null >"$log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - start))" > "$log.status"
}

declare -A kernels=() initrds=()
boots=()
for target in "${targets[@]}"; do
    IFS=/ read -r arch userland runs <<< "$target"
    case "$arch/$userland" in
        amd64/x86_64 | arm64/arm64 | arm64/armhf | arm64/armhf-time64) ;;
        *)
            echo "unknown target '$target' (amd64/x86_64, arm64/arm64, arm64/armhf, arm64/armhf-time64)" >&2
            exit 2
            ;;
    esac
    if [ -z "${kernels[$arch]:-}" ]; then
        prepare_kernel "$arch"
        kernels[$arch]="$kernel_image $kernel_tree $kernel_release"
    fi
    read -r kernel_image kernel_tree kernel_release <<< "${kernels[$arch]}"
    prepare_userland "$userland"
    initrds[$arch/$userland]=$work/initramfs-$arch-$userland.gz
    make_initramfs "$arch" "$userland" "${initrds[$arch/$userland]}"
    IFS=, read -r -a names <<< "${runs:-$all_runs}"
    for run in "${names[@]}"; do
        boots+=("$arch/$userland/$run")
    done
done

# The boots, side by side: $KELVORA_BOOTS at once, else one per processor
# (at least two). More guests than processors would starve each other's
# paced sensors.
at_once=${KELVORA_BOOTS:-$(nproc)}
[ "$at_once" -ge 2 ] || at_once=2
running=0
for b in "${boots[@]}"; do
    IFS=/ read -r arch userland run <<< "$b"
    read -r kernel_image _ _ <<< "${kernels[$arch]}"
    boot "$arch" "$kernel_image" "${initrds[$arch/$userland]}" "$run" \
        "$work/$arch-$userland-$run.log" &
    running=$((running + 1))
    if [ "$running" -ge "$at_once" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

verdict=0
summary=()
for b in "${boots[@]}"; do
    IFS=/ read -r arch userland run <<< "$b"
    log=$work/$arch-$userland-$run.log
    read -r rc secs < "$log.status"
    echo
    echo "---- guest $b (${secs}s, qemu status $rc)"
    # The guest's lines from its first note on, without the firmware's.
    tr -d '\r' < "$log" |
        awk 'index($0, "== kernel") { f = 1; $0 = substr($0, index($0, "== kernel")) } f' || true
    line=$(tr -d '\r' < "$log" | grep -E "^real-kernel $run: [0-9]+ passed, [0-9]+ failed$" |
        tail -n 1 || true)
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        echo "FAILED: guest $b did not finish within ${boot_timeout}s (hang)"
        tr -d '\r' < "$log" | tail -n 30
        verdict=1
        line="real-kernel $run: hang"
    elif [ -z "$line" ]; then
        echo "FAILED: guest $b printed no verdict"
        tr -d '\r' < "$log" | tail -n 30
        verdict=1
        line="real-kernel $run: no verdict"
    elif [[ $line != *' 0 failed' ]]; then
        verdict=1
    fi
    summary+=("$arch/$userland ${line#real-kernel } (${secs}s)")
done
echo
printf '%s\n' "${summary[@]}"
exit $verdict
