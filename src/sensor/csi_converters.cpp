#include "sensor/csi_converters.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "sensor/csi_unpack12.hpp"

// 32-bit ARM with hardware floating point but built without NEON (Debian's
// armhf baseline): the row and block copies have NEON variants as well.
#if defined(__arm__) && defined(__ARM_FP) && !defined(__ARM_NEON)
#define KELVORA_NEON_COPIES 1
#include "platform/cpu_features.hpp"
#endif

namespace Kelvora {

namespace {
constexpr size_t kRowStride = 512;
constexpr size_t kRowSamplesBytes = 480;
constexpr size_t kBlockBytes = 960;

// Copies a run of bytes whose length the compiler knows, 32 bytes a step in
// vector registers: the C library's memcpy, called once per row or block
// piece, spends about as long deciding how to copy as copying.
template <size_t N>
inline void copyRun(uint8_t* __restrict dst, const uint8_t* __restrict src) {
    static_assert(N % 32 == 0, "runs are whole 32-byte steps");
    for (size_t i = 0; i < N; i += 32) std::memcpy(dst + i, src + i, 32);
}
}  // namespace

void convertPlainCopy(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                      size_t& position, uint32_t) {
    if (position >= capacity) return;
    const size_t n = std::min(length, capacity - position);
    std::memcpy(out + position, src, n);
    position += n;
}

namespace {
// The copy of each run, for instruction sets whose compiler makes vector
// code of a small fixed-length memcpy.
struct PlainRuns {
    template <size_t N>
    [[gnu::always_inline]] static void copy(uint8_t* dst, const uint8_t* src) {
        copyRun<N>(dst, src);
    }
};

// The bodies of the row and block converters, over the copy of a run; each
// is inlined into the variant that runs it, which compiles its copies for
// its own instruction set.
struct Rows512 {
    template <class Runs>
    [[gnu::always_inline]] static void convert(const uint8_t* src, size_t length, uint8_t* out,
                                               size_t capacity, size_t& position) {
        for (size_t s = 0; s + kRowSamplesBytes <= length; s += kRowStride) {
            if (capacity - std::min(capacity, position) < kRowSamplesBytes) return;
            Runs::template copy<kRowSamplesBytes>(out + position, src + s);
            position += kRowSamplesBytes;
        }
    }
};

struct Blocks960 {
    template <class Runs>
    [[gnu::always_inline]] static void convert(const uint8_t* src, size_t length, uint8_t* out,
                                               size_t capacity, size_t& position) {
        for (size_t s = 0; s + kBlockBytes <= length; s += kBlockBytes) {
            if (capacity - std::min(capacity, position) < kBlockBytes) return;
            uint8_t* dst = out + position;
            // Each block holds two 480-byte rows: the first 448 bytes of
            // each, then the two 32-byte row ends.
            Runs::template copy<448>(dst, src + s);
            Runs::template copy<32>(dst + 448, src + s + 896);
            Runs::template copy<448>(dst + 480, src + s + 448);
            Runs::template copy<32>(dst + 928, src + s + 928);
            position += kBlockBytes;
        }
    }
};

#if defined(KELVORA_NEON_COPIES)
// 32-bit ARM builds without NEON copy in core registers, at 2.4 times the
// C library's NEON copy in instructions (GCC makes no NEON code of memcpy
// even where NEON is enabled); the NEON variants copy 32 bytes a step in
// vectors, which their target makes NEON registers, and run where the
// processor has NEON.
struct NeonRuns {
    typedef uint8_t Bytes16 __attribute__((vector_size(16)));
    template <size_t N>
    [[gnu::always_inline]] static void copy(uint8_t* dst, const uint8_t* src) {
        static_assert(N % 32 == 0, "runs are whole 32-byte steps");
        for (size_t i = 0; i < N; i += 32) {
            Bytes16 a, b;
            std::memcpy(&a, src + i, sizeof a);
            std::memcpy(&b, src + i + 16, sizeof b);
            std::memcpy(dst + i, &a, sizeof a);
            std::memcpy(dst + i + 16, &b, sizeof b);
        }
    }
};
template <class Layout>
__attribute__((target("fpu=neon"))) void convertNeon(const uint8_t* src, size_t length,
                                                     uint8_t* out, size_t capacity,
                                                     size_t& position) {
    Layout::template convert<NeonRuns>(src, length, out, capacity, position);
}
const bool kNeonCopies = processorHasNeon();
#endif

template <class Layout>
void convertLayout(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                   size_t& position, uint32_t) {
#if defined(KELVORA_NEON_COPIES)
    if (kNeonCopies) return convertNeon<Layout>(src, length, out, capacity, position);
#endif
    Layout::template convert<PlainRuns>(src, length, out, capacity, position);
}
}  // namespace

void convertRows512(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                    size_t& position, uint32_t width) {
    convertLayout<Rows512>(src, length, out, capacity, position, width);
}

void convertBlocks960(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                      size_t& position, uint32_t width) {
    convertLayout<Blocks960>(src, length, out, capacity, position, width);
}

void convertUnpack12(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                     size_t& position, uint32_t width) {
    if (width == 0) return;
    const Unpack12Kernel& kernel = selectedUnpack12Kernel();
    const Unpack12Fn unpack = kernel.unpack;
    const size_t row_bytes = static_cast<size_t>(width * 1.5);
    const size_t padding = ((row_bytes + 15) / 16) * 16 - row_bytes;
    // Column of the next sample in its row, kept without a division per pair.
    size_t column = (position / 2) % width;
    size_t j = 0;
    // From a row start on, the whole rows that fit both the source and the
    // destination go in one call, as the row-by-row loop below would take
    // them; that loop does the rest (a row begun or cut short, odd widths,
    // whose rows do not end on a whole group).
    if (column == 0 && width % 2 == 0) {
        const size_t pairs = width / 2;
        const size_t stride = row_bytes + padding;
        const size_t by_source = length >= 3 * pairs ? (length - 3 * pairs) / stride + 1 : 0;
        const size_t by_destination =
            position <= capacity ? (capacity - position) / (4 * pairs) : 0;
        const size_t rows = std::min(by_source, by_destination);
        if (rows > 0) {
            kernel.rows(src, length, stride, out + position, pairs, rows);
            j = rows * stride;
            position += rows * 4 * pairs;
        }
    }
    while (j + 3 <= length && position + 4 <= capacity) {
        // Pairs up to the row end, the last whole group of the source or a
        // full destination, whichever comes first.
        size_t pairs = (width - column + 1) / 2;
        pairs = std::min(pairs, (length - j) / 3);
        pairs = std::min(pairs, (capacity - position) / 4);
        unpack(src + j, length - j, out + position, pairs);
        j += 3 * pairs;
        position += 4 * pairs;
        column += 2 * pairs;
        while (column >= width) column -= width;
        if (padding != 0 && column == 0) j += padding;
    }
}

FrameConverter converterFor(FrameLayout layout) {
    static constexpr FrameConverter kByLayout[] = {convertPlainCopy, convertBlocks960,
                                                   convertUnpack12};
    static_assert(static_cast<int>(FrameLayout::PlainCopy) == 0 &&
                      static_cast<int>(FrameLayout::Blocks960) == 1 &&
                      static_cast<int>(FrameLayout::Unpack12) == 2,
                  "kByLayout is indexed by FrameLayout");
    const auto index = static_cast<size_t>(layout);
    return index < std::size(kByLayout) ? kByLayout[index] : convertPlainCopy;
}

FrameConverter chooseConverter(BoardKind board, bool single_planar, size_t length) {
    if (single_planar && length == kRows512BufferLength) return convertRows512;
    return converterFor(boardProfile(board).layout);
}

}  // namespace Kelvora
