// The depth kernel for ARM processors with Advanced SIMD (every arm64 one,
// and 32-bit ones that have NEON): 128-bit registers. On 32-bit ARM the
// vector float and double work runs on the scalar floating-point unit (NEON
// there has no double lanes and flushes float subnormals), the integer work
// on NEON.
#if defined(KELVORA_HQVGA_KERNEL_NEON)

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Neon, 16)

#endif
