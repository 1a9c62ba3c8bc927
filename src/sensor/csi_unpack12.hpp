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

struct Unpack12Kernel {
    const char* name;
    Unpack12Fn unpack;
};

void unpack12Reference(const uint8_t* src, size_t readable, uint8_t* out, size_t pairs);

// The vector kernels this processor runs, fastest first.
std::vector<Unpack12Kernel> availableUnpack12Kernels();
// The kernel the converter uses: the first available one, else the reference.
const Unpack12Kernel& selectedUnpack12Kernel();

}  // namespace Kelvora
