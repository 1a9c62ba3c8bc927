// The body shared by the vector depth kernels, written as fixed-length loops
// over blocks of pixels that the compiler vectorises for the instruction set
// of the including source; only the atan2 call differs per instruction set.
//
// Include only from a kernel source. Everything here has internal linkage
// and uses no out-of-line library template, so no copy compiled for one
// instruction set can be chosen by the linker for a kernel built for another.
#pragma once

#include <cstring>

#include "device/hqvga_depth.hpp"

namespace Kelvora::hqvga {
namespace {

constexpr int kBlock = 16;
static_assert(kPixels % kBlock == 0, "kernels process whole blocks");

// Atan2 provides kLanes and apply(y, x, angle), a double-precision atan2 of
// kLanes values at a time.
template <class Atan2>
void computeDepthBlocks(const uint8_t* capture, const DepthSettings& settings,
                        const DepthPlanes& out) {
    static_assert(kBlock % Atan2::kLanes == 0, "a block holds whole vectors");
    const PhasePairing pairing = phasePairing(settings.range);
    const float metres_per_radian = metresPerRadian(settings.mod_freq);
    const unsigned shift = settings.sample_shift;
    constexpr size_t kFrameBytes = sizeof(uint16_t) * kPixels;
    const uint8_t* y_plus = capture + kFrameBytes * pairing.y_plus;
    const uint8_t* y_minus = capture + kFrameBytes * pairing.y_minus;
    const uint8_t* x_plus = capture + kFrameBytes * pairing.x_plus;
    const uint8_t* x_minus = capture + kFrameBytes * pairing.x_minus;

    for (int i = 0; i < kPixels; i += kBlock) {
        const size_t offset = sizeof(uint16_t) * i;
        uint16_t yp[kBlock], ym[kBlock], xp[kBlock], xm[kBlock];
        std::memcpy(yp, y_plus + offset, sizeof yp);
        std::memcpy(ym, y_minus + offset, sizeof ym);
        std::memcpy(xp, x_plus + offset, sizeof xp);
        std::memcpy(xm, x_minus + offset, sizeof xm);

        alignas(64) double ys[kBlock];
        alignas(64) double xs[kBlock];
        alignas(64) double angle[kBlock];
        for (int j = 0; j < kBlock; ++j) {
            const int32_t y = decodeSample(yp[j], shift) - decodeSample(ym[j], shift);
            const int32_t x = decodeSample(xp[j], shift) - decodeSample(xm[j], shift);
            ys[j] = y;
            xs[j] = x;
            // x and y are multiples of 16 of magnitude below 2^15: x*x + y*y
            // fits an int32 and is exact in float, and the float square root
            // rounds exactly as the double one rounded to float would.
            const float a = 0.5f * __builtin_sqrtf(static_cast<float>(x * x + y * y));
            out.amplitude[i + j] = a;
            out.confidence[i + j] = a;
        }
        for (int j = 0; j < kBlock; j += Atan2::kLanes) Atan2::apply(ys + j, xs + j, angle + j);
        for (int j = 0; j < kBlock; ++j) {
            float phase = static_cast<float>(angle[j]);
            phase = phase < 0.0f ? phase + kTwoPi : phase;
            out.depth[i + j] = (phase * metres_per_radian) * kMillimetresPerMetre;
        }
    }
}

}  // namespace
}  // namespace Kelvora::hqvga

// Defines computeDepth<Name> (declared in hqvga_depth_kernels.hpp) on
// `atan2`, a vector atan2 of `lanes` doubles loaded with `load` and stored
// with `store`.
#define KELVORA_HQVGA_DEPTH_KERNEL(Name, lanes, load, store, atan2)                \
    namespace Kelvora::hqvga {                                                     \
    namespace {                                                                    \
    struct Atan2##Name {                                                           \
        static constexpr int kLanes = lanes;                                       \
        static void apply(const double* y, const double* x, double* angle) {       \
            store(angle, atan2(load(y), load(x)));                                 \
        }                                                                          \
    };                                                                             \
    }                                                                              \
    void computeDepth##Name(const uint8_t* capture, const DepthSettings& settings, \
                            const DepthPlanes& out) {                              \
        computeDepthBlocks<Atan2##Name>(capture, settings, out);                   \
    }                                                                              \
    }
