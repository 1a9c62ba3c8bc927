// The body shared by the vector depth kernels, written once with vector
// extensions and compiled per instruction set by the including source.
//
// Include only from a kernel source. Everything here has internal linkage
// and uses no out-of-line library template, so no copy compiled for one
// instruction set can be chosen by the linker for a kernel built for another.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "device/hqvga_depth.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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

// (v m) >> 16 lane by lane, for v and m in 0..32 767: the instruction where
// the instruction set has one, else through 32-bit lanes.
template <class I16>
[[gnu::always_inline]] inline I16 mulHigh(I16 v, int16_t m) {
#if defined(__AVX2__)
    if constexpr (sizeof(I16) == 32)
        return (I16)_mm256_mulhi_epi16((__m256i)v, _mm256_set1_epi16(m));
#endif
#if defined(__SSE2__)
    if constexpr (sizeof(I16) == 16) return (I16)_mm_mulhi_epi16((__m128i)v, _mm_set1_epi16(m));
#endif
#if defined(__ARM_NEON)
    // The doubling high half, (2 v m) >> 16: of m / 2 where m is even, the
    // plain high half itself; else, below 2^15 here, halved, which loses only
    // the bit the plain high half drops as well.
    if constexpr (sizeof(I16) == 16) {
        const int16x8_t lanes = (int16x8_t)v;
        if (m % 2 == 0) return (I16)vqdmulhq_n_s16(lanes, static_cast<int16_t>(m / 2));
        return (I16)vshrq_n_s16(vqdmulhq_n_s16(lanes, m), 1);
    }
#endif
    constexpr int kLanes = sizeof(I16) / sizeof(int16_t);
    using I32 = typename LaneTypes<kLanes>::I32;
    return __builtin_convertvector((__builtin_convertvector(v, I32) * m) >> 16, I16);
}

// v >> shift lane by lane. On 32-bit ARM, GCC 12 compiled one of the four
// generic shifts of a depth kernel's step by a count held in a register as
// a shift by 0 (the exactness test's shifted words caught it), so NEON
// builds shift through the instruction itself: a left shift by the negated
// count.
template <class U16>
[[gnu::always_inline]] inline U16 shiftRight(U16 v, unsigned shift) {
#if defined(__ARM_NEON)
    if constexpr (sizeof(U16) == 16)
        return (U16)vshlq_u16((uint16x8_t)v,
                              vdupq_n_s16(static_cast<int16_t>(-static_cast<int>(shift))));
#endif
    return v >> shift;
}

// (a - b) / 2 lane by lane for multiples of 32, a and b being samples times
// 32: the difference of the decoded samples (their low 11 bits times 16),
// of magnitude at most 32 752. NEON's halving subtraction keeps the full
// difference from overflowing and saves both shifts.
template <class I16>
[[gnu::always_inline]] inline I16 decodedDifference(I16 a, I16 b) {
#if defined(__ARM_NEON)
    if constexpr (sizeof(I16) == 16) return (I16)vhsubq_s16((int16x8_t)a, (int16x8_t)b);
#endif
    return (a >> 1) - (b >> 1);
}

// a b + c lane by lane in double, rounded once where the instruction set
// has a fused multiply-add (the AVX2 kernel is built and chosen only with
// it; AVX-512F and arm64 always have it), else rounded after the product
// and after the sum. Each kernel is exact either way: the exhaustive test
// checks every kernel on every input.
template <class F64>
[[gnu::always_inline]] inline F64 multiplyAdd(F64 a, F64 b, F64 c) {
#if defined(__AVX512F__)
    if constexpr (sizeof(F64) == 64)
        return (F64)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)c);
#endif
#if defined(__FMA__)
    if constexpr (sizeof(F64) == 32)
        return (F64)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c);
#endif
#if defined(__ARM_FEATURE_FMA) && defined(__aarch64__)
    if constexpr (sizeof(F64) == 16)
        return (F64)vfmaq_f64((float64x2_t)c, (float64x2_t)a, (float64x2_t)b);
#endif
    return a * b + c;
}

// Q of atan(t) = t + t^3 Q(t^2) on |t| <= tan(pi/8), lowest order first: a
// minimax fit of the relative error, regenerated (and its error measured) by
// tools/fit_atan_polynomial.py. Evaluated as below in double without fused
// multiply-add (as the SSE2 kernel does), the whole atan2 is within 250 ulp
// of the exact angle, and input by input every angle the sensor can deliver
// rounds to the same float as the exact angle: the tool counts this over all
// 4095 x 4095 inputs and the exhaustive test checks it on every kernel, the
// ones that fuse multiply and add among them. (A ninth term brings the
// error to 10 ulp, inside the 154 ulp by which every exact angle keeps clear
// of a float rounding point, but costs a multiply-add per lane; with seven
// terms 22 inputs round wrong.)
constexpr double kAtanCoefficients[] = {
    -0.3333333333166371,  0.19999999680646788, -0.1428569334590771,   0.11110444023896336,
    -0.09079061698300142, 0.07568008783659459, -0.058891319860088116, 0.030866412371076575,
};
constexpr int kAtanTerms = sizeof kAtanCoefficients / sizeof kAtanCoefficients[0];
constexpr int16_t kTanPi8Q16 = 27146;  // tan(pi/8) 2^16, rounded
constexpr double kPi4 = 0.7853981633974483;

// Coefficient k of kAtanCoefficients in every lane, as the accumulator of
// one multiply-add of Horner's rule. The arm64 multiply-add overwrites its
// accumulator, so a coefficient held in a register is copied before each use,
// and those copies took a sixth of the vector instructions of a polynomial
// step on both the Cortex-A72's and the Neoverse N1's models. There each use
// loads the coefficient into a fresh register instead, from the load units,
// which that loop leaves mostly idle. The load names `anchor` (what changes
// from one pass of the loop to the next) and kUse (one value per call site)
// so that the compiler neither hoists it out of the loop nor merges two
// loads into one register that it would copy again; neither reaches the
// instruction.
alignas(16) constexpr double kAtanCoefficientPairs[][2] = {
    {kAtanCoefficients[0], kAtanCoefficients[0]}, {kAtanCoefficients[1], kAtanCoefficients[1]},
    {kAtanCoefficients[2], kAtanCoefficients[2]}, {kAtanCoefficients[3], kAtanCoefficients[3]},
    {kAtanCoefficients[4], kAtanCoefficients[4]}, {kAtanCoefficients[5], kAtanCoefficients[5]},
    {kAtanCoefficients[6], kAtanCoefficients[6]}, {kAtanCoefficients[7], kAtanCoefficients[7]},
};
static_assert(sizeof kAtanCoefficientPairs / sizeof kAtanCoefficientPairs[0] == kAtanTerms,
              "one pair per coefficient");
template <class F64, int kUse>
[[gnu::always_inline]] inline F64 atanCoefficient(int k, [[maybe_unused]] int anchor) {
#if defined(__aarch64__)
    if constexpr (sizeof(F64) == 16) {
        F64 c;
        asm("ldr %q0, %1" : "=w"(c) : "m"(kAtanCoefficientPairs[k]), "r"(anchor), "i"(kUse));
        return c;
    }
#endif
    return F64{} + kAtanCoefficients[k];
}

// Q(z) as E(z^2) + z O(z^2): the even- and odd-indexed coefficients, each by
// Horner's rule in z^2. The two chains are independent and half as long as
// one Horner chain, and the split takes fewer multiplications than Estrin's
// scheme (which measured about 9 % slower for the whole frame on AVX-512,
// and 6 % slower with fused multiply-add on AVX2).
template <class F64, int kUse>
[[gnu::always_inline]] inline F64 atanPolynomial(F64 z, int anchor) {
    const F64 w = z * z;
    constexpr int kTop = kAtanTerms - 1;
    constexpr int kEvenTop = kTop - kTop % 2, kOddTop = kTop - 1 + kTop % 2;
    F64 even = F64{} + kAtanCoefficients[kEvenTop];
    for (int k = kEvenTop - 2; k >= 0; k -= 2) {
        even = multiplyAdd(even, w, atanCoefficient<F64, kUse>(k, anchor));
    }
    F64 odd = F64{} + kAtanCoefficients[kOddTop];
    for (int k = kOddTop - 2; k >= 1; k -= 2) {
        odd = multiplyAdd(odd, w, atanCoefficient<F64, kUse>(k, anchor));
    }
    return multiplyAdd(z, odd, even);
}

// The smaller and the larger of a and b lane by lane: NEON's instructions,
// which leave both operands intact (a select overwrites its mask, so the
// compiler copied the mask of the swap for each of the two).
template <class I16>
[[gnu::always_inline]] inline void minMax(I16 a, I16 b, I16& smaller, I16& larger) {
#if defined(__ARM_NEON)
    if constexpr (sizeof(I16) == 16) {
        smaller = (I16)vminq_s16((int16x8_t)a, (int16x8_t)b);
        larger = (I16)vmaxq_s16((int16x8_t)a, (int16x8_t)b);
        return;
    }
#endif
    smaller = a < b ? a : b;
    larger = a < b ? b : a;
}

// atan2 is computed in two steps. The octant step works on the decoded
// differences as 16-bit integers, exact but for the fold test: it folds
// (x, y) to t = num / den with |t| <= tan(pi/8) (to 3.7 parts in a
// million, which the polynomial covers) and picks the octant's angle k pi/4,
// k in -4..4, such that atan2(y, x) = k pi/4 + atan(t). Folding takes
// t = min / max of the magnitudes, and beyond tan(pi/8) replaces it by
// (min - max) / (min + max), whose atan is pi/4 less; the signs of x and y
// and the swap of min and max give k and the sign of t. The second step, in
// double, divides, evaluates the polynomial and adds k pi/4 (exact for every
// k) in one rounding; the polynomial is odd to the bit, so a sign carried on
// t comes out on atan(t) unchanged.
//
// x and y are the decoded differences, multiples of 16 of magnitude at
// most 32 752, so the magnitudes and their difference fit signed 16 bits and
// their sum (at most 65 504) unsigned 16 bits, the type of den; a register
// holds twice as many lanes as it holds floats.
template <class I16>
struct Octants {
    using U16 = typename LaneTypes<sizeof(I16) / sizeof(int16_t)>::U16;
    I16 num, k;
    U16 den;

    [[gnu::always_inline]] Octants(I16 y, I16 x) {
        const I16 ax = x < 0 ? -x : x;
        const I16 ay = y < 0 ? -y : y;
        const I16 swap = ay > ax;
        I16 mn, mx;
        minMax(ax, ay, mn, mx);
        // mn > tan(pi/8) mx with tan(pi/8) as 27 146 / 2^16, 3.7e-6 of it
        // above: unfolded, t stays at most that share beyond tan(pi/8).
        const I16 fold = mn > mulHigh(mx, kTanPi8Q16);
        const I16 magnitude = fold ? mn - mx : mn;
        const U16 sum = fold ? (U16)mn + (U16)mx : (U16)mx;
        // Both are zero only at the origin, whose angle is 0 / 1 = 0.
        den = sum > 1 ? sum : U16{} + 1;
        const I16 x_negative = x < 0;
        const I16 y_negative = y < 0;
        I16 octant = fold & 1;
        octant = swap ? 2 - octant : octant;
        octant = x_negative ? 4 - octant : octant;
        // Up to here the angle is for y >= 0; y's sign turns the whole of it.
        // (m ^ v) - m is v negated where the mask m is all ones.
        k = (octant ^ y_negative) - y_negative;
        const I16 negate = swap ^ x_negative ^ y_negative;
        num = (magnitude ^ negate) - negate;
    }
};

// k pi/4 + atan(t) in double, lane by lane, t = num / den (kUse and anchor
// as for atanCoefficient).
template <int kLanes, int kUse>
[[gnu::always_inline]] inline typename LaneTypes<kLanes>::F64 octantAngle(
    typename LaneTypes<kLanes>::F64 t, typename LaneTypes<kLanes>::F64 k, int anchor) {
    using F64 = typename LaneTypes<kLanes>::F64;
    const F64 z = t * t;
    // k pi/4 is exact, so fusing its product changes nothing.
    return multiplyAdd(k, F64{} + kPi4,
                       multiplyAdd(t * z, atanPolynomial<F64, kUse>(z, anchor), t));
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

// 16-bit lanes to double through 32-bit lanes: a direct conversion compiles
// to scalar code. (By reference for the reason given at lanesOf.) On arm64
// GCC makes scalar code of the 32-bit to double conversion too, so there the
// lanes widen to 64 bits and convert there, five vector instructions for
// four lanes (through float takes four, but more cycles on the Cortex-A72's
// model, whose float-to-double widening is slow).
template <class I16, class F64Block>
[[gnu::always_inline]] inline void toDouble(const I16& v, F64Block& d) {
#if defined(__aarch64__)
    constexpr bool kUnsigned = std::is_unsigned_v<std::decay_t<decltype(v[0])>>;
    if constexpr (kUnsigned && sizeof(I16) == 8 && sizeof(F64Block) == 32) {
        const uint32x4_t w = vmovl_u16((uint16x4_t)v);
        const float64x2_t low = vcvtq_f64_u64(vmovl_u32(vget_low_u32(w)));
        const float64x2_t high = vcvtq_f64_u64(vmovl_high_u32(w));
        d = __builtin_shufflevector(low, high, 0, 1, 2, 3);
        return;
    }
    if constexpr (!kUnsigned && sizeof(I16) == 8 && sizeof(F64Block) == 32) {
        const int32x4_t w = vmovl_s16((int16x4_t)v);
        const float64x2_t low = vcvtq_f64_s64(vmovl_s32(vget_low_s32(w)));
        const float64x2_t high = vcvtq_f64_s64(vmovl_high_s32(w));
        d = __builtin_shufflevector(low, high, 0, 1, 2, 3);
        return;
    }
#endif
    using I32 = typename LaneTypes<sizeof(I16) / sizeof(int16_t)>::I32;
    d = __builtin_convertvector(__builtin_convertvector(v, I32), F64Block);
}

// num / den lane by lane in double, for whole numbers of magnitude below
// 2^16 and den >= 1. On arm64 the division instruction takes one division
// at a time, and on the Cortex-A72 blocks a pipeline for 32 cycles a lane:
// there the reciprocal estimate (8 bits) and two Newton steps give 1 / den
// to about 32 bits, and one step on the quotient itself, with its residual
// in one rounding, brings it to within a unit in the last place of the
// rounded quotient. The polynomial after it has more error than that; the
// exhaustive test checks every input either way.
template <class F64>
[[gnu::always_inline]] inline F64 quotient(F64 num, F64 den) {
#if defined(__aarch64__)
    if constexpr (sizeof(F64) == 16) {
        const float64x2_t n = (float64x2_t)num, d = (float64x2_t)den;
        float64x2_t r = vrecpeq_f64(d);
        r = vmulq_f64(r, vrecpsq_f64(d, r));
        r = vmulq_f64(r, vrecpsq_f64(d, r));
        const float64x2_t q = vmulq_f64(n, r);
        return (F64)vfmaq_f64(q, vfmsq_f64(n, q, d), r);
    }
#endif
    return num / den;
}

// f(0), f(1), .. as integral constants, one per index of the sequence.
template <class F, size_t... kIndex>
[[gnu::always_inline]] inline void forEachIndex(F&& f, std::index_sequence<kIndex...>) {
    (f(std::integral_constant<size_t, kIndex>()), ...);
}

// x x + y y lane by lane in 32 bits, for x and y whose squares sum below
// 2^31, as kParts vectors of consecutive lanes: the multiply-add of 16-bit
// pairs where the instruction set has one (its lanes interleaved so that the
// sums come out in pixel order), else through 32-bit lanes.
template <class I16, class I32, size_t kParts>
[[gnu::always_inline]] inline void sumOfSquares(const I16& x, const I16& y, I32 (&sums)[kParts]) {
    constexpr bool kPairOfHalves = kParts == 2 && sizeof(I32) == sizeof(I16);
#if defined(__AVX2__)
    if constexpr (kPairOfHalves && sizeof(I16) == 32) {
        // Pixels 0-3 and 8-11 into the low 128-bit lane, 4-7 and 12-15 into
        // the high one, so each lane's unpack pairs up consecutive pixels.
        const __m256i xs = _mm256_permute4x64_epi64((__m256i)x, 0xD8);
        const __m256i ys = _mm256_permute4x64_epi64((__m256i)y, 0xD8);
        const __m256i low = _mm256_unpacklo_epi16(xs, ys);
        const __m256i high = _mm256_unpackhi_epi16(xs, ys);
        sums[0] = (I32)_mm256_madd_epi16(low, low);
        sums[1] = (I32)_mm256_madd_epi16(high, high);
        return;
    }
#endif
#if defined(__SSE2__)
    if constexpr (kPairOfHalves && sizeof(I16) == 16) {
        const __m128i low = _mm_unpacklo_epi16((__m128i)x, (__m128i)y);
        const __m128i high = _mm_unpackhi_epi16((__m128i)x, (__m128i)y);
        sums[0] = (I32)_mm_madd_epi16(low, low);
        sums[1] = (I32)_mm_madd_epi16(high, high);
        return;
    }
#endif
#if defined(__ARM_NEON)
    if constexpr (kPairOfHalves && sizeof(I16) == 16) {
        const int16x8_t xs = (int16x8_t)x, ys = (int16x8_t)y;
        sums[0] = (I32)vmlal_s16(vmull_s16(vget_low_s16(xs), vget_low_s16(xs)), vget_low_s16(ys),
                                 vget_low_s16(ys));
        sums[1] = (I32)vmlal_s16(vmull_s16(vget_high_s16(xs), vget_high_s16(xs)), vget_high_s16(ys),
                                 vget_high_s16(ys));
        return;
    }
#endif
    constexpr size_t kLanes = sizeof(I32) / sizeof(int32_t);
    forEachIndex(
        [&](auto part) __attribute__((always_inline)) {
            const I32 xp = __builtin_convertvector(
                lanesOf<part * kLanes>(x, std::make_index_sequence<kLanes>()), I32);
            const I32 yp = __builtin_convertvector(
                lanesOf<part * kLanes>(y, std::make_index_sequence<kLanes>()), I32);
            sums[part] = xp * xp + yp * yp;
        },
        std::make_index_sequence<kParts>());
}

// A quarter of x x + y y as floats, kParts vectors of consecutive lanes,
// for x and y multiples of 16 of magnitude below 2^15 (the sum and its
// quarter are exact in 32 bits and in float). arm64 quarters the sum in its
// fixed-point conversion; elsewhere x and y are halved (exact) before they
// are squared, a shift a register rather than a multiply a lane (32-bit ARM
// converts lane by lane on its scalar unit).
template <class I16, class F32, size_t kParts>
[[gnu::always_inline]] inline void quarterSumOfSquares(const I16& x, const I16& y,
                                                       F32 (&quarters)[kParts]) {
    using I32 = typename LaneTypes<sizeof(F32) / sizeof(float)>::I32;
    I32 sums[kParts];
#if defined(__aarch64__)
    if constexpr (sizeof(I32) == 16) {
        sumOfSquares(x, y, sums);
        for (size_t p = 0; p < kParts; ++p)
            quarters[p] = (F32)vcvtq_n_f32_s32((int32x4_t)sums[p], 2);
        return;
    }
#endif
    sumOfSquares(I16(x >> 1), I16(y >> 1), sums);
    for (size_t p = 0; p < kParts; ++p) quarters[p] = __builtin_convertvector(sums[p], F32);
}

// Computes the planes a row at a time, in blocks of as many pixels as one
// register of kRegisterBytes holds floats, so float work stays in single
// registers; the double work of a block spans two, and the integer work of
// decoding and folding goes twice as many pixels a register in 16-bit lanes
// (where the row holds a whole number of such steps). The row goes through
// three loops: the first decodes, writes amplitude and confidence and folds
// the octant; the second divides and evaluates the polynomial; the third
// wraps the phase and writes depth. One block's whole computation is a chain
// of dependent steps (decode, fold, conversion, division, polynomial, depth)
// too long for the processor to overlap much of the next block's with it;
// cut into loops, with what each leaves for the next kept in arrays, the
// blocks of a loop are independent and overlap freely. In the second loop the
// division runs kAhead blocks ahead of the polynomial that uses it, so the
// divider (busy for most of a loop of divisions alone) works while the
// multipliers evaluate the polynomial of an earlier block. The arithmetic is
// the same either way.
template <int kRegisterBytes>
void computeDepthBlocks(const uint8_t* capture, const DepthSettings& settings,
                        const DepthPlanes& out) {
    constexpr int kBlock = kRegisterBytes / sizeof(float);
    constexpr int kLanes = kRegisterBytes / sizeof(double);
    constexpr int kWide = kWidth % (2 * kBlock) == 0 ? 2 * kBlock : kBlock;
    using U16Wide = typename LaneTypes<kWide>::U16;
    using I16Wide = typename LaneTypes<kWide>::I16;
    using I16Block = typename LaneTypes<kBlock>::I16;
    using U16Block = typename LaneTypes<kBlock>::U16;
    using I32Block = typename LaneTypes<kBlock>::I32;
    using F32Block = typename LaneTypes<kBlock>::F32;
    using F64Block = typename LaneTypes<kBlock>::F64;
    using F64 = typename LaneTypes<kLanes>::F64;
    static_assert(kWidth % kWide == 0 && kWide % kBlock == 0, "kernels process whole blocks");
    constexpr int kRowBlocks = kWidth / kBlock;
    constexpr int kAhead = 2;  // measured best of 1..8 on AVX2 and SSE2
    static_assert(kRowBlocks >= kAhead, "the divisions run ahead within the row");
    constexpr auto kHalf = std::make_index_sequence<kLanes>();
    constexpr auto kBlockLanes = std::make_index_sequence<kBlock>();
    const PhasePairing pairing = phasePairing(settings.range);
    const float metres_per_radian = metresPerRadian(settings.mod_freq);
    const unsigned shift = settings.sample_shift;
    constexpr size_t kFrameBytes = sizeof(uint16_t) * kPixels;
    const uint8_t* frames[4] = {
        capture + kFrameBytes * pairing.y_plus, capture + kFrameBytes * pairing.y_minus,
        capture + kFrameBytes * pairing.x_plus, capture + kFrameBytes * pairing.x_minus};
    float* const amplitude = out.amplitude;
    float* const confidence = out.confidence;
    float* const depth = out.depth;

    // What the loops leave for the next, pixel by pixel: the fold's num,
    // den and k; t = num / den in double, as low and high half of each
    // block; the phase.
    alignas(kRegisterBytes) int16_t nums[kWidth], ks[kWidth];
    alignas(kRegisterBytes) uint16_t dens[kWidth];
    F64 t[kRowBlocks][2];
    F32Block phases[kRowBlocks];

    for (int row = 0; row < kPixels; row += kWidth) {
        for (int c = 0; c < kWidth; c += kWide) {
            const size_t offset = sizeof(uint16_t) * (row + c);
            // s holds each sample's 11 bits at the top of its lane: the low
            // 11 bits of the shifted word, sign-extended, times 32, twice what
            // decodeSample gives. The halving differences of s are then the
            // differences of the decoded samples themselves (magnitude at most
            // 32 752, within 16 bits).
            I16Wide s[4];
            for (int f = 0; f < 4; ++f) {
                U16Wide words;
                std::memcpy(&words, frames[f] + offset, sizeof words);
                // Most boards deliver unshifted words: the test, the same for
                // the whole frame, lets the compiler keep a loop without the
                // four shifts.
                if (shift != 0) words = shiftRight(words, shift);
                s[f] = (I16Wide)(words << 5);
            }
            const I16Wide y = decodedDifference(s[0], s[1]);
            const I16Wide x = decodedDifference(s[2], s[3]);

            // The float square root of the exact quarter of x*x + y*y rounds
            // as the double one of the sum, halved (exact) and rounded to
            // float, would.
            F32Block quarters[kWide / kBlock];
            quarterSumOfSquares(x, y, quarters);
            forEachIndex(
                [&](auto h) __attribute__((always_inline)) {
                    constexpr size_t kFirst = h * kBlock;
                    const F32Block a = quarters[h];
                    F32Block root;
                    for (int l = 0; l < kBlock; ++l) root[l] = __builtin_sqrtf(a[l]);
                    std::memcpy(amplitude + row + c + kFirst, &root, sizeof root);
                    std::memcpy(confidence + row + c + kFirst, &root, sizeof root);
                },
                std::make_index_sequence<kWide / kBlock>());

            const Octants<I16Wide> octants(y, x);
            std::memcpy(nums + c, &octants.num, sizeof octants.num);
            std::memcpy(dens + c, &octants.den, sizeof octants.den);
            std::memcpy(ks + c, &octants.k, sizeof octants.k);
        }
        // Whole-block conversions compile to the widening instructions; the
        // double work then goes register by register, low half and high half.
        // num and den are whole numbers, exact in double.
        auto divide = [&](int b) __attribute__((always_inline)) {
            I16Block num;
            U16Block den;
            std::memcpy(&num, nums + b * kBlock, sizeof num);
            std::memcpy(&den, dens + b * kBlock, sizeof den);
            F64Block numd, dend;
            toDouble(num, numd);
            toDouble(den, dend);
            t[b][0] = quotient(lanesOf<0>(numd, kHalf), lanesOf<0>(dend, kHalf));
            t[b][1] = quotient(lanesOf<kLanes>(numd, kHalf), lanesOf<kLanes>(dend, kHalf));
        };
        auto angle = [&](int b) __attribute__((always_inline)) {
            I16Block k;
            std::memcpy(&k, ks + b * kBlock, sizeof k);
            F64Block kb;
            toDouble(k, kb);
            const F64 low = octantAngle<kLanes, 0>(t[b][0], lanesOf<0>(kb, kHalf), b);
            const F64 high = octantAngle<kLanes, 1>(t[b][1], lanesOf<kLanes>(kb, kHalf), b);
            F64Block joined;
            join(low, high, joined, kBlockLanes);
            phases[b] = __builtin_convertvector(joined, F32Block);
        };
        for (int b = 0; b < kAhead; ++b) divide(b);
        for (int b = 0; b < kRowBlocks - kAhead; ++b) {
            divide(b + kAhead);
            angle(b);
        }
        for (int b = kRowBlocks - kAhead; b < kRowBlocks; ++b) angle(b);
        for (int b = 0; b < kRowBlocks; ++b) {
            F32Block phase = phases[b];

            // Adds 2 pi where the phase is negative and +0 elsewhere, which
            // leaves those lanes unchanged; a mask keeps this vector code on
            // every instruction set.
            const I32Block negative = phase < 0.0f;
            const I32Block two_pi_bits = negative & __builtin_bit_cast(int32_t, kTwoPi);
            phase += (F32Block)two_pi_bits;
            const F32Block d = (phase * metres_per_radian) * kMillimetresPerMetre;
            std::memcpy(depth + row + b * kBlock, &d, sizeof d);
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
