// The virtual capture node: format negotiation, the buffer cycle, the
// sample layout of each board, pacing and the faults it can be told to show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <poll.h>
#include <time.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/virtual_board_fixture.hpp"
#include "virtual/board/queue_claim.hpp"
#include "virtual/board/sample_layout.hpp"
#include "virtual/board/scene.hpp"
#include "virtual/board/vga_render.hpp"
#include "virtual/board/virtual_sensor.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora::Virtual {
namespace {

using Testing::CaptureClient;
using Testing::timestampUs;
using Testing::virtualBoard;

// ---------------------------------------------------------------- formats

struct FormatCase {
    // Full option text for virtualBoard, so extra settings may follow the board name after a
    // comma, as in "jetson-nano,sensor=vga".
    const char* board;
    // The request may be one the board cannot meet. The node then answers with a size and format
    // it does have instead of an error.
    uint32_t width, height, pixelformat;  // asked
    // The strides and sizes below tie together as bytesperline times got_height equals sizeimage,
    // so a new row can be checked by hand: 512 * 180 = 92160.
    uint32_t got_width, got_height, got_pixelformat, bytesperline, sizeimage;
};

// Y12 takes two bytes per sample, so 240 samples need 480 bytes, which raspberry-pi pads to 512.
// Y12P takes 1.5 bytes: 360 for 240 samples, padded to 368, while 960 for 640 samples needs no
// padding. The 2405 and 2404 rows differ by one line on purpose: the first is a raw VGA height and
// is kept, the second matches no mode and falls back to 640x480.
const FormatCase kFormats[] = {
    {"jetson-nano", 240, 180, V4L2_PIX_FMT_Y12, 240, 180, V4L2_PIX_FMT_Y12, 480, 86400},
    // Without a media graph only the sensor's modes exist.
    {"jetson", 640, 480, V4L2_PIX_FMT_YUYV, 240, 180, V4L2_PIX_FMT_Y12, 480, 86400},
    {"raspberry-pi", 240, 180, V4L2_PIX_FMT_Y12, 240, 180, V4L2_PIX_FMT_Y12, 512, 92160},
    {"raspberry-pi-5", 240, 180, kPixelFormatY12P, 240, 180, kPixelFormatY12P, 368, 66240},
    {"raspberry-pi-5", 240, 180, V4L2_PIX_FMT_Y12, 240, 180, V4L2_PIX_FMT_Y12, 480, 86400},
    {"radxa-rock", 240, 180, V4L2_PIX_FMT_Y12, 240, 180, V4L2_PIX_FMT_Y12, 480, 86400},
    {"jetson-nano,sensor=vga", 640, 2405, V4L2_PIX_FMT_Y12, 640, 2405, V4L2_PIX_FMT_Y12, 1280,
     3078400},
    {"jetson-nano,sensor=vga", 640, 2404, V4L2_PIX_FMT_Y12, 640, 480, V4L2_PIX_FMT_Y12, 1280,
     614400},
    {"raspberry-pi,sensor=vga", 320, 1205, V4L2_PIX_FMT_Y12, 320, 1205, V4L2_PIX_FMT_Y12, 640,
     771200},
    {"raspberry-pi-5,sensor=vga", 640, 4810, kPixelFormatY12P, 640, 4810, kPixelFormatY12P, 960,
     4617600},
};

// Each case builds its own board and client, so no format or buffer state carries over from one
// row to the next.
TEST(VirtualVideoNode, NegotiatesFormatsAsTheBoardsDriverDoes) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(std::string(c.board) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        auto board = virtualBoard(c.board);
        CaptureClient client(*board);
        v4l2_format f{};
        ASSERT_EQ(client.negotiate(VIDIOC_TRY_FMT, c.width, c.height, c.pixelformat, &f), 0);
        // The two layouts share a union. Width, height and pixelformat lie at the same offsets,
        // but stride and image size do not, so the member read must match the buffer type the
        // client found.
        if (client.type() == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
            EXPECT_EQ(f.fmt.pix_mp.width, c.got_width);
            EXPECT_EQ(f.fmt.pix_mp.height, c.got_height);
            EXPECT_EQ(f.fmt.pix_mp.pixelformat, c.got_pixelformat);
            EXPECT_EQ(f.fmt.pix_mp.num_planes, 1);
            EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].bytesperline, c.bytesperline);
            EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].sizeimage, c.sizeimage);
        } else {
            EXPECT_EQ(f.fmt.pix.width, c.got_width);
            EXPECT_EQ(f.fmt.pix.height, c.got_height);
            EXPECT_EQ(f.fmt.pix.pixelformat, c.got_pixelformat);
            EXPECT_EQ(f.fmt.pix.bytesperline, c.bytesperline);
            EXPECT_EQ(f.fmt.pix.sizeimage, c.sizeimage);
        }
    }
}

TEST(VirtualVideoNode, RefusesTheOtherBufferType) {
    auto rock = virtualBoard("radxa-rock");
    auto pi = virtualBoard("raspberry-pi");
    const int r = rock->open("/dev/video0", O_RDWR), p = pi->open("/dev/video0", O_RDWR);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The board's ioctl returns the negative errno itself, not -1 with errno set, so the expected
    // codes are compared directly.
    EXPECT_EQ(rock->ioctl(r, VIDIOC_G_FMT, &f), -EINVAL) << "multi-planar only";
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    EXPECT_EQ(pi->ioctl(p, VIDIOC_G_FMT, &f), -EINVAL);
    v4l2_capability cap{};
    ASSERT_EQ(rock->ioctl(r, VIDIOC_QUERYCAP, &cap), 0);
    // Masking with both capture bits and comparing for equality proves that the multi-planar bit
    // is set and also that the single-planar one is clear.
    EXPECT_EQ(cap.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE),
              V4L2_CAP_VIDEO_CAPTURE_MPLANE);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING);
}

// ---------------------------------------------------------------- buffers

TEST(VirtualVideoNode, BufferCycleFollowsStreamingRules) {
    auto board = virtualBoard("raspberry-pi,fps=100");
    {
        // The inner scope ends the client's life before the descriptor count is checked and before
        // a second client sets the format.
        CaptureClient client(*board);
        v4l2_format f{};
        ASSERT_EQ(client.negotiate(VIDIOC_S_FMT, 240, 180, V4L2_PIX_FMT_Y12, &f), 0);
        ASSERT_EQ(client.requestAndQueue(8), 0);
        EXPECT_EQ(client.bufferCount(), 8u);
        EXPECT_EQ(board->liveMappings(), 8u);

        v4l2_buffer b;
        EXPECT_EQ(client.dequeue(&b), -EINVAL) << "dequeue before stream-on";
        // A queued buffer cannot be queued again; the format is fixed while
        // buffers exist.
        b = v4l2_buffer{};
        // Index 0 was already queued by requestAndQueue, so this hand-built buffer describes one
        // the node still holds.
        b.index = 0;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(client.requeue(&b), -EINVAL);
        // The request repeats the format already in force and is still refused: the existence of
        // buffers decides, not whether anything would change.
        EXPECT_EQ(client.negotiate(VIDIOC_S_FMT, 240, 180, V4L2_PIX_FMT_Y12, &f), -EBUSY);

        ASSERT_EQ(client.streamOn(), 0);
        ASSERT_EQ(client.dequeue(&b), 0);
        // The count covers whole rows with their padding, 180 * 512 = 92160, not only the 86400
        // bytes of samples.
        EXPECT_EQ(b.bytesused, 92160u);
        EXPECT_EQ(b.length, 92160u);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        EXPECT_EQ(client.requeue(&b), 0);
        ASSERT_EQ(client.streamOff(), 0);
        EXPECT_EQ(client.dequeue(&b), -EINVAL) << "dequeue after stream-off";
        EXPECT_EQ(client.unmapAll(), 0);
        EXPECT_EQ(board->liveMappings(), 0u);
        EXPECT_EQ(board->munmap(const_cast<uint8_t*>(client.bufferData(0)) + 0, 4096), -EINVAL)
            << "unknown address";
    }
    EXPECT_EQ(board->openDescriptors(), 0u);
    // Closing the owner released the queue: a new client may set the format.
    CaptureClient again(*board);
    EXPECT_EQ(again.negotiate(VIDIOC_S_FMT, 240, 180, V4L2_PIX_FMT_Y12, nullptr), 0);
}

TEST(VirtualVideoNode, GrantsOtherBufferCountsAndLongerBuffersOnRequest) {
    auto board = virtualBoard("jetson-nano,fps=100");
    // A driver may grant another count than the one asked for. Asking for 8 and getting first 3,
    // then 12, shows that the client works from the reply and not from its request.
    board->videoNode()->setGrantedBuffers(3);
    {
        // This client must be closed before the next one asks for buffers, because the open file
        // that was granted buffers owns the queue.
        CaptureClient client(*board);
        ASSERT_EQ(client.requestAndQueue(8), 0);
        EXPECT_EQ(client.bufferCount(), 3u);
    }
    board->videoNode()->setGrantedBuffers(12);
    board->videoNode()->setExtraBufferBytes(100);
    CaptureClient client(*board);
    ASSERT_EQ(client.requestAndQueue(8), 0);
    EXPECT_EQ(client.bufferCount(), 12u);
    ASSERT_EQ(client.streamOn(), 0);
    v4l2_buffer b;
    ASSERT_EQ(client.dequeue(&b), 0);
    // The extra bytes lengthen the buffer and leave the image alone: 86400 + 100 = 86500 for
    // length, while bytesused stays at 86400.
    EXPECT_EQ(b.length, 86500u);
    EXPECT_EQ(b.bytesused, 86400u);
    const uint8_t* tail = client.bufferData(b.index) + 86400;
    // 0x5A is the fill found in bytes that no frame has written. Offsets 0 and 99 are the first
    // and last of the 100 extra bytes.
    EXPECT_EQ(tail[0], 0x5A);
    EXPECT_EQ(tail[99], 0x5A);
}

// ---------------------------------------------------------------- layouts

// The transport's converters, written from their definitions: each turns one
// buffer into samples of the capture.
std::vector<uint16_t> convertBuffer(const std::string& board, const uint8_t* src, size_t length,
                                    uint32_t width) {
    std::vector<uint8_t> out;
    // The length is tested before the board name because it alone identifies the padded rows: 180
    // rows of 512 bytes. Dropping 32 bytes from each leaves 86400.
    if (length == 92160) {  // 512-byte rows, first 480 bytes of each
        for (size_t s = 0; s < length; s += 512) out.insert(out.end(), src + s, src + s + 480);
    } else if (board == "jetson") {  // 960-byte blocks, every byte used once
        // A block holds two rows of 480 bytes, each split in two. The first row is bytes 0-447
        // followed by 896-927, the second is 448-895 followed by 928-959. The loop condition
        // leaves out a last block that is not complete.
        for (size_t s = 0; s + 960 <= length; s += 960) {
            out.insert(out.end(), src + s, src + s + 448);
            out.insert(out.end(), src + s + 896, src + s + 928);
            out.insert(out.end(), src + s + 448, src + s + 896);
            out.insert(out.end(), src + s + 928, src + s + 960);
        }
    } else if (board == "raspberry-pi-5") {  // 12-bit unpacking
        std::vector<uint16_t> samples;
        const size_t row = static_cast<size_t>(width * 1.5);
        // Rows are padded to a multiple of 16 bytes. Width 240 gives row = 360, rounded up to 368,
        // so padding = 8; width 640 gives 960 and padding 0.
        const size_t padding = (row + 15) / 16 * 16 - row;
        // For the 66240-byte buffer the limit is 66232, which is exactly where the samples of the
        // last row end (179 * 368 + 360). The subtraction is unsigned, so length must be greater
        // than 8.
        const size_t limit = length - 8;
        for (size_t j = 0;;) {
            // Three bytes carry two samples: a and b are their high eight bits, and c holds the
            // low nibbles, the first sample's in its lower half. Bytes 0x12, 0x34, 0x56 give 0x126
            // and 0x345.
            const uint8_t a = src[j], b = src[j + 1], c = src[j + 2];
            samples.push_back(static_cast<uint16_t>((a << 4) | (c & 0x0F)));
            samples.push_back(static_cast<uint16_t>((b << 4) | (c >> 4)));
            j += 3;
            // The end is tested before the padding is skipped, so the loop stops right after the
            // last row's samples and does not step over that row's padding first.
            if (j >= limit) break;
            // A sample count divisible by the width marks the end of a row; at width 240 that is
            // after 120 groups of three bytes.
            if (padding && samples.size() % width == 0) j += padding;
        }
        return samples;
    } else {  // plain copy
        out.assign(src, src + length);
    }
    std::vector<uint16_t> samples(out.size() / 2);
    std::memcpy(samples.data(), out.data(), samples.size() * 2);
    return samples;
}

// One board whose buffers are turned back into samples and compared with the rendered scene.
// range_ctl and freq must agree, since the first drives the sensor and the second the expected
// picture: control 0 goes with 37.5 MHz here, 1 with 75 MHz.
struct LayoutCase {
    const char* text;
    // The bare board name, without options. It selects the branch of convertBuffer and the pixel
    // format to ask for.
    const char* family;
    int shift;          // the samples' left shift on this board
    int32_t range_ctl;  // the sensor's range control
    double freq;
};

// Enables the Pi 5 receiver's link to the capture channel, as discovery does.
void enableCaptureLink(VirtualBoard& board) {
    // The ASSERT macros need a void function and return only from this helper. After a failure the
    // calling test runs on, and would then meet -EPIPE at stream-on.
    const int media = board.open("/dev/media0", O_RDWR);
    ASSERT_GE(media, 0);
    media_link_desc link{};
    // Each pad is given as entity, pad index and flags, so the link runs from pad 4 of entity 1 to
    // pad 0 of entity 12.
    link.source = {1, 4, MEDIA_PAD_FL_SOURCE, {}};
    link.sink = {12, 0, MEDIA_PAD_FL_SINK, {}};
    link.flags = MEDIA_LNK_FL_ENABLED;
    ASSERT_EQ(board.ioctl(media, MEDIA_IOC_SETUP_LINK, &link), 0);
    // The link belongs to the board and not to this descriptor, so it stays enabled for the
    // stream-on that follows.
    board.close(media);
}

const LayoutCase kLayouts[] = {
    {"jetson-nano,fps=100", "jetson-nano", 0, 0, kFreq37_5MHz},
    {"jetson,fps=100", "jetson", 4, 0, kFreq37_5MHz},
    {"raspberry-pi,fps=100", "raspberry-pi", 0, 0, kFreq37_5MHz},
    {"raspberry-pi-5,fps=100", "raspberry-pi-5", 0, 0, kFreq37_5MHz},
    {"radxa-rock,fps=100", "radxa-rock", 0, 0, kFreq37_5MHz},
    {"raspberry-pi,fps=100,depth=1500", "raspberry-pi", 0, 1, kFreq75MHz},
    {"pc,fps=100", "pc", 0, 0, kFreq37_5MHz},
};

TEST(VirtualVideoNode, BoardLayoutsConvertBackToTheScenesSamples) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.text);
        auto board = virtualBoard(c.text);
        // The control is set before streaming so that the very first frame is already rendered for
        // the range the expected samples use.
        ASSERT_EQ(board->sensor().setControl(kRangeControlId, c.range_ctl), 0);
        if (std::string(c.family) == "raspberry-pi-5") enableCaptureLink(*board);
        CaptureClient client(*board);
        const uint32_t pixfmt =
            std::string(c.family) == "raspberry-pi-5" ? kPixelFormatY12P : V4L2_PIX_FMT_Y12;
        ASSERT_EQ(client.negotiate(VIDIOC_S_FMT, 240, 180, pixfmt, nullptr), 0);
        ASSERT_EQ(client.requestAndQueue(8), 0);
        ASSERT_EQ(client.streamOn(), 0);

        // Four phases of 240 * 180 = 43200 samples each, stored one after another, so sample i of
        // a phase sits at phase * 43200 + i.
        std::vector<uint16_t> expected(4 * 43200);
        renderHqvgaCapture(board->options().scene, c.freq, 240, 180, 0, expected.data());
        for (int phase = 0; phase < 4; ++phase) {
            v4l2_buffer b;
            ASSERT_EQ(client.dequeue(&b), 0);
            // Each buffer is compared with the phase of its loop turn, which is right only while
            // no frame is dropped. The sequence check tells a dropped frame from a wrong layout.
            EXPECT_EQ(b.sequence, static_cast<uint32_t>(phase));
            // For a multi-planar buffer b.length is the number of planes; the byte length is in
            // the plane entry.
            const size_t length = client.type() == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
                                      ? b.m.planes[0].length
                                      : b.length;
            std::vector<uint16_t> got =
                convertBuffer(c.family, client.bufferData(b.index), length, 240);
            // This has to be fatal, as the loop below indexes 43200 samples without checking the
            // size again.
            ASSERT_GE(got.size(), 43200u);
            size_t wrong = 0, first = 0;
            for (size_t i = 0; i < 43200; ++i) {
                const uint16_t sample = static_cast<uint16_t>(got[i] >> c.shift);
                // The bits below the shift must be zero, or the right shift would hide stray data
                // in them. With shift 4 the mask is 0xF and a sample 0xABC has to arrive as
                // 0xABC0; with shift 0 the mask is 0 and only the value counts.
                if ((got[i] & ((1u << c.shift) - 1)) != 0 ||
                    sample != expected[phase * 43200 + i]) {
                    if (wrong++ == 0) first = i;
                }
            }
            EXPECT_EQ(wrong, 0u) << "phase " << phase << ", first wrong sample " << first
                                 << ": got " << got[first] << ", expected "
                                 << expected[phase * 43200 + first] << " << " << c.shift;
            ASSERT_EQ(client.requeue(&b), 0);
        }
    }
}

TEST(VirtualVideoNode, VgaSensorTakesTheRawHeightAndRendersOneFramePerCapture) {
    auto board = virtualBoard("jetson-nano,sensor=vga,depth=2000,fps=100");
    CaptureClient client(*board);
    EXPECT_EQ(client.format().fmt.pix.width, 640u);
    EXPECT_EQ(client.format().fmt.pix.height, 480u) << "the frame size at open";
    ASSERT_EQ(client.negotiate(VIDIOC_S_FMT, 640, 4810, V4L2_PIX_FMT_Y12, nullptr), 0);
    // Setting the format on the video node also switches the sensor, so the two must report the
    // same size afterwards.
    EXPECT_EQ(board->sensor().mode(), (SensorMode{640, 4810}));
    ASSERT_EQ(client.requestAndQueue(4), 0);
    ASSERT_EQ(client.streamOn(), 0);
    std::vector<uint16_t> expected(640 * 4810);
    renderVgaCapture(board->options().scene, 640, 480, true, 0, expected.data());
    v4l2_buffer first, second;
    ASSERT_EQ(client.dequeue(&first), 0);
    // Checking the length first keeps memcmp inside the expected samples. Rows of 640 samples take
    // 1280 bytes with no padding on this board, so the buffer can be compared as it is, without
    // convertBuffer.
    ASSERT_EQ(first.length, expected.size() * 2);
    EXPECT_EQ(std::memcmp(client.bufferData(first.index), expected.data(), first.length), 0);
    ASSERT_EQ(client.requeue(&first), 0);
    ASSERT_EQ(client.dequeue(&second), 0);
    // At 100 fps a period is 10000 us. A whole measurement fits in one VGA frame, so successive
    // frames are a full period apart and not 1 ms as within a burst.
    EXPECT_EQ(timestampUs(second) - timestampUs(first), 10000) << "one capture per period";
}

// ---------------------------------------------------------------- pacing

int64_t monotonicNowUs() {
    // CLOCK_MONOTONIC is the clock that the buffers' timestamp flag names, so these values can be
    // compared directly with the frame stamps.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(VirtualVideoNode, PacesBurstsOfFourAtTheFrameRate) {
    auto board = virtualBoard("radxa-rock,fps=50");
    CaptureClient client(*board);
    ASSERT_EQ(client.requestAndQueue(8), 0);
    // Read before stream-on, so the measured wait cannot come out shorter than the real one.
    const int64_t on = monotonicNowUs();
    ASSERT_EQ(client.streamOn(), 0);
    std::vector<int64_t> stamps;
    std::vector<uint32_t> sequences;
    for (int i = 0; i < 12; ++i) {
        v4l2_buffer b;
        ASSERT_EQ(client.dequeue(&b), 0);
        const int64_t now = monotonicNowUs();
        EXPECT_LE(timestampUs(b), now) << "frame " << i << " came out before its time";
        stamps.push_back(timestampUs(b));
        sequences.push_back(b.sequence);
        ASSERT_EQ(client.requeue(&b), 0);
    }
    // The period at 50 fps is 20000 us; the bound leaves 1 ms of slack.
    EXPECT_GE(stamps[0] - on, 19000) << "the first measurement takes a frame period";
    // The schedule below is counted from frame 0, so the first stamp can serve as the base only if
    // it really is frame 0's.
    EXPECT_EQ(sequences[0], 0u);
    // Frame s is phase s % 4 of measurement s / 4: 1 ms into a burst, bursts
    // 20 ms apart. A loaded machine may drop frames, never shift them.
    for (size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_GT(sequences[i], sequences[i - 1]);
        const int64_t s = sequences[i];
        // Working from the sequence number instead of i keeps the check valid across dropped
        // frames. Frame 6 is phase 2 of measurement 1, so it is due 20000 + 2000 = 22000 us after
        // frame 0.
        EXPECT_EQ(stamps[i] - stamps[0], s / 4 * 20000 + s % 4 * 1000) << "frame " << s;
    }
}

// Frame s of a measurement schedule relative to frame 0, in microseconds.
int64_t scheduledUs(const char* pacing, int fps, int64_t s) {
    // At 50 fps the period is 20000 us, so frame 5 is due at 100000 us with even pacing and at
    // 20000 + 1000 = 21000 us in bursts. The division drops any fraction, so use rates that divide
    // a million.
    const int64_t period = 1000000 / fps;
    return std::string(pacing) == "even" ? s * period : s / 4 * period + s % 4 * 1000;
}

TEST(VirtualVideoNode, EvenPacingAndJitterMoveTheTimeStamps) {
    struct Case {
        const char* text;
        const char* pacing;
        int fps;
        int64_t jitter_us;
    };
    for (const Case& c : {Case{"jetson-nano,fps=50,pacing=even", "even", 50, 0},
                          Case{"jetson-nano,fps=50,jitter=3000", "burst", 50, 3000}}) {
        SCOPED_TRACE(c.text);
        auto board = virtualBoard(c.text);
        CaptureClient client(*board);
        ASSERT_EQ(client.requestAndQueue(8), 0);
        ASSERT_EQ(client.streamOn(), 0);
        std::vector<int64_t> stamps;
        std::vector<uint32_t> sequences;
        // Records whether some frame left the schedule. Without it the jitter case would pass even
        // if the option had no effect.
        bool moved = false;
        for (int i = 0; i < 12; ++i) {
            v4l2_buffer b;
            ASSERT_EQ(client.dequeue(&b), 0);
            EXPECT_LE(timestampUs(b), monotonicNowUs()) << "a frame came out before its stamp";
            stamps.push_back(timestampUs(b));
            sequences.push_back(b.sequence);
            ASSERT_EQ(client.requeue(&b), 0);
        }
        for (size_t i = 1; i < stamps.size(); ++i) {
            // The jitter of 3000 us is larger than the 1000 us between phases, so independent
            // delays could swap neighbours. Equal stamps are accepted, earlier ones are not.
            EXPECT_GE(stamps[i], stamps[i - 1]) << "stamps never go back";
            const int64_t off = stamps[i] - stamps[0] - scheduledUs(c.pacing, c.fps, sequences[i]);
            // Frame 0 is late by up to the jitter as well.
            EXPECT_GE(off, -c.jitter_us) << "frame " << sequences[i];
            EXPECT_LE(off, c.jitter_us) << "frame " << sequences[i];
            moved = moved || off != 0;
        }
        EXPECT_EQ(moved, c.jitter_us > 0);
    }
}

TEST(VirtualVideoNode, FrameRateCommandOverI2cChangesThePeriod) {
    auto board = virtualBoard("raspberry-pi-5,fps=100");
    const int i2c = board->open("/dev/i2c-4", O_RDWR);
    ASSERT_GE(i2c, 0);
    // The last four bytes carry the rate with the high byte first: 0x00000019 is 25.
    uint8_t command[6] = {0x06, 0x33, 0x00, 0x00, 0x00, 0x19};  // 25 fps
    i2c_msg msg{0x0c, 0, sizeof command, command};
    i2c_rdwr_ioctl_data data{&msg, 1};
    // I2C_RDWR returns the number of messages carried out, hence 1 and not 0 on success.
    EXPECT_EQ(board->ioctl(i2c, I2C_RDWR, &data), 1);
    EXPECT_EQ(board->sensor().frameRate(), 25);
    // data points at msg, so changing the address here is enough to send the same bytes to another
    // device.
    msg.addr = 0x10;
    EXPECT_EQ(board->ioctl(i2c, I2C_RDWR, &data), -ENXIO) << "nothing answers at 0x10";

    const auto transfers = board->moduleTransfers();
    // The refused transfer is recorded as well, with its error as the result, so both attempts
    // appear in order.
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].bus, 4);
    ASSERT_EQ(transfers[0].messages.size(), 1u);
    EXPECT_EQ(transfers[0].messages[0].address, 0x0c);
    EXPECT_EQ(transfers[0].messages[0].bytes, std::vector<uint8_t>(command, command + 6));
    EXPECT_EQ(transfers[1].result, -ENXIO);

    CaptureClient client(*board);
    ASSERT_EQ(client.negotiate(VIDIOC_S_FMT, 240, 180, kPixelFormatY12P, nullptr), 0);
    ASSERT_EQ(client.requestAndQueue(8), 0);
    // The Pi 5 pipeline streams only once its receiver link is enabled.
    EXPECT_EQ(client.streamOn(), -EPIPE);
}

// ---------------------------------------------------------------- faults

// vb2's rules, as a capture program meets them: poll reports POLLERR while
// there is nothing to wait for, and a fatal error holds until stream-off.
TEST(VirtualVideoNode, PollAndQueueErrorsFollowVb2) {
    auto board = virtualBoard("raspberry-pi,fps=100");
    CaptureClient client(*board);
    const int fd = client.fd();
    // The board's poll returns the event bits themselves, or 0 on a timeout, where the system call
    // would return a count of descriptors.
    EXPECT_EQ(board->poll(fd, POLLIN, 0), POLLERR) << "no buffers, not streaming";
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // Asked for directly instead of through requestAndQueue, because the next checks need buffers
    // that exist but are not queued.
    ASSERT_EQ(board->ioctl(fd, VIDIOC_REQBUFS, &req), 0);
    ASSERT_EQ(client.streamOn(), 0) << "vb2 streams with no buffer queued";
    EXPECT_EQ(board->poll(fd, POLLIN, 0), POLLERR) << "streaming, but no buffer queued yet";
    ASSERT_EQ(client.streamOff(), 0);
    ASSERT_EQ(client.requestAndQueue(8), 0);
    EXPECT_EQ(board->poll(fd, POLLIN, 0), POLLERR) << "queued, not streaming";
    ASSERT_EQ(client.streamOn(), 0);
    EXPECT_EQ(board->poll(fd, POLLIN, 1000), POLLIN);
    v4l2_buffer b;
    ASSERT_EQ(client.dequeue(&b), 0);

    // Raised while the program holds buffer b, so both directions can be tried: queueing b again
    // and taking out another one.
    board->videoNode()->queueError();
    EXPECT_EQ(board->poll(fd, POLLIN, 1000), POLLERR);
    EXPECT_EQ(client.requeue(&b), -EIO);
    v4l2_buffer other;
    EXPECT_EQ(client.dequeue(&other), -EIO) << "even with filled buffers waiting";
    EXPECT_EQ(board->poll(fd, POLLIN, 0), POLLERR) << "the error holds";

    // Stream-off ends it; the buffers are the program's again.
    ASSERT_EQ(client.streamOff(), 0);
    EXPECT_EQ(board->poll(fd, POLLIN, 0), POLLERR);
    // Stream-off takes every buffer back from the node, including those that were queued or
    // filled, so all of them have to be queued again before frames can arrive.
    for (uint32_t i = 0; i < client.bufferCount(); ++i) {
        v4l2_buffer q{};
        q.index = i;
        q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        q.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(client.requeue(&q), 0) << "buffer " << i;
    }
    ASSERT_EQ(client.streamOn(), 0);
    EXPECT_EQ(board->poll(fd, POLLIN, 1000), POLLIN);
    EXPECT_EQ(client.dequeue(&b), 0);
}

TEST(VirtualVideoNode, FlagsChosenFramesAsErrorsAndShortensOthers) {
    for (const char* text : {"raspberry-pi,fps=100", "radxa-rock,fps=100"}) {
        SCOPED_TRACE(text);
        auto board = virtualBoard(text);
        CaptureClient client(*board);
        ASSERT_EQ(client.requestAndQueue(8), 0);
        // Frames are counted from 1, as n is below: frame 2 gets the error flag, and one frame
        // starting at the third is cut to 1000 bytes. Frames 1 and 4 must stay whole.
        board->videoNode()->flagErrorFrames(2);
        board->videoNode()->shortenFrames(3, 1, 1000);
        ASSERT_EQ(client.streamOn(), 0);
        const bool mplane = client.type() == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        for (int n = 1; n <= 4; ++n) {
            v4l2_buffer b;
            ASSERT_EQ(client.dequeue(&b), 0);
            const uint32_t used = mplane ? b.m.planes[0].bytesused : b.bytesused;
            // The image is 480 * 180 = 86400 bytes on the multi-planar board and 512 * 180 = 92160
            // on the one with padded rows.
            const size_t image = mplane ? 86400 : 92160;
            const uint8_t* data = client.bufferData(b.index);
            EXPECT_EQ((b.flags & V4L2_BUF_FLAG_ERROR) != 0, n == 2) << "frame " << n;
            EXPECT_EQ(used, n == 3 ? 1000u : image) << "frame " << n;
            if (n == 2) {
                // bytesused still reports a full image for this frame, so only the flag and the
                // untouched fill in its last byte show the loss.
                EXPECT_EQ(data[image - 1], 0x5A) << "the flagged frame lost its end";
            }
            if (n == 3) {
                EXPECT_EQ(data[1000], 0x5A) << "nothing past bytesused was written";
            }
            ASSERT_EQ(client.requeue(&b), 0);
        }
    }
}

TEST(VirtualVideoNode, StalledSensorTimesPollOutAndVanishedDeviceFailsAtOnce) {
    auto board = virtualBoard("jetson-nano,fps=100");
    CaptureClient client(*board);
    ASSERT_EQ(client.requestAndQueue(8), 0);
    ASSERT_EQ(client.streamOn(), 0);
    v4l2_buffer b;
    ASSERT_EQ(client.dequeue(&b), 0);
    ASSERT_EQ(client.requeue(&b), 0);

    board->videoNode()->setStalled(true);
    // Frames already done are still there; drain them, then nothing comes.
    while (board->poll(client.fd(), POLLIN, 0) > 0) {
        ASSERT_EQ(client.dequeue(&b), 0);
        ASSERT_EQ(client.requeue(&b), 0);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(board->poll(client.fd(), POLLIN, 60), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
    {
        // A non-blocking open would normally ask the caller to try again when no frame is ready;
        // -EBUSY shows that ownership is checked first. Closing this second open must leave the
        // owner's stream running, which the next poll confirms.
        CaptureClient nonblocking(*board, O_NONBLOCK);
        EXPECT_EQ(nonblocking.dequeue(&b), -EBUSY) << "another open does not own the queue";
    }

    board->videoNode()->setStalled(false);
    // The value 1 is POLLIN, not a count of ready descriptors.
    EXPECT_EQ(board->poll(client.fd(), POLLIN, 1000), 1);
    ASSERT_EQ(client.dequeue(&b), 0);
    ASSERT_EQ(client.requeue(&b), 0);

    board->removeVideoDevice();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(board->poll(client.fd(), POLLIN, 1000), POLLERR | POLLHUP)
        << "as the V4L2 core has it";
    EXPECT_EQ(client.dequeue(&b), -ENODEV);
    // The poll above was allowed 1000 ms, so staying under 500 proves that the removal ended the
    // wait and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(board->open("/dev/video0", O_RDWR), -ENOENT);
    EXPECT_EQ(client.unmapAll(), 0) << "mappings outlive the device";
}

// ------------------------------------------------------- queue ownership

// Boards whose video nodes stand for one node among programs: the scope is
// this test's own, so runs side by side never meet.
std::shared_ptr<VirtualBoard> sharedQueueBoard(const std::string& text, const std::string& scope) {
    VirtualBoardOptions options;
    std::string error;
    // EXPECT is used because an ASSERT cannot return from a function that yields a value; a bad
    // text is reported and the board is still built.
    EXPECT_TRUE(parseVirtualBoardOptions(text, &options, &error)) << error;
    options.queue_scope = scope;
    return std::make_shared<VirtualBoard>(options);
}

// As vb2 keeps it: the open file whose buffer request was granted owns the
// queue; any other gets EBUSY at the buffer request and, while buffers
// exist, at a format change, until the owner frees its buffers or closes.
// A board in another program (here: another board of the same scope) is
// refused the same way; a board of its own scope never is.
TEST(VirtualVideoNode, OneOpenFileOwnsTheQueueAcrossPrograms) {
    // The process id keeps parallel runs apart, and the "owner/" part keeps this test apart from
    // the fork test.
    const std::string scope = "test/" + std::to_string(::getpid()) + "/owner/";
    auto first = sharedQueueBoard("raspberry-pi", scope);
    auto second = sharedQueueBoard("raspberry-pi", scope);
    auto own = virtualBoard("raspberry-pi");
    v4l2_format f;
    {
        CaptureClient owner(*first);
        ASSERT_EQ(owner.requestAndQueue(8), 0);
        ASSERT_EQ(owner.streamOn(), 0);
        struct Other {
            const char* what;
            VirtualBoard& board;
        };
        for (const Other& o :
             {Other{"another open file", *first}, Other{"another program", *second}}) {
            SCOPED_TRACE(o.what);
            CaptureClient other(o.board);
            // Trying a format changes nothing on the node, so it is open to everyone while the
            // owner streams.
            EXPECT_EQ(other.negotiate(VIDIOC_TRY_FMT, 240, 180, V4L2_PIX_FMT_Y12, &f), 0);
            EXPECT_EQ(other.negotiate(VIDIOC_S_FMT, 240, 180, V4L2_PIX_FMT_Y12, &f), -EBUSY);
            EXPECT_EQ(other.requestAndQueue(8), -EBUSY);
            if (&o.board == first.get()) {
                EXPECT_EQ(other.streamOn(), -EBUSY);
                EXPECT_EQ(other.streamOff(), -EBUSY);
            }
        }
        CaptureClient elsewhere(*own);
        EXPECT_EQ(elsewhere.requestAndQueue(8), 0) << "a board of no scope is a machine of its own";
        // The claim's name is the scope joined to the device path. The query answers true even
        // inside the process that holds the claim, which is why one process can play both programs
        // here.
        EXPECT_TRUE(QueueClaim::heldElsewhere(scope + "/dev/video0"));
        // Stopping the stream does not free the buffers, so the queue stays with this client until
        // the scope closes it.
        ASSERT_EQ(owner.streamOff(), 0);
    }
    EXPECT_FALSE(QueueClaim::heldElsewhere(scope + "/dev/video0")) << "the close freed the queue";
    CaptureClient next(*second);
    EXPECT_EQ(next.negotiate(VIDIOC_S_FMT, 240, 180, V4L2_PIX_FMT_Y12, &f), 0);
    ASSERT_EQ(next.requestAndQueue(8), 0);
    CaptureClient late(*first);
    EXPECT_EQ(late.requestAndQueue(8), -EBUSY) << "the queue moved to the other program";
    v4l2_requestbuffers none{};
    none.type = next.type();
    none.memory = V4L2_MEMORY_MMAP;
    // A request for zero buffers frees them and with them the claim, while next stays open. The
    // same late client that was refused above can then succeed without reopening.
    ASSERT_EQ(second->ioctl(next.fd(), VIDIOC_REQBUFS, &none), 0);
    ASSERT_EQ(next.unmapAll(), 0);
    EXPECT_EQ(late.requestAndQueue(8), 0) << "freeing the buffers gives up the queue";
}

// A program that forks while it streams (a worker pool, say) keeps its
// queue: the child does not hold on to the claim it inherited, so the
// parent can give the queue up and take it again while the child lives.
TEST(VirtualVideoNode, AForkedChildDoesNotKeepItsParentsQueue) {
    const std::string name = "test/" + std::to_string(::getpid()) + "/fork/dev/video0";
    // The claim lasts as long as the returned object, so holding it in a variable lets the test
    // choose the moment of release.
    auto claim = QueueClaim::take(name);
    ASSERT_NE(claim, nullptr);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes only plain system calls and leaves through _exit, so it runs none of the
    // test framework's reporting or the parent's cleanup.
    if (child == 0) {
        ::close(ready[0]);
        const char done = 1;
        ssize_t written = ::write(ready[1], &done, 1);
        ::usleep(300000);  // alive while the parent takes the queue again
        ::_exit(written == 1 ? 0 : 1);
    }
    ::close(ready[1]);
    char done = 0;
    // Waiting for the byte ensures that the child is running before the claim is dropped. The
    // parent has closed its own write end, so a child that dies early makes the read return 0 and
    // fail the test instead of hanging.
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    claim.reset();
    EXPECT_FALSE(QueueClaim::heldElsewhere(name)) << "the child let the inherited claim go";
    // The new claim is a temporary and is given up again at the end of this statement.
    EXPECT_NE(QueueClaim::take(name), nullptr);
    int status = 0;
    // Waits out the rest of the child's 300 ms sleep and reaps it. Its exit status is 0 only if
    // the ready byte was written.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace Kelvora::Virtual
