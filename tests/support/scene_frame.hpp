// One measurement of the virtual scene as the library computes it: rendered
// by the virtual 240 x 180 sensor at 37.5 MHz and turned into depth,
// amplitude and confidence by the reference depth computation, beside the
// scene's ground truth. For the tests and benchmarks of what the virtual
// sensor's faults do to depth and what the filters undo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "virtual/board/scene.hpp"

namespace Kelvora::Testing {

struct SceneFrame {
    std::vector<float> depth, amplitude, confidence;
    std::vector<float> truth;    // true radial distance, mm
    std::vector<uint8_t> mixed;  // 1 where the pixel is mixed
};

// The scene of a KELVORA_VIRTUAL_CAMERA text (its depth, noise and fault
// keys); aborts the test program on a refused text.
Virtual::SceneOptions sceneFromText(const std::string& text);

// Measurement `frame` of `scene`.
SceneFrame measureScene(const Virtual::SceneOptions& scene, uint64_t frame = 0);

// Against the ground truth: the RMS error over the valid pixels (mixed ones
// included, against their centre ray's distance), the share of mixed pixels still valid, and the
// share of the other pixels that were valid in `before` and are not in `after`.
struct DepthQuality {
    double rms_mm;
    double mixed_left;
    double good_lost;
};
DepthQuality depthQuality(const SceneFrame& before, const std::vector<float>& after);

}  // namespace Kelvora::Testing
