// open of the CSI transport on the virtual boards: each board's route to the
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
#include "support/csi_on_board.hpp"
#include "support/diagnostics_capture.hpp"
#include "virtual/board/virtual_media_device.hpp"

namespace {

using namespace Kelvora;
using KelvoraTest::CsiOnBoard;
using KelvoraTest::FakeSeam;

// What `openOn` hands back: the fixture plus the status, frame info and messages of its one `open`
// call. `on` owns the board, the seam and the sensor. The raw pointers are shortcuts into it, so
// they are good only as long as `on` lives, and `sensor` goes stale once `on->sensor` is reset.
struct Opened {
    std::unique_ptr<CsiOnBoard> on;
    // The parts of `on`, for short tests.
    Virtual::VirtualBoard* board = nullptr;
    FakeSeam* seam = nullptr;
    KelvoraTOFCSISensor* sensor = nullptr;
    // A copy taken after `open` returned, whether it succeeded or not. Later changes to `on->info`
    // do not show here.
    CameraInfo info{};
    int rc = 0;
    std::string err;
};

// The virtual board of `kind`, changed by `tweak`, and the transport opened
// on it.
Opened openOn(BoardKind kind,
              const std::function<void(Virtual::VirtualBoard&, FakeSeam&)>& tweak = {}) {
    // Collects the messages printed from here on. The `clear` just before `open` drops whatever
    // building the board or the tweak printed, so `err` holds the output of `open` alone and can
    // be compared exactly.
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    Opened o;
    o.on = std::make_unique<CsiOnBoard>(kind);
    o.board = o.on->board.get();
    o.seam = o.on->seam.get();
    // The tweak has to run after the board exists and before `open` looks at it. An empty function
    // tests false and leaves the board as built. An `ASSERT_` that fails inside a tweak leaves
    // only the tweak: `open` still runs.
    if (tweak) tweak(*o.board, *o.seam);
    diagnostics.clear();
    o.rc = o.on->open();
    o.err = diagnostics.take();
    o.sensor = o.on->sensor.get();
    o.info = o.on->info;
    return o;
}

// Answers the capability query with `caps` instead of the node's own.
void reportCapabilities(FakeSeam& s, uint32_t caps) {
    // The real answer is fetched first and only then is `capabilities` overwritten; the other way
    // round, the node would put its own value back. The other fields keep what the node filled in.
    // `caps` is captured by value because the handler runs after this function has returned.
    s.onIoctl(VIDIOC_QUERYCAP, [caps](const std::string&, void* arg, const FakeSeam::Next& next) {
        const int rc = next(arg);
        static_cast<v4l2_capability*>(arg)->capabilities = caps;
        return rc;
    });
}

// Records every link set-up request as sent, then carries it out.
void recordLinks(FakeSeam& s, std::vector<media_link_desc>& links) {
    // The request is stored before it is carried out, so one that is refused is recorded too,
    // which the invalid id test relies on. `links` is held by reference: callers declare it before
    // the `Opened` so that it outlives the seam holding this handler.
    s.onIoctl(MEDIA_IOC_SETUP_LINK,
              [&links](const std::string&, void* arg, const FakeSeam::Next& next) {
                  links.push_back(*static_cast<media_link_desc*>(arg));
                  return next(arg);
              });
}

// The Jetson video node's sysfs name file (/sys/dev/char/81:0/name links here).
constexpr const char* kJetsonNodeName = "/sys/devices/platform/capture-vi/video4linux/video0/name";
// Entity ids of the virtual graphs.
constexpr uint32_t kPiSensor = 5;
// Ids count only within one board's graph: 1 is the receiver both here and on the Radxa ROCK, but
// the two are different entities.
constexpr uint32_t kPi5Receiver = 1, kPi5Channel = 12;
constexpr uint32_t kRockReceiver = 1, kRockSensor = 9;

// Builds the line that `perror(what)` prints for `err`, newline included, so that it can be
// compared with captured output.
std::string perrorText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err) + "\n";
}

// On these boards the bus number comes from the video node's name and not from a media graph, so
// no sub-device is opened and the count stays 0.
TEST(CsiDiscovery, JetsonTakesTheBusFromTheNodeName) {
    const std::pair<BoardKind, std::string> boards[] = {{JETSON_NANO, "6"}, {JETSON, "30"}};
    for (const auto& [kind, bus] : boards) {
        Opened o = openOn(kind);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.sensor->i2cBusName(), bus);
        EXPECT_EQ(o.sensor->bufferType(), 1u);
        EXPECT_EQ(o.sensor->subdevCount(), 0);
        EXPECT_EQ(o.sensor->chipAddress(), 0x0c);
        // The whole list is compared, order included, so an extra open of a media device or
        // sub-device node would fail here too.
        EXPECT_EQ(o.seam->opened(), (std::vector<std::string>{"/dev/video0", "/dev/i2c-" + bus}));
        EXPECT_EQ(o.seam->countCalls(VIDIOC_S_INPUT), 1);
        EXPECT_EQ(o.info.width, 240u);
        EXPECT_EQ(o.info.height, 180u);
        EXPECT_EQ(o.info.bit_width, 12u);
        EXPECT_EQ(o.info.bpp, 2u);
        // `open` fills the caller's struct and the sensor keeps its own; both have to carry the
        // same frame size.
        const CameraInfo copy = o.sensor->getCameraInfo();
        EXPECT_EQ(copy.width, 240u);
        EXPECT_EQ(copy.connect, Connection::CSI);
    }
}

// On this board the receiver has to be linked to the capture channel during `open`. The handler
// records the request and still passes it on, so both the request and its effect on the graph can
// be checked.
TEST(CsiDiscovery, RaspberryPi5EnablesTheReceiverLinkAndOpensSubdevsInOrder) {
    std::vector<media_link_desc> links;
    Opened o =
        openOn(RASPBERRY_PI_5, [&](Virtual::VirtualBoard&, FakeSeam& s) { recordLinks(s, links); });
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_STREQ(o.sensor->i2cBusName(), "4");
    EXPECT_STREQ(o.sensor->mediaPath(), "/dev/media0");
    ASSERT_EQ(links.size(), 1u);
    const media_link_desc& link = links[0];
    EXPECT_EQ(link.source.entity, kPi5Receiver) << "csi2";
    EXPECT_EQ(link.source.index, 4u);
    EXPECT_EQ(link.source.flags, uint32_t(MEDIA_PAD_FL_SOURCE));
    EXPECT_EQ(link.sink.entity, kPi5Channel) << "rp1-cfe-csi2_ch0";
    EXPECT_EQ(link.sink.index, 0u);
    EXPECT_EQ(link.sink.flags, uint32_t(MEDIA_PAD_FL_SINK));
    EXPECT_EQ(link.flags, uint32_t(MEDIA_LNK_FL_ENABLED));
    // The media interface requires reserved fields to be zero. A request built without clearing
    // the whole structure would show up here as stray values.
    for (uint32_t reserved :
         {link.reserved[0], link.reserved[1], link.source.reserved[0], link.source.reserved[1],
          link.sink.reserved[0], link.sink.reserved[1]})
        EXPECT_EQ(reserved, 0u) << "every other field zero";
    // The request above may be well formed and still have no effect, so the state of the link in
    // the graph is checked as well.
    EXPECT_TRUE(o.board->mediaGraph()->linkEnabled(kPi5Receiver, 4, kPi5Channel, 0));
    EXPECT_EQ(o.sensor->subdevCount(), 2);
    EXPECT_EQ(o.sensor->sensorSubdevIndex(), 1);
    EXPECT_EQ(o.seam->opened(),
              (std::vector<std::string>{"/dev/video0", "/dev/media0", "/dev/v4l-subdev0",
                                        "/dev/v4l-subdev1", "/dev/i2c-4"}));
    // Five nodes were opened and four remain: the video node, two sub-devices and the I2C adapter.
    EXPECT_EQ(o.seam->openDescriptors(), 4) << "the media device is not kept";
    // The frame size is asked of a sub-device here, with a single query, and not of the video node
    // as on the Jetson.
    EXPECT_EQ(o.seam->countCalls(VIDIOC_SUBDEV_G_FMT), 1);
    EXPECT_EQ(o.seam->countCalls(VIDIOC_G_FMT), 0);
}

// Sub-devices are opened while walking the entities in order of id, and the sensor's index is its
// place in that walk. With the receiver at id 1 and the sensor at 9, the receiver takes index 0
// and the sensor index 1.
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
        // A driver that registers the receiver after the sensor.
        Opened o = openOn(RADXA_ROCK, [](Virtual::VirtualBoard& b, FakeSeam&) {
            // Id 30 comes after the sensor's 9, so the sensor is met first and takes index 0. The
            // receiver's node, `/dev/v4l-subdev0`, is then missing from the opened list below.
            ASSERT_TRUE(b.mediaGraph()->renumberEntity(kRockReceiver, 30));
        });
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.sensor->subdevCount(), 1) << "the walk ends at the sensor";
        EXPECT_EQ(o.sensor->sensorSubdevIndex(), 0);
        EXPECT_EQ(o.seam->opened(), (std::vector<std::string>{"/dev/video0", "/dev/media0",
                                                              "/dev/v4l-subdev1", "/dev/i2c-7"}));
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
        int rc;
    };
    // The board's type where the node offers it, else the node's own. The
    // Jetson's node is single-planar whatever it claims here, so its frame
    // size query in the multi-planar type is refused.
    const uint32_t single = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // Type 1 is single-planar capture and 9 multi-planar. When the node offers both, the Raspberry
    // Pi takes 1 and the Radxa ROCK 9; when it offers one, that one wins over the board's
    // preference. In the Jetson case the type is still 9 after the failure, because it is chosen
    // before the frame size query.
    for (const Case& c : {Case{RASPBERRY_PI, both, 1, 0}, Case{RADXA_ROCK, both, 9, 0},
                          Case{RADXA_ROCK, single, 1, 0}, Case{JETSON, mplane, 9, -2},
                          Case{RASPBERRY_PI, mplane, 9, 0}}) {
        Opened o = openOn(
            c.board, [&](Virtual::VirtualBoard&, FakeSeam& s) { reportCapabilities(s, c.caps); });
        EXPECT_EQ(o.rc, c.rc) << "board " << c.board << ", caps " << c.caps << ": " << o.err;
        EXPECT_EQ(o.sensor->bufferType(), c.buf_type) << "board " << c.board;
    }
}

// The query is tried at most five times, and only for `EINTR` and `EAGAIN`. Four interruptions
// leave the fifth try to succeed, five refusals use up every try, and `EIO` ends it after one
// call. The call counts pin the limit from both sides.
TEST(CsiDiscovery, QueryCapRetriesTransientErrorsOnly) {
    Opened ok = openOn(JETSON, [](Virtual::VirtualBoard&, FakeSeam& s) {
        s.failIoctl(VIDIOC_QUERYCAP, EINTR, 4);
    });
    EXPECT_EQ(ok.rc, 0) << ok.err;
    EXPECT_EQ(ok.seam->countCalls(VIDIOC_QUERYCAP), 5);

    Opened busy = openOn(JETSON, [](Virtual::VirtualBoard&, FakeSeam& s) {
        s.failIoctl(VIDIOC_QUERYCAP, EAGAIN, 5);
    });
    EXPECT_EQ(busy.rc, -2);
    EXPECT_EQ(busy.err, "VIDIOC_QUERYCAP: error - " + std::to_string(EAGAIN) + "\n");
    EXPECT_EQ(busy.seam->countCalls(VIDIOC_QUERYCAP), 5);

    Opened broken = openOn(
        JETSON, [](Virtual::VirtualBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_QUERYCAP, EIO, 1); });
    EXPECT_EQ(broken.rc, -2) << "a failed capability query returns instead of exiting";
    EXPECT_EQ(broken.err, "VIDIOC_QUERYCAP: error - " + std::to_string(EIO) + "\n");
    EXPECT_EQ(broken.seam->countCalls(VIDIOC_QUERYCAP), 1);
}

TEST(CsiDiscovery, BusNamesFromEntitiesAndNodes) {
    const std::string no_match = "Error: I2C bus name doesn't match any bus present!\n";
    const std::string range = "Error: I2C bus out of range!\n";
    // One name and what the parser makes of it. The bus is the text between the space after the
    // sensor's name and the dash: "kelvora-quadrinet 30-000c" gives "30". At most seven characters
    // are kept, so 12345678 is cut to 1234567 and then refused as out of range, as is 1048576. An
    // empty message with a failing status means `open` gives up without printing anything.
    struct Case {
        BoardKind board;
        std::string name;  // Jetson node name, else the sensor entity's name
        int rc;
        std::string bus;
        std::string message;
    };
    // The buses that open are ones the boards have: 30 on the Jetson, 20
    // (a display channel) on the Raspberry Pi.
    const Case cases[] = {
        {JETSON, "vi-output, kelvora-quadrinet 30-000c", 0, "30", ""},
        {JETSON, "vi-output, kelvora-quadrinet30", -2, "", ""},
        {JETSON, "vi-output, other 30-000c", -2, "", ""},
        {JETSON_NANO, "vi-output, kelvora-quadrinet x-000c", -2, "", no_match},
        {JETSON, "kelvora-quadrinet 12345678", -2, "1234567", range},
        {RASPBERRY_PI, "kelvora-quadrinet 20-000c", 0, "20", ""},
        {RASPBERRY_PI, "kelvora-quadrinet 12345678-000c", -2, "1234567", range},
        {RASPBERRY_PI, "kelvora-quadrinet 1048576-000c", -2, "1048576", range},
        {RASPBERRY_PI, "kelvora-quadrinet", -2, "", no_match},
        {RASPBERRY_PI, "quadrinet 30-000c", -2, "", no_match},
        // The Radxa ROCK's sensor needs only "quadrinet" in its name.
        {RADXA_ROCK, "m00_b_quadrinet 7-000c", 0, "7", ""},
    };
    for (const Case& c : cases) {
        Opened o = openOn(c.board, [&](Virtual::VirtualBoard& b, FakeSeam&) {
            // Boards with a media graph take the bus from the sensor entity's name, so that is
            // renamed. The Jetson has no graph, and its name file is rewritten instead, ending in
            // a newline as sysfs attributes do.
            if (b.mediaGraph()) {
                const uint32_t sensor = c.board == RADXA_ROCK ? kRockSensor : kPiSensor;
                ASSERT_TRUE(b.mediaGraph()->renameEntity(sensor, c.name));
            } else {
                b.addFile(kJetsonNodeName, c.name + "\n");
            }
        });
        EXPECT_EQ(o.rc, c.rc) << c.name << ": " << o.err;
        // Checked after failures too: a number out of range stays in the sensor's bus name, while
        // a name without a match leaves it empty.
        EXPECT_EQ(o.sensor->i2cBusName(), c.bus) << c.name;
        EXPECT_EQ(o.err, c.message) << c.name;
    }
}

// Every row of the failure table: what goes wrong, the message, the status.
TEST(CsiDiscovery, FailuresAndTheirMessages) {
    const std::string no_match = "Error: I2C bus name doesn't match any bus present!\n";
    // An empty `message` asserts that `open` prints nothing and the status alone tells of the
    // failure. An empty `tweak` leaves the board as built.
    struct Case {
        const char* what;
        BoardKind board;
        std::function<void(Virtual::VirtualBoard&, FakeSeam&)> tweak;
        std::string message;
    };
    const Case cases[] = {
        {"video node cannot be opened", JETSON,
         [](Virtual::VirtualBoard&, FakeSeam& s) { s.failOpen("/dev/video0", EACCES); }, ""},
        {"no capture capability", JETSON,
         [](Virtual::VirtualBoard&, FakeSeam& s) { reportCapabilities(s, V4L2_CAP_STREAMING); },
         ""},
        {"no streaming capability", RASPBERRY_PI_5,
         [](Virtual::VirtualBoard&, FakeSeam& s) { reportCapabilities(s, V4L2_CAP_VIDEO_CAPTURE); },
         ""},
        {"Jetson name file missing", JETSON,
         [](Virtual::VirtualBoard&, FakeSeam& s) { s.failOpen("/sys/dev/char/81:0/name", ENOENT); },
         ""},
        {"input selection fails", RASPBERRY_PI,
         [](Virtual::VirtualBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_S_INPUT, EINVAL); }, ""},
        {"unknown board finds no bus", UNKNOWN, {}, no_match},
        {"media graph without a sensor", RASPBERRY_PI,
         [](Virtual::VirtualBoard& b, FakeSeam&) {
             // The new name still has a bus number in the usual place, so this shows that the
             // sensor's name has to match and digits alone do not do.
             ASSERT_TRUE(b.mediaGraph()->renameEntity(kPiSensor, "other-sensor 10-000c"));
         },
         no_match},
        {"no media device", RASPBERRY_PI,
         [](Virtual::VirtualBoard& b, FakeSeam&) {
             ASSERT_TRUE(b.removePath("/sys/devices/platform/soc/csi-capture.0/media0"));
         },
         no_match},
        {"Pi 5 link set-up fails", RASPBERRY_PI_5,
         [](Virtual::VirtualBoard&, FakeSeam& s) { s.failIoctl(MEDIA_IOC_SETUP_LINK, EBUSY, 5); },
         "Media link csi2:4 -> rp1-cfe-csi2_ch0:0 could not be enabled: " +
             std::string(strerror(EBUSY)) + "\n"},
        {"adapter cannot be opened", RASPBERRY_PI,
         [](Virtual::VirtualBoard&, FakeSeam& s) { s.failOpen("/dev/i2c-10", ENOENT); },
         "Error: Could not open file `/dev/i2c-10': " + std::string(strerror(ENOENT)) + "\n"},
        {"functionality query fails", RADXA_ROCK,
         [](Virtual::VirtualBoard&, FakeSeam& s) { s.failIoctl(I2C_FUNCS, EIO); },
         "Error: Could not get adapter functionality: " + std::string(strerror(EIO)) + "\n"},
        {"adapter without plain transfers", JETSON,
         [](Virtual::VirtualBoard&, FakeSeam& s) {
             // This handler takes no `next`, so it answers in place of the adapter. The query
             // itself succeeds; what fails is the test for `I2C_FUNC_I2C`, since only an SMBus
             // function is reported.
             s.onIoctl(I2C_FUNCS, [](const std::string&, void* arg) {
                 *static_cast<unsigned long*>(arg) = I2C_FUNC_SMBUS_BYTE;
                 return 0;
             });
         },
         "Error: Adapter does not have I2C transfers capability\n"},
        {"Jetson frame size query fails", JETSON,
         [](Virtual::VirtualBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_G_FMT, EINVAL); }, ""},
        {"sub-device frame size query fails", RADXA_ROCK,
         [](Virtual::VirtualBoard&, FakeSeam& s) { s.failIoctl(VIDIOC_SUBDEV_G_FMT, EINTR); }, ""},
        {"sensor sub-device link is no sub-device", RASPBERRY_PI,
         [](Virtual::VirtualBoard& b, FakeSeam&) {
             // The link under `/sys/dev/char` leads from a device number to its node name. Here it
             // ends in `video5`, which is no sub-device name, so the sensor's node cannot be
             // found.
             b.addSymlink("/sys/dev/char/81:1",
                          "../../devices/platform/soc/csi-capture.0/video4linux/video5");
         },
         ""},
        {"sub-device table full before the sensor", RASPBERRY_PI_5,
         [](Virtual::VirtualBoard& b, FakeSeam&) {
             // Three more receivers on the receiver's node.
             for (uint32_t id : {2u, 3u, 4u})
                 b.mediaGraph()->addEntity({id,
                                            "csi2",
                                            MEDIA_ENT_F_VID_IF_BRIDGE,
                                            {MEDIA_PAD_FL_SINK, MEDIA_PAD_FL_SOURCE},
                                            81,
                                            1});
         },
         ""},
    };
    for (const Case& c : cases) {
        // Each case gets a new board and seam, so an injected failure cannot leak into the next
        // one.
        Opened o = openOn(c.board, c.tweak);
        EXPECT_EQ(o.rc, -2) << c.what;
        EXPECT_EQ(o.err, c.message) << c.what;
        // This bound matters for the last case, where the receivers with ids 1 to 4 all come
        // before the sensor: the walk has to stop with an error and not write past the table.
        EXPECT_LE(o.sensor->subdevCount(), KelvoraTOFCSISensor::MAX_SUBDEVS) << c.what;
    }
}

// The bit width and bytes per pixel do not depend on the query, so they are set, and the sensor's
// own copy updated, before the failure is returned.
TEST(CsiDiscovery, FailedFrameSizeQueryStillFillsBitsAndCopy) {
    Opened o = openOn(RASPBERRY_PI, [](Virtual::VirtualBoard&, FakeSeam& s) {
        s.failIoctl(VIDIOC_SUBDEV_G_FMT, EIO);
    });
    EXPECT_EQ(o.rc, -2);
    EXPECT_EQ(o.seam->countCalls(VIDIOC_SUBDEV_G_FMT), 1) << "the size query is issued once";
    EXPECT_EQ(o.info.bit_width, 12u);
    EXPECT_EQ(o.info.bpp, 2u);
    EXPECT_EQ(o.sensor->getCameraInfo().bit_width, 12u);
}

// The link asked for with the invalid id is refused by the kernel (as by the
// virtual board), and open ends there.
TEST(CsiDiscovery, Pi5EntityQueryFailureTakesTheInvalidId) {
    std::vector<media_link_desc> links;
    Opened o = openOn(RASPBERRY_PI_5, [&](Virtual::VirtualBoard&, FakeSeam& s) {
        // Only the first enumeration fails, and that is the lookup of `csi2`. The lookup of the
        // channel after it succeeds, so the recorded request has an invalid source but a correct
        // sink. The refusal with `EINVAL` is not tried again, hence a single request.
        s.failIoctl(MEDIA_IOC_ENUM_ENTITIES, EIO, 1);
        recordLinks(s, links);
    });
    EXPECT_EQ(o.rc, -2);
    EXPECT_EQ(o.err, perrorText("Query entity failed", EIO) +
                         "Media link csi2:4 -> rp1-cfe-csi2_ch0:0 could not be enabled: " +
                         strerror(EINVAL) + " (no entity 'csi2')\n");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].source.entity, 0xFFFFFFFFu);
    EXPECT_EQ(links[0].sink.entity, kPi5Channel);
}

// The Jetson opens no sub-device, so there is no open descriptor to send a control to and the
// request fails with `EBADF`. `open` itself still succeeds; the lack shows only when a control is
// used.
TEST(CsiDiscovery, ControlsWithoutASensorSubdevReport) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    Opened o = openOn(JETSON);
    ASSERT_EQ(o.rc, 0);
    diagnostics.clear();
    EXPECT_EQ(o.sensor->setControl(CameraCtrl::EXPOSURE, 100), -1);
    EXPECT_EQ(diagnostics.take(), perrorText("VIDIOC_S_CTRL", EBADF));
    // A value the query would not return by chance: it has to be unchanged afterwards, as a failed
    // read leaves the caller's variable alone.
    int v = 7;
    diagnostics.clear();
    EXPECT_EQ(o.sensor->getControl(CameraCtrl::RANGE, &v), -1);
    EXPECT_EQ(diagnostics.take(), perrorText("VIDIOC_G_CTRL", EBADF));
    EXPECT_EQ(v, 7);
}

// Descriptors are counted twice, by the seam that sees the calls and by the board that hands them
// out, so a leak on either side is noticed.
TEST(CsiDiscovery, CloseReleasesEveryDescriptor) {
    Opened o = openOn(RASPBERRY_PI_5);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.sensor->close(), 0);
    EXPECT_EQ(o.seam->openDescriptors(), 0);
    EXPECT_EQ(o.board->openDescriptors(), 0u);
    // A failed open leaves its descriptors to the destructor.
    Opened failed = openOn(RASPBERRY_PI_5, [](Virtual::VirtualBoard&, FakeSeam& s) {
        // The functionality query comes after the adapter is opened, so failing it leaves several
        // descriptors held when `open` returns.
        s.onIoctl(I2C_FUNCS, [](const std::string&, void* arg) {
            *static_cast<unsigned long*>(arg) = 0;
            return 0;
        });
    });
    ASSERT_EQ(failed.rc, -2);
    EXPECT_GT(failed.seam->openDescriptors(), 0);
    // Destroys the sensor alone. The seam and the board stay alive in `on` to be asked for their
    // counts, while `failed.sensor` now dangles and must not be used.
    failed.on->sensor.reset();
    EXPECT_EQ(failed.seam->openDescriptors(), 0);
    EXPECT_EQ(failed.board->openDescriptors(), 0u);
}

}  // namespace
