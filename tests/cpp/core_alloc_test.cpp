// The capture loop allocates nothing per frame: every allocation made on the
// capture thread is counted while frames flow.
// operator delete below frees what operator new took from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "KelvoraTOFCamera.hpp"
#include "support/camera_probe.hpp"
#include "support/memory_seam.hpp"
#include "support/scripted_devices.hpp"

namespace {
std::atomic<Kelvora::Testing::ScriptedTransport*> g_transport{nullptr};
std::atomic<long> g_capture_allocations{0};

void countIfCaptureThread() {
    auto* t = g_transport.load();
    if (t && t->isReaderThread()) g_capture_allocations.fetch_add(1);
}
}  // namespace

void* operator new(std::size_t n) {
    countIfCaptureThread();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    countIfCaptureThread();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

using namespace Kelvora;

TEST(CaptureLoop, AllocatesNothingPerFrame) {
    for (FrameType type : {FrameType::DEPTH, FrameType::RAW}) {
        ScopedSeam seam(std::make_shared<Testing::MemoryFileSeam>());
        KelvoraTOFCamera cam;
        auto t = std::make_unique<Testing::ScriptedTransport>();
        Testing::ScriptedTransport* transport = t.get();
        transport->frame_period = std::chrono::milliseconds(1);
        transport->fail_every = 5;                 // failure paths count too
        CameraProbe::openWith(cam, std::move(t));  // the model is swapped below
        CameraProbe::installDevice(cam, std::make_unique<Testing::ScriptedDevice>());
        cam.setControl(CameraCtrl::SKIP_FRAME_LOOP, 3);
        cam.setControl(CameraCtrl::SKIP_FRAME, 1);
        g_transport = transport;
        ASSERT_EQ(cam.start(type), 0);

        // Warm up, then count over many frames, including the reclaim path
        // (frames held) and the skip path.
        for (int i = 0; i < 3; ++i) cam.releaseFrame(cam.requestFrame(2000));
        g_capture_allocations = 0;
        const uint64_t before = transport->frames_read.load();
        KelvoraFrameBuffer* held[3] = {};
        for (auto*& h : held) h = cam.requestFrame(2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        for (auto* h : held) cam.releaseFrame(h);
        for (int i = 0; i < 60; ++i) {
            KelvoraFrameBuffer* b = cam.requestFrame(2000);
            ASSERT_NE(b, nullptr);
            cam.releaseFrame(b);
        }
        const long counted = g_capture_allocations.load();
        const uint64_t frames = transport->frames_read.load() - before;
        cam.stop();
        g_transport = nullptr;
        EXPECT_GE(frames, 60u);
        EXPECT_EQ(counted, 0) << "allocations on the capture thread over " << frames << " frames";
    }
}
