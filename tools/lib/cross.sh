# shellcheck shell=bash
# root, out and jobs are common.sh's, which every stage sources first.
# shellcheck disable=SC2154
# The whole C++ suite cross-compiled for an ARM target and run under
# user-mode emulation (sourced by the cpp-arm64 and cpp-armhf stages, after
# common.sh). Release optimisation, with assertions kept.
run_cross_suite() {  # triplet build-folder-name
    local triplet=$1 name=$2 build="$out/$2"
    if [ "$(uname -m)" != x86_64 ]; then
        echo "not an x86_64 machine: the $name suite runs natively on its own board"
        return 0
    fi
    # The libraries the virtual board's replay links, for the target.
    local arch
    case $triplet in
        aarch64-*) arch=arm64 ;;
        arm-*) arch=armhf ;;
    esac
    ensure_apt_packages "g++-$triplet" qemu-user libgtest-dev
    ensure_foreign_architecture "$arch"
    ensure_apt_packages "libzstd-dev:$arch" "liblz4-dev:$arch"
    cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DCMAKE_C_FLAGS_RELEASE=-O2
    cmake --build "$build" -j "$jobs"
    # The tests mostly wait on the paced virtual sensor, so twice as many run
    # as there are compile jobs; each keeps its own generous time-out. Under
    # emulation on a loaded machine a test that paces frames can miss one
    # (the replay test's 50 ms steps did under qemu-arm at load 48), so a
    # failed program runs once more; a real fault fails both times.
    # Tests that need the camera to keep up with a fast virtual sensor run
    # natively only (cpp-asan, cpp-tsan): emulated, the camera computes about
    # 20 depth frames a second on arm64 and 5 on armhf.
    local realtime=(
        'CsiKernelBehaviour.*'    # more than 10 good frames in 0.4 s at 100 frames/s
        'CsiEndToEnd.CaptureThreadWakesAboutOncePerMeasurement'  # no frame dropped
    )
    local IFS=:
    # The emulator hands the environment to the test programs.
    GTEST_FILTER="-${realtime[*]}" \
        ctest --test-dir "$build" -j "$(( jobs * 2 ))" --output-on-failure --repeat until-pass:2
    echo "not run under emulation (they need real-time speed): ${realtime[*]}"
}
