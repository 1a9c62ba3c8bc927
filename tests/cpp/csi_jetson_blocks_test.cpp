// On a Jetson every source byte of a 960-byte block reaches the capture
// once: with a noisy scene no row may end as a copy of its neighbour's end.
#include <gtest/gtest.h>

#include <cstring>

#include "KelvoraTOFCamera.hpp"
#include "support/virtual_board_fixture.hpp"

using namespace Kelvora;

TEST(JetsonBlocks, RowEndsAreTheirOwn) {
    ScopedSeam seam(Testing::virtualBoard("jetson,noise=20"));
    KelvoraTOFCamera cam;
    ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
    ASSERT_EQ(cam.start(FrameType::RAW), KelvoraSuccess);
    // A generous bound: rendering the noisy scene takes seconds under
    // emulation on a loaded machine.
    KelvoraFrameBuffer* frame = cam.requestFrame(10000);
    ASSERT_NE(frame, nullptr);
    const auto* raw = static_cast<const int16_t*>(frame->getData(FrameType::RAW));
    // Output row 4r + k holds row r of phase frame k; a 960-byte block holds
    // rows 2m and 2m + 1 of one phase frame.
    int copied_ends = 0;
    for (int m = 0; m < 90; ++m) {
        for (int k = 0; k < 4; ++k) {
            const int16_t* even = raw + (4 * (2 * m) + k) * 240;
            const int16_t* odd = raw + (4 * (2 * m + 1) + k) * 240;
            if (std::memcmp(even + 224, odd + 224, 16 * sizeof(int16_t)) == 0) ++copied_ends;
        }
    }
    EXPECT_EQ(copied_ends, 0) << "row pairs whose last 16 samples are identical";
    cam.releaseFrame(frame);
    EXPECT_EQ(cam.stop(), KelvoraSuccess);
    EXPECT_EQ(cam.close(), KelvoraSuccess);
}
