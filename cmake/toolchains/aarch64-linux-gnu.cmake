# Cross build for 64-bit ARM (Raspberry Pi 3/4/5 with a 64-bit system, Jetson,
# Radxa ROCK) with Debian's cross compiler; the tests run through user-mode
# emulation, with the target's system libraries from the cross packages.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(KELVORA_CROSS_TRIPLET aarch64-linux-gnu)
set(KELVORA_CROSS_PROCESSOR aarch64)
set(KELVORA_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
