# shellcheck shell=bash
# root, out and jobs are common.sh's, which every stage sources first.
# shellcheck disable=SC2154
# The whole C++ suite cross-compiled for an ARM target and run under
# user-mode emulation (sourced by the cpp-arm64 and cpp-armhf stages, after
# common.sh), and the model of the ARM cores that the bench stage prints.
# Release optimisation, with assertions kept.

# Installs what a cross build for the target needs and configures it in
# $out/<preset>; the suite and the bench stage's model of the ARM
# cores share the build.
configure_cross_build() {  # triplet preset (also the build folder's name)
    local triplet=$1 build="$out/$2"
    # The libraries the virtual board's replay links, for the target.
    local arch
    case $triplet in
        aarch64-*) arch=arm64 ;;
        arm-*) arch=armhf ;;
    esac
    ensure_apt_packages "g++-$triplet" qemu-user libgtest-dev
    ensure_foreign_architecture "$arch"
    ensure_apt_packages "libzstd-dev:$arch" "liblz4-dev:$arch"
    (cd "$root" && cmake --preset "$2" -B "$build")
}

run_cross_suite() {  # triplet preset (also the build folder's name)
    local triplet=$1 name=$2 build="$out/$2"
    if [ "$(uname -m)" != x86_64 ]; then
        echo "not an x86_64 machine: the $name suite runs natively on its own board"
        return 0
    fi
    configure_cross_build "$triplet" "$name"
    cmake --build "$build" -j "$jobs"
    # The tests mostly wait on the paced virtual sensor, so twice as many run
    # as there are compile jobs; each keeps its own generous time-out. Under
    # emulation on a loaded machine a test that paces frames can miss one
    # (the replay test's 50 ms steps did under qemu-arm at load 48), so a
    # failed program runs once more; a real fault fails both times.
    # Tests labelled realtime need the camera to keep up with a fast virtual
    # sensor and run natively only (cpp-asan, cpp-tsan): emulated, the camera
    # computes about 20 depth frames a second on arm64 and 5 on armhf.
    ctest --test-dir "$build" -j "$(( jobs * 2 ))" --output-on-failure --repeat until-pass:2 \
        -LE realtime
    echo "not run under emulation (they need real-time speed):" \
        "$(ctest --test-dir "$build" -N -L realtime | sed -n 's/^ *Test *#[0-9]*: //p' | xargs)"
    if [[ $triplet == arm-* ]]; then
        # 32-bit ARM without NEON (the emulator's Cortex-R5F: VFPv3, no
        # Advanced SIMD): the kernels must leave their NEON code unused, the
        # scalar code computing the depth and unpacking the samples.
        local test
        for test in hqvga_depth_exactness_test csi_converters_test hqvga_device_test; do
            qemu-arm -cpu cortex-r5f -L "/usr/$triplet" \
                -E "LD_LIBRARY_PATH=/usr/$triplet/lib:/usr/lib/$triplet" "$build/bin/$test" |
                tail -n 3
        done
    fi
}

# The model of the ARM cores (bench/arm_model, docs/arm-model.md): each
# kernel's instructions a run under the emulator and, on arm64, its cycles
# from llvm-mca's models of the boards' cores, as ratio lines.
run_arm_model() {  # triplet build-folder-name
    local triplet=$1 name=$2 build="$out/$2"
    if [ "$(uname -m)" != x86_64 ]; then
        echo "not an x86_64 machine: no emulated model of the $name cores"
        return 0
    fi
    configure_cross_build "$triplet" "$name" >/dev/null
    cmake --build "$build" -j "$jobs" --target kelvora_kernel_model
    # llvm-19: LLVM 14's llvm-mca (Debian's default) gives the Cortex-A76
    # the Cortex-A57's model; 19 has the Neoverse N1's, the A76's design.
    ensure_apt_packages gcc llvm-19
    local plugin="$out/arm-model/libblock_profile.so"
    mkdir -p "$out/arm-model"
    gcc -O2 -shared -fPIC -Wall -Wextra -Werror -o "$plugin" \
        "$root/bench/arm_model/block_profile_plugin.c"
    local model=(--arch "$name" --harness "$build/bin/kelvora_kernel_model" --plugin "$plugin"
                 --sysroot "/usr/$triplet" --triplet "$triplet" --jobs "$jobs")
    case $triplet in
        aarch64-*)
            model+=(--emulator qemu-aarch64 --cpu cortex-a72 --llvm-bin /usr/lib/llvm-19/bin
                    --core cortex-a72=cortex-a72 --core cortex-a76=neoverse-n1) ;;
        arm-*)
            model+=(--emulator qemu-arm --cpu cortex-a15) ;;
    esac
    "${python:-python3}" "$root/bench/arm_model/model.py" "${model[@]}"
}
