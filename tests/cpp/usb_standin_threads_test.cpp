// Test labels: threads
// Range changes from the caller's thread while the capture thread reads
// frames: every capture is still one whole measurement at one of the two
// modulation frequencies, and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sensor/transport_factory.hpp"
#include "support/usb_standin_fixture.hpp"
#include "virtual/board/scene.hpp"

namespace Kelvora {
namespace {

TEST(UsbStandInThreads, RangeWritesOverlapCaptures) {
    Testing::ScopedVirtualCamera virtual_camera("pc");
    Testing::ConfigFolder folder;
    auto sensor = makeUsbTransport(0, folder.write("fps=100\n"));
    CameraInfo info{};
    ASSERT_EQ(sensor->open(info), 0);
    sensor->frames_per_capture = 4;
    ASSERT_EQ(sensor->start(), 0);

    // Four phase frames of 16-bit words: 4 * 240 * 180 = 172800 samples.
    const size_t samples = 4 * size_t{info.width} * info.height;
    std::vector<uint16_t> near(samples), far(samples);
    // Without noise the measurements repeat, so measurement 0 at each frequency is the reference
    // for every capture.
    Virtual::renderHqvgaCapture({}, Virtual::kFreq75MHz, 240, 180, 0, near.data());
    Virtual::renderHqvgaCapture({}, Virtual::kFreq37_5MHz, 240, 180, 0, far.data());

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Starts with 4000 and alternates. At 100 measurements per second one lasts 10 ms, so a
        // 300 microsecond pause allows up to about 33 writes within it.
        for (int k = 0; !done.load(); ++k) {
            sensor->setControl(CameraCtrl::RANGE, k % 2 ? 2000 : 4000);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int near_count = 0, far_count = 0, failures = 0, mixed = 0;
    std::vector<uint16_t> capture(samples);
    for (int k = 0; k < 40; ++k) {
        uint64_t t = 0;
        // Failures are counted, not asserted: an early return would destroy the joinable writer
        // thread and terminate the process.
        if (sensor->readFrame(reinterpret_cast<uint8_t*>(capture.data()), &t) != 0) {
            ++failures;
            continue;
        }
        // The whole capture must match; phases from both frequencies equal neither reference and
        // count as mixed.
        if (capture == near)
            ++near_count;
        else if (capture == far)
            ++far_count;
        else
            ++mixed;
    }
    done.store(true);
    // Join before stop and close, because the writer still calls the sensor until its loop ends.
    writer.join();
    sensor->stop();
    sensor->close();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mixed, 0) << near_count << " near, " << far_count << " far";
    // Only the sum is checked, since thread timing decides how the captures split between the
    // ranges.
    EXPECT_GT(near_count + far_count, 0);
}

}  // namespace
}  // namespace Kelvora
