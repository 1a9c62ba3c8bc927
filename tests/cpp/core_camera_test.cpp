// The camera's lifecycle, controls, start/stop statuses and the capture
// thread's arithmetic (skip rule, frame-rate measurement and adjustment),
// driven through scripted transports and device models.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "KelvoraTOFCamera.hpp"
#include "device/KelvoraDeviceHQVGA.hpp"
#include "device/depth_sdk.hpp"
#include "support/camera_probe.hpp"
#include "support/fake_seam.hpp"
#include "support/memory_seam.hpp"
#include "support/scripted_devices.hpp"
#include "support/usb_standin_fixture.hpp"

using namespace Kelvora;
using Kelvora::Testing::CallLog;
using Kelvora::Testing::ScriptedDevice;
using Kelvora::Testing::ScriptedTransport;

namespace {

class CameraTest : public ::testing::Test {
protected:
    // Hermetic: no device tree, no virtual board from the environment.
    ScopedSeam seam_{std::make_shared<Testing::MemoryFileSeam>()};
    CallLog log;
    KelvoraTOFCamera cam;
    ScriptedTransport* transport = nullptr;
    ScriptedDevice* device = nullptr;

    // Opens on a scripted transport and swaps in a scripted device model.
    void openScripted(uint32_t w = 240, uint32_t h = 180) {
        auto t = std::make_unique<ScriptedTransport>(&log, w, h);
        transport = t.get();
        CameraProbe::openWith(cam, std::move(t));
        auto d = std::make_unique<ScriptedDevice>(&log);
        device = d.get();
        ASSERT_EQ(CameraProbe::installDevice(cam, std::move(d)), 0);
        log.clear();
    }
};

}  // namespace

TEST_F(CameraTest, UnknownConnectionStoresIndexAndConnectThenFails) {
    openScripted();
    KelvoraTOFSensor* before = CameraProbe::sensor(cam);
    EXPECT_EQ(cam.open(static_cast<Connection>(2), 5), KelvoraUnkownError);
    EXPECT_EQ(CameraProbe::sensor(cam), before);
    EXPECT_EQ(CameraProbe::device(cam), device);
    EXPECT_EQ(static_cast<int>(cam.getCameraInfo().connect), 2);
    EXPECT_EQ(cam.getCameraInfo().index, 5u);
}

// A negative index names no device; it once read back as 4294967291.
TEST_F(CameraTest, NegativeIndexIsRefusedAndChangesNothing) {
    openScripted();
    const CameraInfo before = cam.getCameraInfo();
    KelvoraTOFSensor* sensor = CameraProbe::sensor(cam);
    EXPECT_EQ(cam.open(Connection::USB, -5), KelvoraInvalidParameter);
    EXPECT_EQ(cam.open(Connection::CSI, -1), KelvoraInvalidParameter);
    EXPECT_EQ(cam.openWithFile("config.json", -5), KelvoraInvalidParameter);
    EXPECT_EQ(cam.getCameraInfo().index, before.index);
    EXPECT_EQ(cam.getCameraInfo().connect, before.connect);
    EXPECT_EQ(CameraProbe::sensor(cam), sensor);
}

TEST_F(CameraTest, OpenWithNullPathChangesNothing) {
    openScripted();
    CameraInfo before = cam.getCameraInfo();
    EXPECT_EQ(cam.openWithFile(nullptr, 3), KelvoraUnkownError);
    CameraInfo after = cam.getCameraInfo();
    EXPECT_EQ(after.index, before.index);
    EXPECT_EQ(after.connect, before.connect);
    EXPECT_EQ(CameraProbe::sensor(cam), transport);
}

TEST_F(CameraTest, InfoAfterOpen) {
    auto t = std::make_unique<ScriptedTransport>(&log, 240, 180);
    t->open_status = 0;
    CameraProbe::openWith(cam, std::move(t), Connection::USB, 1);
    CameraInfo info = cam.getCameraInfo();
    EXPECT_EQ(info.index, 1u);
    EXPECT_EQ(info.connect, Connection::USB);
    EXPECT_EQ(info.width, 240u);
    EXPECT_EQ(info.height, 180u);
    EXPECT_EQ(info.bit_width, 12u);
    EXPECT_EQ(info.bpp, 2u);
    EXPECT_EQ(info.device_type, HQVGA);
    EXPECT_EQ(CameraProbe::sensor(cam)->frames_per_capture, 4);
}

TEST_F(CameraTest, DeviceModelChosenByFrameSize) {
    const struct {
        uint32_t w, h;
        DeviceType type;
        int frames_per_capture;
    } cases[] = {{240, 180, HQVGA, 4}, {240, 181, VGA, 1}, {180, 240, VGA, 1}, {640, 480, VGA, 1}};
    for (const auto& c : cases) {
        KelvoraTOFCamera camera;
        CameraProbe::openWith(camera, std::make_unique<ScriptedTransport>(nullptr, c.w, c.h));
        EXPECT_EQ(camera.getCameraInfo().device_type, c.type) << c.w << "x" << c.h;
        EXPECT_EQ(CameraProbe::sensor(camera)->frames_per_capture, c.frames_per_capture)
            << c.w << "x" << c.h;
        ASSERT_NE(CameraProbe::device(camera), nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(CameraProbe::device(camera)->getDeviceType(), c.type);
    }
}

TEST_F(CameraTest, FailedTransportOpenDiscardsTheOldModel) {
    openScripted();
    auto failing = std::make_unique<ScriptedTransport>(&log);
    failing->open_status = KelvoraSystemError;
    EXPECT_EQ(CameraProbe::openWith(cam, std::move(failing)), KelvoraSystemError);
    // The old model referred to the destroyed transport: it is gone, and
    // every operation that needs one answers with a status.
    EXPECT_EQ(CameraProbe::device(cam), nullptr);
    int v = 0;
    EXPECT_EQ(cam.start(FrameType::DEPTH), KelvoraUnkownError);
    EXPECT_EQ(cam.setControl(CameraCtrl::RANGE, 2000), KelvoraUnkownError);
    EXPECT_EQ(cam.getControl(CameraCtrl::RANGE, &v), KelvoraUnkownError);
    EXPECT_EQ(cam.setControl(CameraCtrl::FRAME_RATE, 5), KelvoraUnkownError);
    EXPECT_EQ(cam.close(), 0) << "the new transport is still closed";
}

TEST_F(CameraTest, InitFailureIsTheOpenStatus) {
    // 640 x 480 chooses the depth-SDK model; without its SDK init refuses.
    // The virtual camera would load the SDK stand-in, so it is switched off
    // here whatever the environment says.
    Testing::ScopedVirtualCamera no_virtual_camera("");
    std::string why;
    if (loadDepthSdk(&why)) GTEST_SKIP() << "the depth SDK is installed on this machine";
    KelvoraTOFCamera camera;
    auto rc = CameraProbe::openWith(camera, std::make_unique<ScriptedTransport>(nullptr, 640, 480));
    EXPECT_NE(rc, KelvoraSuccess);
    EXPECT_EQ(camera.getCameraInfo().device_type, VGA);
    EXPECT_NE(CameraProbe::device(camera), nullptr);
}

TEST_F(CameraTest, OperationsBeforeOpen) {
    KelvoraTOFCamera fresh;
    int v = 99;
    const char* text = nullptr;
    EXPECT_EQ(fresh.requestFrame(0), nullptr);
    EXPECT_EQ(fresh.releaseFrame(nullptr), KelvoraUnkownError);
    EXPECT_EQ(fresh.start(FrameType::DEPTH), KelvoraUnkownError);
    EXPECT_EQ(fresh.close(), KelvoraUnkownError);
    EXPECT_EQ(fresh.getControl(CameraCtrl::RANGE, &v), KelvoraUnkownError);
    EXPECT_EQ(fresh.setControlExt(CameraCtrl::CONFIG_DIR_EXT, "x"), KelvoraUnkownError);
    EXPECT_EQ(fresh.getControlExt(CameraCtrl::CONFIG_DIR_EXT, &text), KelvoraUnkownError);
    EXPECT_EQ(fresh.setControl(CameraCtrl::SKIP_FRAME, 1), KelvoraSuccess);
    EXPECT_EQ(fresh.getControl(CameraCtrl::AUTO_FRAME_RATE, &v), KelvoraSuccess);
    EXPECT_EQ(v, 1);
    EXPECT_THROW(fresh.stop(), std::system_error);
}

TEST_F(CameraTest, Controls) {
    openScripted();
    device->setValue(CameraCtrl::FRAME_RATE, 30);
    EXPECT_EQ(cam.setControl(CameraCtrl::FRAME_RATE, 0), KelvoraInvalidParameter);
    EXPECT_EQ(cam.setControl(CameraCtrl::FRAME_RATE, 31), KelvoraInvalidParameter);
    EXPECT_FALSE(log.contains("device.setControl 6 31"));
    EXPECT_EQ(cam.setControl(CameraCtrl::FRAME_RATE, 30), KelvoraSuccess);
    EXPECT_TRUE(log.contains("device.setControl 6 30"));

    device->highest_status = KelvoraNotImplemented;
    EXPECT_EQ(cam.setControl(CameraCtrl::FRAME_RATE, 5), KelvoraNotImplemented);
    device->highest_status = 0;

    // The camera keeps the skip pair and the automatic switch itself.
    EXPECT_EQ(cam.setControl(CameraCtrl::SKIP_FRAME, 3), 0);
    EXPECT_EQ(cam.setControl(CameraCtrl::SKIP_FRAME_LOOP, 255), 0);
    EXPECT_FALSE(log.contains("device.setControl 7 3"));
    int v = -5;
    device->setValue(CameraCtrl::SKIP_FRAME, 42);
    EXPECT_EQ(cam.getControl(CameraCtrl::SKIP_FRAME, &v), 0);
    EXPECT_EQ(v, 42) << "reads of the skip controls go to the device model";

    EXPECT_EQ(cam.setControl(CameraCtrl::AUTO_FRAME_RATE, 5), 0);
    EXPECT_EQ(cam.getControl(CameraCtrl::AUTO_FRAME_RATE, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(cam.setControl(CameraCtrl::AUTO_FRAME_RATE, 0), 0);
    EXPECT_EQ(cam.getControl(CameraCtrl::AUTO_FRAME_RATE, &v), 0);
    EXPECT_EQ(v, 0);

    device->set_status[CameraCtrl::EXPOSURE] = -7;
    EXPECT_EQ(static_cast<int>(cam.setControl(CameraCtrl::EXPOSURE, 100)), -7);
    EXPECT_EQ(cam.getControl(CameraCtrl::EXPOSURE, nullptr), KelvoraInvalidParameter);
}

TEST_F(CameraTest, StartRunsTheStepsInOrderAndStopReverses) {
    openScripted();
    device->setValue(CameraCtrl::RANGE, 2000);
    ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
    EXPECT_TRUE(CameraProbe::streaming(cam));
    EXPECT_EQ(cam.getCameraInfo().type, FrameType::DEPTH);
    EXPECT_EQ(device->last_info_height, 720u)
        << "frame size asked with height x frames per capture";
    ASSERT_EQ(cam.stop(), KelvoraSuccess);

    std::vector<std::string> expected = {
        "device.getControl 0", "device.setControl 0 2000", "device.preStart", "sensor.start",
        "device.postStart",    "device.getFrameSize",      "device.stop",     "sensor.stop"};
    std::vector<std::string> calls;
    for (auto& c : log.calls())
        if (c.rfind("device.getControl 6", 0) != 0 && c.rfind("device.setControl 6", 0) != 0)
            calls.push_back(c);
    EXPECT_EQ(calls, expected);
    EXPECT_THROW(cam.stop(), std::system_error);
}

TEST_F(CameraTest, StartFailuresReturnTheirStatus) {
    openScripted();
    device->pre_start_status = 7;
    EXPECT_EQ(static_cast<int>(cam.start(FrameType::DEPTH)), 7);
    EXPECT_EQ(transport->start_calls, 0);
    device->pre_start_status = 0;
    transport->start_status = KelvoraSystemError;
    EXPECT_EQ(cam.start(FrameType::DEPTH), KelvoraSystemError);
    transport->start_status = 0;
    device->post_start_status = KelvoraUnkownError;
    EXPECT_EQ(cam.start(FrameType::DEPTH), KelvoraUnkownError);
    EXPECT_FALSE(CameraProbe::streaming(cam));
}

// The Python binding forgets a camera's lent frames exactly when start
// succeeds (or throws launching its thread), and keeps them on every failing
// status: the pool must be replaced at those moments and no others.
TEST_F(CameraTest, StartReplacesThePoolOnlyWhenItSucceeds) {
    openScripted();
    ASSERT_EQ(cam.start(FrameType::RAW), KelvoraSuccess);
    KelvoraFrameBuffer* held = cam.requestFrame(2000);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(cam.stop(), KelvoraSuccess);
    FramePool* const first = CameraProbe::pool(cam);

    const struct {
        const char* step;
        int* status;
        FrameType type;
    } failures[] = {
        {"preStart", &device->pre_start_status, FrameType::DEPTH},
        {"transport start", &transport->start_status, FrameType::DEPTH},
        {"postStart", &device->post_start_status, FrameType::DEPTH},
        {"output type", nullptr, FrameType::CONFIDENCE},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.step);
        if (f.status) *f.status = KelvoraUnkownError;
        EXPECT_NE(cam.start(f.type), KelvoraSuccess);
        if (f.status) *f.status = 0;
        EXPECT_EQ(CameraProbe::pool(cam), first);
        EXPECT_NE(CameraProbe::pool(cam)->nodes->findNode(held), nullptr)
            << "a failed start left the lent frame's pool in place";
    }
    ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
    // The new pool may sit at the old one's address, so it is told apart by
    // its frames: the failed starts kept the raw pool, this one is a depth pool.
    EXPECT_NE(dynamic_cast<DepthData*>(CameraProbe::pool(cam)->nodes->all_nodes[0]->buffer.get()),
              nullptr)
        << "a successful start replaces the pool";
    EXPECT_EQ(cam.releaseFrame(held), KelvoraUnkownError) << "the old pool and its frames are gone";
    ASSERT_EQ(cam.stop(), KelvoraSuccess);
}

TEST_F(CameraTest, StartWithAPlaneTypeStartsTheTransportButNoThread) {
    openScripted();
    for (FrameType t : {FrameType::CONFIDENCE, FrameType::CACHE, FrameType::AMPLITUDE}) {
        int before = transport->start_calls;
        EXPECT_EQ(cam.start(t), KelvoraUnkownError);
        EXPECT_EQ(transport->start_calls, before + 1);
        EXPECT_EQ(cam.getCameraInfo().type, t);
        EXPECT_FALSE(CameraProbe::streaming(cam));
    }
    EXPECT_THROW(cam.stop(), std::system_error);
}

TEST_F(CameraTest, StartWhileStreamingIsRefusedBeforeTouchingTheTransport) {
    openScripted();
    transport->gated = true;
    ASSERT_EQ(cam.start(FrameType::RAW), KelvoraSuccess);
    log.clear();
    EXPECT_EQ(cam.start(FrameType::DEPTH), KelvoraUnkownError);
    EXPECT_EQ(cam.open(Connection::CSI, 0), KelvoraUnkownError) << "no re-open under a stream";
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(cam.getCameraInfo().type, FrameType::RAW);
    EXPECT_EQ(cam.stop(), KelvoraSuccess);
}

TEST_F(CameraTest, CloseStopsAStreamFirst) {
    openScripted();
    transport->gated = true;
    ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
    log.clear();
    EXPECT_EQ(cam.close(), KelvoraSuccess);
    EXPECT_EQ(log.calls(), (std::vector<std::string>{"device.stop", "sensor.stop", "device.close",
                                                     "sensor.close"}));
    log.clear();
    transport->close_status = KelvoraSystemError;
    EXPECT_EQ(cam.close(), KelvoraSystemError);
    EXPECT_EQ(log.calls(), (std::vector<std::string>{"device.close", "sensor.close"}));
}

TEST_F(CameraTest, SkipRule) {
    openScripted();
    const struct {
        int skip, loop;
        const char* pattern;  // d = delivered, s = skipped, from frame_counter 0
    } cases[] = {
        {0, 1, "dddddd"},
        {1, 2, "dsdsds"},
        {1, 3, "ddsdds"},
        {2, 2, "ssssss"},
        {3, 2, "dddddd"},
        {0, 255, "dddddd"},
        // Loops whose low 8 bits are zero have no pattern: everything is delivered.
        {1, 0, "dddddd"},
        {1, 256, "dddddd"},
        {5, 512, "dddddd"},
    };
    for (const auto& c : cases) {
        KelvoraTOFCamera camera;
        camera.setControl(CameraCtrl::SKIP_FRAME, c.skip);
        camera.setControl(CameraCtrl::SKIP_FRAME_LOOP, c.loop);
        std::string got;
        for (int i = 0; i < 6; ++i) got += CameraProbe::skipThisFrame(camera) ? 's' : 'd';
        EXPECT_EQ(got, c.pattern) << "skip " << c.skip << " loop " << c.loop;
    }
}

TEST_F(CameraTest, UpdateFpsSmoothing) {
    const int64_t t0 = 1700000000LL * 1000000000LL;
    CameraProbe::setLastFrameTime(cam, t0);
    CameraProbe::updateFpsAt(cam, t0 + 40 * 1000000LL + 999999);  // 40.999 ms -> 40
    EXPECT_FLOAT_EQ(CameraProbe::interval(cam), 40.0f);
    EXPECT_FLOAT_EQ(CameraProbe::fps(cam), 25.0f);
    EXPECT_FLOAT_EQ(CameraProbe::alpha(cam), 0.1f) << "first frame: no smoothing";

    CameraProbe::updateFpsAt(cam, t0 + 70 * 1000000LL + 999999);  // 30 ms later
    EXPECT_EQ(CameraProbe::interval(cam), 30.0f * 0.1f + (1.0f - 0.1f) * 40.0f);
    EXPECT_EQ(CameraProbe::alpha(cam), 1.0f / 30.0f);
    EXPECT_EQ(CameraProbe::alpha(cam), 0.033333335f);
    EXPECT_EQ(CameraProbe::fpsFrames(cam), 2);

    KelvoraTOFCamera zero;
    CameraProbe::setLastFrameTime(zero, t0);
    CameraProbe::updateFpsAt(zero, t0);
    EXPECT_EQ(CameraProbe::interval(zero), 0.0f);
    EXPECT_TRUE(std::isinf(CameraProbe::fps(zero)));
}

// The interval is a duration: it is measured on the steady clock, so a step
// of the wall clock while streaming cannot turn into one huge (or negative)
// interval that collapses the measured rate.
TEST_F(CameraTest, FrameIntervalIsMeasuredOnTheSteadyClock) {
    const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    CameraProbe::setLastFrameTime(cam, before);
    CameraProbe::updateFps(cam);
    const float interval = CameraProbe::interval(cam);
    EXPECT_GE(interval, 0.0f);
    EXPECT_LT(interval, 3600000.0f) << "an interval of more than an hour since the last reading";
}

TEST_F(CameraTest, AdjustFrameRate) {
    const struct {
        float fps;
        int configured;
        int expected;  // rate the device model holds afterwards
    } cases[] = {
        {26.5f, 30, 26},
        {27.9f, 30, 30},
        {3.2f, 5, 3},
        {0.4f, 5, 1},
        {std::numeric_limits<float>::infinity(), 30, 1},
        {std::nanf(""), 30, 1},
        {40.0f, 30, 30},  // above the model's bound: refused by setControl
        {9.0f, 10, 30},   // delivery keeps up below the mode's highest: back up to it
        {8.0f, 10, 8},
    };
    for (const auto& c : cases) {
        KelvoraTOFCamera camera;
        CameraProbe::openWith(camera, std::make_unique<ScriptedTransport>());
        auto d = std::make_unique<ScriptedDevice>();
        ScriptedDevice* dev = d.get();
        CameraProbe::installDevice(camera, std::move(d));
        dev->setValue(CameraCtrl::FRAME_RATE, c.configured);
        CameraProbe::setFps(camera, c.fps);
        CameraProbe::adjustFrameRate(camera);
        EXPECT_EQ(dev->value(CameraCtrl::FRAME_RATE), c.expected)
            << "fps " << c.fps << " configured " << c.configured;
    }
}

// Once delivery keeps up, the adjustment raises the rate back to its
// ceiling: the caller's last rate, or the mode's highest (30 here) when the
// caller set none. A slower delivery still lowers it first.
TEST_F(CameraTest, AdjustmentRaisesTheRateBackToItsCeiling) {
    const struct {
        const char* name;
        int caller_rate;  // 0: the caller set none
        int configured;   // the rate in force when the adjustment runs
        float fps;
        int highest_status;
        int expected;
    } cases[] = {
        {"no caller rate: the mode's highest", 0, 8, 8.2f, 0, 30},
        {"back to the caller's rate", 20, 6, 6.0f, 0, 20},
        {"slower delivery lowers first", 20, 8, 3.0f, 0, 3},
        {"at the ceiling nothing changes", 20, 20, 19.5f, 0, 20},
        {"no highest rate: no raise", 0, 8, 8.0f, KelvoraInvalidParameter, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoraTOFCamera camera;
        CameraProbe::openWith(camera, std::make_unique<ScriptedTransport>());
        auto d = std::make_unique<ScriptedDevice>();
        ScriptedDevice* dev = d.get();
        CameraProbe::installDevice(camera, std::move(d));
        if (c.caller_rate) {
            ASSERT_EQ(camera.setControl(CameraCtrl::FRAME_RATE, c.caller_rate), 0);
        }
        dev->setValue(CameraCtrl::FRAME_RATE, c.configured);
        dev->highest_status = c.highest_status;
        CameraProbe::setFps(camera, c.fps);
        CameraProbe::adjustFrameRate(camera);
        EXPECT_EQ(dev->value(CameraCtrl::FRAME_RATE), c.expected);
    }
}

// The caller's rate stays the ceiling through stop and start, so one pause
// does not keep a camera slow; the C++ switch is the AUTO_FRAME_RATE control.
TEST_F(CameraTest, TheCeilingSurvivesStopAndStartAndTheSwitchIsTheControl) {
    openScripted();
    ASSERT_EQ(cam.setControl(CameraCtrl::FRAME_RATE, 25), KelvoraSuccess);
    ASSERT_EQ(cam.start(FrameType::RAW), KelvoraSuccess);
    ASSERT_EQ(cam.stop(), KelvoraSuccess);
    ASSERT_EQ(cam.start(FrameType::RAW), KelvoraSuccess);
    ASSERT_EQ(cam.stop(), KelvoraSuccess);
    device->setValue(CameraCtrl::FRAME_RATE, 7);
    CameraProbe::setFps(cam, 7.0f);
    CameraProbe::adjustFrameRate(cam);
    EXPECT_EQ(device->value(CameraCtrl::FRAME_RATE), 25);

    EXPECT_TRUE(cam.getAutoFrameRate());
    EXPECT_EQ(cam.setAutoFrameRate(false), KelvoraSuccess);
    EXPECT_FALSE(cam.getAutoFrameRate());
    int v = -1;
    EXPECT_EQ(cam.getControl(CameraCtrl::AUTO_FRAME_RATE, &v), KelvoraSuccess);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(cam.setControl(CameraCtrl::AUTO_FRAME_RATE, 1), KelvoraSuccess);
    EXPECT_TRUE(cam.getAutoFrameRate());
}

TEST_F(CameraTest, OversizedFramesAreRefusedBeforeAnyPoolIsBuilt) {
    auto t = std::make_unique<ScriptedTransport>(&log, 65536, 65536);
    CameraProbe::openWith(cam, std::move(t));
    auto d = std::make_unique<ScriptedDevice>(&log);
    CameraProbe::installDevice(cam, std::move(d));
    EXPECT_EQ(cam.start(FrameType::RAW), KelvoraUnkownError);
    EXPECT_EQ(CameraProbe::pool(cam), nullptr);
    EXPECT_FALSE(CameraProbe::streaming(cam));
}

TEST(CameraBoard, JetsonShiftAppliesToTheCsiPathOnly) {
    auto seam = std::make_shared<Testing::MemoryFileSeam>();
    seam->files["/sys/firmware/devicetree/base/model"] =
        std::string("NVIDIA Jetson AGX Orin Developer Kit") + '\0';
    ScopedSeam installed(seam);
    const struct {
        Connection connect;
        int shift;
    } cases[] = {{Connection::CSI, 4}, {Connection::USB, 0}};
    for (const auto& c : cases) {
        KelvoraTOFCamera cam;
        ASSERT_EQ(CameraProbe::board(cam), JETSON);
        ASSERT_EQ(CameraProbe::openWith(cam, std::make_unique<ScriptedTransport>(), c.connect), 0);
        auto* model = dynamic_cast<KelvoraDeviceHQVGA*>(CameraProbe::device(cam));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->sample_shift, c.shift) << static_cast<int>(c.connect);
    }
}

TEST(CameraOpen, CsiNodeNamedByIndexAndReopenReleasesTheOldTransport) {
    auto seam = std::make_shared<KelvoraTest::FakeSeam>();
    seam->addNode("/dev/video0");
    seam->addNode("/dev/video12");
    ScopedSeam installed(seam);
    KelvoraTOFCamera cam;
    for (int index : {0, 12}) {
        // No I2C bus on this machine: the open fails after the node opened.
        EXPECT_EQ(cam.open(Connection::CSI, index), KelvoraSystemError);
        EXPECT_EQ(seam->opened().back(), "/dev/video" + std::to_string(index));
        EXPECT_EQ(cam.getCameraInfo().index, static_cast<uint32_t>(index));
        EXPECT_EQ(cam.getCameraInfo().connect, Connection::CSI);
        EXPECT_EQ(seam->openDescriptors(), 1) << "the replaced transport's node is closed";
    }
    EXPECT_EQ(cam.open(Connection::CSI, 3), KelvoraSystemError) << "missing node";
    EXPECT_EQ(seam->openDescriptors(), 0);
}

namespace Kelvora {
namespace {

// A model whose raw frame is the capture itself gets its captures read
// straight into free frame buffers: no conversion, each frame the
// transport's own words and time, and a read that fails gives its buffer back.
TEST_F(CameraTest, RawFramesThatAreTheCaptureAreReadInPlace) {
    openScripted();
    device->raw_is_capture = true;
    transport->gated = true;
    transport->fail_every = 2;
    ASSERT_EQ(cam.start(FrameType::RAW), KelvoraSuccess);
    constexpr size_t kSamples = 240 * 720;
    // Reads 1 to 6: the even ones fail, so captures 1, 3 and 5 fill the three
    // buffers, each failed read handing its buffer back first.
    transport->allowFrames(6);
    KelvoraFrameBuffer* held[3];
    for (int i = 0; i < 3; ++i) {
        held[i] = cam.requestFrame(2000);
        ASSERT_NE(held[i], nullptr) << "frame " << i;
        const auto* raw = static_cast<const uint16_t*>(held[i]->getData(FrameType::RAW));
        FrameDataFormat format{};
        ASSERT_EQ(held[i]->getFormat(FrameType::RAW, format), KelvoraSuccess);
        EXPECT_EQ(raw[0], 2 * i + 1) << "captures in order, failed reads left out";
        EXPECT_EQ(raw[kSamples - 1], raw[0]) << "the whole capture is in the frame";
        EXPECT_EQ(format.timestamp, 1000u + raw[0]) << "the frame's own capture time";
    }
    // Every buffer held: the next capture has nowhere to go and is dropped.
    transport->allowFrames(1);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cam.getStreamStats().captures_dropped == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(cam.getStreamStats().captures_dropped, 1u);
    for (KelvoraFrameBuffer* frame : held) EXPECT_EQ(cam.releaseFrame(frame), KelvoraSuccess);
    transport->allowFrames(2);  // read 8 fails, read 9 is delivered
    KelvoraFrameBuffer* next = cam.requestFrame(2000);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(static_cast<const uint16_t*>(next->getData(FrameType::RAW))[0], 9);
    EXPECT_EQ(cam.releaseFrame(next), KelvoraSuccess);
    EXPECT_EQ(device->raw_conversions.load(), 0);
    ASSERT_EQ(cam.stop(), KelvoraSuccess);
}

}  // namespace
}  // namespace Kelvora
