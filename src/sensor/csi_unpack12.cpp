#include "sensor/csi_unpack12.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELVORA_UNPACK12_X86 1
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP))
// 32-bit ARM with hardware floating point: the NEON kernel is compiled for
// NEON on its own and chosen only where the processor has it.
#include <arm_neon.h>
#define KELVORA_UNPACK12_NEON 1
#include "platform/cpu_features.hpp"
#endif
#if defined(__arm__)
#define KELVORA_NEON_CODE __attribute__((target("fpu=neon")))
#else
#define KELVORA_NEON_CODE
#endif

namespace Kelvora {

void unpack12Reference(const uint8_t* src, size_t, uint8_t* out, size_t pairs) {
    for (size_t k = 0; k < pairs; ++k, src += 3, out += 4) {
        const unsigned a = src[0], b = src[1], c = src[2];
        const uint16_t s[2] = {static_cast<uint16_t>((a << 4) | (c & 0x0F)),
                               static_cast<uint16_t>((b << 4) | (c >> 4))};
        std::memcpy(out, s, sizeof s);
    }
}

void unpack12RowsReference(const uint8_t* src, size_t readable, size_t stride, uint8_t* out,
                           size_t pairs, size_t rows) {
    for (size_t r = 0; r < rows; ++r, src += stride, readable -= stride, out += 4 * pairs)
        unpack12Reference(src, readable, out, pairs);
}

namespace {

#if defined(KELVORA_UNPACK12_X86)
// Each sample gets a 16-bit lane holding c in its low byte and its own byte
// (a or b) in the high one. Shifted right by 4 that is the odd sample,
// (b << 4) | (c >> 4), whole; the even sample keeps the shifted lane's high
// bits, (a << 4), and takes the low nibble of c from the unshifted lane.
#define KELVORA_UNPACK12_LANES(o)                                                               \
    2 + o, 0 + o, 2 + o, 1 + o, 5 + o, 3 + o, 5 + o, 4 + o, 8 + o, 6 + o, 8 + o, 7 + o, 11 + o, \
        9 + o, 11 + o, 10 + o
#define KELVORA_UNPACK12_KEEP 0x0FF0, 0x0FFF, 0x0FF0, 0x0FFF, 0x0FF0, 0x0FFF, 0x0FF0, 0x0FFF
#define KELVORA_UNPACK12_NIBBLE 0x000F, 0, 0x000F, 0, 0x000F, 0, 0x000F, 0

// Four groups (12 bytes, loading 16) a step, from group k on; returns the
// first group left for the scalar tail. Inlined into each kernel, so it is
// compiled with that kernel's instruction set (the AVX2 kernel never runs
// legacy SSE code with its upper register halves in use).
#define KELVORA_UNPACK12_STEP128(k)                                                                \
    do {                                                                                           \
        const __m128i lanes = _mm_setr_epi8(KELVORA_UNPACK12_LANES(0));                            \
        const __m128i keep = _mm_setr_epi16(KELVORA_UNPACK12_KEEP);                                \
        const __m128i nibble = _mm_setr_epi16(KELVORA_UNPACK12_NIBBLE);                            \
        for (; k + 4 <= pairs && 3 * k + 16 <= readable; k += 4) {                                 \
            const __m128i l = _mm_shuffle_epi8(                                                    \
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * k)), lanes);            \
            const __m128i s =                                                                      \
                _mm_or_si128(_mm_and_si128(_mm_srli_epi16(l, 4), keep), _mm_and_si128(l, nibble)); \
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), s);                          \
        }                                                                                          \
    } while (0)

__attribute__((target("ssse3"))) void unpack12Ssse3(const uint8_t* src, size_t readable,
                                                    uint8_t* out, size_t pairs) {
    size_t k = 0;
    KELVORA_UNPACK12_STEP128(k);
    unpack12Reference(src + 3 * k, readable - 3 * k, out + 4 * k, pairs - k);
}

__attribute__((target("ssse3"))) void unpack12RowsSsse3(const uint8_t* src, size_t readable,
                                                        size_t stride, uint8_t* out, size_t pairs,
                                                        size_t rows) {
    for (size_t r = 0; r < rows; ++r, src += stride, readable -= stride, out += 4 * pairs)
        unpack12Ssse3(src, readable, out, pairs);
}

// Eight groups a step. One 32-byte load starting 4 bytes before the groups
// puts the first four groups at bytes 4 to 15 of the low 128-bit lane and the
// next four at bytes 0 to 11 of the high one, where the in-lane shuffle finds
// them. `groups` is the first group's first byte, `out` its first sample.
__attribute__((target("avx2"), always_inline)) inline void unpack12Step256(const uint8_t* groups,
                                                                           uint8_t* out) {
    const __m256i lanes = _mm256_setr_epi8(KELVORA_UNPACK12_LANES(4), KELVORA_UNPACK12_LANES(0));
    const __m256i keep = _mm256_setr_epi16(KELVORA_UNPACK12_KEEP, KELVORA_UNPACK12_KEEP);
    const __m256i nibble = _mm256_setr_epi16(KELVORA_UNPACK12_NIBBLE, KELVORA_UNPACK12_NIBBLE);
    const __m256i l = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groups - 4)), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l, 4), keep),
                                        _mm256_and_si256(l, nibble)));
}

// The 256-bit steps from group k on while they fit, the 4 bytes before group
// k being readable; returns the first group left.
__attribute__((target("avx2"), always_inline)) inline size_t unpack12Steps256(
    const uint8_t* src, size_t readable, uint8_t* out, size_t pairs, size_t k) {
    // Two steps a turn keep two loads in flight.
    for (; k + 16 <= pairs && 3 * k + 52 <= readable; k += 16) {
        unpack12Step256(src + 3 * k, out + 4 * k);
        unpack12Step256(src + 3 * k + 24, out + 4 * k + 32);
    }
    for (; k + 8 <= pairs && 3 * k + 28 <= readable; k += 8)
        unpack12Step256(src + 3 * k, out + 4 * k);
    return k;
}

// The first four groups of a call go through the 128-bit step, so no load
// starts before `src`.
__attribute__((target("avx2"))) void unpack12Avx2(const uint8_t* src, size_t readable, uint8_t* out,
                                                  size_t pairs) {
    size_t k = 0;
    if (pairs >= 12 && readable >= 3 * 4 + 28) {
        size_t first = 0;
        const size_t all = pairs;
        pairs = 4;
        KELVORA_UNPACK12_STEP128(first);
        pairs = all;
        k = unpack12Steps256(src, readable, out, pairs, 4);
    }
    KELVORA_UNPACK12_STEP128(k);
    unpack12Reference(src + 3 * k, readable - 3 * k, out + 4 * k, pairs - k);
}

// A frame's rows in one call. The first row goes through the single-row
// kernel; every later row has the previous row's last bytes before it, so
// its loads may start 4 bytes before its first group and every group of it
// goes through the 256-bit steps. Groups too close to the end of the
// readable bytes are left to the single-row kernel.
__attribute__((target("avx2"))) void unpack12RowsAvx2(const uint8_t* src, size_t readable,
                                                      size_t stride, uint8_t* out, size_t pairs,
                                                      size_t rows) {
    if (rows == 0) return;
    unpack12Avx2(src, readable, out, pairs);
    for (size_t r = 1; r < rows; ++r) {
        src += stride;
        readable -= stride;
        out += 4 * pairs;
        const size_t k = stride >= 4 ? unpack12Steps256(src, readable, out, pairs, 0) : 0;
        if (k < pairs) unpack12Avx2(src + 3 * k, readable - 3 * k, out + 4 * k, pairs - k);
    }
}
#endif

#if defined(KELVORA_UNPACK12_NEON)
// Sixteen groups a step, in bytes: the three-way de-interleaving load gives
// a, b and c in registers of their own, and the four bytes of each group's
// two samples are each one shift or shift-and-insert away from them:
//   (a << 4) | (c & 0x0F), a >> 4, (b << 4) | (c >> 4), b >> 4,
// which the four-way interleaving store writes out in sample order. Five
// vector operations for 64 bytes out; widening to 16-bit lanes first takes
// twice as many, and a table lookup per register more still on the
// Cortex-A72's model (bench/arm_model). The loads read no byte past the
// last group.
KELVORA_NEON_CODE [[gnu::always_inline]] inline void unpack12Step(const uint8_t* groups,
                                                                  uint8_t* out) {
    const uint8x16x3_t g = vld3q_u8(groups);
    uint8x16x4_t s;
    s.val[0] = vsliq_n_u8(g.val[2], g.val[0], 4);
    s.val[1] = vshrq_n_u8(g.val[0], 4);
    s.val[2] = vsliq_n_u8(vshrq_n_u8(g.val[2], 4), g.val[1], 4);
    s.val[3] = vshrq_n_u8(g.val[1], 4);
    vst4q_u8(out, s);
}

// A call of 16 pairs or more ends with a step over its last 16, which
// writes again what the step before it wrote (a 240-sample row is 7.5
// steps); shorter calls go to the reference.
KELVORA_NEON_CODE void unpack12Neon(const uint8_t* src, size_t, uint8_t* out, size_t pairs) {
    if (pairs < 16) return unpack12Reference(src, 3 * pairs, out, pairs);
    size_t k = 0;
    for (; k + 16 <= pairs; k += 16) unpack12Step(src + 3 * k, out + 4 * k);
    if (k < pairs) unpack12Step(src + 3 * (pairs - 16), out + 4 * (pairs - 16));
}

void unpack12RowsNeon(const uint8_t* src, size_t readable, size_t stride, uint8_t* out,
                      size_t pairs, size_t rows) {
    for (size_t r = 0; r < rows; ++r, src += stride, readable -= stride, out += 4 * pairs)
        unpack12Neon(src, readable, out, pairs);
}
#endif

}  // namespace

std::vector<Unpack12Kernel> availableUnpack12Kernels() {
    std::vector<Unpack12Kernel> kernels;
#if defined(KELVORA_UNPACK12_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", unpack12Avx2, unpack12RowsAvx2});
    if (__builtin_cpu_supports("ssse3"))
        kernels.push_back({"ssse3", unpack12Ssse3, unpack12RowsSsse3});
#endif
#if defined(KELVORA_UNPACK12_NEON)
    if (processorHasNeon()) kernels.push_back({"neon", unpack12Neon, unpack12RowsNeon});
#endif
    return kernels;
}

const Unpack12Kernel& selectedUnpack12Kernel() {
    static const Unpack12Kernel selected = [] {
        const std::vector<Unpack12Kernel> kernels = availableUnpack12Kernels();
        return kernels.empty()
                   ? Unpack12Kernel{"reference", unpack12Reference, unpack12RowsReference}
                   : kernels.front();
    }();
    return selected;
}

}  // namespace Kelvora
