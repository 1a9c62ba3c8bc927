// The depth kernel for every x86-64 processor (SSE2): 128-bit registers.
#if defined(KELVORA_HQVGA_KERNEL_SSE2)

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Sse2, 16)

#endif
