// End to end under faults: every seam call that opening, starting, reading a
// frame, stopping and closing a CSI camera makes is failed in turn; each run
// must end with a status, in bounded time, with nothing left open or mapped.
// Drivers that grant other buffer counts or longer buffers, a stalled sensor
// and a removed device are covered as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "support/diagnostics_capture.hpp"
#include "support/virtual_board_fixture.hpp"
#include "virtual/board/scene.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora {
namespace {

using Testing::VirtualCamera;
using Virtual::SeamCall;
using Virtual::SeamCallRecord;

struct Outcome {
    TofErrorCode open = KelvoraUnkownError, start = KelvoraUnkownError, stop = KelvoraSuccess,
                 close = KelvoraUnkownError;
    bool frame = false;
};

// Open, start depth, take one frame, stop, close: the statuses of each step
// that was reached. `before_stop` runs once a stream is up, before stop.
template <typename BeforeStop>
Outcome runCamera(KelvoraTOFCamera& cam, BeforeStop before_stop) {
    Outcome o;
    o.open = cam.open(Connection::CSI, 0);
    if (o.open == KelvoraSuccess) {
        o.start = cam.start(FrameType::DEPTH);
        if (o.start == KelvoraSuccess) {
            KelvoraFrameBuffer* frame = cam.requestFrame(1500);
            o.frame = frame != nullptr;
            if (frame) cam.releaseFrame(frame);
            before_stop();
            o.stop = cam.stop();
        }
    }
    o.close = cam.close();
    return o;
}

std::string describe(const SeamCallRecord& r) {
    std::string s = Virtual::seamCallName(r.call);
    if (r.call == SeamCall::Ioctl)
        s += " 0x" + [&] {
            char hex[20];
            std::snprintf(hex, sizeof hex, "%lx", r.request);
            return std::string(hex);
        }();
    if (!r.path.empty()) s += " " + r.path;
    return s;
}

// Where a sweep counts calls from: the camera's open, or the moment before
// stop (the capture thread makes a varying number of calls in between, so the
// calls of stop and close are reached reliably only by counting from there).
enum class From { Open, Stop };

void sweep(const char* text, int error, From from, std::set<std::string>& failed_kinds) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    // One clean run tells how many calls there are to fail.
    size_t calls = 0;
    {
        VirtualCamera v(text);
        size_t before_stop = 0;
        const Outcome o = runCamera(v.camera, [&] { before_stop = v.board->seamCalls(); });
        ASSERT_TRUE(o.frame) << text << ": the run without faults delivers a frame";
        calls = v.board->seamCalls() - (from == From::Stop ? before_stop : 0);
    }
    const std::set<TofErrorCode> statuses = {KelvoraSuccess, KelvoraUnkownError,
                                             KelvoraSystemError};
    // The capture thread may make a few more calls than in the clean run.
    for (size_t nth = 1; nth <= calls + 16; ++nth) {
        std::shared_ptr<Virtual::VirtualBoard> board;
        Outcome o;
        const auto t0 = std::chrono::steady_clock::now();
        diagnostics.clear();
        {
            VirtualCamera v(text);
            board = v.board;
            auto inject = [&] { board->failCall(SeamCall::Any, nth, error); };
            if (from == From::Open) inject();
            o = runCamera(v.camera, [&] {
                if (from == From::Stop) inject();
            });
        }
        diagnostics.take();
        const auto took = std::chrono::steady_clock::now() - t0;
        const std::vector<SeamCallRecord> injected = board->injectedFailures();
        const std::string what = injected.empty() ? "nothing" : describe(injected[0]);
        SCOPED_TRACE(std::string(text) + ": call " + std::to_string(nth) + " (" + what +
                     ") failed with " + std::to_string(error));
        if (!injected.empty()) failed_kinds.insert(what);

        EXPECT_TRUE(statuses.count(o.open)) << "open " << o.open;
        EXPECT_TRUE(statuses.count(o.start)) << "start " << o.start;
        EXPECT_TRUE(statuses.count(o.stop)) << "stop " << o.stop;
        EXPECT_EQ(o.close, KelvoraSuccess);
        EXPECT_LT(took, std::chrono::seconds(8)) << "a run took too long";
        // An unmap that failed leaves its mapping, as on Linux.
        const bool unmap_failed = !injected.empty() && injected[0].call == SeamCall::Munmap;
        EXPECT_EQ(board->liveMappings(), unmap_failed ? 1u : 0u);
        EXPECT_EQ(board->openDescriptors(), 0u);
    }
}

TEST(CsiEndToEndFaults, EveryCallFailingLeavesNothingBehind) {
    for (const char* text : {"raspberry-pi-5,fps=100", "radxa-rock,fps=100", "jetson,fps=100"}) {
        std::set<std::string> failed_kinds;
        sweep(text, EIO, From::Open, failed_kinds);
        sweep(text, EIO, From::Stop, failed_kinds);
        // EINTR is retried by some requests and not others: every path through.
        sweep(text, EINTR, From::Open, failed_kinds);
        // The sweeps reached the calls of every stage.
        for (const char* kind : {"open /dev/video0", "poll", "munmap", "close"})
            EXPECT_TRUE(failed_kinds.count(kind)) << text << ": " << kind << " was never failed";
    }
}

TEST(CsiEndToEndFaults, DriverBufferCountsAndLengthsStillGiveTheScene) {
    struct Case {
        const char* text;
        unsigned granted;
        size_t extra;
    };
    for (const Case& c : {Case{"jetson-nano,fps=100,depth=1500", 3, 0},
                          Case{"raspberry-pi,fps=100,depth=1500", 12, 0},
                          Case{"radxa-rock,fps=100,depth=1500", 0, 4096},
                          Case{"jetson-nano,fps=100,depth=1500", 1, 100}}) {
        SCOPED_TRACE(std::string(c.text) + " granted " + std::to_string(c.granted) + " extra " +
                     std::to_string(c.extra));
        VirtualCamera v(c.text);
        v.board->videoNode()->setGrantedBuffers(c.granted);
        v.board->videoNode()->setExtraBufferBytes(c.extra);
        ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(v.camera.start(FrameType::DEPTH), KelvoraSuccess);
        auto* frame = dynamic_cast<DepthData*>(v.camera.requestFrame(2000));
        ASSERT_NE(frame, nullptr);
        EXPECT_NEAR(frame->depth[90 * 240 + 120], 1500.0, 3.0);
        EXPECT_NEAR(frame->depth[179 * 240 + 239], 1500.0, 3.0) << "the last pixel";
        v.camera.releaseFrame(frame);
        EXPECT_EQ(v.camera.stop(), KelvoraSuccess);
        EXPECT_EQ(v.camera.close(), KelvoraSuccess);
    }
}

// Opens and starts the camera and takes its first frame.
void streamOneFrame(VirtualCamera& v) {
    ASSERT_EQ(v.camera.open(Connection::CSI, 0), KelvoraSuccess);
    ASSERT_EQ(v.camera.start(FrameType::DEPTH), KelvoraSuccess);
    KelvoraFrameBuffer* frame = v.camera.requestFrame(2000);
    ASSERT_NE(frame, nullptr);
    v.camera.releaseFrame(frame);
}

TEST(CsiEndToEndFaults, StalledOrRemovedSensorLetsStopReturn) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "stalled");
        VirtualCamera v("raspberry-pi,fps=100");
        ASSERT_NO_FATAL_FAILURE(streamOneFrame(v));
        KelvoraFrameBuffer* frame = nullptr;
        if (remove)
            v.board->removeVideoDevice();
        else
            v.board->videoNode()->setStalled(true);
        // Frames already captured may still come out; then nothing does.
        for (int i = 0; i < 4; ++i) {
            frame = v.camera.requestFrame(300);
            if (!frame) break;
            v.camera.releaseFrame(frame);
        }
        EXPECT_EQ(frame, nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        const TofErrorCode stopped = v.camera.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        EXPECT_EQ(stopped, remove ? KelvoraSystemError : KelvoraSuccess);
        EXPECT_EQ(v.camera.close(), KelvoraSuccess);
    }
}

TEST(CsiEndToEndFaults, SignalsDuringAStallKeepTheReadTimeOutAndLetStopReturnWithinASecond) {
    VirtualCamera v("raspberry-pi,fps=100");
    ASSERT_NO_FATAL_FAILURE(streamOneFrame(v));
    KelvoraFrameBuffer* frame = nullptr;
    // A signal every 50 ms interrupts each wait long before its time-out.
    v.board->videoNode()->interruptWaits(std::chrono::milliseconds(50));
    v.board->videoNode()->setStalled(true);
    const auto stalled = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stalled < std::chrono::milliseconds(2600)) {
        frame = v.camera.requestFrame(100);
        if (frame) v.camera.releaseFrame(frame);
    }
    const StreamStats s = v.camera.getStreamStats();
    EXPECT_GE(s.read_timeouts, 1u) << "a read waited 2.6 s in vain and no time-out was counted";
    EXPECT_LE(s.read_timeouts, 2u) << "a read gives up well before its 2 s time-out";
    EXPECT_EQ(std::string(s.last_request), "") << "an interrupted wait is no failed request";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(v.camera.stop(), KelvoraSuccess);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(v.camera.close(), KelvoraSuccess);
}

// A second camera on a node another program streams from gets EBUSY from
// the driver; the start says so in the user's terms, and works once the
// first program let the node go.
TEST(CsiFaults, ASecondProgramOnTheNodeIsToldTheCameraIsBusy) {
    const std::string scope = "test/" + std::to_string(::getpid()) + "/busy/";
    auto board = [&scope] {
        Virtual::VirtualBoardOptions options;
        std::string error;
        EXPECT_TRUE(Virtual::parseVirtualBoardOptions("raspberry-pi-5", &options, &error));
        options.queue_scope = scope;
        return std::make_shared<Virtual::VirtualBoard>(options);
    };
    auto first_board = board(), second_board = board();
    std::unique_ptr<KelvoraTOFCamera> first, second;
    {
        ScopedSeam seam(first_board);
        first = std::make_unique<KelvoraTOFCamera>();
    }
    {
        ScopedSeam seam(second_board);
        second = std::make_unique<KelvoraTOFCamera>();
    }
    ASSERT_EQ(first->open(Connection::CSI, 0), KelvoraSuccess);
    ASSERT_EQ(first->start(FrameType::DEPTH), KelvoraSuccess);
    ASSERT_EQ(second->open(Connection::CSI, 0), KelvoraSuccess);
    Testing::DiagnosticsCapture diagnostics;
    EXPECT_NE(second->start(FrameType::DEPTH), KelvoraSuccess);
    EXPECT_EQ(diagnostics.take(), "camera busy: another program is streaming from /dev/video0\n");
    EXPECT_EQ(first->stop(), KelvoraSuccess);
    EXPECT_EQ(first->close(), KelvoraSuccess);
    ASSERT_EQ(second->start(FrameType::DEPTH), KelvoraSuccess);
    KelvoraFrameBuffer* frame = second->requestFrame(2000);
    EXPECT_NE(frame, nullptr);
    if (frame) second->releaseFrame(frame);
    EXPECT_EQ(second->stop(), KelvoraSuccess);
    EXPECT_EQ(second->close(), KelvoraSuccess);
    EXPECT_EQ(diagnostics.take(), "");
}

}  // namespace
}  // namespace Kelvora
