// Depth, amplitude and confidence from one raw capture of the virtual
// 640 x 480 sensor (layout in vga_raw_layout.hpp): the arithmetic of the
// depth SDK stand-in, free of its handle and locking.
#pragma once

#include <cstdint>

namespace Kelvora::Virtual {

// Decodes a capture of width x height pixels taken in single- or
// dual-frequency mode into three planes of width x height floats: depth in
// millimetres (0 where invalid), amplitude in sample counts, confidence from
// 0 to 1. The metadata row of every sub-frame is checked before the rows
// after it are read, so a capture of another mode, size or frame is refused
// (false, planes untouched) without reading past its sub-frames. Samples may
// sit in the low or the high 12 bits of their words (the first word tells).
bool decodeVgaCapture(const uint16_t* capture, int width, int height, bool dual_frequency,
                      float* depth, float* amplitude, float* confidence);

}  // namespace Kelvora::Virtual
