// Test labels: threads realtime
// End to end on the virtual board, for what real capture drivers do that a
// well-behaved one never does: buffers flagged as errors, short buffers,
// re-queues that fail, a queue in a fatal error state, frames too far apart
// to form a capture. Each shows in the camera's stream statistics, and none
// of them may reach a frame, stop the stream for good, hang or spin.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "sensor/KelvoraTOFCSISensor.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/virtual_board_fixture.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora {
namespace {

using Clock = std::chrono::steady_clock;
using Testing::VirtualCamera;
using Virtual::SeamCall;

constexpr double kDepthMm = 1500.0;

// Takes every frame the camera delivers for `period`, checking each one's
// first and last pixel against the scene: the frames taken, or -1 after the
// first wrong one.
int takeGoodFrames(KelvoraTOFCamera& cam, std::chrono::milliseconds period) {
    int good = 0;
    const auto end = Clock::now() + period;
    while (Clock::now() < end) {
        auto* frame = dynamic_cast<DepthData*>(cam.requestFrame(50));
        if (!frame) continue;
        const float first = frame->depth[0], last = frame->depth[179 * 240 + 239];
        cam.releaseFrame(frame);
        if (std::abs(first - kDepthMm) > 3.0 || std::abs(last - kDepthMm) > 3.0) {
            ADD_FAILURE() << "a frame with depth " << first << " .. " << last;
            return -1;
        }
        ++good;
    }
    return good;
}

// The stream is up: its first frame came (a loaded machine or a sanitizer
// may take a while).
bool firstFrameCame(KelvoraTOFCamera& cam) {
    KelvoraFrameBuffer* frame = cam.requestFrame(3000);
    if (frame) cam.releaseFrame(frame);
    return frame != nullptr;
}

struct Streaming {
    explicit Streaming(const std::string& text) : v(text) {
        EXPECT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
        EXPECT_EQ(v.camera.start(FrameType::DEPTH), KelvoraSuccess);
    }
    ~Streaming() {
        v.camera.stop();
        v.camera.close();
    }
    Virtual::VirtualVideoNode& node() { return *v.board->videoNode(); }
    VirtualCamera v;
};

// A flagged buffer holds a broken frame, a short one stale bytes: both must
// be handed back and the capture begun again, on single- and multi-planar
// nodes alike.
TEST(CsiKernelBehaviour, FlaggedAndShortBuffersNeverBecomeFrames) {
    struct Case {
        const char* what;
        std::function<void(Virtual::VirtualVideoNode&)> inject;
        uint64_t StreamStats::*count;
    };
    const Case cases[] = {
        {"error-flagged", [](Virtual::VirtualVideoNode& n) { n.flagErrorFrames(9, 2); },
         &StreamStats::error_buffers},
        {"short", [](Virtual::VirtualVideoNode& n) { n.shortenFrames(9, 2, 40000); },
         &StreamStats::short_buffers},
    };
    for (const char* board : {"raspberry-pi,fps=100,depth=1500", "radxa-rock,fps=100,depth=1500"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(board) + ": " + c.what);
            Streaming s(board);
            ASSERT_TRUE(firstFrameCame(s.v.camera));
            c.inject(s.node());
            EXPECT_GT(takeGoodFrames(s.v.camera, std::chrono::milliseconds(400)), 10)
                << "the stream goes on";
            const StreamStats stats = s.v.camera.getStreamStats();
            EXPECT_EQ(stats.*c.count, 2u);
        }
}

// Every re-queue failing for a while: each buffer whose re-queue failed is
// offered again by the next read, so the stream comes back; while no buffer
// is queued the reads fail at once instead of waiting for frames that cannot
// come.
TEST(CsiKernelBehaviour, LostBuffersAreQueuedAgainAndAnEmptyQueueFailsReadsAtOnce) {
    Streaming s("raspberry-pi,fps=100,depth=1500");
    ASSERT_TRUE(firstFrameCame(s.v.camera));
    s.v.board->failCall(SeamCall::Ioctl, 1, ENOMEM, VIDIOC_QBUF, 1u << 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const StreamStats during = s.v.camera.getStreamStats();
    EXPECT_EQ(during.read_timeouts, 0u) << "no read waited for a frame that could not come";
    EXPECT_GE(during.failed_reads, 20u);
    EXPECT_EQ(during.last_error, ENOMEM);
    EXPECT_STREQ(during.last_request, "VIDIOC_QBUF");

    s.v.board->clearFaults();
    EXPECT_GT(takeGoodFrames(s.v.camera, std::chrono::milliseconds(400)), 10)
        << "all eight buffers came back";
}

// DQBUF answering EIO until stream-off: the transport restarts the stream
// itself, at most once a second.
TEST(CsiKernelBehaviour, FatalQueueErrorRestartsTheStreamAtMostOnceASecond) {
    Streaming s("radxa-rock,fps=100,depth=1500");
    ASSERT_TRUE(firstFrameCame(s.v.camera));
    s.node().queueError();
    EXPECT_GT(takeGoodFrames(s.v.camera, std::chrono::milliseconds(300)), 5);
    StreamStats stats = s.v.camera.getStreamStats();
    EXPECT_EQ(stats.stream_restarts, 1u);
    EXPECT_EQ(stats.last_error, EIO);
    EXPECT_STREQ(stats.last_request, "VIDIOC_DQBUF");

    // A driver that fails again and again is not restarted in a loop.
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::milliseconds(1500)) {
        s.node().queueError();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stats = s.v.camera.getStreamStats();
    EXPECT_GE(stats.stream_restarts, 2u);
    EXPECT_LE(stats.stream_restarts, 3u) << "one at once, then one a second";
    EXPECT_LE(stats.failed_reads, 1500u / KelvoraTOFCSISensor::kFailedReadPauseMs)
        << "failed reads pause";
}

TEST(CsiKernelBehaviour, StalledAndRemovedSensorsShowWhyInTheStatistics) {
    {
        Streaming s("raspberry-pi,fps=100,depth=1500");
        ASSERT_TRUE(firstFrameCame(s.v.camera));
        s.node().setStalled(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        const StreamStats stats = s.v.camera.getStreamStats();
        EXPECT_GE(stats.read_timeouts, 1u);
        EXPECT_FALSE(stats.device_gone) << "a stalled sensor is not a gone device";
    }
    {
        Streaming s("raspberry-pi,fps=100,depth=1500");
        ASSERT_TRUE(firstFrameCame(s.v.camera));
        s.v.board->removeVideoDevice();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const StreamStats stats = s.v.camera.getStreamStats();
        EXPECT_GE(stats.failed_reads, 1u);
        EXPECT_EQ(stats.last_error, ENODEV);
        EXPECT_TRUE(stats.device_gone);
        // The device can vanish between a dequeue and its re-queue, and each
        // read offers that buffer again before it dequeues: either request is
        // the last to meet the vanished device.
        const std::string request = stats.last_request;
        EXPECT_TRUE(request == "VIDIOC_DQBUF" || request == "VIDIOC_QBUF") << request;
    }
}

// An unplugged camera fails every read for as long as the program runs. The
// node sees a few of them a second (with only the short pauses of a failing
// read it saw some 160 a second), the statistics say what they always said,
// and stop returns.
TEST(CsiKernelBehaviour, AnUnpluggedCameraIsReadOnlyAFewTimesASecond) {
    VirtualCamera v("raspberry-pi,fps=100,depth=1500");
    ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
    ASSERT_EQ(v.camera.start(FrameType::DEPTH), KelvoraSuccess);
    ASSERT_TRUE(firstFrameCame(v.camera));
    v.board->removeVideoDevice();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t calls = v.board->seamCalls();
    const uint64_t reads = v.camera.getStreamStats().failed_reads;
    // Pauses only grow on a loaded machine, so these bounds hold there too.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const StreamStats stats = v.camera.getStreamStats();
    EXPECT_LE(v.board->seamCalls() - calls, 100u) << "requests the node saw";
    EXPECT_LE(stats.failed_reads - reads, 30u);
    EXPECT_GE(stats.failed_reads - reads, 1u) << "the device is still tried";
    EXPECT_EQ(stats.last_error, ENODEV);

    const auto t0 = Clock::now();
    EXPECT_EQ(v.camera.stop(), KelvoraSystemError) << "the stream-off meets the gone device";
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(v.camera.close(), KelvoraSuccess);
}

// Phase frames stamped one 60 Hz period apart never form a capture under the
// 5 ms rule; the user is told so once, with the reason.
TEST(CsiKernelBehaviour, EvenlyPacedFramesSayOnceWhyNoCaptureForms) {
    Testing::DiagnosticsCapture diagnostics;
    StreamStats stats{};
    {
        Streaming s("raspberry-pi,fps=60,pacing=even");
        std::this_thread::sleep_for(std::chrono::milliseconds(2600));
        stats = s.v.camera.getStreamStats();
    }
    const std::string err = diagnostics.take();
    EXPECT_EQ(stats.captures_delivered, 0u);
    EXPECT_GE(stats.gap_restarts, 100u);
    EXPECT_GE(stats.frames_read, stats.gap_restarts);
    const std::string head = "no capture in 2 s: ";
    ASSERT_EQ(err.find(head), 0u) << err;
    EXPECT_NE(err.find(" phase-frame gaps over 5 ms"), std::string::npos) << err;
    EXPECT_EQ(err.find(head, 1), std::string::npos) << "once per stream: " << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(CsiKernelBehaviour, JitterBeyondTheRuleShowsAsGaps) {
    Streaming s("raspberry-pi,fps=50,jitter=6000,depth=1500");
    EXPECT_GT(takeGoodFrames(s.v.camera, std::chrono::milliseconds(1200)), 0)
        << "some bursts still fit";
    EXPECT_GT(s.v.camera.getStreamStats().gap_restarts, 0u);
}

// What the capture thread itself counts, read while it runs, and the start
// that begins the counts again.
TEST(CsiKernelBehaviour, CameraCountsDeliveredSkippedAndDroppedCaptures) {
    Streaming s("jetson-nano,fps=100,depth=1500");
    ASSERT_EQ(s.v.camera.setControl(CameraCtrl::SKIP_FRAME, 1), KelvoraSuccess);
    ASSERT_EQ(s.v.camera.setControl(CameraCtrl::SKIP_FRAME_LOOP, 2), KelvoraSuccess);
    ASSERT_TRUE(firstFrameCame(s.v.camera));
    ASSERT_GT(takeGoodFrames(s.v.camera, std::chrono::milliseconds(300)), 0);
    StreamStats stats = s.v.camera.getStreamStats();
    EXPECT_GT(stats.captures_delivered, 5u);
    EXPECT_NEAR(static_cast<double>(stats.frames_skipped),
                static_cast<double>(stats.captures_delivered), 2.0);
    // Four frames a capture; a restart costs up to three more, and a read
    // may be under way.
    const uint64_t captures = stats.captures_delivered + stats.frames_skipped;
    EXPECT_GE(stats.frames_read, 4 * captures);
    EXPECT_LE(stats.frames_read, 4 * (captures + 1) + 3 * stats.gap_restarts);

    // The caller holds every buffer: captures have nowhere to go.
    KelvoraFrameBuffer* held[3] = {};
    for (auto*& h : held) h = s.v.camera.requestFrame(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(s.v.camera.getStreamStats().captures_dropped, 0u);
    for (auto* h : held)
        if (h) s.v.camera.releaseFrame(h);

    ASSERT_EQ(s.v.camera.stop(), KelvoraSuccess);
    ASSERT_EQ(s.v.camera.start(FrameType::DEPTH), KelvoraSuccess);
    stats = s.v.camera.getStreamStats();
    EXPECT_LE(stats.captures_delivered, 1u) << "counts begin again at start";
    EXPECT_EQ(stats.captures_dropped, 0u);
    EXPECT_EQ(stats.last_error, 0);
    EXPECT_STREQ(stats.last_request, "");
}

}  // namespace
}  // namespace Kelvora
