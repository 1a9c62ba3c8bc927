// The camera on the USB connection, end to end over the virtual USB camera:
// open, stream depth through the 240 x 180 four-phase model, and compare it
// with the scene the virtual camera looks at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/usb_standin_fixture.hpp"
#include "virtual/board/scene.hpp"

namespace Kelvora {
namespace {

using Testing::ConfigFolder;
using Testing::ScopedVirtualCamera;

constexpr int kWidth = 240, kHeight = 180;
// Generous, so a slow machine (or a sanitizer build) still gets its frames.
constexpr int16_t kFrameTimeoutMs = 10000;

// Streams depth and returns the depth plane of the third frame (the first
// ones may predate settings that reach the camera late).
std::vector<float> depthFrame(KelvoraTOFCamera& camera) {
    std::vector<float> depth;
    EXPECT_EQ(camera.start(FrameType::DEPTH), KelvoraSuccess);
    for (int k = 0; k < 3; ++k) {
        KelvoraFrameBuffer* frame = camera.requestFrame(kFrameTimeoutMs);
        if (!frame) {
            ADD_FAILURE() << "no frame " << k;
            break;
        }
        FrameDataFormat format{};
        EXPECT_EQ(frame->getFormat(FrameType::DEPTH, format), 0);
        EXPECT_EQ(format.width, static_cast<uint32_t>(kWidth));
        EXPECT_EQ(format.height, static_cast<uint32_t>(kHeight));
        const float* plane = static_cast<const float*>(frame->getData(FrameType::DEPTH));
        depth.assign(plane, plane + kWidth * kHeight);
        EXPECT_EQ(camera.releaseFrame(frame), KelvoraSuccess);
    }
    EXPECT_EQ(camera.stop(), KelvoraSuccess);
    return depth;
}

float median(std::vector<float> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

class UsbCameraTest : public ::testing::Test {
protected:
    ScopedVirtualCamera virtual_camera{"pc"};
    ConfigFolder folder;
};

TEST_F(UsbCameraTest, OpenWithFileStreamsDepthOfTheScene) {
    const struct {
        const char* config;
        double depth_mm;  // 0: the default scene
        double tolerance_mm;
    } cases[] = {
        {"width=240\nheight=180\nbits=12\ndepth=1500\n", 1500.0, 3.0},
        {"width=240\nheight=180\nbits=16\ndepth=2600\n", 2600.0, 3.0},
        {"width=240\nheight=180\nbits=12\n", 0.0, 5.0},
    };
    for (const auto& c : cases) {
        KelvoraTOFCamera camera;
        const std::string path = folder.write(c.config);
        ASSERT_EQ(camera.openWithFile(path.c_str(), 1), KelvoraSuccess) << c.config;
        const CameraInfo info = camera.getCameraInfo();
        EXPECT_EQ(info.connect, Connection::USB);
        EXPECT_EQ(info.index, 1u);
        EXPECT_EQ(info.device_type, HQVGA);

        const std::vector<float> depth = depthFrame(camera);
        ASSERT_EQ(depth.size(), size_t{kWidth} * kHeight);
        if (c.depth_mm > 0) {
            EXPECT_NEAR(median(depth), c.depth_mm, c.tolerance_mm) << c.config;
        } else {
            const Virtual::SceneOptions scene;
            int off = 0;
            double worst = 0;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    const double truth = Virtual::sceneDistanceMm(scene, x, y, kWidth, kHeight);
                    const double error = std::fabs(depth[y * kWidth + x] - truth);
                    worst = std::max(worst, error);
                    if (error > c.tolerance_mm) ++off;
                }
            EXPECT_EQ(off, 0) << "worst error " << worst << " mm";
        }
        EXPECT_EQ(camera.close(), KelvoraSuccess);
    }
}

TEST_F(UsbCameraTest, PlainOpenUsesTheDefaultCamera) {
    KelvoraTOFCamera camera;
    ASSERT_EQ(camera.open(Connection::USB, 0), KelvoraSuccess);
    const CameraInfo info = camera.getCameraInfo();
    EXPECT_EQ(info.width, 240u);
    EXPECT_EQ(info.height, 180u);
    EXPECT_EQ(info.bit_width, 12u);
    EXPECT_EQ(info.bpp, 2u);
    EXPECT_EQ(info.device_type, HQVGA);

    ASSERT_EQ(camera.start(FrameType::RAW), KelvoraSuccess);
    uint64_t last = 0;
    for (int k = 0; k < 3; ++k) {
        KelvoraFrameBuffer* frame = camera.requestFrame(kFrameTimeoutMs);
        ASSERT_NE(frame, nullptr) << "frame " << k;
        FrameDataFormat format{};
        EXPECT_EQ(frame->getFormat(FrameType::RAW, format), 0);
        EXPECT_EQ(format.width, 240u);
        EXPECT_EQ(format.height, 720u);
        EXPECT_GT(format.timestamp, last) << "frame " << k;
        last = format.timestamp;
        EXPECT_EQ(camera.releaseFrame(frame), KelvoraSuccess);
    }
    EXPECT_EQ(camera.stop(), KelvoraSuccess);
    EXPECT_EQ(camera.close(), KelvoraSuccess);
}

// A USB camera that is neither 240 x 180 nor delivers the 640 x 480 model's
// raw layout gets that model, which can copy its frames but never compute
// depth from them: start(DEPTH) is refused in one line instead of streaming
// frames that never come, and start(RAW) still delivers.
TEST_F(UsbCameraTest, DepthIsRefusedForAFrameSizeWithoutADepthModel) {
    struct Case {
        const char* config;
        bool depth;
    };
    const Case cases[] = {
        {"width=320\nheight=200\n", false},
        {"width=640\nheight=480\n", false},  // the image size, not the raw layout
        // 320 x 240 in dual frequency (the SDK's default): 2410 raw rows
        {"width=320\nheight=2410\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        KelvoraTOFCamera camera;
        const std::string path = folder.write(c.config);
        ASSERT_EQ(camera.openWithFile(path.c_str(), 0), KelvoraSuccess);
        ASSERT_EQ(camera.getCameraInfo().device_type, VGA);
        EXPECT_EQ(camera.setControl(CameraCtrl::FMT_WIDTH, 320), KelvoraSuccess);
        EXPECT_EQ(camera.setControl(CameraCtrl::FMT_HEIGHT, 240), KelvoraSuccess);
        Kelvora::Testing::DiagnosticsCapture diagnostics;
        const TofErrorCode rc = camera.start(FrameType::DEPTH);
        const std::string message = diagnostics.take();
        if (c.depth) {
            EXPECT_EQ(rc, KelvoraSuccess);
            EXPECT_EQ(message, "");
            // The virtual USB camera renders phase frames, not the raw
            // layout's content, so the SDK gives no depth from them here.
            EXPECT_EQ(camera.stop(), KelvoraSuccess);
        } else {
            EXPECT_NE(rc, KelvoraSuccess);
            EXPECT_NE(message.find("only RAW output works"), std::string::npos) << message;
            EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        }
        ASSERT_EQ(camera.start(FrameType::RAW), KelvoraSuccess);
        for (int k = 0; k < 2; ++k) {
            KelvoraFrameBuffer* frame = camera.requestFrame(kFrameTimeoutMs);
            ASSERT_NE(frame, nullptr) << "raw frame " << k;
            EXPECT_EQ(camera.releaseFrame(frame), KelvoraSuccess);
        }
        EXPECT_EQ(camera.stop(), KelvoraSuccess);
        EXPECT_EQ(camera.close(), KelvoraSuccess);
    }
}

// The range reaches the USB camera's range registers, so depth at 2000 mm
// is scaled for the frequency the camera modulates at.
TEST_F(UsbCameraTest, RangeOf2000ReachesTheCameraAndDepthStaysRight) {
    KelvoraTOFCamera camera;
    const std::string path = folder.write("width=240\nheight=180\nbits=12\ndepth=1500\n");
    ASSERT_EQ(camera.openWithFile(path.c_str(), 0), KelvoraSuccess);
    EXPECT_EQ(camera.setControl(CameraCtrl::RANGE, 2000), KelvoraSuccess);
    int range = 0;
    EXPECT_EQ(camera.getControl(CameraCtrl::RANGE, &range), KelvoraSuccess);
    EXPECT_EQ(range, 2000);
    const std::vector<float> depth = depthFrame(camera);
    ASSERT_EQ(depth.size(), size_t{kWidth} * kHeight);
    EXPECT_NEAR(median(depth), 1500.0, 3.0);
    EXPECT_EQ(camera.close(), KelvoraSuccess);
}

TEST_F(UsbCameraTest, RefusedConfigurationFailsTheOpen) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    KelvoraTOFCamera camera;
    const std::string path = folder.write("bits=4\n");
    diagnostics.clear();
    EXPECT_EQ(camera.openWithFile(path.c_str(), 0), KelvoraUnkownError);
    diagnostics.take();
    EXPECT_EQ(camera.start(FrameType::DEPTH), KelvoraUnkownError);
    EXPECT_EQ(camera.close(), KelvoraSuccess);
}

}  // namespace
}  // namespace Kelvora
