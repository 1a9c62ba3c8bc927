// The depth kernel for x86 processors with AVX2: 256-bit registers.
#if defined(KELVORA_HQVGA_KERNEL_AVX2)

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Avx2, 32)

#endif
