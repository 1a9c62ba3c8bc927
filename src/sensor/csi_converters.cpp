#include "sensor/csi_converters.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Kelvora {

namespace {
constexpr size_t kRowStride = 512;
constexpr size_t kRowSamplesBytes = 480;
constexpr size_t kBlockBytes = 960;

// Unpacks `pairs` groups of three bytes into two 16-bit samples each.
void unpackPairs(const uint8_t* src, uint8_t* out, size_t pairs) {
    for (size_t k = 0; k < pairs; ++k, src += 3, out += 4) {
        const unsigned a = src[0], b = src[1], c = src[2];
        const uint16_t s[2] = {static_cast<uint16_t>((a << 4) | (c & 0x0F)),
                               static_cast<uint16_t>((b << 4) | (c >> 4))};
        std::memcpy(out, s, sizeof s);
    }
}
}  // namespace

void convertPlainCopy(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                      size_t& position, uint32_t) {
    if (position >= capacity) return;
    const size_t n = std::min(length, capacity - position);
    std::memcpy(out + position, src, n);
    position += n;
}

void convertRows512(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                    size_t& position, uint32_t) {
    for (size_t s = 0; s + kRowSamplesBytes <= length; s += kRowStride) {
        if (capacity - std::min(capacity, position) < kRowSamplesBytes) return;
        std::memcpy(out + position, src + s, kRowSamplesBytes);
        position += kRowSamplesBytes;
    }
}

void convertBlocks960(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                      size_t& position, uint32_t) {
    for (size_t s = 0; s + kBlockBytes <= length; s += kBlockBytes) {
        if (capacity - std::min(capacity, position) < kBlockBytes) return;
        uint8_t* dst = out + position;
        // Each block holds two 480-byte rows: the first 448 bytes of each,
        // then the two 32-byte row ends.
        std::memcpy(dst, src + s, 448);
        std::memcpy(dst + 448, src + s + 896, 32);
        std::memcpy(dst + 480, src + s + 448, 448);
        std::memcpy(dst + 928, src + s + 928, 32);
        position += kBlockBytes;
    }
}

void convertUnpack12(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                     size_t& position, uint32_t width) {
    if (width == 0 || length <= 8) return;
    const size_t row_bytes = static_cast<size_t>(width * 1.5);
    const size_t padding = ((row_bytes + 15) / 16) * 16 - row_bytes;
    const size_t limit = length - 8;
    // Column of the next sample in its row, kept without a division per pair.
    size_t column = (position / 2) % width;
    size_t j = 0;
    while (j < limit && position + 4 <= capacity) {
        // Pairs up to the row end, the source limit or a full destination,
        // whichever comes first; j < limit keeps every pair inside the source.
        size_t pairs = (width - column + 1) / 2;
        pairs = std::min(pairs, (limit - j + 2) / 3);
        pairs = std::min(pairs, (capacity - position) / 4);
        unpackPairs(src + j, out + position, pairs);
        j += 3 * pairs;
        position += 4 * pairs;
        column += 2 * pairs;
        while (column >= width) column -= width;
        if (j >= limit) break;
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
