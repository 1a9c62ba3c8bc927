// Test labels: threads
// Frame delivery between the capture thread and callers: the ready queue,
// reclaiming, time-outs, releases, and several callers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "support/camera_probe.hpp"
#include "support/memory_seam.hpp"
#include "support/scripted_devices.hpp"

using namespace Kelvora;
using namespace std::chrono;
using Kelvora::Testing::ScriptedDevice;
using Kelvora::Testing::ScriptedTransport;

namespace {

class DeliveryTest : public ::testing::Test {
protected:
    ScopedSeam seam_{std::make_shared<Testing::MemoryFileSeam>()};
    std::unique_ptr<KelvoraTOFCamera> cam = std::make_unique<KelvoraTOFCamera>();
    ScriptedTransport* transport = nullptr;
    ScriptedDevice* device = nullptr;

    void SetUp() override {
        auto t = std::make_unique<ScriptedTransport>();
        transport = t.get();
        CameraProbe::openWith(*cam, std::move(t));  // the model is swapped below
        auto d = std::make_unique<ScriptedDevice>();
        device = d.get();
        CameraProbe::installDevice(*cam, std::move(d));
        cam->setControl(CameraCtrl::AUTO_FRAME_RATE, 0);
    }
    void TearDown() override {
        if (cam && CameraProbe::streaming(*cam)) cam->stop();
    }
    // Lets exactly n frames through and waits until the last one is queued
    // (the capture thread is then waiting for the next read).
    void deliver(int n) {
        const uint64_t target = transport->frames_read.load() + n;
        transport->allowFrames(n);
        ASSERT_TRUE(transport->waitFramesRead(target));
        // The read after the last frame begins only once that frame is queued.
        const uint64_t reads = transport->read_calls.load();
        auto end = steady_clock::now() + seconds(5);
        while (transport->read_calls.load() <= reads && steady_clock::now() < end)
            std::this_thread::sleep_for(milliseconds(1));
    }
    static uint64_t stamp(KelvoraFrameBuffer* b, FrameType plane = FrameType::DEPTH) {
        FrameDataFormat f{};
        b->getFormat(plane, f);
        return f.timestamp;
    }
};

}  // namespace

TEST_F(DeliveryTest, ReadyQueueKeepsTheThreeNewestFramesOldestFirst) {
    transport->gated = true;
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    EXPECT_EQ(cam->requestFrame(0), nullptr) << "nothing ready yet";
    deliver(10);
    std::vector<uint64_t> stamps;
    std::vector<KelvoraFrameBuffer*> held;
    for (int i = 0; i < 3; ++i) {
        KelvoraFrameBuffer* b = cam->requestFrame(0);
        ASSERT_NE(b, nullptr) << "frame " << i;
        ASSERT_NE(dynamic_cast<DepthData*>(b), nullptr);
        stamps.push_back(stamp(b));
        held.push_back(b);
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{1008, 1009, 1010}));
    auto* depth = static_cast<DepthData*>(held[2]);
    EXPECT_EQ(depth->depth[0], 10.0f) << "planes hold the converted capture";
    EXPECT_EQ(cam->requestFrame(0), nullptr);
    for (auto* b : held) EXPECT_EQ(cam->releaseFrame(b), KelvoraSuccess);
}

TEST_F(DeliveryTest, ThreeHeldFramesThenAFourthRequestTimesOut) {
    transport->frame_period = milliseconds(1);
    ASSERT_EQ(cam->start(FrameType::RAW), 0);
    std::vector<KelvoraFrameBuffer*> held;
    for (int i = 0; i < 3; ++i) {
        KelvoraFrameBuffer* b = cam->requestFrame(2000);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(dynamic_cast<RawData*>(b), nullptr);
        held.push_back(b);
    }
    const auto t0 = steady_clock::now();
    const uint64_t reads = transport->read_calls.load();
    EXPECT_EQ(cam->requestFrame(100), nullptr);
    const uint64_t reads_after = transport->read_calls.load();
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_GE(waited, 95);
    // While every buffer is held each read is followed by a 20 ms wait, so
    // the reads are bounded by the time that really passed between the two
    // counts, however long this thread was kept from running.
    EXPECT_LE(reads_after - reads, static_cast<uint64_t>(waited / 20 + 2))
        << "reads in " << waited << " ms with every buffer held";

    // Releases: each held buffer once; nothing else.
    EXPECT_EQ(cam->releaseFrame(nullptr), KelvoraUnkownError);
    EXPECT_EQ(cam->releaseFrame(held[0]), KelvoraSuccess);
    EXPECT_EQ(cam->releaseFrame(held[0]), KelvoraUnkownError) << "second release refused";
    RawData stranger(240, 720);
    EXPECT_EQ(cam->releaseFrame(&stranger), KelvoraUnkownError);
    EXPECT_EQ(cam->releaseFrame(held[1]), KelvoraSuccess);
    EXPECT_EQ(cam->releaseFrame(held[2]), KelvoraSuccess);
    EXPECT_NE(cam->requestFrame(2000), nullptr) << "stream resumes once buffers come back";
}

TEST_F(DeliveryTest, ReleaseOfABufferFromAnEarlierPoolIsRefused) {
    transport->gated = true;
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    deliver(1);
    KelvoraFrameBuffer* old = cam->requestFrame(0);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(cam->releaseFrame(old), 0);
    ASSERT_EQ(cam->stop(), 0);
    // Keep a buffer of the first pool alive to compare against: a second
    // stream builds a new pool, so the old pointer is no longer one of its.
    auto keep_old_pool_alive = std::make_unique<DepthData>(1, 1);
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    deliver(1);
    KelvoraFrameBuffer* fresh = cam->requestFrame(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(cam->releaseFrame(keep_old_pool_alive.get()), KelvoraUnkownError);
    EXPECT_EQ(cam->releaseFrame(fresh), KelvoraSuccess);
}

TEST_F(DeliveryTest, QueuedFramesSurviveStop) {
    transport->gated = true;
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    deliver(2);
    ASSERT_EQ(cam->stop(), 0);
    EXPECT_NE(cam->requestFrame(0), nullptr);
    EXPECT_NE(cam->requestFrame(0), nullptr);
    EXPECT_EQ(cam->requestFrame(20), nullptr);
}

TEST_F(DeliveryTest, UnlimitedWaitReturnsWhenAFrameArrives) {
    transport->gated = true;
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    std::thread feeder([this] {
        std::this_thread::sleep_for(milliseconds(50));
        transport->allowFrames(1);
    });
    KelvoraFrameBuffer* b = cam->requestFrame(-1);
    feeder.join();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(stamp(b), 1001u);
}

TEST_F(DeliveryTest, FailedReadsAndConversionsReturnTheBufferToTheFreeStack) {
    transport->fail_every = 2;     // reads 2, 4, 6 ... fail
    device->fail_depth_every = 3;  // captures 3, 9, ... fail in conversion
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    std::vector<uint64_t> stamps;
    for (int i = 0; i < 6; ++i) {
        KelvoraFrameBuffer* b = cam->requestFrame(2000);
        ASSERT_NE(b, nullptr);
        stamps.push_back(stamp(b));
        EXPECT_EQ(cam->releaseFrame(b), 0);
    }
    // Frames 1, 5, 7, 11 ... survive: no frame lost to the pool on failures.
    for (uint64_t s : stamps) {
        uint64_t n = s - 1000;
        EXPECT_NE(n % 2, 0u) << s;
        EXPECT_NE(n % 3, 0u) << s;
    }
}

TEST_F(DeliveryTest, SkippingDeliversTwoOfEveryThree) {
    transport->gated = true;
    cam->setControl(CameraCtrl::SKIP_FRAME_LOOP, 3);
    cam->setControl(CameraCtrl::SKIP_FRAME, 1);
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    deliver(3);
    std::vector<uint64_t> stamps;
    while (KelvoraFrameBuffer* b = cam->requestFrame(0)) {
        stamps.push_back(stamp(b));
        cam->releaseFrame(b);
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{1001, 1002}));
}

TEST_F(DeliveryTest, SeveralCallersEachGetDistinctFrames) {
    transport->frame_period = milliseconds(1);
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    std::atomic<int> got{0}, failed_release{0};
    std::vector<std::thread> callers;
    std::mutex seen_mutex;
    std::vector<uint64_t> seen;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                KelvoraFrameBuffer* b = cam->requestFrame(2000);
                if (!b) continue;
                {
                    std::lock_guard<std::mutex> lock(seen_mutex);
                    seen.push_back(stamp(b));
                }
                ++got;
                if (cam->releaseFrame(b) != 0) ++failed_release;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(got.load(), 100);
    EXPECT_EQ(failed_release.load(), 0);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end())
        << "a frame went to two callers";
}

TEST_F(DeliveryTest, DestroyingAStreamingCameraEndsItsThread) {
    transport->frame_period = milliseconds(1);
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    ASSERT_NE(cam->requestFrame(2000), nullptr);
    cam.reset();  // must join the capture thread before freeing what it uses
    SUCCEED();
}

TEST_F(DeliveryTest, FrameRateAdjustmentRunsOnTheCaptureThreadWhileTheCallerSetsControls) {
    // Frames at most every 100 ms against a configured 30: the capture
    // thread's first adjustment, three seconds into the stream, pulls the rate
    // down to the measured one (10 or less, however slow the machine).
    cam->setControl(CameraCtrl::AUTO_FRAME_RATE, 1);
    device->setValue(CameraCtrl::FRAME_RATE, 30);
    transport->frame_period = milliseconds(100);
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    const auto end = steady_clock::now() + seconds(60);
    int rate = 0;
    while (device->value(CameraCtrl::FRAME_RATE) == 30 && steady_clock::now() < end) {
        // Meanwhile this thread writes the controls the capture thread reads
        // and enters the model's controls, as a caller may.
        cam->setControl(CameraCtrl::SKIP_FRAME, 0);
        cam->setControl(CameraCtrl::SKIP_FRAME_LOOP, 1);
        cam->setControl(CameraCtrl::AUTO_FRAME_RATE, 1);
        cam->getControl(CameraCtrl::FRAME_RATE, &rate);
        if (KelvoraFrameBuffer* b = cam->requestFrame(200)) cam->releaseFrame(b);
    }
    const int adjusted = device->value(CameraCtrl::FRAME_RATE);
    EXPECT_GE(adjusted, 1);
    EXPECT_LE(adjusted, 10) << "frame rate after the capture thread's adjustment";
}

TEST_F(DeliveryTest, ATransportThatFailsAtOnceDoesNotSpin) {
    transport->fail_every = 1;  // every read fails at once, as an unplugged camera's
    // From before start: the capture thread reads as soon as start launches it.
    const auto t0 = steady_clock::now();
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    EXPECT_EQ(cam->requestFrame(100), nullptr);
    ASSERT_EQ(cam->stop(), 0);
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    // From the second failure in a row every read waits at least 1 ms.
    EXPECT_LE(transport->read_calls.load(), static_cast<uint64_t>(elapsed) + 2)
        << "reads in " << elapsed << " ms";
    EXPECT_GE(transport->read_calls.load(), 2u);
}

// An unplugged camera fails every read at once for as long as the program
// runs: its reads are spaced out (pausing 1 ms, the loop read about a
// thousand times in this window; pauses only grow on a loaded machine, so
// the bound holds there too), a stop returns, and a device that answers again
// streams again.
TEST_F(DeliveryTest, AGoneDeviceIsReadRarelyAndStreamsAgainWhenItAnswers) {
    transport->gone = true;
    ASSERT_EQ(cam->start(FrameType::DEPTH), 0);
    EXPECT_EQ(cam->requestFrame(1500), nullptr);
    const uint64_t gone_reads = transport->read_calls.load();
    EXPECT_LE(gone_reads, 40u);
    EXPECT_GE(gone_reads, 2u) << "the device is still tried";

    transport->gone = false;
    KelvoraFrameBuffer* frame = cam->requestFrame(5000);
    ASSERT_NE(frame, nullptr) << "streaming resumes once the device answers";
    EXPECT_EQ(cam->releaseFrame(frame), KelvoraSuccess);

    transport->gone = true;
    std::this_thread::sleep_for(milliseconds(700));  // the pauses are at their longest
    const auto t0 = steady_clock::now();
    EXPECT_EQ(cam->stop(), KelvoraSuccess);
    EXPECT_LT(steady_clock::now() - t0, seconds(5)) << "stop waited for the device";
}
