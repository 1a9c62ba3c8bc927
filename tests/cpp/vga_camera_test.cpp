// Test labels: virtual_camera
// The 640 x 480 camera end to end on the virtual board: the CSI transport
// streams the virtual sensor's raw captures and the model hands them to the
// depth SDK stand-in, with a wall at 2000 mm in front of the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "device/config_texts.hpp"
#include "support/temp_work_dir.hpp"
#include "virtual/si4c/vga_raw_layout.hpp"

namespace Kelvora {
namespace {

// Generous, so a slow machine (or a sanitizer build) still gets its frames.
constexpr int16_t kFrameTimeoutMs = 10000;

// Each stream runs on a freshly opened camera: the transport cannot yet
// start a second stream on one open (its buffers stay allocated at stop, so
// the format cannot be set again).
class VgaCamera : public ::testing::Test {
protected:
    void SetUp() override {
        const char* was = std::getenv("KELVORA_VIRTUAL_CAMERA");
        had_variable_ = was != nullptr;
        if (was) saved_ = was;
        ::setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,sensor=vga,depth=2000", 1);
    }
    void TearDown() override {
        closeCamera();
        if (had_variable_)
            ::setenv("KELVORA_VIRTUAL_CAMERA", saved_.c_str(), 1);
        else
            ::unsetenv("KELVORA_VIRTUAL_CAMERA");
    }

    // Opens a new camera at the given resolution and mode.
    KelvoraTOFCamera& openCamera(int width = 640, int height = 480, int mode = 1) {
        closeCamera();
        camera_ = std::make_unique<KelvoraTOFCamera>();
        EXPECT_EQ(camera_->open(Connection::CSI, 0), KelvoraSuccess);
        // The rate set by a test stays as set, not pulled towards the measured one.
        EXPECT_EQ(camera_->setControl(CameraCtrl::AUTO_FRAME_RATE, 0), KelvoraSuccess);
        EXPECT_EQ(camera_->setControl(CameraCtrl::FMT_WIDTH, width), KelvoraSuccess);
        EXPECT_EQ(camera_->setControl(CameraCtrl::FMT_HEIGHT, height), KelvoraSuccess);
        EXPECT_EQ(camera_->setControl(CameraCtrl::MODE, mode), KelvoraSuccess);
        return *camera_;
    }
    // Starts a stream of `type` and takes its first frame; null on failure.
    KelvoraFrameBuffer* startAndTakeFrame(FrameType type, FrameDataFormat* format) {
        EXPECT_EQ(camera_->start(type), KelvoraSuccess);
        KelvoraFrameBuffer* frame = camera_->requestFrame(kFrameTimeoutMs);
        EXPECT_NE(frame, nullptr);
        if (frame) {
            EXPECT_EQ(frame->getFormat(type, *format), 0);
        }
        return frame;
    }
    void closeCamera() {
        if (camera_) {
            EXPECT_EQ(camera_->close(), KelvoraSuccess);
        }
        camera_.reset();
    }

    Testing::TempWorkDir dir_;  // the configuration files land here
    std::unique_ptr<KelvoraTOFCamera> camera_;
    bool had_variable_ = false;
    std::string saved_;
};

TEST_F(VgaCamera, OpensAs640x480AndWritesTheThreeFilesAtStart) {
    openCamera();
    const CameraInfo info = camera_->getCameraInfo();
    EXPECT_EQ(info.device_type, VGA);
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 480u);
    ASSERT_EQ(camera_->start(FrameType::DEPTH), KelvoraSuccess);
    ASSERT_EQ(camera_->stop(), KelvoraSuccess);
    EXPECT_EQ(Testing::readWholeFile("ConfigAlgorithm.json"), std::string(kConfigAlgorithmText));
    EXPECT_EQ(Testing::readWholeFile("ConfigCamera.json"), std::string(kConfigCameraText));
    EXPECT_EQ(Testing::readWholeFile("register.json"), std::string(kRegisterText));
}

TEST_F(VgaCamera, DepthMatchesTheSceneInBothModesAndResolutions) {
    struct Case {
        int width, height, mode;
        float expected_mm;  // 2000 mm, and 2000 modulo 1250 in single-frequency mode
    } cases[] = {{640, 480, 1, 2000.0f},
                 {640, 480, 0, 750.0f},
                 {320, 240, 1, 2000.0f},
                 {320, 240, 0, 750.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " mode " << c.mode);
        openCamera(c.width, c.height, c.mode);
        FrameDataFormat format{};
        KelvoraFrameBuffer* frame = startAndTakeFrame(FrameType::DEPTH, &format);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(format.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(format.height, static_cast<uint32_t>(c.height));
        const float* depth = static_cast<const float*>(frame->getData(FrameType::DEPTH));
        float worst = 0.0f;
        for (size_t i = 0; i < static_cast<size_t>(c.width) * c.height; ++i)
            worst = std::fmax(worst, std::fabs(depth[i] - c.expected_mm));
        EXPECT_LE(worst, 1.0f) << "largest depth error in mm";
        EXPECT_EQ(camera_->releaseFrame(frame), KelvoraSuccess);
        ASSERT_EQ(camera_->stop(), KelvoraSuccess);
    }
}

TEST_F(VgaCamera, RawFramesHaveTheAnnouncedSize) {
    struct Case {
        int width, height, mode, rows;
    } cases[] = {{640, 480, 1, 4810}, {640, 480, 0, 2405}, {320, 240, 1, 2410}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " mode " << c.mode);
        openCamera(c.width, c.height, c.mode);
        FrameDataFormat format{};
        KelvoraFrameBuffer* frame = startAndTakeFrame(FrameType::RAW, &format);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(format.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(format.height, static_cast<uint32_t>(c.rows));
        // The capture arrives unchanged: it opens with the first sub-frame's metadata row.
        const int16_t* raw = static_cast<const int16_t*>(frame->getData(FrameType::RAW));
        EXPECT_EQ(raw[Virtual::VgaLayout::kWordMagic], Virtual::VgaLayout::kMagic);
        EXPECT_EQ(raw[Virtual::VgaLayout::kWordCount], c.mode ? 10 : 5);
        EXPECT_EQ(camera_->releaseFrame(frame), KelvoraSuccess);
        ASSERT_EQ(camera_->stop(), KelvoraSuccess);
    }
}

// Smallest spacing of the time stamps of `frames` consecutive frames, in ms:
// the sensor stamps each frame with its scheduled time, so two frames in a
// row are one period apart however slowly this machine takes them (a frame
// dropped in between only widens a gap).
int64_t smallestFrameSpacingMs(KelvoraTOFCamera& camera, int frames) {
    int64_t smallest = -1;
    uint64_t previous = 0;
    for (int i = 0; i <= frames; ++i) {
        KelvoraFrameBuffer* frame = camera.requestFrame(kFrameTimeoutMs);
        if (!frame) return -1;
        FrameDataFormat format{};
        frame->getFormat(FrameType::DEPTH, format);
        camera.releaseFrame(frame);
        if (i > 0) {
            const int64_t gap = static_cast<int64_t>(format.timestamp - previous);
            if (smallest < 0 || gap < smallest) smallest = gap;
        }
        previous = format.timestamp;
    }
    return smallest;
}

TEST_F(VgaCamera, ASetFrameRateChangesTheDeliveredRate) {
    struct Case {
        int rate;
        int64_t period_ms;
    } cases[] = {{20, 50}, {8, 125}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " frames per second");
        KelvoraTOFCamera& camera = openCamera(320, 240, 0);
        int highest = 0;
        ASSERT_EQ(camera.getControl(CameraCtrl::FRAME_RATE, &highest), KelvoraSuccess);
        EXPECT_EQ(highest, 61);
        EXPECT_EQ(camera.setControl(CameraCtrl::FRAME_RATE, 62), KelvoraInvalidParameter);
        ASSERT_EQ(camera.setControl(CameraCtrl::FRAME_RATE, c.rate), KelvoraSuccess);
        ASSERT_EQ(camera.start(FrameType::DEPTH), KelvoraSuccess);
        const int64_t spacing = smallestFrameSpacingMs(camera, 6);
        ASSERT_EQ(camera.stop(), KelvoraSuccess);
        EXPECT_NEAR(static_cast<double>(spacing), static_cast<double>(c.period_ms), 2.0)
            << "smallest frame spacing in ms";
    }
}

// The bound is the mode's highest rate, not the rate set last: a rate
// lowered to 10 goes back up to 23 and the sensor delivers at that rate.
TEST_F(VgaCamera, ALoweredFrameRateCanBeRaisedBackToTheModesHighest) {
    KelvoraTOFCamera& camera = openCamera(640, 480, 1);
    ASSERT_EQ(camera.setControl(CameraCtrl::FRAME_RATE, 10), KelvoraSuccess);
    EXPECT_EQ(camera.setControl(CameraCtrl::FRAME_RATE, 24), KelvoraInvalidParameter);
    ASSERT_EQ(camera.setControl(CameraCtrl::FRAME_RATE, 23), KelvoraSuccess);
    int rate = 0;
    EXPECT_EQ(camera.getControl(CameraCtrl::FRAME_RATE, &rate), KelvoraSuccess);
    EXPECT_EQ(rate, 23);
    ASSERT_EQ(camera.start(FrameType::DEPTH), KelvoraSuccess);
    const int64_t spacing = smallestFrameSpacingMs(camera, 4);
    ASSERT_EQ(camera.stop(), KelvoraSuccess);
    EXPECT_NEAR(static_cast<double>(spacing), 1000.0 / 23, 2.0) << "smallest frame spacing in ms";
}

// A program that holds all three frames for a few seconds stalls delivery;
// the automatic adjustment lowers the rate, and once frames flow again it
// goes back up to the caller's rate, and stays there through stop and start.
TEST_F(VgaCamera, OnePauseLowersTheFrameRateOnlyUntilDeliveryKeepsUp) {
    KelvoraTOFCamera& camera = openCamera(640, 480, 1);
    ASSERT_EQ(camera.setControl(CameraCtrl::FRAME_RATE, 10), KelvoraSuccess);
    ASSERT_EQ(camera.setAutoFrameRate(true), KelvoraSuccess);
    ASSERT_EQ(camera.start(FrameType::DEPTH), KelvoraSuccess);
    std::vector<KelvoraFrameBuffer*> held;
    for (int k = 0; k < 3; ++k) {
        KelvoraFrameBuffer* frame = camera.requestFrame(kFrameTimeoutMs);
        ASSERT_NE(frame, nullptr);
        held.push_back(frame);
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (KelvoraFrameBuffer* frame : held) EXPECT_EQ(camera.releaseFrame(frame), KelvoraSuccess);

    int lowest = 10, rate = 0;
    bool recovered = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!recovered && std::chrono::steady_clock::now() < end) {
        if (KelvoraFrameBuffer* frame = camera.requestFrame(500)) camera.releaseFrame(frame);
        ASSERT_EQ(camera.getControl(CameraCtrl::FRAME_RATE, &rate), KelvoraSuccess);
        lowest = std::min(lowest, rate);
        recovered = lowest < 10 && rate == 10;
    }
    EXPECT_LT(lowest, 10) << "the pause lowered the rate";
    EXPECT_TRUE(recovered) << "rate " << rate << " after the pause";
    ASSERT_EQ(camera.stop(), KelvoraSuccess);
    ASSERT_EQ(camera.setAutoFrameRate(false), KelvoraSuccess);
    ASSERT_EQ(camera.start(FrameType::DEPTH), KelvoraSuccess);
    EXPECT_EQ(camera.getControl(CameraCtrl::FRAME_RATE, &rate), KelvoraSuccess);
    EXPECT_EQ(rate, 10);
    ASSERT_EQ(camera.stop(), KelvoraSuccess);
}

// Width and height are set one at a time; a pair without a sensor mode is
// refused at start with one line, before the transport streams.
TEST_F(VgaCamera, StartRefusesAPairWithoutASensorMode) {
    KelvoraTOFCamera& camera = openCamera(640, 240, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(camera.start(FrameType::DEPTH), KelvoraInvalidParameter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "640 x 240 is not a mode of the 640 x 480 sensor: set FMT_WIDTH and FMT_HEIGHT to "
              "640 x 480 or 320 x 240\n");
    ASSERT_EQ(camera.setControl(CameraCtrl::FMT_HEIGHT, 480), KelvoraSuccess);
    FrameDataFormat format{};
    KelvoraFrameBuffer* frame = startAndTakeFrame(FrameType::DEPTH, &format);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(format.height, 480u);
    camera.releaseFrame(frame);
    ASSERT_EQ(camera.stop(), KelvoraSuccess);
}

// A second stream on one open camera, as a user would run one, in another
// mode: the transport hands its buffers back at stop, so the next start can
// set the new raw size.
TEST_F(VgaCamera, StartsAgainAfterStopOnTheSameOpen) {
    KelvoraTOFCamera& camera = openCamera();
    ASSERT_EQ(camera.start(FrameType::DEPTH), KelvoraSuccess);
    ASSERT_EQ(camera.stop(), KelvoraSuccess);
    ASSERT_EQ(camera.setControl(CameraCtrl::MODE, 0), KelvoraSuccess);
    FrameDataFormat format{};
    KelvoraFrameBuffer* frame = startAndTakeFrame(FrameType::RAW, &format);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(format.height, 2405u);
    camera.releaseFrame(frame);
    ASSERT_EQ(camera.stop(), KelvoraSuccess);
}

}  // namespace
}  // namespace Kelvora
