// Test labels: threads realtime virtual_camera
// unplug= and replug= of the virtual camera: the camera leaves after the
// measurement named, its node is gone, and it comes back under the next
// node number with the same bus path, streaming again; the virtual USB
// camera leaves and can be opened again once back. The capture thread
// unplugs and the caller's thread re-plugs, so ThreadSanitizer runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/virtual_board_fixture.hpp"
#include "virtual/board/virtual_options.hpp"

namespace Kelvora {
namespace {

using Testing::VirtualCamera;

// Frames delivered until the camera stops giving them (at most `limit`),
// silence being `gap_ms` without a frame. Where the camera must keep
// streaming the gap is long: on a loaded machine a 640 x 480 frame can be
// late by more than the short gap that ends a wait for an unplug.
int framesUntilSilent(KelvoraTOFCamera& camera, int limit, int gap_ms = 600) {
    int n = 0;
    while (n < limit) {
        KelvoraFrameBuffer* frame = camera.requestFrame(n == 0 ? 2000 : gap_ms);
        if (!frame) break;
        camera.releaseFrame(frame);
        ++n;
    }
    return n;
}

TEST(CameraReplug, LeavesAtItsMeasurementAndReturnsUnderTheNextNode) {
    for (const char* board : {"jetson", "raspberry-pi-5", "raspberry-pi,sensor=vga"}) {
        SCOPED_TRACE(board);
        const std::string text = std::string(board) + ",unplug=6,replug=1200";
        // The variable too: the 640 x 480 camera loads the depth SDK's
        // stand-in only when it is set.
        ::setenv("KELVORA_VIRTUAL_CAMERA", text.c_str(), 1);
        VirtualCamera v(text);
        KelvoraTOFCamera& cam = v.camera;
        ASSERT_EQ(cam.open(Connection::CSI, 0), KelvoraSuccess);
        const std::string bus = cam.getBusPath();
        EXPECT_EQ(bus.rfind("/sys/devices/", 0), 0u) << bus;
        ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
        // The capture thread reads ahead of the caller: the last measurement
        // or two the sensor sent may not be delivered.
        const int delivered = framesUntilSilent(cam, 20);
        EXPECT_GE(delivered, 4);
        EXPECT_LE(delivered, 6);
        StreamStats gone = cam.getStreamStats();
        EXPECT_GT(gone.failed_reads, 0u);
        EXPECT_EQ(gone.last_error, ENODEV);
        cam.stop();
        cam.close();
        EXPECT_TRUE(cam.getBusPath().empty());

        // Gone from /dev until its time, then back as video1 (video0 was
        // held open when it left).
        EXPECT_NE(cam.open(Connection::CSI, 1), KelvoraSuccess);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_NE(cam.open(Connection::CSI, 0), KelvoraSuccess);
        ASSERT_EQ(cam.open(Connection::CSI, 1), KelvoraSuccess);
        EXPECT_EQ(cam.getBusPath(), bus);
        ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
        EXPECT_EQ(framesUntilSilent(cam, 10, 3000), 10) << "it leaves only once";
        cam.stop();
        cam.close();
    }
    ::unsetenv("KELVORA_VIRTUAL_CAMERA");
}

TEST(CameraReplug, UsbCameraLeavesAndCanBeOpenedAgainOnceBack) {
    ::setenv("KELVORA_VIRTUAL_CAMERA", "pc,unplug=4,replug=900", 1);
    KelvoraTOFCamera cam;
    ASSERT_EQ(cam.open(Connection::USB, 0), KelvoraSuccess);
    ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
    const int delivered = framesUntilSilent(cam, 20);
    EXPECT_GE(delivered, 2);
    EXPECT_LE(delivered, 4);
    EXPECT_GT(cam.getStreamStats().failed_reads, 0u);
    cam.stop();
    cam.close();
    EXPECT_NE(cam.open(Connection::USB, 0), KelvoraSuccess) << "away until its time";
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ASSERT_EQ(cam.open(Connection::USB, 0), KelvoraSuccess);
    ASSERT_EQ(cam.start(FrameType::DEPTH), KelvoraSuccess);
    EXPECT_EQ(framesUntilSilent(cam, 8, 3000), 8) << "it leaves only once";
    cam.stop();
    cam.close();
    ::unsetenv("KELVORA_VIRTUAL_CAMERA");
}

TEST(CameraReplug, RefusesValuesThatDoNotFit) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"jetson,unplug=30", ""},
        {"jetson,unplug=30,replug=0", ""},
        {"jetson,unplug=0", "unplug must be a whole number of measurements from 1"},
        {"jetson,unplug=x", "unplug must be a whole number of measurements from 1"},
        {"jetson,unplug=3,replug=-5", "replug must be a whole number of milliseconds from 0"},
        {"jetson,unplug=3,replug=600001", "replug must be a whole number of milliseconds"},
        {"jetson,replug=100", "replug needs unplug"},
    };
    for (const Case& c : cases) {
        Virtual::VirtualBoardOptions o;
        std::string error;
        EXPECT_EQ(Virtual::parseVirtualBoardOptions(c.text, &o, &error), *c.error == 0) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << ": " << error;
    }
}

}  // namespace
}  // namespace Kelvora
