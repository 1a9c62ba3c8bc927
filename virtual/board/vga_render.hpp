// The raw capture of the virtual 640 x 480 sensor (also run at 320 x 240),
// in the layout the depth stand-in decodes. One capture is width x rows
// 16-bit samples, rows = 5 x (height + 1) in single-frequency mode and
// 10 x (height + 1) in dual-frequency mode; docs/ describes the layout.
#pragma once

#include <cstdint>

#include "virtual/board/scene.hpp"

namespace Kelvora::Virtual {

// Tells the mode and the output height from the raw capture size the model
// announced (640 x 2405 or 4810, 320 x 1205 or 2410, as the sensor-mode
// table gives them); false for any other size.
bool decodeVgaRows(int width, int rows, int* height, bool* dual_frequency);

// Renders one capture of the scene; `out` holds width x rows samples.
void renderVgaCapture(const SceneOptions& scene, int width, int height, bool dual_frequency,
                      uint64_t frame_index, uint16_t* out);

}  // namespace Kelvora::Virtual
