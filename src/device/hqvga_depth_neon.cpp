// The depth kernel for every arm64 processor (Advanced SIMD): 2 atan2 lanes at a time.
#if defined(KELVORA_HQVGA_KERNEL_NEON)

#include <arm_neon.h>
#include <sleef.h>

#include "device/hqvga_depth_block.hpp"
#include "device/hqvga_depth_kernels.hpp"

KELVORA_HQVGA_DEPTH_KERNEL(Neon, 4, 2, vld1q_f64, vst1q_f64, Sleef_atan2d2_u35advsimd)

#endif
