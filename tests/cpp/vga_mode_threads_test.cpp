// Test labels: threads
// A capture thread converting while the caller's thread toggles the
// frequency mode: through the stand-in directly, and through the model with
// its controls. Every capture is exactly one single-frequency capture, so a
// conversion that read a dual-frequency layout from it would run past it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/KelvoraDeviceVGA.hpp"
#include "support/depth_standin.hpp"
#include "support/recording_sensor.hpp"
#include "support/temp_work_dir.hpp"
#include "virtual/board/vga_render.hpp"

namespace Kelvora {
namespace {

// Raw rows of one single-frequency capture: 5 x 241 = 1205. Dual frequency would take 2410.
constexpr int kWidth = 320, kHeight = 240, kRows = 5 * (kHeight + 1);
// Limits the length of both tests; the toggling side runs until these conversions are done.
constexpr int kConversions = 60;

std::vector<uint16_t> singleFrequencyCapture() {
    // Exactly 320 x 1205 samples with nothing spare, so reading a dual-frequency layout would
    // leave the buffer at half way.
    std::vector<uint16_t> capture(static_cast<size_t>(kWidth) * kRows);
    Virtual::renderVgaCapture(Virtual::SceneOptions{1000.0, 0.0}, kWidth, kHeight, false, 0,
                              capture.data());
    return capture;
}

std::shared_ptr<const DepthSdkLibrary> standIn() {
    std::string error;
    auto library = Testing::loadDepthStandIn(&error);
    // Does not stop the test, since ASSERT cannot be used in a function that returns a value;
    // callers check for null themselves.
    EXPECT_NE(library, nullptr) << error;
    return library;
}

TEST(VgaModeThreads, StandInConvertsWhileTheModeToggles) {
    auto library = standIn();
    ASSERT_NE(library, nullptr);
    Testing::StandInInstance sdk(library->functions(), kWidth, kHeight, true);
    ASSERT_TRUE(sdk.ready());
    const std::vector<uint16_t> capture = singleFrequencyCapture();

    std::atomic<bool> done{false};
    std::thread capture_thread([&] {
        for (int i = 0; i < kConversions; ++i) {
            // A conversion may be refused while the mode is dual. That is no failure here; just a
            // conversion that reports success has its depth checked.
            if (sdk.convert(capture)) {
                // The scene was rendered at 1000, so this pixel, index 38400 or the start of row
                // 120, must be within 1 of it. A mix of two modes would spoil the value.
                EXPECT_NEAR(sdk.depth[kWidth * kHeight / 2], 1000.0f, 1.0f);
            }
        }
        done = true;
    });
    bool single = true;
    // Toggles for as long as conversions run, so switches can fall at different points within
    // them.
    while (!done) {
        single = !single;
        library->functions().set_single_freq(sdk.handle(), single);
        library->functions().is_single_freq(sdk.handle());
        std::this_thread::yield();
    }
    // The thread uses sdk, capture and done by reference, so it has to end before they go out of
    // scope.
    capture_thread.join();
}

TEST(VgaModeThreads, ModelConvertsWhileControlsChangeModeAndResolution) {
    Testing::TempWorkDir dir;
    auto library = standIn();
    ASSERT_NE(library, nullptr);
    VgaDeviceOptions options;
    options.sdk = library;
    options.destroy_grace = std::chrono::milliseconds(0);
    KelvoraDeviceVGA device(RASPBERRY_PI_5, options);
    Testing::RecordingSensor sensor;
    ASSERT_EQ(device.init(&sensor), 0);
    ASSERT_EQ(device.setControl(CameraCtrl::FMT_WIDTH, kWidth), 0);
    ASSERT_EQ(device.setControl(CameraCtrl::FMT_HEIGHT, kHeight), 0);
    ASSERT_EQ(device.setControl(CameraCtrl::MODE, 0), 0);
    ASSERT_EQ(device.preStart(), 0);
    sensor.streams(kWidth, kRows);
    ASSERT_EQ(device.postStart(), 0);
    FrameSize raw{}, depth{};
    // Sizes are read before the threads compete, so the buffers stay at 320 x 240 and 320 x 1205
    // while the controls change.
    device.getFrameSize(&raw, &depth, CameraInfo{});

    const std::vector<uint16_t> capture = singleFrequencyCapture();
    const auto* bytes = reinterpret_cast<const uint8_t*>(capture.data());
    std::vector<float> d(static_cast<size_t>(depth.width) * depth.height), a(d.size()), c(d.size());
    std::vector<int16_t> raw_plane(static_cast<size_t>(raw.width) * raw.height);

    std::atomic<bool> done{false};
    std::thread capture_thread([&] {
        for (int i = 0; i < kConversions; ++i) {
            if (device.getPhaseImage(bytes, d.data(), a.data(), c.data())) {
                EXPECT_NEAR(d[d.size() / 2], 1000.0f, 1.0f);
            }
            // Result ignored: what matters is that the copy stays inside both buffers, whichever
            // mode is set at that moment.
            device.getRawImages(bytes, raw_plane.data());
            int rate = 0;
            device.getControl(CameraCtrl::FRAME_RATE, &rate);  // as the rate adjustment does
        }
        done = true;
    });
    int i = 0;
    while (!done) {
        ++i;
        device.setControl(CameraCtrl::MODE, i % 2);
        // Modulo 2 and modulo 3 together run through all four pairs of mode and width in six
        // steps. A new width waits for the next start, so conversions must go on at 320 x 240.
        device.setControl(CameraCtrl::FMT_WIDTH, i % 3 ? 640 : 320);
        int value = 0;
        device.getControl(CameraCtrl::RANGE, &value);
        device.getControl(CameraCtrl::MODE, &value);
        std::this_thread::yield();
    }
    // Joined before close(), so the instance is not destroyed under a running conversion.
    capture_thread.join();
    EXPECT_EQ(device.close(), 0);
}

}  // namespace
}  // namespace Kelvora
