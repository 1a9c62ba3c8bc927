// Unpacking of packed 12-bit samples (two samples in three bytes) into native
// 16-bit samples: a scalar reference and vector kernels, one per instruction
// set, chosen at run time by what the processor supports. Every kernel gives
// the reference's bytes exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kelvora {

// Unpacks `pairs` groups of three bytes at `src` into two 16-bit samples each
// at `out`. `readable` (at least 3 * pairs) is how many bytes from `src` on lie
// inside the source buffer: a vector kernel may load, never use, bytes past
// the last group while they are readable.
using Unpack12Fn = void (*)(const uint8_t* src, size_t readable, uint8_t* out, size_t pairs);
// Unpacks `rows` rows of `pairs` groups each, the rows `stride` (at least
// 3 * pairs) bytes apart from `src` on, into one run of samples at `out`;
// `readable` (at least (rows - 1) * stride + 3 * pairs) counts from `src`.
// One call for a whole frame: the per-row calls and their set-up cost about
// as much as the unpacking of a 240-sample row itself.
using Unpack12RowsFn = void (*)(const uint8_t* src, size_t readable, size_t stride, uint8_t* out,
                                size_t pairs, size_t rows);

struct Unpack12Kernel {
    const char* name;
    Unpack12Fn unpack;
    Unpack12RowsFn rows;
};

void unpack12Reference(const uint8_t* src, size_t readable, uint8_t* out, size_t pairs);
void unpack12RowsReference(const uint8_t* src, size_t readable, size_t stride, uint8_t* out,
                           size_t pairs, size_t rows);

// The vector kernels this processor runs, fastest first.
std::vector<Unpack12Kernel> availableUnpack12Kernels();
// The kernel the converter uses: the first available one, else the reference.
const Unpack12Kernel& selectedUnpack12Kernel();

}  // namespace Kelvora
