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

// Vectors of one block of pixels. A block is as many pixels as one register
// holds floats, so comparisons stay vector code (the compiler splits wider
// comparisons into scalar ones).
template <int kBlock>
struct BlockTypes {
    typedef uint16_t U16 __attribute__((vector_size(sizeof(uint16_t) * kBlock)));
    typedef uint32_t U32 __attribute__((vector_size(sizeof(uint32_t) * kBlock)));
    typedef int32_t I32 __attribute__((vector_size(sizeof(int32_t) * kBlock)));
    typedef float F32 __attribute__((vector_size(sizeof(float) * kBlock)));
    typedef double F64 __attribute__((vector_size(sizeof(double) * kBlock)));
};

// Atan2 provides kBlock (floats per register), kLanes and apply(y, x, angle),
// a double-precision atan2 of kLanes values at a time.
template <class Atan2>
void computeDepthBlocks(const uint8_t* capture, const DepthSettings& settings,
                        const DepthPlanes& out) {
    constexpr int kBlock = Atan2::kBlock;
    using U16Block = typename BlockTypes<kBlock>::U16;
    using U32Block = typename BlockTypes<kBlock>::U32;
    using I32Block = typename BlockTypes<kBlock>::I32;
    using F32Block = typename BlockTypes<kBlock>::F32;
    using F64Block = typename BlockTypes<kBlock>::F64;
    static_assert(kPixels % kBlock == 0, "kernels process whole blocks");
    static_assert(kBlock % Atan2::kLanes == 0, "a block holds whole vectors");
    const PhasePairing pairing = phasePairing(settings.range);
    const float metres_per_radian = metresPerRadian(settings.mod_freq);
    const unsigned shift = settings.sample_shift;
    constexpr size_t kFrameBytes = sizeof(uint16_t) * kPixels;
    const uint8_t* y_plus = capture + kFrameBytes * pairing.y_plus;
    const uint8_t* y_minus = capture + kFrameBytes * pairing.y_minus;
    const uint8_t* x_plus = capture + kFrameBytes * pairing.x_plus;
    const uint8_t* x_minus = capture + kFrameBytes * pairing.x_minus;
    float* depth = out.depth;
    float* amplitude = out.amplitude;
    float* confidence = out.confidence;

    for (int i = 0; i < kPixels; i += kBlock) {
        const size_t offset = sizeof(uint16_t) * i;
        // The decoded samples of one frame: the low 11 bits of the shifted
        // word, sign-extended and times 16, as decodeSample gives them.
        I32Block s[4];
        const uint8_t* frames[4] = {y_plus, y_minus, x_plus, x_minus};
        for (int k = 0; k < 4; ++k) {
            U16Block words;
            std::memcpy(&words, frames[k] + offset, sizeof words);
            const U32Block t = (__builtin_convertvector(words, U32Block) >> shift) << 21;
            s[k] = (I32Block)t >> 17;
        }
        const I32Block y = s[0] - s[1];
        const I32Block x = s[2] - s[3];

        // x and y are multiples of 16 of magnitude below 2^15: x*x + y*y fits
        // an int32 and is exact in float, and the float square root rounds as
        // the double one rounded to float would.
        F32Block a = __builtin_convertvector(x * x + y * y, F32Block);
        for (int j = 0; j < kBlock; ++j) a[j] = __builtin_sqrtf(a[j]);
        a *= 0.5f;
        std::memcpy(amplitude + i, &a, sizeof a);
        std::memcpy(confidence + i, &a, sizeof a);

        alignas(64) double ys[kBlock];
        alignas(64) double xs[kBlock];
        alignas(64) double angle[kBlock];
        const F64Block yd = __builtin_convertvector(y, F64Block);
        const F64Block xd = __builtin_convertvector(x, F64Block);
        std::memcpy(ys, &yd, sizeof ys);
        std::memcpy(xs, &xd, sizeof xs);
        for (int j = 0; j < kBlock; j += Atan2::kLanes) Atan2::apply(ys + j, xs + j, angle + j);
        F64Block angle_block;
        std::memcpy(&angle_block, angle, sizeof angle_block);

        F32Block phase = __builtin_convertvector(angle_block, F32Block);
        // Adds 2 pi where the phase is negative and +0 elsewhere, which leaves
        // those lanes unchanged; a mask keeps this vector code on every
        // instruction set.
        const I32Block negative = phase < 0.0f;
        const I32Block two_pi_bits = negative & __builtin_bit_cast(int32_t, kTwoPi);
        phase += (F32Block)two_pi_bits;
        const F32Block d = (phase * metres_per_radian) * kMillimetresPerMetre;
        std::memcpy(depth + i, &d, sizeof d);
    }
}

}  // namespace
}  // namespace Kelvora::hqvga

// Defines computeDepth<Name> (declared in hqvga_depth_kernels.hpp) on
// `atan2`, a vector atan2 of `lanes` doubles loaded with `load` and stored
// with `store`, in blocks of `block` pixels.
#define KELVORA_HQVGA_DEPTH_KERNEL(Name, block, lanes, load, store, atan2)         \
    namespace Kelvora::hqvga {                                                     \
    namespace {                                                                    \
    struct Atan2##Name {                                                           \
        static constexpr int kBlock = block;                                       \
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
