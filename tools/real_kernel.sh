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
# qemu-system-aarch64 -M virt -cpu cortex-a72), each the distribution's
# kernel or a series apt offers (amd64@6.12: linux-image-6.12-amd64), with a
# flavour (arm64@6.12-16k: linux-image-6.12-arm64-16k, booted on a
# cortex-a76).
# Userlands: x86_64 on amd64; arm64, armhf and armhf-time64 (armhf with a
# 64-bit time_t) on arm64. Default: $KELVORA_REAL_KERNEL_TARGETS, else the
# default_targets below. A kernel whose vimc our patch does not apply to
# ends the script with one line saying so when a target runs media on it.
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
# What the stage runs by default: Debian 12's kernel (6.1) with every
# userland and run, and its newer 6.12 kernel, to whose vimc our patch does
# not apply (no media run there), with 4K pages and with the 16K pages of a
# Raspberry Pi 5 (where 32-bit programs do not start).
default_targets=(
    amd64/x86_64 arm64/arm64 arm64/armhf arm64/armhf-time64
    "amd64@6.12/x86_64/jetson,faults,boards" "arm64@6.12/arm64/jetson,boards"
    "arm64@6.12-16k/arm64/jetson,boards"
)
if [ ${#targets[@]} -eq 0 ]; then
    if [ -n "${KELVORA_REAL_KERNEL_TARGETS:-}" ]; then
        read -r -a targets <<< "$KELVORA_REAL_KERNEL_TARGETS"
    else
        targets=("${default_targets[@]}")
    fi
fi
all_runs=jetson,faults,media,boards
jobs=${KELVORA_JOBS:-4}
boot_timeout=${KELVORA_BOOT_TIMEOUT:-240}
mkdir -p "$work"
work=$(cd "$work" && pwd)

cache=${KELVORA_KERNEL_CACHE:-/var/cache/kelvora-real-kernel}
mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache=$work/debs
mkdir -p "$cache"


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

# The kernel ABI apt offers now for the architecture and series: the
# meta-package linux-image-<arch> (the distribution's kernel) or
# linux-image-<series>-<arch> names it in its dependency.
offered_abi() {  # arch flavour meta-package
    kernel_apt "$1" apt-cache depends "$3" 2>/dev/null |
        sed -n "s/^ *Depends: linux-image-\([0-9][^ ]*-$2\)$/\1/p" | head -n 1
}
kernel_abi() {  # arch flavour [series]
    local arch=$1 flavour=$2 meta=linux-image-${3:+$3-}$2 abi
    abi=$(offered_abi "$arch" "$flavour" "$meta")
    if [ -z "$abi" ] && [ "$arch" != amd64 ]; then
        local state=$cache/apt-$arch
        mkdir -p "$state/state/lists/partial" "$state/cache/archives/partial"
        touch "$state/state/status"
        kernel_apt "$arch" apt-get -q update >/dev/null
        abi=$(offered_abi "$arch" "$flavour" "$meta")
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
kernel_headers() {  # arch flavour abi
    local arch=$1 flavour=$2 abi=$3
    if [ -d "/usr/src/linux-headers-$abi" ]; then
        echo "/usr/src/linux-headers-$abi"
        return
    fi
    local common=${abi%-"$flavour"}-common dir=$work/headers-$abi kbuild
    unpack "$(cached_deb "$arch" "linux-headers-$abi")" "$dir/arch"
    unpack "$(cached_deb "$arch" "linux-headers-$common")" "$dir/common"
    local tree=$dir/arch/usr/src/linux-headers-$abi
    kbuild=$(readlink "$tree/scripts" | sed -n 's|.*/\(linux-kbuild-[^/]*\)/scripts$|\1|p')
    # The build scripts are host programs: the host's own package where it is
    # installed, else that package for the host, unpacked.
    local scripts=/usr/lib/$kbuild
    if [ ! -d "$scripts/scripts" ]; then
        unpack "$(cached_deb amd64 "$kbuild")" "$work/$kbuild"
        scripts=$work/$kbuild/usr/lib/$kbuild
    fi
    local link
    for link in "$tree"/scripts "$tree"/tools "$dir"/common/usr/src/linux-headers-"$common"/scripts \
        "$dir"/common/usr/src/linux-headers-"$common"/tools; do
        [ -L "$link" ] && ln -sfn "$scripts/$(basename "$link")" "$link"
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

# vimc's source from the kernel's source package, patched, in <work>/vimc-<abi>:
# 0, or 1 after one line saying what is missing or that the patch does not
# apply.
patched_vimc() {  # abi
    local abi=$1 version vimc=$work/vimc-$1 source_tar patch_sum
    version=$(echo "$abi" | sed -n 's/^\([0-9]*\.[0-9]*\).*/\1/p')
    # The installed source package, else that package unpacked from the cache.
    source_tar=/usr/src/linux-source-$version.tar.xz
    if [ ! -f "$source_tar" ]; then
        unpack "$(cached_deb amd64 "linux-source-$version")" "$work/linux-source-$version"
        source_tar=$work/linux-source-$version/usr/src/linux-source-$version.tar.xz
    fi
    patch_sum=$(sha256sum < "$root/tests/real_kernel/vimc-kelvora.patch")
    [ -f "$vimc/.patched" ] && [ "$(cat "$vimc/.patched")" = "$patch_sum" ] && return 0
    rm -rf "$vimc" "$work/source-$abi"
    mkdir -p "$work/source-$abi"
    tar -xJf "$source_tar" -C "$work/source-$abi" --wildcards '*/drivers/media/test-drivers/vimc/*'
    mv "$work/source-$abi"/*/drivers/media/test-drivers/vimc "$vimc"
    rm -rf "$work/source-$abi"
    if ! patch -s -f -d "$vimc" -p1 < "$root/tests/real_kernel/vimc-kelvora.patch" >/dev/null 2>&1; then
        echo "tests/real_kernel/vimc-kelvora.patch does not apply to the vimc of $abi ($(basename "$source_tar"))" >&2
        rm -rf "$vimc"
        return 1
    fi
    echo "$patch_sum" > "$vimc/.patched"
}

# The kernel of an architecture and series with its modules and ours (the
# I2C adapter, the test camera, and vimc patched when a run needs it) in
# <work>/image-<abi>; sets kernel_image, kernel_tree and kernel_release.
prepare_kernel() {  # arch flavour series with-vimc
    local arch=$1 flavour=$2 series=$3 with_vimc=$4 abi headers
    abi=$(kernel_abi "$arch" "$flavour" "$series")
    [ -n "$abi" ] || { echo "apt offers no linux-image-${series:+$series-}$flavour" >&2; return 1; }
    headers=$(kernel_headers "$arch" "$flavour" "$abi")
    echo "kernel $abi"
    local image=$work/image-$abi
    unpack "$(cached_deb "$arch" "linux-image-$abi")" "$image"

    local ours=$work/modules-$abi dirs=()
    rm -rf "$ours"
    mkdir -p "$ours"
    cp "$root/tests/real_kernel/kelvora_i2c_test_adapter.c" \
        "$root/tests/real_kernel/kelvora_test_camera.c" "$root/tests/real_kernel/Kbuild" "$ours/"
    dirs+=("$ours")
    if [ "$with_vimc" = 1 ]; then
        patched_vimc "$abi"
        dirs+=("$work/vimc-$abi")
    fi
    local dir
    mkdir -p "$image/lib/modules/$abi/extra"
    for dir in "${dirs[@]}"; do
        rm -f "$dir"/*.ko
        build 'Skipping BTF generation' \
            make -s -C "$headers" M="$dir" ARCH="${arch/amd64/x86}" \
            CROSS_COMPILE="$(cross_prefix "$arch")" CONFIG_VIDEO_VIMC=m -j"$jobs" modules
        cp "$dir"/*.ko "$image/lib/modules/$abi/extra/"
    done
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
    (cd "$root" && cmake --preset real-kernel -B "$library" "${cmake_args[@]}" \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null)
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
    local arch=$1 userland=$2 output=$3 fs=${3%.gz}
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
        # vimc only where a run needs it; a run that loads a module missing
        # here fails on it.
        modprobe -d "$kernel_tree" -S "$kernel_release" --show-depends "$module" 2>/dev/null |
            sed -n 's/^insmod \([^ ]*\).*/\1/p' > "$fs/modules/$module.list.host" || true
        if [ ! -s "$fs/modules/$module.list.host" ]; then
            rm "$fs/modules/$module.list.host"
            continue
        fi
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
# run. A kernel that panics before the guest program starts (seen under
# emulation on a loaded host: an int3 trap while the kernel patches its own
# code early in boot) is booted once more, and both logs are kept. Writes
# "<qemu status> <seconds>" to <log>.status.
boot() {  # flavour kernel initramfs run log
    local log=$5 try
    for try in 1 2; do
        boot_once "$@"
        grep -q "== kernel" "$log" || ! grep -q "Kernel panic" "$log" || [ "$try" -eq 2 ] || {
            mv "$log" "$log.panic"
            continue
        }
        break
    done
    if [ -f "$log.panic" ]; then
        { echo "(the first boot panicked before the guest program started; booted again)"; cat "$log"; } \
            > "$log.again" && mv "$log.again" "$log"
    fi
}

boot_once() {  # flavour kernel initramfs run log
    local flavour=$1 kernel=$2 initrd=$3 run=$4 log=$5 start=$SECONDS rc=0 qemu console
    case $flavour in
        amd64) qemu=(qemu-system-x86_64 -accel tcg) console=ttyS0 ;;
        arm64) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72) console=ttyAMA0 ;;
        # The Cortex-A72 has no 16K translation granule.
        arm64-16k) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a76) console=ttyAMA0 ;;
    esac
    timeout --kill-after=10 "$boot_timeout" "${qemu[@]}" -m 768 -smp 2 \
        -nographic -no-reboot -net none -monitor none -serial stdio -display none \
        -kernel "$kernel" -initrd "$initrd" \
        -append "console=$console quiet loglevel=${KELVORA_GUEST_LOGLEVEL:-4} panic=-1 kelvora.run=$run" \
        </dev/null >"$log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - start))" > "$log.status"
}

# Which kernels need vimc: those with a target that runs "media".
declare -A kernels=() initrds=() needs_vimc=()
for target in "${targets[@]}"; do
    IFS=/ read -r kernel userland runs <<< "$target"
    case ",${runs:-$all_runs}," in *,media,*) needs_vimc[$kernel]=1 ;; esac
done
boots=()
for target in "${targets[@]}"; do
    IFS=/ read -r kernel userland runs <<< "$target"
    # <arch>[@<series>[-<flavour>]]: arm64@6.12-16k is linux-image-6.12-arm64-16k.
    arch=${kernel%@*}
    series=
    [[ $kernel == *@* ]] && series=${kernel#*@}
    flavour=$arch
    if [[ $series == *-* ]]; then
        flavour=$arch-${series#*-}
        series=${series%%-*}
    fi
    case "$arch/$userland" in
        amd64/x86_64 | arm64/arm64 | arm64/armhf | arm64/armhf-time64) ;;
        *)
            echo "unknown target '$target' (<kernel>/<userland>: amd64/x86_64, arm64/arm64, arm64/armhf or arm64/armhf-time64, a kernel with its series as in amd64@6.12)" >&2
            exit 2
            ;;
    esac
    if [ -z "${kernels[$kernel]:-}" ]; then
        prepare_kernel "$arch" "$flavour" "$series" "${needs_vimc[$kernel]:-0}"
        kernels[$kernel]="$kernel_image $kernel_tree $kernel_release $flavour"
    fi
    read -r kernel_image kernel_tree kernel_release _ <<< "${kernels[$kernel]}"
    prepare_userland "$userland"
    initrds[$kernel/$userland]=$work/initramfs-$kernel_release-$userland.gz
    make_initramfs "$arch" "$userland" "${initrds[$kernel/$userland]}"
    IFS=, read -r -a names <<< "${runs:-$all_runs}"
    for run in "${names[@]}"; do
        boots+=("$kernel/$userland/$run")
    done
done

# The boots, side by side: $KELVORA_BOOTS at once, else one per two
# processors (each guest has two), at least two. More guests than that
# starve each other's paced sensors and time-sensitive checks.
at_once=${KELVORA_BOOTS:-$(( $(nproc) / 2 ))}
[ "$at_once" -ge 2 ] || at_once=2
running=0
for b in "${boots[@]}"; do
    IFS=/ read -r kernel userland run <<< "$b"
    read -r kernel_image _ _ flavour <<< "${kernels[$kernel]}"
    boot "$flavour" "$kernel_image" "${initrds[$kernel/$userland]}" "$run" \
        "$work/$kernel-$userland-$run.log" &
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
    IFS=/ read -r kernel userland run <<< "$b"
    log=$work/$kernel-$userland-$run.log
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
    summary+=("$kernel/$userland ${line#real-kernel } (${secs}s)")
done
echo
printf '%s\n' "${summary[@]}"
exit $verdict
