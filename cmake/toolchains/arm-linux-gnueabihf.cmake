# Cross build for 32-bit ARM with hardware floating point (armhf: Raspberry Pi
# OS 32-bit, older boards): unsigned char, 32-bit long, size_t and pointers.
# The tests run through user-mode emulation.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(KELVORA_CROSS_TRIPLET arm-linux-gnueabihf)
set(KELVORA_CROSS_PROCESSOR armv7l)
set(KELVORA_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
# GCC notes that the passing of some standard-library types changed in GCC
# 7.1; everything here is built by one compiler, so the note is noise.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
