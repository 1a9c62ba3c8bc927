// The four CSI frame converters with any source length, destination size,
// start position and width: they must stay inside both buffers and only
// ever move the position forward, to at most the destination's size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.hpp"
#include "sensor/csi_converters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Kelvora;
    static const FrameConverter kConverters[] = {convertPlainCopy, convertRows512, convertBlocks960,
                                                 convertUnpack12};
    Fuzz::FuzzInput in(data, size);
    const FrameConverter convert = kConverters[in.take(1) % 4];
    const uint32_t width = static_cast<uint32_t>(in.take(2));
    const size_t capacity = in.take(3) % (1 << 20);
    const size_t start = in.take(3) % ((1 << 20) + 64);
    // A mapped buffer and a capture buffer are never null, also when empty.
    std::vector<uint8_t> src = in.rest();
    const size_t length = src.size();
    if (src.empty()) src.push_back(0);
    std::vector<uint8_t> out(capacity == 0 ? 1 : capacity);
    size_t position = start;
    convert(src.data(), length, out.data(), capacity, position, width);
    if (position < start) std::abort();
    if (position != start && position > capacity) std::abort();
    return 0;
}
