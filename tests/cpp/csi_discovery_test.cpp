// open of the CSI transport on scripted boards: each board's route to the
// sub-devices and the I2C bus, the frame size, and every failure with its
// message.
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sensor/KelvoraTOFCSISensor.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/fake_seam.hpp"

namespace {

using namespace Kelvora;
using KelvoraTest::FakeCsiBoard;
using KelvoraTest::FakeSeam;

struct Opened {
    std::shared_ptr<FakeSeam> seam;
    std::unique_ptr<FakeCsiBoard> board;
    std::unique_ptr<KelvoraTOFCSISensor> sensor;
    CameraInfo info{};
    int rc = 0;
    std::string err;
};

// Scripts a board, lets `tweak` change it, and opens the transport on it.
Opened openOn(BoardKind kind, const std::function<void(FakeCsiBoard&, FakeSeam&)>& tweak = {}) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    Opened o;
    o.seam = std::make_shared<FakeSeam>();
    o.board = std::make_unique<FakeCsiBoard>(*o.seam, kind);
    FakeCsiBoard& board = *o.board;
    if (tweak) tweak(board, *o.seam);
    board.install();
    o.sensor = std::make_unique<KelvoraTOFCSISensor>(FakeCsiBoard::kVideoPath, kind, o.seam);
    o.info.index = 0;
    o.info.connect = Connection::CSI;
    diagnostics.clear();
    o.rc = o.sensor->open(o.info);
    o.err = diagnostics.take();
    return o;
}

std::string perrorText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err) + "\n";
}

TEST(CsiDiscovery, JetsonTakesTheBusFromTheNodeName) {
    for (BoardKind kind : {JETSON_NANO, JETSON}) {
        Opened o = openOn(kind);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_STREQ(o.sensor->i2cBusName(), "30");
        EXPECT_EQ(o.sensor->bufferType(), 1u);
        EXPECT_EQ(o.sensor->subdevCount(), 0);
        EXPECT_EQ(o.sensor->chipAddress(), 0x0c);
        EXPECT_EQ(o.seam->opened(), (std::vector<std::string>{"/dev/video0", "/dev/i2c-30"}));
        EXPECT_EQ(o.seam->countCalls(VIDIOC_S_INPUT), 1);
        EXPECT_EQ(o.info.width, 240u);
        EXPECT_EQ(o.info.height, 180u);
        EXPECT_EQ(o.info.bit_width, 12u);
        EXPECT_EQ(o.info.bpp, 2u);
        const CameraInfo copy = o.sensor->getCameraInfo();
        EXPECT_EQ(copy.width, 240u);
        EXPECT_EQ(copy.connect, Connection::CSI);
    }
}

TEST(CsiDiscovery, RaspberryPi5EnablesTheReceiverLinkAndOpensSubdevsInOrder) {
    Opened o = openOn(RASPBERRY_PI_5);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_STREQ(o.sensor->i2cBusName(), "10");
    EXPECT_STREQ(o.sensor->mediaPath(), "/dev/media3");
    ASSERT_EQ(o.board->links.size(), 1u);
    const media_link_desc& link = o.board->links[0];
    EXPECT_EQ(link.source.entity, 1u) << "csi2";
    EXPECT_EQ(link.source.index, 4u);
    EXPECT_EQ(link.source.flags, uint32_t(MEDIA_PAD_FL_SOURCE));
    EXPECT_EQ(link.sink.entity, 5u) << "rp1-cfe-csi2_ch0";
    EXPECT_EQ(link.sink.index, 0u);
    EXPECT_EQ(link.sink.flags, uint32_t(MEDIA_PAD_FL_SINK));
    EXPECT_EQ(link.flags, uint32_t(MEDIA_LNK_FL_ENABLED));
    for (uint32_t reserved :
         {link.reserved[0], link.reserved[1], link.source.reserved[0], link.source.reserved[1],
          link.sink.reserved[0], link.sink.reserved[1]})
        EXPECT_EQ(reserved, 0u) << "every other field zero";
    EXPECT_EQ(o.sensor->subdevCount(), 2);
    EXPECT_EQ(o.sensor->sensorSubdevIndex(), 1);
    EXPECT_EQ(o.seam->opened(),
              (std::vector<std::string>{"/dev/video0", "/dev/media3", "/dev/v4l-subdev0",
                                        "/dev/v4l-subdev2", "/dev/i2c-10"}));
    EXPECT_EQ(o.seam->openDescriptors(), 4) << "the media device is not kept";
    EXPECT_EQ(o.seam->countCalls(VIDIOC_SUBDEV_G_FMT), 1);
    EXPECT_EQ(o.seam->countCalls(VIDIOC_G_FMT), 0);
}

TEST(CsiDiscovery, RadxaRockOrders) {
    {
        Opened o = openOn(RADXA_ROCK);  // receiver listed before the sensor
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.sensor->bufferType(), 9u);
        EXPECT_EQ(o.sensor->subdevCount(), 2);
        EXPECT_EQ(o.sensor->sensorSubdevIndex(), 1);
        EXPECT_EQ(o.seam->countCalls(VIDIOC_S_INPUT), 0);
        EXPECT_EQ(o.seam->countCalls(MEDIA_IOC_SETUP_LINK), 0);
    }
    {
        Opened o = openOn(RADXA_ROCK, [](FakeCsiBoard& b, FakeSeam&) {
            b.entities = {{1, "m00_b_quadrinet 10-000c", "v4l-subdev3"},
                          {4, "rockchip-csi2-dphy1", "v4l-subdev1"}};
        });
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.sensor->subdevCount(), 1) << "the walk ends at the sensor";
        EXPECT_EQ(o.sensor->sensorSubdevIndex(), 0);
        EXPECT_EQ(o.seam->opened(), (std::vector<std::string>{"/dev/video0", "/dev/media3",
                                                              "/dev/v4l-subdev3", "/dev/i2c-10"}));
    }
}

TEST(CsiDiscovery, CapabilitiesChooseTheBufferType) {
    const uint32_t both =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    const uint32_t mplane = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    struct Case {
        BoardKind board;
        uint32_t caps;
        uint32_t buf_type;
    };
    // The board's type where the node offers it, else the node's own.
    const uint32_t single = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    for (const Case& c :
         {Case{RASPBERRY_PI, both, 1}, Case{RADXA_ROCK, both, 9}, Case{RADXA_ROCK, single, 1},
          Case{JETSON, mplane, 9}, Case{RASPBERRY_PI, mplane, 9}}) {
        Opened o = openOn(c.board, [&](FakeCsiBoard& b, FakeSeam&) { b.capabilities = c.caps; });
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.sensor->bufferType(), c.buf_type) << "board " << c.board;
    }
}

TEST(CsiDiscovery, QueryCapRetriesTransientErrorsOnly) {
    Opened ok =
        openOn(JETSON, [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_QUERYCAP, EINTR, 4); });
    EXPECT_EQ(ok.rc, 0) << ok.err;
    EXPECT_EQ(ok.seam->countCalls(VIDIOC_QUERYCAP), 5);

    Opened busy =
        openOn(JETSON, [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_QUERYCAP, EAGAIN, 5); });
    EXPECT_EQ(busy.rc, -2);
    EXPECT_EQ(busy.err, "VIDIOC_QUERYCAP: error - " + std::to_string(EAGAIN) + "\n");
    EXPECT_EQ(busy.seam->countCalls(VIDIOC_QUERYCAP), 5);

    Opened broken =
        openOn(JETSON, [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_QUERYCAP, EIO, 1); });
    EXPECT_EQ(broken.rc, -2) << "a failed capability query returns instead of exiting";
    EXPECT_EQ(broken.err, "VIDIOC_QUERYCAP: error - " + std::to_string(EIO) + "\n");
    EXPECT_EQ(broken.seam->countCalls(VIDIOC_QUERYCAP), 1);
}

TEST(CsiDiscovery, BusNamesFromEntitiesAndNodes) {
    const std::string no_match = "Error: I2C bus name doesn't match any bus present!\n";
    const std::string range = "Error: I2C bus out of range!\n";
    struct Case {
        BoardKind board;
        std::string name;  // Jetson node name, else the sensor entity's name
        int rc;
        std::string bus;
        std::string message;
    };
    const Case cases[] = {
        {JETSON, "vi-output, kelvora-quadrinet 30-000c", 0, "30", ""},
        {JETSON, "vi-output, kelvora-quadrinet30", -2, "", ""},
        {JETSON, "vi-output, other 30-000c", -2, "", ""},
        {JETSON_NANO, "vi-output, kelvora-quadrinet x-000c", -2, "", no_match},
        {JETSON, "kelvora-quadrinet 12345678", -2, "1234567", range},
        {RASPBERRY_PI, "kelvora-quadrinet 30-000c", 0, "30", ""},
        {RASPBERRY_PI, "kelvora-quadrinet 12345678-000c", -2, "1234567", range},
        {RASPBERRY_PI, "kelvora-quadrinet 1048576-000c", -2, "1048576", range},
        {RASPBERRY_PI, "kelvora-quadrinet", -2, "", no_match},
        {RASPBERRY_PI, "quadrinet 30-000c", -2, "", no_match},
    };
    for (const Case& c : cases) {
        Opened o = openOn(c.board, [&](FakeCsiBoard& b, FakeSeam&) {
            b.node_name = c.name;
            b.entities = {{2, c.name, "v4l-subdev0"}};
            b.i2c_bus = 30;
        });
        EXPECT_EQ(o.rc, c.rc) << c.name;
        EXPECT_EQ(o.sensor->i2cBusName(), c.bus) << c.name;
        EXPECT_EQ(o.err, c.message) << c.name;
    }
}

// Every row of the failure table: what goes wrong, the message, the status.
TEST(CsiDiscovery, FailuresAndTheirMessages) {
    struct Case {
        const char* what;
        BoardKind board;
        std::function<void(FakeCsiBoard&, FakeSeam&)> tweak;
        std::string message;
    };
    const Case cases[] = {
        {"video node cannot be opened", JETSON,
         [](FakeCsiBoard&, FakeSeam& s) { s.failOpen("/dev/video0", EACCES); }, ""},
        {"no capture capability", JETSON,
         [](FakeCsiBoard& b, FakeSeam&) { b.capabilities = V4L2_CAP_STREAMING; }, ""},
        {"no streaming capability", RASPBERRY_PI_5,
         [](FakeCsiBoard& b, FakeSeam&) { b.capabilities = V4L2_CAP_VIDEO_CAPTURE; }, ""},
        {"Jetson name file missing", JETSON,
         [](FakeCsiBoard&, FakeSeam& s) { s.failOpen("/sys/dev/char/81:0/name", ENOENT); }, ""},
        {"input selection fails", RASPBERRY_PI,
         [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_S_INPUT, EINVAL); }, ""},
        {"unknown board finds no bus",
         UNKNOWN,
         {},
         "Error: I2C bus name doesn't match any bus present!\n"},
        {"media graph without a sensor", RASPBERRY_PI,
         [](FakeCsiBoard& b, FakeSeam&) {
             b.entities = {{1, "unicam-image", ""}};
         },
         "Error: I2C bus name doesn't match any bus present!\n"},
        {"no media device", RASPBERRY_PI,
         [](FakeCsiBoard& b, FakeSeam&) {
             b.device_entries = {".", "..", "video4linux"};
         },
         "Error: I2C bus name doesn't match any bus present!\n"},
        {"Pi 5 link set-up fails", RASPBERRY_PI_5,
         [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(MEDIA_IOC_SETUP_LINK, EBUSY, 5); },
         "Media link csi2:4 -> rp1-cfe-csi2_ch0:0 could not be enabled: " +
             std::string(strerror(EBUSY)) + "\n"},
        {"adapter cannot be opened", RASPBERRY_PI,
         [](FakeCsiBoard& b, FakeSeam&) { b.i2c_bus = 11; },
         "Error: Could not open file `/dev/i2c-10': " + std::string(strerror(ENOENT)) + "\n"},
        {"functionality query fails", RADXA_ROCK,
         [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(I2C_FUNCS, EIO); },
         "Error: Could not get adapter functionality: " + std::string(strerror(EIO)) + "\n"},
        {"adapter without plain transfers", JETSON,
         [](FakeCsiBoard& b, FakeSeam&) { b.i2c_funcs = I2C_FUNC_SMBUS_BYTE; },
         "Error: Adapter does not have I2C transfers capability\n"},
        {"Jetson frame size query fails", JETSON,
         [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_G_FMT, EINVAL); }, ""},
        {"sub-device frame size query fails", RADXA_ROCK,
         [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_SUBDEV_G_FMT, EINTR); }, ""},
        {"sensor sub-device link is no sub-device", RASPBERRY_PI,
         [](FakeCsiBoard& b, FakeSeam&) {
             b.entities = {{3, "kelvora-quadrinet 10-000c", "video5"}};
         },
         ""},
        {"sub-device table full before the sensor", RASPBERRY_PI_5,
         [](FakeCsiBoard& b, FakeSeam&) {
             b.entities = {
                 {1, "csi2", "v4l-subdev0"},  {2, "csi2", "v4l-subdev1"},
                 {3, "csi2", "v4l-subdev2"},  {4, "csi2", "v4l-subdev3"},
                 {5, "rp1-cfe-csi2_ch0", ""}, {6, "kelvora-quadrinet 10-000c", "v4l-subdev4"}};
         },
         ""},
    };
    for (const Case& c : cases) {
        Opened o = openOn(c.board, c.tweak);
        EXPECT_EQ(o.rc, -2) << c.what;
        EXPECT_EQ(o.err, c.message) << c.what;
        EXPECT_LE(o.sensor->subdevCount(), KelvoraTOFCSISensor::MAX_SUBDEVS) << c.what;
    }
}

TEST(CsiDiscovery, FailedFrameSizeQueryStillFillsBitsAndCopy) {
    Opened o = openOn(RASPBERRY_PI,
                      [](FakeCsiBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_SUBDEV_G_FMT, EIO); });
    EXPECT_EQ(o.rc, -2);
    EXPECT_EQ(o.seam->countCalls(VIDIOC_SUBDEV_G_FMT), 1) << "the size query is issued once";
    EXPECT_EQ(o.info.bit_width, 12u);
    EXPECT_EQ(o.info.bpp, 2u);
    EXPECT_EQ(o.sensor->getCameraInfo().bit_width, 12u);
}

TEST(CsiDiscovery, Pi5EntityQueryFailureTakesTheInvalidId) {
    Opened o = openOn(RASPBERRY_PI_5, [](FakeCsiBoard&, FakeSeam& s) {
        s.failIoctl(MEDIA_IOC_ENUM_ENTITIES, EIO, 1);
    });
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, perrorText("Query entity failed", EIO));
    ASSERT_EQ(o.board->links.size(), 1u);
    EXPECT_EQ(o.board->links[0].source.entity, 0xFFFFFFFFu);
    EXPECT_EQ(o.board->links[0].sink.entity, 5u);
}

TEST(CsiDiscovery, ControlsWithoutASensorSubdevReport) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    Opened o = openOn(JETSON);
    ASSERT_EQ(o.rc, 0);
    diagnostics.clear();
    EXPECT_EQ(o.sensor->setControl(CameraCtrl::EXPOSURE, 100), -1);
    EXPECT_EQ(diagnostics.take(), perrorText("VIDIOC_S_CTRL", EBADF));
    int v = 7;
    diagnostics.clear();
    EXPECT_EQ(o.sensor->getControl(CameraCtrl::RANGE, &v), -1);
    EXPECT_EQ(diagnostics.take(), perrorText("VIDIOC_G_CTRL", EBADF));
    EXPECT_EQ(v, 7);
}

TEST(CsiDiscovery, CloseReleasesEveryDescriptor) {
    Opened o = openOn(RASPBERRY_PI_5);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.sensor->close(), 0);
    EXPECT_EQ(o.seam->openDescriptors(), 0);
    // A failed open leaves its descriptors to the destructor.
    Opened failed = openOn(RASPBERRY_PI_5, [](FakeCsiBoard& b, FakeSeam&) { b.i2c_funcs = 0; });
    ASSERT_EQ(failed.rc, -2);
    EXPECT_GT(failed.seam->openDescriptors(), 0);
    failed.sensor.reset();
    EXPECT_EQ(failed.seam->openDescriptors(), 0);
}

}  // namespace
