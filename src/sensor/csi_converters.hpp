// The four routines that turn one mapped V4L2 buffer into one sensor frame of
// native-endian 16-bit samples. Which one a stream uses depends on the board
// and the buffer length (chooseConverter).
//
// Every converter reads only the `length` source bytes and writes only inside
// the `capacity` bytes at `out` (the frame's share of the capture buffer),
// starting at byte offset `position`, which it advances by what it wrote. A
// row or block that does not lie whole inside the source, or does not fit
// whole into what is left of the destination, is not converted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/board.hpp"

namespace Kelvora {

using FrameConverter = void (*)(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                                size_t& position, uint32_t width);

// Copies the source bytes unchanged.
void convertPlainCopy(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                      size_t& position, uint32_t width);

// 512-byte rows, of which the first 480 bytes are samples: a 92160-byte
// buffer is one 240 x 180 frame.
void convertRows512(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                    size_t& position, uint32_t width);

// 960-byte blocks, rearranged as source bytes [0, 448), [896, 928),
// [448, 896), [928, 960) of each block; only whole blocks are converted.
void convertBlocks960(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                      size_t& position, uint32_t width);

// Packed 12-bit rows (two samples in three bytes, rows padded to a multiple
// of 16 bytes) unpacked into 16-bit samples. The row end is taken from the
// output position, which counts on across the frames of a capture. Every
// whole three-byte group of the source is unpacked, the last one included.
void convertUnpack12(const uint8_t* src, size_t length, uint8_t* out, size_t capacity,
                     size_t& position, uint32_t width);

// Length of the single-planar buffer that takes convertRows512 on any board.
constexpr size_t kRows512BufferLength = 92160;

// The routine of a board's frame layout.
FrameConverter converterFor(FrameLayout layout);

// The converter for a queried buffer of `length` bytes on `board`: the
// board's layout, unless the buffer is one of 512-byte rows.
FrameConverter chooseConverter(BoardKind board, bool single_planar, size_t length);

}  // namespace Kelvora
