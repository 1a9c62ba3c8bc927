// The depth kernel for every arm64 processor (Advanced SIMD): 128-bit registers.
#if defined(KELVORA_HQVGA_KERNEL_NEON)

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Neon, 16)

#endif
