// Test labels: realtime
// The CSI transport's timing between captures on a virtual board: the sleep
// to a measurement's due time, a rate that rises during it, and the dequeues
// after it. Needs the transport to keep up with the virtual sensor, so it
// runs natively only.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <memory>
#include <string>
#include <vector>

#include "sensor/KelvoraTOFCSISensor.hpp"
#include "support/csi_on_board.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace {

using namespace Kelvora;
using KelvoraTest::CsiOnBoard;

constexpr size_t kFrameBytes = 240 * 180 * 2;

// A four-frame stream on a Raspberry Pi board at the options' rate, read
// until the transport knows the measurement period.
class CsiCaptureTiming : public testing::Test {
protected:
    void startPaced(const std::string& options) {
        on = std::make_unique<CsiOnBoard>(RASPBERRY_PI, options);
        ASSERT_EQ(on->open(), 0);
        on->sensor->frames_per_capture = 4;
        ASSERT_EQ(on->sensor->start(), 0);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(read(), 0);
    }
    int read() { return on->sensor->readFrame(capture.data(), &t); }

    std::unique_ptr<CsiOnBoard> on;
    std::vector<uint8_t> capture = std::vector<uint8_t>(4 * kFrameBytes);
    uint64_t t = 0;
};

// Between captures the transport sleeps for the measurement period it
// measured. A faster rate must end that at once: sleeping for the old period
// would let the new, quicker measurements fill every buffer and the next
// ones be lost.
TEST_F(CsiCaptureTiming, ARisingFrameRateLosesNoMeasurement) {
    startPaced("fps=10");
    ASSERT_EQ(on->sensor->setControl(CameraCtrl::FRAME_RATE, 40), 0);
    uint64_t previous = t;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(read(), 0);
        if (i > 0) {
            EXPECT_LE(t - previous, 30u) << "capture " << i << " follows a lost one";
        }
        previous = t;
    }
    EXPECT_EQ(on->board->videoNode()->framesDropped(), 0u);
    EXPECT_EQ(on->sensor->stop(), 0);
}

// After the sleep to a capture's due time its frames are waiting: the read
// takes them with dequeues alone, without a poll before each (four a
// capture before), and loses none.
TEST_F(CsiCaptureTiming, DueFramesAreTakenWithoutPolling) {
    startPaced("fps=30");
    constexpr int kCaptures = 10;
    const size_t polls = on->seam->pollTimeouts().size();
    const int dequeues = on->seam->countCalls(VIDIOC_DQBUF);
    uint64_t previous = t;
    for (int i = 0; i < kCaptures; ++i) {
        ASSERT_EQ(read(), 0);
        EXPECT_LE(t - previous, 50u) << "capture " << i << " follows a lost one";
        previous = t;
    }
    // A wake a little early polls once for the rest of that capture.
    EXPECT_LE(on->seam->pollTimeouts().size() - polls, size_t{kCaptures});
    EXPECT_LE(on->seam->countCalls(VIDIOC_DQBUF) - dequeues, 5 * kCaptures);
    EXPECT_EQ(on->board->videoNode()->framesDropped(), 0u);
    EXPECT_EQ(on->sensor->stop(), 0);
}

}  // namespace
