// The vector depth kernels, one per instruction set. Each lives in its own
// source compiled with that instruction set's flags and exists only where the
// build targets that instruction set (KELVORA_HQVGA_KERNEL_<ISA> defined).
#pragma once

#include "device/hqvga_depth.hpp"

namespace Kelvora::hqvga {

void computeDepthAvx512(const uint8_t* capture, const DepthSettings& settings,
                        const DepthPlanes& out);
void computeDepthAvx2(const uint8_t* capture, const DepthSettings& settings,
                      const DepthPlanes& out);
void computeDepthSse2(const uint8_t* capture, const DepthSettings& settings,
                      const DepthPlanes& out);
void computeDepthNeon(const uint8_t* capture, const DepthSettings& settings,
                      const DepthPlanes& out);

}  // namespace Kelvora::hqvga
