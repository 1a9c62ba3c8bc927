// The depth SDK stand-in's reader of the 640 x 480 raw layout: a capture of
// the size the layout asks for, rendered by the virtual sensor and then
// changed by the fuzzer word by word (or filled with its bytes), is decoded
// or refused, never read past.
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "fuzz_input.hpp"
#include "virtual/board/vga_render.hpp"
#include "virtual/si4c/vga_depth_decoder.hpp"
#include "virtual/si4c/vga_raw_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Kelvora;
    Fuzz::FuzzInput in(data, size);
    const uint64_t shape = in.take(1);
    const bool dual = shape & 1;
    // The sensor's own sizes, or (three times in four, as they decode far
    // faster) any small one.
    int width = (shape & 2) ? 320 : 640, height = (shape & 2) ? 240 : 480;
    const bool small = (shape & 0x30) != 0x30;
    if (small) {
        width = 1 + static_cast<int>(in.take(1) % 96);
        height = 1 + static_cast<int>(in.take(1) % 64);
    }
    const size_t rows = static_cast<size_t>(dual ? 10 : 5) * (height + 1);
    std::vector<uint16_t> capture(static_cast<size_t>(width) * rows);
    // The virtual sensor renders only widths that hold a metadata row.
    if ((shape & 8) || width < Virtual::VgaLayout::kMetadataWords) {
        const std::vector<uint8_t> bytes = in.rest();
        uint8_t* raw = reinterpret_cast<uint8_t*>(capture.data());
        for (size_t i = 0; i < bytes.size() && i < capture.size() * 2; ++i) raw[i] = bytes[i];
    } else {
        // Rendering a full-size capture takes far longer than decoding it:
        // the four full-size shapes are rendered once.
        static std::map<std::tuple<int, int, bool>, std::vector<uint16_t>> rendered;
        const bool full = !small;
        auto& base = rendered[{full ? width : 0, full ? height : 0, dual}];
        if (!full || base.empty()) {
            base.resize(capture.size());
            Virtual::renderVgaCapture(Virtual::SceneOptions{}, width, height, dual, 0, base.data());
        }
        capture = base;
        // Edits: (word index, new value) pairs.
        for (int edits = 0; edits < 64; ++edits) {
            const uint64_t at = in.take(3), value = in.take(2);
            if (at == 0 && value == 0) break;
            capture[at % capture.size()] = static_cast<uint16_t>(value);
        }
    }
    std::vector<float> depth(static_cast<size_t>(width) * height), amplitude(depth.size()),
        confidence(depth.size());
    Virtual::decodeVgaCapture(capture.data(), width, height, dual, depth.data(), amplitude.data(),
                              confidence.data());
    return 0;
}
