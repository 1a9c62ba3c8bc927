# What the Debian cross toolchain files share; each sets KELVORA_CROSS_TRIPLET,
# KELVORA_CROSS_PROCESSOR and KELVORA_CROSS_EMULATOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KELVORA_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KELVORA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVORA_CROSS_TRIPLET}-g++)

# Debian keeps the target's libraries in /usr/<triplet> (cross packages) and
# in /usr/lib/<triplet> (multiarch packages such as python3-dev:arm64).
set(KELVORA_CROSS_SYSROOT /usr/${KELVORA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KELVORA_CROSS_SYSROOT} /usr/lib/${KELVORA_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every test program through the emulator, which finds the
# dynamic loader and libraries in the cross packages' folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVORA_CROSS_EMULATOR} -L ${KELVORA_CROSS_SYSROOT})

# The host has no GoogleTest for the target: build it from Debian's source
# package (libgtest-dev's /usr/src/googletest) with the tests.
if(NOT DEFINED KELVORA_GTEST_SOURCE_DIR AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(KELVORA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built with the tests")
endif()
