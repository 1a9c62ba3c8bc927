# What the Debian cross toolchain files share; each sets KELVORA_CROSS_TRIPLET,
# KELVORA_CROSS_PROCESSOR and KELVORA_CROSS_EMULATOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KELVORA_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KELVORA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVORA_CROSS_TRIPLET}-g++)

# Debian keeps the target's C library in /usr/<triplet> (cross packages) and
# the libraries of multiarch packages (libzstd-dev:arm64, ...) in
# /usr/lib/<triplet>, with their headers in /usr/include: the root "/" finds
# those through the library architecture, never the host's own libraries.
set(KELVORA_CROSS_SYSROOT /usr/${KELVORA_CROSS_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVORA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KELVORA_CROSS_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every test program through the emulator, which finds the
# dynamic loader in the cross packages' folder. The C library must come from
# there too, not from a multiarch libc6:<arch> that the loader would find
# through the host's ld.so.cache (a loader and C library of two builds crash
# at start), so the cross folder leads the search, and multiarch libraries
# (libzstd, liblz4) follow.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVORA_CROSS_EMULATOR} -L ${KELVORA_CROSS_SYSROOT}
  -E LD_LIBRARY_PATH=${KELVORA_CROSS_SYSROOT}/lib:/usr/lib/${KELVORA_CROSS_TRIPLET})

# The host has no GoogleTest for the target: build it from Debian's source
# package (libgtest-dev's /usr/src/googletest) with the tests.
if(NOT DEFINED KELVORA_GTEST_SOURCE_DIR AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(KELVORA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built with the tests")
endif()
