// Test labels: threads
// End to end with threads: the capture path polls and dequeues on the video
// node while another thread sends controls to the sensor's sub-device and
// frame-rate commands over I2C. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sensor/transport_factory.hpp"
#include "support/virtual_board_fixture.hpp"

namespace Kelvora {
namespace {

TEST(CsiEndToEndThreads, ControlsWhileTheTransportReads) {
    for (auto [text, kind] :
         {std::pair{"raspberry-pi-5,fps=100", RASPBERRY_PI_5},
          std::pair{"radxa-rock,fps=100", RADXA_ROCK}, std::pair{"jetson,fps=100", JETSON}}) {
        SCOPED_TRACE(text);
        auto board = Testing::virtualBoard(text);
        auto transport = makeCsiTransport("/dev/video0", kind, board);
        CameraInfo info{};
        ASSERT_EQ(transport->open(info), 0);
        transport->frames_per_capture = 4;
        ASSERT_EQ(transport->start(), 0);

        std::atomic<bool> reading{true};
        std::vector<uint8_t> capture(4 * 240 * 180 * 2);
        int failed_reads = 0;
        std::thread reader([&] {
            uint64_t t = 0;
            for (int i = 0; i < 5; ++i)
                if (transport->readFrame(capture.data(), &t) != 0) ++failed_reads;
            reading = false;
        });
        int sent = 0;
        while (reading) {
            transport->setControl(CameraCtrl::FRAME_RATE, sent % 2 ? 5 : 6);
            // Jetson boards have no sensor sub-device for the V4L2 controls.
            if (kind != JETSON) {
                transport->setControl(CameraCtrl::RANGE, sent % 2 ? 2 : 4);
                transport->setControl(CameraCtrl::EXPOSURE, 100 + sent % 50);
                int value = 0;
                transport->getControl(CameraCtrl::EXPOSURE, &value);
            }
            (void)board->moduleTransfers();
            ++sent;
            // A caller sends controls now and then, not in a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reader.join();
        EXPECT_EQ(failed_reads, 0);
        EXPECT_GT(sent, 0);
        EXPECT_EQ(transport->stop(), 0);
        EXPECT_EQ(transport->close(), 0);
    }
}

TEST(CsiEndToEndThreads, FramesRequestedFromTwoThreadsWhileControlsAreRead) {
    Testing::VirtualCamera v("raspberry-pi,fps=100,depth=1500");
    ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
    ASSERT_EQ(v.camera.start(FrameType::DEPTH), KelvoraSuccess);
    std::atomic<int> frames{0};
    auto consume = [&] {
        for (int i = 0; i < 8; ++i) {
            if (KelvoraFrameBuffer* f = v.camera.requestFrame(1000)) {
                ++frames;
                v.camera.releaseFrame(f);
            }
        }
    };
    std::thread a(consume), b(consume);
    for (int i = 0; i < 200; ++i) {
        int exposure = 0;
        EXPECT_EQ(v.camera.getControl(CameraCtrl::EXPOSURE, &exposure), KelvoraSuccess);
    }
    a.join();
    b.join();
    EXPECT_GT(frames.load(), 8);
    EXPECT_EQ(v.camera.stop(), KelvoraSuccess);
    EXPECT_EQ(v.camera.close(), KelvoraSuccess);
}

}  // namespace
}  // namespace Kelvora
