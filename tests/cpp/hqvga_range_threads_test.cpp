// Test labels: threads
// The range set on the caller's thread while the capture thread computes:
// every frame is computed wholly with one setting, old or new.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/KelvoraDeviceHQVGA.hpp"
#include "device/hqvga_depth.hpp"

namespace Kelvora {
namespace {

using hqvga::kPixels;

TEST(HqvgaRangeThreads, EachFrameUsesOneRangeAndItsFrequency) {
    // Samples 0, 10, 20, 0: 4000 pairs (y 320, x -160), 2000 (y 160, x 320),
    // so the two settings differ in pairing and scale at every pixel.
    std::vector<uint16_t> words(hqvga::kPhaseFrames * kPixels);
    const uint16_t phase[4] = {0, 10, 20, 0};
    for (int k = 0; k < 4; ++k) std::fill_n(words.begin() + k * kPixels, kPixels, phase[k]);
    const auto* capture = reinterpret_cast<const uint8_t*>(words.data());

    std::vector<float> expect_4000(kPixels), expect_2000(kPixels), scratch(kPixels);
    hqvga::computeDepthReference(capture, {4000, hqvga::kModFreq37_5MHz, 0},
                                 {expect_4000.data(), scratch.data(), scratch.data()});
    hqvga::computeDepthReference(capture, {2000, hqvga::kModFreq75MHz, 0},
                                 {expect_2000.data(), scratch.data(), scratch.data()});
    ASSERT_NE(expect_4000[0], expect_2000[0]);

    KelvoraDeviceHQVGA model(UNKNOWN);
    std::atomic<bool> done{false};
    std::thread caller([&] {
        for (int i = 0; !done.load(); ++i) model.setControl(CameraCtrl::RANGE, i % 2 ? 2000 : 4000);
    });

    std::vector<float> depth(kPixels), amplitude(kPixels), confidence(kPixels);
    int mixed = 0;
    for (int frame = 0; frame < 200; ++frame) {
        model.getPhaseImage(capture, depth.data(), amplitude.data(), confidence.data());
        const std::vector<float>& like = depth[0] == expect_2000[0] ? expect_2000 : expect_4000;
        if (depth != like) ++mixed;
    }
    done = true;
    caller.join();
    EXPECT_EQ(mixed, 0) << "frames mixing two settings, out of 200";
}

}  // namespace
}  // namespace Kelvora
