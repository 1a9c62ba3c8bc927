// The depth kernel for every x86-64 processor: 2 atan2 lanes at a time.
#if defined(KELVORA_HQVGA_KERNEL_SSE2)

#include <emmintrin.h>
#include <sleef.h>

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Sse2, 4, 2, _mm_loadu_pd, _mm_storeu_pd, Sleef_atan2d2_u35sse2)

#endif
