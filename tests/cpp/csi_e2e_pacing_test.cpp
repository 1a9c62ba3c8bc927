// Test labels: realtime
// The capture thread's pacing on every virtual board: it sleeps through a
// burst of phase frames instead of waking for each, and loses none. Needs the
// camera to keep up with the virtual sensor, so it runs natively only.
#include <gtest/gtest.h>

#include <string>

#include "support/virtual_board_fixture.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora {
namespace {

using Testing::VirtualCamera;

using Testing::kCameraBoards;

// The sensor sends a measurement's phase frames in one burst. The capture
// thread sleeps until a burst is due instead of waking for each frame, and
// loses none of them doing so.
TEST(CsiEndToEnd, CaptureThreadWakesAboutOncePerMeasurement) {
    constexpr int kCaptures = 20;
    for (const char* family : kCameraBoards) {
        SCOPED_TRACE(family);
        VirtualCamera v(std::string(family) + ",fps=30");
        KelvoraTOFCamera& cam = v.camera;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
        // Two captures first, so the thread knows the measurement period.
        for (int i = 0; i < 2; ++i) {
            KelvoraFrameBuffer* frame = cam.requestFrame(2000);
            ASSERT_NE(frame, nullptr);
            cam.releaseFrame(frame);
        }
        const Virtual::VirtualVideoNode* node = v.board->videoNode();
        const uint64_t waits = node->blockingWaits();
        for (int i = 0; i < kCaptures; ++i) {
            KelvoraFrameBuffer* frame = cam.requestFrame(2000);
            ASSERT_NE(frame, nullptr) << "capture " << i;
            cam.releaseFrame(frame);
        }
        const double per_capture = static_cast<double>(node->blockingWaits() - waits) / kCaptures;
        // Four frames a measurement: waking for each frame made it 4.
        EXPECT_LE(per_capture, 2.0);
        // Sleeping through a measurement would lose about half the frames;
        // a loaded machine that keeps the thread from running may lose a
        // measurement or two whatever the thread does.
        EXPECT_LE(node->framesDropped(), 8u);
        EXPECT_LE(cam.getStreamStats().gap_restarts, 2u);
        EXPECT_EQ(cam.stop(), KelvoraSuccess);
        EXPECT_EQ(cam.close(), KelvoraSuccess);
    }
}

}  // namespace
}  // namespace Kelvora
