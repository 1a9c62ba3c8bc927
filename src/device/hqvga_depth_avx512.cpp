// The depth kernel for x86 processors with AVX-512F: 8 atan2 lanes at a time.
#if defined(KELVORA_HQVGA_KERNEL_AVX512)

#include <immintrin.h>
#include <sleef.h>

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Avx512, 16, 8, _mm512_loadu_pd, _mm512_storeu_pd,
                           Sleef_atan2d8_u35avx512f)

#endif
