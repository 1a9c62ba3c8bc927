// The depth kernel for x86 processors with AVX2 and FMA: 4 atan2 lanes at a time.
#if defined(KELVORA_HQVGA_KERNEL_AVX2)

#include <immintrin.h>
#include <sleef.h>

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Avx2, 8, 4, _mm256_loadu_pd, _mm256_storeu_pd, Sleef_atan2d4_u35avx2)

#endif
