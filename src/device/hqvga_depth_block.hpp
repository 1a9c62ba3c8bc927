// The body shared by the vector depth kernels, written once with vector
// extensions and compiled per instruction set by the including source.
//
// Include only from a kernel source. Everything here has internal linkage
// and uses no out-of-line library template, so no copy compiled for one
// instruction set can be chosen by the linker for a kernel built for another.
#pragma once

#include <cstring>
#include <utility>

#include "device/hqvga_depth.hpp"

namespace Kelvora::hqvga {
namespace {

// Vectors of kLanes elements.
template <int kLanes>
struct LaneTypes {
    typedef uint16_t U16 __attribute__((vector_size(sizeof(uint16_t) * kLanes)));
    typedef int16_t I16 __attribute__((vector_size(sizeof(int16_t) * kLanes)));
    typedef int32_t I32 __attribute__((vector_size(sizeof(int32_t) * kLanes)));
    typedef float F32 __attribute__((vector_size(sizeof(float) * kLanes)));
    typedef double F64 __attribute__((vector_size(sizeof(double) * kLanes)));
};

// Q of atan(t) = t + t^3 Q(t^2) on |t| <= tan(pi/8), lowest order first: a
// minimax fit of the relative error, regenerated (and its error measured) by
// tools/fit_atan_polynomial.py. Evaluated as below in double without fused
// multiply-add, the whole atan2 is within 250 ulp of the exact angle, and
// input by input every angle the sensor can deliver rounds to the same float
// as the exact angle: the tool counts this over all 4095 x 4095 inputs and
// the exhaustive test checks it on every kernel. (A ninth term brings the
// error to 10 ulp, inside the 154 ulp by which every exact angle keeps clear
// of a float rounding point, but costs a multiply-add per lane; with seven
// terms 22 inputs round wrong.)
constexpr double kAtanCoefficients[] = {
    -0.3333333333166371,  0.19999999680646788, -0.1428569334590771,   0.11110444023896336,
    -0.09079061698300142, 0.07568008783659459, -0.058891319860088116, 0.030866412371076575,
};
constexpr int kAtanTerms = sizeof kAtanCoefficients / sizeof kAtanCoefficients[0];
constexpr double kTanPi8 = 0.41421356237309503;
constexpr double kPi4 = 0.7853981633974483;

// Q(z) as E(z^2) + z O(z^2): the even- and odd-indexed coefficients, each by
// Horner's rule in z^2. The two chains are independent and half as long as
// one Horner chain, and the split takes fewer multiplications than Estrin's
// scheme (which measured about 9 % slower for the whole frame on AVX-512).
template <class F64>
[[gnu::always_inline]] inline F64 atanPolynomial(F64 z) {
    const F64 w = z * z;
    constexpr int kTop = kAtanTerms - 1;
    constexpr int kEvenTop = kTop - kTop % 2, kOddTop = kTop - 1 + kTop % 2;
    F64 even = F64{} + kAtanCoefficients[kEvenTop];
    for (int k = kEvenTop - 2; k >= 0; k -= 2) even = even * w + kAtanCoefficients[k];
    F64 odd = F64{} + kAtanCoefficients[kOddTop];
    for (int k = kOddTop - 2; k >= 1; k -= 2) odd = odd * w + kAtanCoefficients[k];
    return even + z * odd;
}

// atan2 is computed in two steps. The octant step works on floats of whole
// numbers below 2^16, exact but for the fold test (whose rounding moves the
// threshold by a float ulp, which the polynomial covers): it folds (x, y) to
// t = num / den with |t| <= tan(pi/8) and picks the octant's angle k pi/4,
// k in -4..4, such that atan2(y, x) = k pi/4 + atan(t). Folding takes
// t = min / max of the magnitudes, and beyond tan(pi/8) replaces it by
// (min - max) / (min + max), whose atan is pi/4 less; the signs of x and y
// and the swap of min and max give k and the sign of t. The second step, in
// double, divides, evaluates the polynomial and adds k pi/4 (exact for every
// k) in one rounding; the polynomial is odd to the bit, so a sign carried on
// t comes out on atan(t) unchanged.
template <int kLanes>
struct Octants {
    using F32 = typename LaneTypes<kLanes>::F32;
    using I32 = typename LaneTypes<kLanes>::I32;
    F32 num, den, k;

    [[gnu::always_inline]] Octants(F32 y, F32 x) {
        const I32 sign_bit = I32{} + INT32_MIN;
        const F32 zero = F32{};
        const F32 ax = (F32)((I32)x & ~sign_bit);
        const F32 ay = (F32)((I32)y & ~sign_bit);
        const I32 swap = ay > ax;
        const F32 mn = swap ? ax : ay;
        const F32 mx = swap ? ay : ax;
        const I32 fold = mn > static_cast<float>(kTanPi8) * mx;
        const F32 magnitude = fold ? mn - mx : mn;
        // Both are zero only at the origin, whose angle is 0 / 1 = 0.
        const F32 sum = fold ? mn + mx : mx;
        den = sum < 1.0f ? zero + 1.0f : sum;
        const I32 x_negative = x < zero;
        F32 octant = fold ? zero + 1.0f : zero;
        octant = swap ? 2.0f - octant : octant;
        octant = x_negative ? 4.0f - octant : octant;
        // Up to here the angle is for y >= 0; y's sign turns the whole of it.
        const I32 y_sign = (I32)y & sign_bit;
        k = (F32)((I32)octant | y_sign);
        num = (F32)((I32)magnitude ^ (((swap ^ x_negative) & sign_bit) ^ y_sign));
    }
};

// k pi/4 + atan(t) in double, lane by lane, t = num / den.
template <int kLanes>
[[gnu::always_inline]] inline typename LaneTypes<kLanes>::F64 octantAngle(
    typename LaneTypes<kLanes>::F64 t, typename LaneTypes<kLanes>::F64 k) {
    using F64 = typename LaneTypes<kLanes>::F64;
    const F64 z = t * t;
    return k * kPi4 + (t + (t * z) * atanPolynomial(z));
}

// Lanes kFirst.. of `block`, as many as `lanes` counts, and two vectors
// joined into `block`. Wider-than-register vectors go by reference: passed
// by value they would depend on the instruction set's calling convention.
template <size_t kFirst, class Block, size_t... kLane>
[[gnu::always_inline]] inline auto lanesOf(const Block& block, std::index_sequence<kLane...>) {
    return __builtin_shufflevector(block, block, (kFirst + kLane)...);
}
template <class Vector, class Block, size_t... kLane>
[[gnu::always_inline]] inline void join(Vector low, Vector high, Block& block,
                                        std::index_sequence<kLane...>) {
    block = __builtin_shufflevector(low, high, kLane...);
}

// Computes the planes a row at a time, in blocks of as many pixels as one
// register of kRegisterBytes holds floats, so integer and float work stays
// in single registers; the double work of a block spans two. The row goes
// through four stages, each a loop over the row's blocks: the first decodes
// and writes amplitude and confidence, the second folds the octant and
// divides, the third evaluates the polynomial, the fourth wraps the phase
// and writes depth. One block's whole computation is a chain of dependent
// steps (decode, fold, conversion, division, polynomial, depth) too long for
// the processor to overlap much of the next block's with it; cut into
// stages, with what each leaves for the next kept in arrays, the blocks of a
// stage are independent and overlap freely (nearly a third less time a
// frame). The arithmetic is the same either way.
template <int kRegisterBytes>
void computeDepthBlocks(const uint8_t* capture, const DepthSettings& settings,
                        const DepthPlanes& out) {
    constexpr int kBlock = kRegisterBytes / sizeof(float);
    constexpr int kLanes = kRegisterBytes / sizeof(double);
    using U16Block = typename LaneTypes<kBlock>::U16;
    using I16Block = typename LaneTypes<kBlock>::I16;
    using I32Block = typename LaneTypes<kBlock>::I32;
    using F32Block = typename LaneTypes<kBlock>::F32;
    using F64Block = typename LaneTypes<kBlock>::F64;
    using F64 = typename LaneTypes<kLanes>::F64;
    static_assert(kWidth % kBlock == 0, "kernels process whole blocks");
    constexpr int kRowBlocks = kWidth / kBlock;
    constexpr auto kHalf = std::make_index_sequence<kLanes>();
    const PhasePairing pairing = phasePairing(settings.range);
    const float metres_per_radian = metresPerRadian(settings.mod_freq);
    const unsigned shift = settings.sample_shift;
    constexpr size_t kFrameBytes = sizeof(uint16_t) * kPixels;
    const uint8_t* frames[4] = {
        capture + kFrameBytes * pairing.y_plus, capture + kFrameBytes * pairing.y_minus,
        capture + kFrameBytes * pairing.x_plus, capture + kFrameBytes * pairing.x_minus};

    // What the stages leave for the next, block by block: y and x; the
    // octant's angle k and t = num / den in double, as low and high half;
    // the phase.
    F32Block ys[kRowBlocks], xs[kRowBlocks];
    F32Block k[kRowBlocks];
    F64 t[kRowBlocks][2];
    F32Block phases[kRowBlocks];

    for (int row = 0; row < kPixels; row += kWidth) {
        for (int b = 0; b < kRowBlocks; ++b) {
            const int i = row + b * kBlock;
            const size_t offset = sizeof(uint16_t) * i;
            // The decoded samples of one frame at half scale: the low 11 bits
            // of the shifted word, sign-extended and times 8, half what
            // decodeSample gives. The angle does not change with the scale,
            // and the half length of (x, y) comes straight out of the square
            // root. The differences (magnitude at most 16 376) fit 16 bits.
            I16Block s[4];
            for (int f = 0; f < 4; ++f) {
                U16Block words;
                std::memcpy(&words, frames[f] + offset, sizeof words);
                s[f] = (I16Block)((words >> shift) << 5) >> 2;
            }
            const F32Block y =
                __builtin_convertvector(__builtin_convertvector(s[0] - s[1], I32Block), F32Block);
            const F32Block x =
                __builtin_convertvector(__builtin_convertvector(s[2] - s[3], I32Block), F32Block);

            // x and y are multiples of 8 of magnitude below 2^14, so x*x +
            // y*y is a multiple of 64 below 2^29 and exact in float; the
            // float square root then rounds as the double one of the
            // full-scale sum, halved (exact) and rounded to float, would.
            F32Block a = x * x + y * y;
            for (int l = 0; l < kBlock; ++l) a[l] = __builtin_sqrtf(a[l]);
            std::memcpy(out.amplitude + i, &a, sizeof a);
            std::memcpy(out.confidence + i, &a, sizeof a);
            ys[b] = y;
            xs[b] = x;
        }
        for (int b = 0; b < kRowBlocks; ++b) {
            // Whole-block conversions compile to the widening instructions;
            // the double work then goes register by register, low half and
            // high half.
            const Octants<kBlock> octants(ys[b], xs[b]);
            const F64Block num = __builtin_convertvector(octants.num, F64Block);
            const F64Block den = __builtin_convertvector(octants.den, F64Block);
            k[b] = octants.k;
            t[b][0] = lanesOf<0>(num, kHalf) / lanesOf<0>(den, kHalf);
            t[b][1] = lanesOf<kLanes>(num, kHalf) / lanesOf<kLanes>(den, kHalf);
        }
        for (int b = 0; b < kRowBlocks; ++b) {
            const F64Block kb = __builtin_convertvector(k[b], F64Block);
            const F64 low = octantAngle<kLanes>(t[b][0], lanesOf<0>(kb, kHalf));
            const F64 high = octantAngle<kLanes>(t[b][1], lanesOf<kLanes>(kb, kHalf));
            F64Block angle;
            join(low, high, angle, std::make_index_sequence<kBlock>());
            phases[b] = __builtin_convertvector(angle, F32Block);
        }
        for (int b = 0; b < kRowBlocks; ++b) {
            F32Block phase = phases[b];

            // Adds 2 pi where the phase is negative and +0 elsewhere, which
            // leaves those lanes unchanged; a mask keeps this vector code on
            // every instruction set.
            const I32Block negative = phase < 0.0f;
            const I32Block two_pi_bits = negative & __builtin_bit_cast(int32_t, kTwoPi);
            phase += (F32Block)two_pi_bits;
            const F32Block d = (phase * metres_per_radian) * kMillimetresPerMetre;
            std::memcpy(out.depth + row + b * kBlock, &d, sizeof d);
        }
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
