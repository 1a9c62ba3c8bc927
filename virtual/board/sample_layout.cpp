/*
 * Turns one frame of sample words into the bytes of a capture buffer in one of three layouts.
 * bytesPerLine gives a row size that can be passed to layoutFrame, which calls it again without
 * alignment to find where a row's padding begins. layoutFrame works row by row and checks writes
 * against the buffer length, so a short buffer gets a cut-off frame.
 */
#include "virtual/board/sample_layout.hpp"

#include <cstring>

namespace Kelvora::Virtual {

namespace {

constexpr size_t kJetsonBlock = 960;

// Where byte `offset` of the frame's plain row stream lands in a Jetson buffer.
size_t jetsonOffset(size_t offset) {
    // Bytes move only within their own 960-byte block, and two neighbouring ranges trade places,
    // so no two stream bytes collide. With 240-sample rows, byte 448 (sample 224 of the first row)
    // lands at 896, and byte 480, where the second row starts, lands at 448.
    const size_t base = offset - offset % kJetsonBlock, in = offset % kJetsonBlock;
    if (in >= 448 && in < 480) return base + in + 448;
    if (in >= 480 && in < 928) return base + in - 32;
    return offset;
}

void putWord(uint8_t* dst, size_t dst_length, size_t at, uint16_t word) {
    // A word that would straddle the end is dropped whole.
    if (at + 2 > dst_length) return;
    std::memcpy(dst + at, &word, 2);
}

}  // namespace

uint32_t bytesPerLine(SampleLayout layout, uint32_t width, uint32_t alignment) {
    uint32_t bytes = layout == SampleLayout::Y12Packed ? (width * 3 + 1) / 2 : width * 2;
    // The alignment need not be a power of two. 240 packed samples take 360 bytes, or 512 at
    // alignment 256.
    if (alignment > 1) bytes = (bytes + alignment - 1) / alignment * alignment;
    return bytes;
}

void layoutFrame(SampleLayout layout, const uint16_t* samples, uint32_t width, uint32_t height,
                 uint32_t bytesperline, uint8_t* dst, size_t dst_length) {
    for (uint32_t y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * bytesperline;
        if (row >= dst_length) return;
        const uint16_t* s = samples + static_cast<size_t>(y) * width;
        const uint32_t used = bytesPerLine(layout, width, 1);
        if (row + bytesperline <= dst_length && bytesperline > used)
            std::memset(dst + row + used, 0, bytesperline - used);
        switch (layout) {
            case SampleLayout::Y12:
                for (uint32_t x = 0; x < width; ++x) putWord(dst, dst_length, row + 2 * x, s[x]);
                break;
            case SampleLayout::JetsonBlocks:
                // Jetson buffers have no row padding: the stream offset is
                // the sample's place in the frame.
                for (uint32_t x = 0; x < width; ++x) {
                    const size_t plain = 2 * (static_cast<size_t>(y) * width + x);
                    putWord(dst, dst_length, jetsonOffset(plain), static_cast<uint16_t>(s[x] << 4));
                }
                break;
            case SampleLayout::Y12Packed:
                for (uint32_t x = 0; x < width; x += 2) {
                    const uint16_t a = s[x] & 0xFFF, b = x + 1 < width ? s[x + 1] & 0xFFF : 0;
                    const size_t at = row + 3 * (x / 2);
                    // For example, a = 0xABC and b = 0x123 give 0xAB, 0x12, 0x3C.
                    const uint8_t bytes[3] = {static_cast<uint8_t>(a >> 4),
                                              static_cast<uint8_t>(b >> 4),
                                              static_cast<uint8_t>((a & 0xF) | ((b & 0xF) << 4))};
                    for (int k = 0; k < 3; ++k)
                        if (at + k < dst_length) dst[at + k] = bytes[k];
                }
                break;
        }
    }
}

}  // namespace Kelvora::Virtual
