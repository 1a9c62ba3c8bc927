// The CSI stream on the virtual boards: format set-up, buffers, reading
// captures with each converter, the gap rule, drivers that grant other
// buffer counts or lengths, stalls and vanished devices, stop and close, and
// the controls.
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/KelvoraTOFCSISensor.hpp"
#include "support/csi_on_board.hpp"
#include "support/diagnostics_capture.hpp"
#include "virtual/board/virtual_sensor.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace {

using namespace Kelvora;
using KelvoraTest::CsiOnBoard;
using KelvoraTest::FakeSeam;

// One frame is 240 x 180 samples of 2 bytes, 86400 bytes. A capture is a run of such frames
// without a gap, so frame f starts at byte f * 86400.
constexpr size_t kFrameBytes = 240 * 180 * 2;

// Every sample of delivered frame n holds n + 1 (plain little-endian words).
void fillFrameNumber(int n, uint8_t* data, size_t length) {
    // Counting from 1 keeps frame 0 distinct from the zeros that openOn() puts into the capture: a
    // sample that was never written reads 0.
    const uint16_t v = static_cast<uint16_t>(n + 1);
    // The bound i + 1 < length leaves the last byte of an odd length alone. With 86401 bytes the
    // last write covers bytes 86398 and 86399.
    for (size_t i = 0; i + 1 < length; i += 2) std::memcpy(data + i, &v, 2);
}

// `sample` counts within the frame, so row r, column x is r * 240 + x. Nothing checks the range;
// the caller must stay inside the frames that openOn() made room for.
uint16_t sampleAt(const std::vector<uint8_t>& capture, size_t frame, size_t sample) {
    uint16_t v;
    std::memcpy(&v, capture.data() + frame * kFrameBytes + 2 * sample, 2);
    return v;
}

// The transport on a virtual board whose driver delivers scripted frames:
// each dequeued buffer is filled by `fill` and stamped by `timestamp_of`,
// so what a read assembles can be checked sample by sample.
class CsiCapture : public testing::Test {
protected:
    // Opens the transport on the board of `kind` after `configure` has set
    // the stream script.
    void openOn(BoardKind kind, int frames_per_capture = 4,
                const std::function<void(CsiCapture&)>& configure = {}) {
        // Tests call openOn() again for each of their cases. The pointer is cleared first because
        // it refers to a sensor owned by the old `on`, and it stays null if the open below fails.
        sensor = nullptr;
        on = std::make_unique<CsiOnBoard>(kind);
        seam = on->seam;
        board = on->board;
        // The script goes back to its defaults before `configure` runs, so nothing from the case
        // before leaks into this one. The default stamps lie 1 ms apart, which the gap rule
        // accepts.
        fill = fillFrameNumber;
        timestamp_of = [](int n) { return timeval{10, static_cast<suseconds_t>(1000 * n)}; };
        buffer_length = 0;
        granted.reset();
        delivered = 0;
        allocated = 0;
        // This must come before scriptTheDriver(), which passes the buffer lengths and counts on
        // to the virtual node. `fill` and `timestamp_of` are looked up at each dequeue, so a test
        // may also replace them after openOn().
        if (configure) configure(*this);
        scriptTheDriver();
        // A failed ASSERT leaves only this helper; the calling test carries on with a null
        // `sensor`.
        ASSERT_EQ(on->open(), 0);
        sensor = on->sensor.get();
        sensor->frames_per_capture = frames_per_capture;
        capture.assign(kFrameBytes * frames_per_capture, 0);
    }
    int read(uint64_t* t = nullptr) {
        uint64_t stamp = 0;
        // The stamp always has somewhere to go, so tests that don't care about the time can call
        // read() without an argument.
        return sensor->readFrame(capture.data(), t ? t : &stamp);
    }
    bool streaming() const { return board->videoNode()->streaming(); }
    // A control's value on the virtual sensor.
    int32_t sensorControl(uint32_t id) const {
        // The -1 is what the caller gets if the virtual sensor refuses the id and leaves `v`
        // alone; the EXPECT then names that id.
        int32_t v = -1;
        EXPECT_EQ(board->sensor().getControl(id, &v), 0) << id;
        return v;
    }
    // Buffers the driver holds queued.
    int queued() const { return seam->countCalls(VIDIOC_QBUF) - seam->countCalls(VIDIOC_DQBUF); }

    std::unique_ptr<CsiOnBoard> on;
    std::shared_ptr<FakeSeam> seam;
    std::shared_ptr<Virtual::VirtualBoard> board;
    // Not owned: it points into `on` and is dead once on->sensor is reset.
    KelvoraTOFCSISensor* sensor = nullptr;
    // Exactly the capture's size, so a sanitizer sees any write past it.
    std::vector<uint8_t> capture;

public:
    // ---- the stream script
    std::function<void(int n, uint8_t* data, size_t length)> fill;
    // Receives the number of the delivered buffer, counted from 0 since openOn(), and not the
    // buffer's index.
    std::function<timeval(int n)> timestamp_of;
    size_t buffer_length = 0;         // 0: the driver's own length
    std::optional<uint32_t> granted;  // buffers the driver grants
    // ---- what the driver saw
    int delivered = 0;
    uint32_t allocated = 0;  // buffers the last request left with the driver

private:
    // With the multi-planar type the byte length lies in the first plane, while b->length holds
    // the number of planes. Writing the wrong one would corrupt the plane count.
    static uint32_t& lengthOf(v4l2_buffer* b) {
        return b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ? b->m.planes[0].length : b->length;
    }
    static uint32_t offsetOf(const v4l2_buffer* b) {
        return b->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ? b->m.planes[0].m.mem_offset
                                                             : b->m.offset;
    }

    void scriptTheDriver() {
        // Room for every length a test reports, so the memory behind a
        // mapping is always as long as the length the driver gave.
        if (buffer_length) board->videoNode()->setExtraBufferBytes(kRoom);
        // Only counts above zero go to the node. A grant of zero is played by the hook below,
        // which lets the request through and then changes the answer.
        if (granted && *granted) board->videoNode()->setGrantedBuffers(*granted);
        seam->onIoctl(VIDIOC_REQBUFS,
                      [this](const std::string&, void* arg, const FakeSeam::Next& next) {
                          auto* r = static_cast<v4l2_requestbuffers*>(arg);
                          const int rc = next(arg);
                          if (rc >= 0 && granted && *granted == 0)
                              r->count = 0;  // the driver kept them
                          // Recorded after the override, and only when the request succeeded. A
                          // successful request for zero buffers, which hands them back, therefore
                          // leaves 0 here.
                          if (rc >= 0) allocated = r->count;
                          return rc;
                      });
        // The driver answers first and the scripted length then replaces its own, so the transport
        // sees that length when it asks about a buffer.
        seam->onIoctl(VIDIOC_QUERYBUF,
                      [this](const std::string&, void* arg, const FakeSeam::Next& next) {
                          const int rc = next(arg);
                          if (rc >= 0 && buffer_length)
                              lengthOf(static_cast<v4l2_buffer*>(arg)) = buffer_length;
                          return rc;
                      });
        seam->onIoctl(VIDIOC_DQBUF,
                      [this](const std::string&, void* arg, const FakeSeam::Next& next) {
                          auto* b = static_cast<v4l2_buffer*>(arg);
                          const int rc = next(arg);
                          // A failed dequeue fills nothing and isn't counted, so injected errors
                          // leave no holes in the frame numbers.
                          if (rc < 0) return rc;
                          // The same length as in the buffer query, so that both answers agree for
                          // one buffer.
                          if (buffer_length) lengthOf(b) = buffer_length;
                          // The buffer's offset finds the memory the transport mapped for it. The
                          // data is written there before the dequeue returns, as a real driver
                          // would have done.
                          if (uint8_t* data = seam->mappingAt(offsetOf(b)); data && fill)
                              fill(delivered, data, lengthOf(b));
                          b->timestamp = timestamp_of(delivered);
                          // Raised last, so that `fill` and `timestamp_of` get the same number for
                          // one buffer.
                          ++delivered;
                          return rc;
                      });
    }

    // The longest length a test reports is 92160 + 4096 = 96256 bytes, 9856 more than a frame,
    // which fits in this room.
    static constexpr size_t kRoom = 32768;
};

TEST_F(CsiCapture, StartSetsTheFormatAndQueuesEightBuffers) {
    struct Case {
        BoardKind board;
        uint32_t pixel_format;
        // How many sub-device format requests the start is expected to send on this board.
        int subdev_formats;
    };
    const Case cases[] = {
        {JETSON, V4L2_PIX_FMT_Y12, 0},
        {RASPBERRY_PI, V4L2_PIX_FMT_Y12, 1},
        {RASPBERRY_PI_5, v4l2_fourcc('Y', '1', '2', 'P'), 2},
        {RADXA_ROCK, V4L2_PIX_FMT_Y12, 2},
    };
    for (const Case& c : cases) {
        openOn(c.board);
        v4l2_format set{};
        // The copy is taken before the driver sees the request, so `set` holds what the transport
        // asked for and not what the driver made of it.
        seam->onIoctl(VIDIOC_S_FMT, [&](const std::string&, void* arg, const FakeSeam::Next& next) {
            set = *static_cast<v4l2_format*>(arg);
            return next(arg);
        });
        ASSERT_EQ(sensor->start(), 0) << "board " << c.board;
        // The Rock's node takes the multi-planar format, whose fields lie in another member of the
        // union, so it needs its own checks.
        if (c.board == RADXA_ROCK) {
            EXPECT_EQ(set.type, uint32_t(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE));
            EXPECT_EQ(set.fmt.pix_mp.pixelformat, c.pixel_format);
            EXPECT_EQ(set.fmt.pix_mp.num_planes, 1);
            // 240 samples of 2 bytes are 480 bytes a row, without padding.
            EXPECT_EQ(set.fmt.pix_mp.plane_fmt[0].bytesperline, 480u);
            EXPECT_EQ(set.fmt.pix_mp.plane_fmt[0].sizeimage, kFrameBytes);
        } else {
            EXPECT_EQ(set.type, uint32_t(V4L2_BUF_TYPE_VIDEO_CAPTURE));
            EXPECT_EQ(set.fmt.pix.pixelformat, c.pixel_format) << "board " << c.board;
            EXPECT_EQ(set.fmt.pix.width, 240u);
        }
        EXPECT_EQ(seam->countCalls(VIDIOC_SUBDEV_S_FMT), c.subdev_formats);
        // Nothing has been dequeued yet, so all eight buffers are still with the driver.
        EXPECT_EQ(queued(), 8);
        EXPECT_EQ(seam->activeMappings(), 8);
        EXPECT_TRUE(streaming());
    }
}

TEST_F(CsiCapture, SizeReadBackMustMatch) {
    openOn(RASPBERRY_PI);
    // Setting the width succeeds even though the sensor doesn't run at it; the mismatch comes out
    // only when start() reads the size back.
    ASSERT_EQ(sensor->setControl(CameraCtrl::FMT_WIDTH, 640), 0);
    EXPECT_EQ(sensor->getCameraInfo().width, 640u) << "known before the next start";
    EXPECT_EQ(sensor->start(), -1) << "the sensor still reports 240";
    EXPECT_FALSE(streaming());
}

TEST_F(CsiCapture, FourFramesInOrderWithTheLastTimeStamp) {
    openOn(RASPBERRY_PI);
    timestamp_of = [](int n) { return timeval{12, 345678 + 1000 * n}; };
    ASSERT_EQ(sensor->start(), 0);
    uint64_t t = 0;
    ASSERT_EQ(read(&t), 0);
    for (size_t f = 0; f < 4; ++f) {
        EXPECT_EQ(sampleAt(capture, f, 0), f + 1) << "frame " << f;
        // The first and the last sample together show that a frame fills its whole share and
        // doesn't spill into its neighbour.
        EXPECT_EQ(sampleAt(capture, f, 240 * 180 - 1), f + 1) << "frame " << f;
    }
    // Frame 3 is stamped 12 s + 348678 us, or 12348.678 ms. The result is cut to whole
    // milliseconds, not rounded to 12349.
    EXPECT_EQ(t, 12348u);
    EXPECT_EQ(queued(), 8) << "every buffer went back to the driver";
    ASSERT_EQ(read(&t), 0);
    // The second read starts with delivered frame 4, which holds 5, so no frame is lost between
    // two reads.
    EXPECT_EQ(sampleAt(capture, 0, 0), 5);
}

TEST_F(CsiCapture, AGapRestartsTheCapture) {
    struct Case {
        const char* what;
        int64_t first_us;  // time of frame 0; frames 1 ms apart, frame 2 comes 9 ms late
        uint64_t last_ms;  // time stamp of the capture (frames 2 to 5)
    };
    const Case cases[] = {
        {"within a second", 10000000, 10013},
        {"across a second", 10990000, 11003},
    };
    for (const Case& c : cases) {
        openOn(RASPBERRY_PI);
        timestamp_of = [&c](int n) {
            // In the first case frame 1 is stamped 10001000 us and frame 2 10010000 us, a step of
            // 9 ms. Frames 0 and 1 are dropped and the capture ends with frame 5 at 10013000 us,
            // hence 10013.
            const int64_t us = c.first_us + 1000 * n + (n >= 2 ? 8000 : 0);
            // In the second case frame 1 is at 10 s + 991000 us and frame 2 at 11 s + 0 us. The
            // microsecond part falls, so a gap check that ignored the seconds would go wrong here.
            return timeval{static_cast<time_t>(us / 1000000),
                           static_cast<suseconds_t>(us % 1000000)};
        };
        ASSERT_EQ(sensor->start(), 0);
        uint64_t t = 0;
        ASSERT_EQ(read(&t), 0) << c.what;
        for (size_t f = 0; f < 4; ++f)
            EXPECT_EQ(sampleAt(capture, f, 0), f + 3) << c.what << ", frame " << f;
        // Two frames thrown away and four kept: the frame after the gap becomes the first of the
        // new capture and isn't dequeued again.
        EXPECT_EQ(delivered, 6) << c.what;
        EXPECT_EQ(t, c.last_ms) << c.what;
    }
}

TEST_F(CsiCapture, EndlessGapsDoNotKeepAReadGoing) {
    openOn(RASPBERRY_PI);
    // Every frame comes 10 ms after the one before, so each of them restarts the capture and four
    // in a row never come together.
    timestamp_of = [](int n) { return timeval{10, 10000 * n}; };
    ASSERT_EQ(sensor->start(), 0);
    EXPECT_EQ(read(), -2);
    // Restarts are bounded by the frames taken, so a read on such a stream ends instead of holding
    // up its caller.
    EXPECT_LE(delivered, 16);
}

TEST_F(CsiCapture, DriversGrantingOtherBufferCounts) {
    for (uint32_t granted : {1u, 2u, 12u}) {
        // Inside the test the loop variable hides the fixture's member of the same name; t.granted
        // is the member.
        openOn(RASPBERRY_PI, 4, [&](CsiCapture& t) { t.granted = granted; });
        ASSERT_EQ(sensor->start(), 0) << granted;
        // A driver may grant more than was asked for, but no more than eight are used: 12 granted
        // gives 8, while 1 and 2 stay as they are.
        const uint32_t used = std::min(granted, 8u);
        EXPECT_EQ(sensor->streamBufferCount(), used) << granted;
        EXPECT_EQ(seam->activeMappings(), static_cast<int>(used)) << granted;
        // With a single buffer a capture of four frames works only if each buffer is queued again
        // before the next dequeue.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(read(), 0) << granted << " buffers, read " << i;
        // Three reads of four frames take 12 in all, and the last one holds 12: none was skipped
        // or read twice.
        EXPECT_EQ(sampleAt(capture, 3, 0), 12) << granted;
        EXPECT_EQ(sensor->stop(), 0);
        EXPECT_EQ(seam->activeMappings(), 0);
    }
    // A request that succeeds but grants nothing must fail the start, since there would be no
    // buffer to wait for.
    openOn(RASPBERRY_PI, 4, [](CsiCapture& t) { t.granted = 0; });
    EXPECT_EQ(sensor->start(), -1);
}

TEST_F(CsiCapture, BuffersLongerOrShorterThanTheFrame) {
    struct Case {
        BoardKind board;
        size_t length;
    };
    // Page-rounded, odd, and short buffers with every converter.
    const Case cases[] = {
        {RASPBERRY_PI, 90112}, {RASPBERRY_PI, 86401},        {RASPBERRY_PI, 1000},
        {JETSON, 90112},       {JETSON, 86400 + 500},        {RASPBERRY_PI_5, 90112},
        {RADXA_ROCK, 90112},   {RASPBERRY_PI, 92160 + 4096},
    };
    for (const Case& c : cases) {
        // 90112 is a frame rounded up to 22 pages of 4096 bytes. With 1000 bytes a buffer ends
        // long before the frame does, and the read must still succeed.
        openOn(c.board, 4, [&](CsiCapture& t) { t.buffer_length = c.length; });
        ASSERT_EQ(sensor->start(), 0);
        ASSERT_EQ(read(), 0) << "board " << c.board << ", " << c.length << " bytes";
        // The last sample is checked only where a buffer holds a whole frame. If the buffer length
        // were used as the step, frame 1 would land 90112 bytes in instead of 86400.
        if (c.board == RASPBERRY_PI && c.length > kFrameBytes) {
            for (size_t f = 0; f < 4; ++f)
                EXPECT_EQ(sampleAt(capture, f, 240 * 180 - 1), f + 1)
                    << "each frame in its own share, " << c.length << " bytes";
        }
    }
}

TEST_F(CsiCapture, Rows512BufferOnAnyBoard) {
    openOn(JETSON, 4, [](CsiCapture& t) {
        // 92160 bytes are 180 rows of 512. Each row carries 480 bytes of samples and a tail of 32.
        t.buffer_length = 92160;
        t.fill = [](int n, uint8_t* data, size_t length) {
            // The tails stay zero, so a tail copied into the capture shows up as zeros where the
            // next row should begin.
            std::memset(data, 0, length);
            for (size_t row = 0; row < 180; ++row) {
                // Frame and row can both be read from the value: 2179 is row 179 of frame 2.
                const uint16_t v = static_cast<uint16_t>(n * 1000 + row);
                for (size_t x = 0; x < 240; ++x) std::memcpy(data + row * 512 + 2 * x, &v, 2);
            }
        };
    });
    ASSERT_EQ(sensor->start(), 0);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(sampleAt(capture, 0, 239), 0);
    // A plain copy would put byte 480 here, the start of row 0's tail, and give 0.
    EXPECT_EQ(sampleAt(capture, 0, 240), 1) << "row 1 follows row 0 without the row's tail";
    EXPECT_EQ(sampleAt(capture, 2, 179 * 240), 2179);
}

TEST_F(CsiCapture, Pi5PackedRowsAcrossFrames) {
    // 368-byte rows (360 packed bytes and 8 of padding), 180 rows, then
    // room for the 8 bytes the unpacking never reads.
    openOn(RASPBERRY_PI_5, 4, [](CsiCapture& t) {
        // 368 * 180 + 16 = 66256 bytes, less than an unpacked frame.
        t.buffer_length = 368 * 180 + 16;
        t.fill = [](int n, uint8_t* data, size_t length) {
            // Padding of 0xFF would unpack to 0xFFF. The largest real value is 3 * 256 + 179 =
            // 947, so padding taken for samples can't go unnoticed.
            std::memset(data, 0xFF, length);
            for (size_t row = 0; row < 180; ++row) {
                uint8_t* r = data + row * 368;
                // 120 groups of 3 bytes hold the 240 samples of a row, two to a group.
                for (size_t g = 0; g < 120; ++g) {  // sample value n*256 + row, twice
                    const unsigned v = static_cast<unsigned>(n * 256 + row) & 0xFFF;
                    // The first two bytes are the upper 8 bits of the two samples, and the third
                    // holds both lower halves. The value 947 is 0x3B3 and packs to 0x3B, 0x3B,
                    // 0x33.
                    r[3 * g] = static_cast<uint8_t>(v >> 4);
                    r[3 * g + 1] = static_cast<uint8_t>(v >> 4);
                    r[3 * g + 2] = static_cast<uint8_t>((v & 0xF) | ((v & 0xF) << 4));
                }
            }
        };
    });
    ASSERT_EQ(sensor->start(), 0);
    ASSERT_EQ(read(), 0);
    // Rows 0, 1 and 179 at both ends catch a wrong row step, which would shift each row further
    // than the one before.
    for (size_t f = 0; f < 4; ++f)
        for (size_t row : {size_t(0), size_t(1), size_t(179)})
            for (size_t x : {size_t(0), size_t(239)})
                ASSERT_EQ(sampleAt(capture, f, row * 240 + x), f * 256 + row)
                    << "frame " << f << " row " << row << " x " << x;
}

TEST_F(CsiCapture, StalledSensorReturnsWithinTheBound) {
    openOn(RASPBERRY_PI);
    ASSERT_EQ(sensor->start(), 0);
    // A sensor that stopped delivering: every wait for a buffer times out.
    seam->onPoll([](const std::string&, int) { return 0; });
    EXPECT_EQ(read(), -2);
    EXPECT_EQ(seam->countCalls(VIDIOC_DQBUF), 0) << "no blocking dequeue without a buffer";
    ASSERT_FALSE(seam->pollTimeouts().empty());
    // The read waits in slices, so that a stop() need not wait out the
    // whole time-out; never without a limit.
    for (int timeout : seam->pollTimeouts()) {
        // A negative time-out would make poll wait for ever, and zero would make the read spin.
        EXPECT_GT(timeout, 0);
        EXPECT_LE(timeout, KelvoraTOFCSISensor::kWaitSliceMs);
    }
    // Takes the scripted poll away, so waits reach the virtual node again. No restart comes in
    // between: a time-out must leave the stream usable.
    seam->onPoll(nullptr);
    EXPECT_EQ(read(), 0) << "the stream goes on when frames come again";
}

TEST_F(CsiCapture, VanishedDevicePausesRepeatedFailures) {
    openOn(RASPBERRY_PI);
    ASSERT_EQ(sensor->start(), 0);
    // Far more failures than the test can use up, so that none of its dequeues succeeds.
    seam->failIoctl(VIDIOC_DQBUF, ENODEV, 1000);
    EXPECT_EQ(read(), -2);
    // The clock starts after the first failure, so the test asks for a pause only from the
    // repeated ones.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read(), -2);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(elapsed, std::chrono::milliseconds(4 * KelvoraTOFCSISensor::kFailedReadPauseMs));
    // One dequeue for the first read and one for each of the four that follow.
    EXPECT_EQ(seam->countCalls(VIDIOC_DQBUF), 5) << "ENODEV is not retried";
}

// A failed read says whether it met the device gone, so that only a gone
// device makes the capture loop space its reads out; the next good read
// clears it.
TEST_F(CsiCapture, AFailedReadSaysWhetherTheDeviceIsGone) {
    struct Case {
        const char* what;
        // Runs after a successful start, so the fault meets a stream that is already going.
        std::function<void(FakeSeam&, Kelvora::Virtual::VirtualBoard&)> fault;
        bool gone;
    };
    const Case cases[] = {
        {"the device is removed", [](FakeSeam&, auto& board) { board.removeVideoDevice(); }, true},
        {"the dequeue answers ENODEV",
         [](FakeSeam& seam, auto&) { seam.failIoctl(VIDIOC_DQBUF, ENODEV); }, true},
        {"the re-queue answers ENXIO",
         [](FakeSeam& seam, auto&) { seam.failIoctl(VIDIOC_QBUF, ENXIO); }, true},
        {"poll reports a hang-up, the dequeue EINVAL",
         [](FakeSeam& seam, auto&) {
             // The hang-up must decide here: the same EINVAL without it, in a later case, doesn't
             // count as a gone device.
             seam.onPoll([](const std::string&, int) { return POLLERR | POLLHUP; });
             seam.failIoctl(VIDIOC_DQBUF, EINVAL);
         },
         true},
        {"the sensor stalls",
         [](FakeSeam& seam, auto&) { seam.onPoll([](auto&, int) { return 0; }); }, false},
        {"the dequeue answers EINVAL",
         [](FakeSeam& seam, auto&) { seam.failIoctl(VIDIOC_DQBUF, EINVAL); }, false},
        {"the re-queue answers ENOMEM",
         [](FakeSeam& seam, auto&) { seam.failIoctl(VIDIOC_QBUF, ENOMEM); }, false},
    };
    for (const Case& c : cases) {
        // One frame per capture, so that a single failed request settles the result of the read.
        openOn(RASPBERRY_PI, 1);
        ASSERT_EQ(sensor->start(), 0) << c.what;
        c.fault(*seam, *board);
        EXPECT_EQ(read(), -2) << c.what;
        EXPECT_EQ(sensor->deviceGone(), c.gone) << c.what;
        // A removed board has no way back in this test. In the other cases the injected failure is
        // used up by the first read, so the next one can succeed.
        if (c.gone && std::string(c.what) != "the device is removed") {
            seam->onPoll(nullptr);
            EXPECT_EQ(read(), 0) << c.what;
            EXPECT_FALSE(sensor->deviceGone()) << c.what << ", then a good read";
        }
    }
}

TEST_F(CsiCapture, TransientDequeueErrorsAreRetried) {
    openOn(RASPBERRY_PI, 1);
    ASSERT_EQ(sensor->start(), 0);
    // Four failures are survived by the fifth try; the five below use up every try and the read
    // fails.
    seam->failIoctl(VIDIOC_DQBUF, EAGAIN, 4);
    EXPECT_EQ(read(), 0);
    seam->failIoctl(VIDIOC_DQBUF, ETIMEDOUT, 5);
    EXPECT_EQ(read(), -2);
}

TEST_F(CsiCapture, ADequeuedIndexNeverQueuedIsRefused) {
    openOn(RASPBERRY_PI, 1, [](CsiCapture& t) { t.granted = 2; });
    ASSERT_EQ(sensor->start(), 0);
    // This hook takes no `next`, so it stands in for the driver altogether and also replaces the
    // fixture's dequeue script.
    seam->onIoctl(VIDIOC_DQBUF, [](const std::string&, void* arg) {
        // Only indexes 0 and 1 were granted. Index 5 has no mapping behind it, so the read must
        // fail before it touches any data.
        static_cast<v4l2_buffer*>(arg)->index = 5;
        static_cast<v4l2_buffer*>(arg)->length = 1 << 20;
        return 0;
    });
    EXPECT_EQ(read(), -2);
}

TEST_F(CsiCapture, StopUnmapsAndAFailedStopIsRecoveredByTheNextStart) {
    openOn(RASPBERRY_PI);
    ASSERT_EQ(sensor->start(), 0);
    seam->failIoctl(VIDIOC_STREAMOFF, EIO);
    EXPECT_EQ(sensor->stop(), -2);
    EXPECT_EQ(seam->activeMappings(), 8) << "nothing unmapped when streaming did not stop";
    // The start has to clear the old stream away first. The count below stays at 8; mapping on top
    // of the old buffers would give 16.
    ASSERT_EQ(sensor->start(), 0);
    EXPECT_EQ(seam->activeMappings(), 8);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(sensor->stop(), 0);
    EXPECT_EQ(seam->activeMappings(), 0);
    EXPECT_FALSE(streaming());

    ASSERT_EQ(sensor->start(), 0);
    // Set after the start, so that the failing query is the one stop() makes for its buffers.
    seam->failIoctl(VIDIOC_QUERYBUF, EIO);
    EXPECT_EQ(sensor->stop(), -2) << "a buffer that cannot be queried";
}

// The driver refuses a new format while it holds buffers, so whatever a
// failed start or stop left with it must not keep every later start failing.
TEST_F(CsiCapture, TheStartAfterAFailedStartOrStopStreams) {
    struct Case {
        const char* what;
        unsigned long request;
        bool in_stop;
    };
    const Case cases[] = {
        {"stream-on fails", VIDIOC_STREAMON, false},
        {"queueing a buffer fails", VIDIOC_QBUF, false},
        {"a buffer query in stop fails", VIDIOC_QUERYBUF, true},
    };
    for (const Case& c : cases) {
        openOn(RASPBERRY_PI);
        if (c.in_stop) {
            ASSERT_EQ(sensor->start(), 0) << c.what;
            // The fault comes after the good start, because only the query made by stop() is meant
            // to fail.
            seam->failIoctl(c.request, EIO);
            EXPECT_EQ(sensor->stop(), -2) << c.what;
        } else {
            seam->failIoctl(c.request, EIO);
            EXPECT_NE(sensor->start(), 0) << c.what;
            // Shows that the case really sets up what the next start must cope with: the last
            // request that succeeded left buffers allocated.
            EXPECT_NE(allocated, 0u) << c.what << ": buffers stay with the driver";
        }
        ASSERT_EQ(sensor->start(), 0) << c.what;
        EXPECT_EQ(read(), 0) << c.what;
        EXPECT_EQ(sensor->stop(), 0) << c.what;
        // The last successful buffer request was for zero, which is what lets the driver accept a
        // new format later.
        EXPECT_EQ(allocated, 0u) << c.what << ": stop hands the buffers back";
        EXPECT_EQ(seam->activeMappings(), 0) << c.what;
    }
}

TEST_F(CsiCapture, DestructorReleasesWhatCloseAndStopDidNot) {
    openOn(RADXA_ROCK);
    ASSERT_EQ(sensor->start(), 0);
    // Closed without a stop, so the descriptors are gone while the mappings live on; a mapping
    // outlasts the descriptor it was made with.
    EXPECT_EQ(sensor->close(), 0);
    EXPECT_EQ(seam->openDescriptors(), 0);
    EXPECT_EQ(seam->activeMappings(), 8) << "close leaves the mappings to stop";
    // From here on `sensor` dangles and must not be used; the check below goes through `seam`.
    on->sensor.reset();
    EXPECT_EQ(seam->activeMappings(), 0);
}

TEST_F(CsiCapture, Controls) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    openOn(RASPBERRY_PI_5);
    constexpr uint32_t kRange = 0x00981901;
    int v = -1;

    // A range that isn't supported gives 1, apart from the negative values of a failed request.
    EXPECT_EQ(sensor->setControl(CameraCtrl::RANGE, 3), 1);
    EXPECT_EQ(seam->countCalls(VIDIOC_S_CTRL), 0) << "a rejected range sends nothing";
    EXPECT_EQ(sensor->setControl(CameraCtrl::RANGE, 4), 0);
    // The device's value differs from the caller's: range 4 is sent as 0 and range 2 as 1.
    // getControl() translates back, so the caller sees 4 and 2 again.
    EXPECT_EQ(sensorControl(kRange), 0);
    EXPECT_EQ(sensor->getControl(CameraCtrl::RANGE, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(sensor->setControl(CameraCtrl::RANGE, 2), 0);
    EXPECT_EQ(sensorControl(kRange), 1);
    EXPECT_EQ(sensor->getControl(CameraCtrl::RANGE, &v), 0);
    EXPECT_EQ(v, 2);

    EXPECT_EQ(sensor->setControl(CameraCtrl::EXPOSURE, 700), 0);
    EXPECT_EQ(sensorControl(V4L2_CID_EXPOSURE), 700);
    EXPECT_EQ(sensor->getControl(CameraCtrl::EXPOSURE, &v), 0);
    EXPECT_EQ(v, 700);

    EXPECT_EQ(sensor->setControl(CameraCtrl::FMT_HEIGHT, 480), 0);
    EXPECT_EQ(sensor->getControl(CameraCtrl::FMT_HEIGHT, &v), 0);
    EXPECT_EQ(v, 480);

    for (CameraCtrl c : {CameraCtrl::MODE, CameraCtrl::FRAME_MODE, CameraCtrl::SKIP_FRAME}) {
        // The -1 shows that a control without support gives 1 and leaves the caller's variable
        // untouched.
        v = -1;
        EXPECT_EQ(sensor->setControl(c, 0), 1);
        EXPECT_EQ(sensor->getControl(c, &v), 1);
        EXPECT_EQ(v, -1);
    }

    // The V4L2 control requests follow the retry rule and report failures.
    seam->failIoctl(VIDIOC_S_CTRL, EINTR, 3);
    // Three interrupted tries are followed by a fourth that succeeds, and the caller sees none of
    // it.
    EXPECT_EQ(sensor->setControl(CameraCtrl::EXPOSURE, 1), 0);
    seam->failIoctl(VIDIOC_S_CTRL, EIO);
    // Messages from earlier steps are thrown away, so that the comparison sees only the line this
    // failure writes.
    diagnostics.clear();
    EXPECT_EQ(sensor->setControl(CameraCtrl::EXPOSURE, 1), -1);
    EXPECT_EQ(diagnostics.take(), "VIDIOC_S_CTRL: " + std::string(strerror(EIO)) + "\n");
    seam->failIoctl(VIDIOC_G_CTRL, EACCES);
    diagnostics.clear();
    EXPECT_EQ(sensor->getControl(CameraCtrl::EXPOSURE, &v), -1);
    EXPECT_EQ(diagnostics.take(), "VIDIOC_G_CTRL: " + std::string(strerror(EACCES)) + "\n");
}

TEST_F(CsiCapture, FrameRateGoesOverI2c) {
    openOn(JETSON);
    EXPECT_EQ(sensor->setControl(CameraCtrl::FRAME_RATE, 30), 0);
    const std::vector<Virtual::I2cTransfer> transfers = board->moduleTransfers();
    // One call must make one transfer of one message, so the whole command goes out in a single
    // piece.
    ASSERT_EQ(transfers.size(), 1u);
    ASSERT_EQ(transfers[0].messages.size(), 1u);
    // The last byte, 0x1E, is the rate of 30.
    EXPECT_EQ(transfers[0].messages[0].bytes,
              (std::vector<uint8_t>{0x06, 0x33, 0x00, 0x00, 0x00, 0x1E}));
    EXPECT_EQ(transfers[0].messages[0].address, 0x0c);
    // Without the read flag the message is a write.
    EXPECT_EQ(transfers[0].messages[0].flags, 0);

    seam->failIoctl(I2C_RDWR, EREMOTEIO);
    EXPECT_EQ(sensor->setControl(CameraCtrl::FRAME_RATE, 25), -2);
    int v = 0;
    EXPECT_EQ(sensor->getControl(CameraCtrl::FRAME_RATE, &v), 0);
    EXPECT_EQ(v, 25) << "the rate is remembered even when the transfer failed";

    // An adapter that reports the message not done is a failed transfer.
    seam->onIoctl(I2C_RDWR, [](const std::string&, void*) { return 0; });
    // I2C_RDWR returns the number of messages done, so 0 isn't an error by itself. The transport
    // has to compare it with the one message it sent.
    EXPECT_EQ(sensor->setControl(CameraCtrl::FRAME_RATE, 30), -2);
    EXPECT_EQ(sensor->getControl(CameraCtrl::FRAME_RATE, &v), 0);
    EXPECT_EQ(v, 30);
}

}  // namespace
