// A camera streams again after stop, on every board family, in both output
// types: the transport hands its buffers back so the next start can set the
// format again.
#include <gtest/gtest.h>

#include "KelvoraTOFCamera.hpp"
#include "support/virtual_board_fixture.hpp"

using namespace Kelvora;

TEST(CameraRestart, StartStopStartOnEveryBoard) {
    for (const char* board : Testing::kCameraBoards) {
        SCOPED_TRACE(board);
        ScopedSeam seam(Testing::virtualBoard(std::string(board) + ",depth=1500"));
        KelvoraTOFCamera cam;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        for (FrameType type : {FrameType::DEPTH, FrameType::RAW, FrameType::DEPTH}) {
            ASSERT_EQ(cam.start(type), KelvoraSuccess);
            KelvoraFrameBuffer* frame = cam.requestFrame(2000);
            ASSERT_NE(frame, nullptr);
            FrameDataFormat format{};
            EXPECT_EQ(frame->getFormat(type, format), 0);
            EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
            EXPECT_EQ(cam.stop(), KelvoraSuccess);
        }
        EXPECT_EQ(cam.close(), KelvoraSuccess);
    }
}
