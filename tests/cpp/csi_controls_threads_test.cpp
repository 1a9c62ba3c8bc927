// Test labels: threads
// Controls from other threads while the capture thread reads: they touch only
// the sub-device and I2C descriptors and the control values, never what
// readFrame uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sensor/KelvoraTOFCSISensor.hpp"
#include "support/csi_on_board.hpp"

namespace {

using namespace Kelvora;
using KelvoraTest::CsiOnBoard;

TEST(CsiControlsThreads, ControlsRunBesideReadFrame) {
    CsiOnBoard on(RASPBERRY_PI_5);
    ASSERT_EQ(on.open(), 0);
    KelvoraTOFCSISensor& sensor = *on.sensor;
    StreamCounters counters;
    sensor.stream_counters = &counters;
    sensor.frames_per_capture = 4;
    ASSERT_EQ(sensor.start(), 0);

    std::atomic<bool> done{false};
    std::vector<uint8_t> capture(4u * 240 * 180 * 2);
    std::thread reader([&] {
        uint64_t t = 0;
        int good = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (good < 50 && std::chrono::steady_clock::now() < deadline) {
            const uint64_t gaps = counters.get(StreamCount::GapRestarts);
            if (sensor.readFrame(capture.data(), &t) == 0) {
                ++good;
                continue;
            }
            // A reader starved of the processor (a loaded machine, the
            // sanitizer) misses frames, and a capture that keeps losing
            // them gives up; any other failure is a fault.
            const StreamStats s = counters.snapshot();
            EXPECT_GT(s.gap_restarts, gaps)
                << "error buffers " << s.error_buffers << ", short " << s.short_buffers
                << ", time-outs " << s.read_timeouts << ", restarts " << s.stream_restarts
                << ", last failed request " << s.last_request << " " << s.last_error;
        }
        EXPECT_EQ(good, 50);
        done = true;
    });
    // The capture thread's frame-rate adjustment and the caller's controls.
    std::thread adjuster([&] {
        int v = 0;
        while (!done) {
            sensor.getControl(CameraCtrl::FRAME_RATE, &v);
            // Rates the virtual sensor runs at quickly, so the reads end soon.
            sensor.setControl(CameraCtrl::FRAME_RATE, 70 + v % 30);
        }
    });
    int v = 0;
    while (!done) {
        EXPECT_EQ(sensor.setControl(CameraCtrl::EXPOSURE, 300), 0);
        EXPECT_EQ(sensor.getControl(CameraCtrl::RANGE, &v), 0);
        EXPECT_EQ(sensor.getControl(CameraCtrl::FRAME_RATE, &v), 0);
    }
    reader.join();
    adjuster.join();
    EXPECT_EQ(sensor.stop(), 0);
    EXPECT_EQ(sensor.close(), 0);
}

}  // namespace
