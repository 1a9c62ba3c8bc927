// What the processor offers beyond its architecture's baseline, for the
// vector kernels that choose themselves at run time.
#pragma once

#if defined(__arm__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace Kelvora {

// Whether the processor runs Advanced SIMD (NEON): part of every arm64
// processor; optional on 32-bit ARM, where the kernel says so in the
// auxiliary vector's hardware capabilities.
inline bool processorHasNeon() {
#if defined(__aarch64__)
    return true;
#elif defined(__arm__) && defined(__linux__)
    constexpr unsigned long kHwcapNeon = 1ul << 12;  // HWCAP_NEON of the kernel's ARM ABI
    return (getauxval(AT_HWCAP) & kHwcapNeon) != 0;
#else
    return false;
#endif
}

}  // namespace Kelvora
