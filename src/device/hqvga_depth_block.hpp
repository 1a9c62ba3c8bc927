// The body shared by the vector depth kernels, written once with vector
// extensions and compiled per instruction set by the including source.
//
// Include only from a kernel source. Everything here has internal linkage
// and uses no out-of-line library template, so no copy compiled for one
// instruction set can be chosen by the linker for a kernel built for another.
#pragma once

#include <cstring>

#include "device/hqvga_depth.hpp"

namespace Kelvora::hqvga {
namespace {

// Vectors of kLanes elements.
template <int kLanes>
struct LaneTypes {
    typedef uint16_t U16 __attribute__((vector_size(sizeof(uint16_t) * kLanes)));
    typedef uint32_t U32 __attribute__((vector_size(sizeof(uint32_t) * kLanes)));
    typedef int32_t I32 __attribute__((vector_size(sizeof(int32_t) * kLanes)));
    typedef int64_t I64 __attribute__((vector_size(sizeof(int64_t) * kLanes)));
    typedef float F32 __attribute__((vector_size(sizeof(float) * kLanes)));
    typedef double F64 __attribute__((vector_size(sizeof(double) * kLanes)));
};

// Q of atan(t) = t + t^3 Q(t^2) on |t| <= tan(pi/8), lowest order first: a
// minimax fit of the relative error, regenerated (and its error measured) by
// tools/fit_atan_polynomial.py. Evaluated as below in double without fused
// multiply-add, the whole atan2 is within 1.8 ulp of the exact angle over
// every input the sensor delivers, while no exact angle comes within 154 ulp
// of a point where rounding to float changes: so the float depth equals the
// one from a correctly rounded atan2.
constexpr double kAtanCoefficients[] = {
    -0.3333333333333015,   0.19999999999088972,  -0.14285714195262444, 0.11111106653628762,
    -0.0909078241333513,   0.07690068311486242,  -0.06641121274615369, 0.056925393614658024,
    -0.043590961428894584, 0.021259853247423716,
};
constexpr int kAtanTerms = sizeof kAtanCoefficients / sizeof kAtanCoefficients[0];
constexpr double kTanPi8 = 0.41421356237309503;
constexpr double kPi4 = 0.7853981633974483;
constexpr double kPi2 = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

// Q(z) by Estrin's scheme: pairs of terms, then pairs of pairs with z^2, z^4,
// ..., so the chain of dependent operations grows with the logarithm of the
// degree rather than with the degree (the kernels are bound by that chain).
template <class F64>
[[gnu::always_inline]] inline F64 atanPolynomial(F64 z) {
    constexpr int kPairs = (kAtanTerms + 1) / 2;
    F64 terms[kPairs];
    for (int k = 0; k < kPairs; ++k) {
        terms[k] = 2 * k + 1 < kAtanTerms
                       ? kAtanCoefficients[2 * k] + kAtanCoefficients[2 * k + 1] * z
                       : F64{} + kAtanCoefficients[2 * k];
    }
    F64 power = z;
    for (int n = kPairs; n > 1; n = (n + 1) / 2) {
        power = power * power;
        for (int k = 0; k < n; k += 2) {
            terms[k / 2] = k + 1 < n ? terms[k] + terms[k + 1] * power : terms[k];
        }
    }
    return terms[0];
}

// atan2(y, x) in double for x and y whole numbers, lane by lane. The octant
// folds (x, y) to 0 <= t = min / max <= 1; beyond tan(pi/8), t is replaced by
// (min - max) / (min + max), whose atan is pi/4 less, so the polynomial only
// covers |t| <= tan(pi/8). Whole numbers make the sums and the differences
// exact; the only rounding before the polynomial is the one division. The
// octant's angle (0, pi/4, pi/2, 3 pi/4 or pi, exact differences of the
// double constants) and the sign of atan(t) in it are worked out beside the
// polynomial and joined to it in one addition.
template <int kLanes>
[[gnu::always_inline]] inline typename LaneTypes<kLanes>::F64 atan2WholeNumbers(
    typename LaneTypes<kLanes>::F64 y, typename LaneTypes<kLanes>::F64 x) {
    using F64 = typename LaneTypes<kLanes>::F64;
    using I64 = typename LaneTypes<kLanes>::I64;
    const I64 sign_bit = I64{} + INT64_MIN;
    const F64 zero = F64{};
    const F64 ax = (F64)((I64)x & ~sign_bit);
    const F64 ay = (F64)((I64)y & ~sign_bit);
    const I64 swap = ay > ax;
    const F64 mn = swap ? ax : ay;
    const F64 mx = swap ? ay : ax;
    const I64 fold = mn > kTanPi8 * mx;
    const F64 num = fold ? mn - mx : mn;
    // Both parts are zero only at the origin, whose angle is 0 / 1 = 0.
    const F64 sum = fold ? mn + mx : mx;
    const F64 one = zero + 1.0;
    const F64 den = sum < one ? one : sum;
    const F64 t = num / den;

    const F64 z = t * t;
    const F64 r = t + (t * z) * atanPolynomial(z);

    const I64 x_negative = x < zero;
    F64 base = fold ? zero + kPi4 : zero;
    base = swap ? kPi2 - base : base;
    base = x_negative ? kPi - base : base;
    const F64 angle = base + (F64)((I64)r ^ ((swap ^ x_negative) & sign_bit));
    // angle >= 0 here: y's sign is the result's.
    return (F64)((I64)angle | ((I64)y & sign_bit));
}

// Computes the planes in blocks of as many pixels as one register of
// kRegisterBytes holds floats, so integer and float work stays in single
// registers; the double work of a block spans several.
template <int kRegisterBytes>
void computeDepthBlocks(const uint8_t* capture, const DepthSettings& settings,
                        const DepthPlanes& out) {
    constexpr int kBlock = kRegisterBytes / sizeof(float);
    constexpr int kLanes = kRegisterBytes / sizeof(double);
    using U16Block = typename LaneTypes<kBlock>::U16;
    using U32Block = typename LaneTypes<kBlock>::U32;
    using I32Block = typename LaneTypes<kBlock>::I32;
    using F32Block = typename LaneTypes<kBlock>::F32;
    using F64Block = typename LaneTypes<kBlock>::F64;
    using F64 = typename LaneTypes<kLanes>::F64;
    static_assert(kPixels % kBlock == 0, "kernels process whole blocks");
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

        const F64Block yd = __builtin_convertvector(y, F64Block);
        const F64Block xd = __builtin_convertvector(x, F64Block);
        F64Block angle;
        for (int j = 0; j < kBlock; j += kLanes) {
            F64 yj, xj;
            std::memcpy(&yj, reinterpret_cast<const double*>(&yd) + j, sizeof yj);
            std::memcpy(&xj, reinterpret_cast<const double*>(&xd) + j, sizeof xj);
            const F64 aj = atan2WholeNumbers<kLanes>(yj, xj);
            std::memcpy(reinterpret_cast<double*>(&angle) + j, &aj, sizeof aj);
        }

        F32Block phase = __builtin_convertvector(angle, F32Block);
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

// Defines computeDepth<Name> (declared in hqvga_depth_kernels.hpp) for
// vector registers of `register_bytes`.
#define KELVORA_HQVGA_DEPTH_KERNEL(Name, register_bytes)                           \
    namespace Kelvora::hqvga {                                                     \
    void computeDepth##Name(const uint8_t* capture, const DepthSettings& settings, \
                            const DepthPlanes& out) {                              \
        computeDepthBlocks<register_bytes>(capture, settings, out);                \
    }                                                                              \
    }
