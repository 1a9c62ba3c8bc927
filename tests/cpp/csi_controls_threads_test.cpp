// Controls from other threads while the capture thread reads: they touch only
// the sub-device and I2C descriptors and the control values, never what
// readFrame uses.
#include <gtest/gtest.h>

#include <atomic>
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
    sensor.frames_per_capture = 4;
    ASSERT_EQ(sensor.start(), 0);

    std::atomic<bool> done{false};
    std::vector<uint8_t> capture(4u * 240 * 180 * 2);
    std::thread reader([&] {
        uint64_t t = 0;
        for (int i = 0; i < 50; ++i) EXPECT_EQ(sensor.readFrame(capture.data(), &t), 0);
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
