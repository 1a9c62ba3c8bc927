#include "virtual/board/vga_render.hpp"

#include <cstring>

namespace Kelvora::Virtual {

bool decodeVgaRows(int rows, int* height, bool* dual_frequency) {
    // Dual first: 2410 (320 x 240 dual) is also a multiple of 5.
    if (rows % 10 == 0 && (rows / 10 - 1 == 480 || rows / 10 - 1 == 240)) {
        *height = rows / 10 - 1;
        *dual_frequency = true;
        return true;
    }
    if (rows % 5 == 0 && (rows / 5 - 1 == 480 || rows / 5 - 1 == 240)) {
        *height = rows / 5 - 1;
        *dual_frequency = false;
        return true;
    }
    return false;
}

// Placeholder until the 640 x 480 layout lands: an all-zero capture.
void renderVgaCapture(const SceneOptions&, int width, int height, bool dual_frequency, uint64_t,
                      uint16_t* out) {
    const int rows = (dual_frequency ? 10 : 5) * (height + 1);
    std::memset(out, 0, sizeof(uint16_t) * static_cast<size_t>(width) * rows);
}

}  // namespace Kelvora::Virtual
