// How a board's capture hardware lays one sensor frame out in a V4L2 buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kelvora::Virtual {

// V4L2_PIX_FMT_Y12P, packed 12-bit grey ("Y12P"); older kernel headers lack it.
constexpr uint32_t kPixelFormatY12P =
    uint32_t{'Y'} | uint32_t{'1'} << 8 | uint32_t{'2'} << 16 | uint32_t{'P'} << 24;

enum class SampleLayout {
    // One native-endian 16-bit word per sample (12 significant bits), rows
    // `bytesperline` apart; the padding at the end of each row is zero.
    Y12,
    // Packed 12-bit: two samples in three bytes (high 8 bits of the first,
    // high 8 bits of the second, then the low nibbles: first in bits 0-3,
    // second in bits 4-7), rows `bytesperline` apart.
    Y12Packed,
    // The other Jetson boards: samples shifted left by 4, and the row stream
    // cut into 960-byte blocks (two 240-sample rows) whose parts are swapped:
    // bytes 0-447 of the stream block stay at 0, bytes 448-479 go to 896,
    // bytes 480-927 to 448 and bytes 928-959 stay at 928.
    JetsonBlocks,
};

// Bytes per row of a `width`-sample frame in the layout, rounded up to a
// multiple of `alignment` (1 for none).
uint32_t bytesPerLine(SampleLayout layout, uint32_t width, uint32_t alignment);

// Writes one frame of width x height samples in the layout into `dst`, which
// holds `dst_length` bytes; nothing is written past it. Bytes of `dst` that
// the frame does not cover keep their contents.
void layoutFrame(SampleLayout layout, const uint16_t* samples, uint32_t width, uint32_t height,
                 uint32_t bytesperline, uint8_t* dst, size_t dst_length);

}  // namespace Kelvora::Virtual
