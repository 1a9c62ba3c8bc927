/*
 * Turns a scene text into scene options, renders one capture of that scene and computes depth from
 * it beside the ground truth, then scores a depth plane against that truth. The planes share one
 * pixel order, so index i means the same pixel in all of them.
 */
#include "support/scene_frame.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device/hqvga_depth.hpp"
#include "virtual/board/virtual_camera_text.hpp"

namespace Kelvora::Testing {

Virtual::SceneOptions sceneFromText(const std::string& text) {
    Virtual::VirtualCameraText parsed;
    std::string error;
    if (!Virtual::parseVirtualCameraText(text, &parsed, &error)) {
        std::fprintf(stderr, "%s: %s\n", text.c_str(), error.c_str());
        std::abort();
    }
    Virtual::SceneOptions scene(parsed.depth_mm, parsed.noise_counts);
    scene.faults = parsed.scene_faults;
    return scene;
}

SceneFrame measureScene(const Virtual::SceneOptions& scene, uint64_t frame) {
    constexpr int kW = hqvga::kWidth, kH = hqvga::kHeight, kN = hqvga::kPixels;
    std::vector<uint16_t> words(4 * kN);
    Virtual::renderHqvgaCapture(scene, Virtual::kFreq37_5MHz, kW, kH, frame, words.data());
    // Sized in full here because the calls below write through raw pointers.
    SceneFrame f{std::vector<float>(kN), std::vector<float>(kN), std::vector<float>(kN),
                 std::vector<float>(kN), std::vector<uint8_t>(kN)};
    hqvga::computeDepthReference(reinterpret_cast<const uint8_t*>(words.data()), {},
                                 {f.depth.data(), f.amplitude.data(), f.confidence.data()});
    // The truth is taken at step 4 * frame, so measurement 2 is compared with the scene at step 8.
    Virtual::sceneGroundTruth(Virtual::sceneAtFrame(scene, kW, 4 * frame), kW, kH, f.truth.data(),
                              f.mixed.data());
    return f;
}

DepthQuality depthQuality(const SceneFrame& before, const std::vector<float>& after) {
    double squares = 0;
    size_t kept = 0, mixed = 0, mixed_left = 0, good = 0, lost = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        const bool valid = after[i] > 0.0f;
        // Tested first, so removing a mixed pixel never counts as a good one lost.
        if (before.mixed[i]) {
            ++mixed;
            mixed_left += valid;
        } else if (before.depth[i] > 0.0f) {
            ++good;
            lost += !valid;
        }
        if (valid) {
            const double e = after[i] - before.truth[i];
            squares += e * e;
            ++kept;
        }
    }
    // An empty group yields 0 instead of dividing by zero; errors of 3 and 4 mm over two valid
    // pixels give sqrt(25 / 2), about 3.54.
    return {kept ? std::sqrt(squares / kept) : 0.0,
            mixed ? static_cast<double>(mixed_left) / mixed : 0.0,
            good ? static_cast<double>(lost) / good : 0.0};
}

}  // namespace Kelvora::Testing
