// Opening and starting on the virtual board the way real kernels behave:
// sub-device try formats that belong to the file handle, drivers that
// substitute a pixel format, capture nodes of the other buffer type, and a
// media link that cannot be enabled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <cmath>
#include <string>

#include "sensor/KelvoraTOFCSISensor.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/virtual_board_fixture.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora {
namespace {

using Testing::DiagnosticsCapture;
using Testing::virtualBoard;
using Testing::VirtualCamera;

// Reads pad 0 of the sub-device, since the zeroed request leaves the pad and reserved fields at 0.
// A failed request is recorded as a test failure but does not end the test, so the caller still
// gets a structure back and its own checks run on it.
v4l2_subdev_format subdevFormat(Virtual::VirtualBoard& board, int fd, uint32_t which) {
    v4l2_subdev_format f{};
    f.which = which;
    EXPECT_EQ(board.ioctl(fd, VIDIOC_SUBDEV_G_FMT, &f), 0);
    return f;
}

// Two handles on one sub-device are compared step by step: the active format is shared by the
// device, while a try format is private to the handle that set it. The default try size of 640 x
// 480 differs from the active 240 x 180, so a mix-up of the two shows in the numbers.
TEST(CsiKernelFormats, SubdeviceTryFormatsBelongToTheirFileHandle) {
    auto board = virtualBoard("raspberry-pi");
    const int a = board->open("/dev/v4l-subdev0", O_RDWR),
              b = board->open("/dev/v4l-subdev0", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(subdevFormat(*board, a, V4L2_SUBDEV_FORMAT_ACTIVE).format.width, 240u);
    EXPECT_EQ(subdevFormat(*board, a, V4L2_SUBDEV_FORMAT_TRY).format.width, 640u)
        << "a fresh handle's try format is the driver's default";

    v4l2_subdev_format set{};
    set.which = V4L2_SUBDEV_FORMAT_TRY;
    set.format.width = 240;
    set.format.height = 180;
    ASSERT_EQ(board->ioctl(a, VIDIOC_SUBDEV_S_FMT, &set), 0);
    EXPECT_EQ(subdevFormat(*board, a, V4L2_SUBDEV_FORMAT_TRY).format.height, 180u);
    EXPECT_EQ(subdevFormat(*board, b, V4L2_SUBDEV_FORMAT_TRY).format.height, 480u)
        << "another handle keeps its own";

    // The new handle may well get the descriptor number that was just closed. Reading 640 from it
    // again shows that the try format ended with the old handle and is not remembered by number.
    board->close(a);
    const int c = board->open("/dev/v4l-subdev0", O_RDWR);
    EXPECT_EQ(subdevFormat(*board, c, V4L2_SUBDEV_FORMAT_TRY).format.width, 640u);
    EXPECT_EQ(subdevFormat(*board, c, V4L2_SUBDEV_FORMAT_ACTIVE).format.width, 240u);
    board->close(b);
    board->close(c);
}

// The camera is sized by what the sensor streams, not by a handle's default.
TEST(CsiKernelFormats, OpensAtTheSensorsActiveFormat) {
    struct Case {
        const char* text;
        uint32_t width, height;
        DeviceType model;
    };
    for (const Case& c :
         {Case{"raspberry-pi", 240, 180, HQVGA}, Case{"raspberry-pi-5", 240, 180, HQVGA},
          Case{"radxa-rock", 240, 180, HQVGA}}) {
        SCOPED_TRACE(c.text);
        VirtualCamera v(c.text);
        ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
        const CameraInfo info = v.camera.getCameraInfo();
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.device_type, c.model);
        EXPECT_EQ(v.camera.close(), KelvoraSuccess);
    }
}

// A size the sensor clamps shows in the read-back, so start refuses it
// before streaming anything.
TEST(CsiKernelFormats, ReadBackSeesTheSensorsClamp) {
    // This drives the sensor class directly, so results are 0 or -1 and not the camera's status
    // codes. Both size controls succeed although the sensor cannot stream 640 x 480; the mismatch
    // only comes out in start, which must fail with the node still not streaming.
    auto board = virtualBoard("raspberry-pi");
    KelvoraTOFCSISensor sensor("/dev/video0", RASPBERRY_PI, board);
    CameraInfo info{};
    ASSERT_EQ(sensor.open(info), 0);
    ASSERT_EQ(sensor.setControl(CameraCtrl::FMT_WIDTH, 640), 0);
    ASSERT_EQ(sensor.setControl(CameraCtrl::FMT_HEIGHT, 480), 0);
    EXPECT_EQ(sensor.start(), -1) << "the sensor streams 240 x 180";
    EXPECT_FALSE(board->videoNode()->streaming());
    sensor.stop();
    sensor.close();
}

// Open succeeds with the wrong format on offer, and only start fails. The whole diagnostic text is
// compared, so a second line or a repeated one fails the test too. Format codes are four
// characters long: 'Y12 ' keeps its trailing space, and V4L2_PIX_FMT_RGB24 reads as 'RGB3'.
TEST(CsiKernelFormats, ASubstitutedPixelFormatFailsStartWithOneLine) {
    struct Case {
        const char* text;
        uint32_t offered;
        const char* line;
    };
    for (const Case& c :
         {Case{"raspberry-pi-5", V4L2_PIX_FMT_YUYV,
               "Capture format: the driver does not take pixel format 'Y12P' and offered 'YUYV' "
               "instead\n"},
          Case{"radxa-rock", V4L2_PIX_FMT_RGB24,
               "Capture format: the driver does not take pixel format 'Y12 ' and offered 'RGB3' "
               "instead\n"}}) {
        SCOPED_TRACE(c.text);
        VirtualCamera v(c.text);
        // The node is left with this one format, so the one the camera asks for cannot be granted.
        v.board->videoNode()->setPixelFormats({c.offered});
        ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
        // Created after open, so that the text compared below holds only what start writes.
        DiagnosticsCapture diagnostics;
        EXPECT_EQ(v.camera.start(FrameType::DEPTH), KelvoraUnkownError);
        EXPECT_EQ(diagnostics.take(), c.line);
        EXPECT_FALSE(v.board->videoNode()->streaming());
        EXPECT_EQ(v.camera.close(), KelvoraSuccess);
    }
}

// A board family's capture driver of the other kind: the node's own buffer
// type is used, and the stream is the same.
TEST(CsiKernelFormats, BufferTypeFollowsWhatTheNodeOffers) {
    for (const char* text :
         {"radxa-rock,planes=single,depth=1500", "raspberry-pi,planes=multi,depth=1500",
          "jetson,planes=multi,depth=1500"}) {
        SCOPED_TRACE(text);
        VirtualCamera v(text);
        ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(v.camera.start(FrameType::DEPTH), KelvoraSuccess);
        // The cast gives null both when no frame came within 2 s and when the frame is not a depth
        // frame, so the one assertion below covers both.
        auto* frame = dynamic_cast<DepthData*>(v.camera.requestFrame(2000));
        ASSERT_NE(frame, nullptr);
        // Index 90 * 240 + 120 is the middle of the image and 179 * 240 + 239 = 43199 is its last
        // pixel. A buffer read with the wrong length or plane layout could still look right in the
        // middle, so the end is checked as well.
        EXPECT_NEAR(frame->depth[90 * 240 + 120], 1500.0, 3.0);
        EXPECT_NEAR(frame->depth[179 * 240 + 239], 1500.0, 3.0);
        v.camera.releaseFrame(frame);
        EXPECT_EQ(v.camera.stop(), KelvoraSuccess);
        EXPECT_EQ(v.camera.close(), KelvoraSuccess);
    }
}

TEST(CsiKernelFormats, AFailedLinkSetUpIsReportedAsItself) {
    VirtualCamera v("raspberry-pi-5");
    // The fault is tied to the link request alone, so the message has to come from that step and
    // not from a later one that fails as a consequence.
    v.board->failCall(Virtual::SeamCall::Ioctl, 1, EBUSY, MEDIA_IOC_SETUP_LINK);
    DiagnosticsCapture diagnostics;
    EXPECT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSystemError);
    EXPECT_EQ(diagnostics.take(), "Media link csi2:4 -> rp1-cfe-csi2_ch0:0 could not be enabled: " +
                                      std::string(strerror(EBUSY)) + "\n");
    // Close is called even though open failed, and the descriptor count is taken after it: nothing
    // opened on the way to the failure may stay open.
    v.camera.close();
    EXPECT_EQ(v.board->openDescriptors(), 0u);
}

}  // namespace
}  // namespace Kelvora
