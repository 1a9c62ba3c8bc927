// The depth kernel for x86 processors with AVX-512F: 512-bit registers.
#if defined(KELVORA_HQVGA_KERNEL_AVX512)

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Avx512, 64)

#endif
