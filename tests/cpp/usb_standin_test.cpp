// The USB transport over the virtual USB camera: the frames it delivers, the
// configuration file that shapes it, and its injected faults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sensor/transport_factory.hpp"
#include "sensor/usb_sdk.hpp"
#include "support/usb_standin_fixture.hpp"
#include "virtual/board/scene.hpp"
#include "virtual/board/virtual_options.hpp"

namespace Kelvora {
namespace {

using Testing::ConfigFolder;
using Testing::ScopedVirtualCamera;

constexpr int kWidth = 240, kHeight = 180;
constexpr size_t kPlane = size_t{kWidth} * kHeight;

// The four phase frames of measurement `m` as the camera's 12-bit words.
std::vector<uint16_t> rendered(const Virtual::SceneOptions& scene, double frequency,
                               uint64_t m = 0) {
    std::vector<uint16_t> words(4 * kPlane);
    Virtual::renderHqvgaCapture(scene, frequency, kWidth, kHeight, m, words.data());
    return words;
}

// Index of the first sample where two captures differ, or -1.
long firstDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    for (size_t j = 0; j < a.size() && j < b.size(); ++j)
        if (a[j] != b[j]) return static_cast<long>(j);
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

class UsbStandInTest : public ::testing::Test {
protected:
    // Opens the virtual camera with `config` (no file when empty) for
    // four-frame captures; the status of open.
    int open(const std::string& config) {
        sensor = makeUsbTransport(0, config.empty() ? std::string() : folder.write(config));
        int rc = sensor->open(info);
        sensor->frames_per_capture = 4;
        return rc;
    }
    int read() {
        capture.assign(4 * kPlane, 0);
        return sensor->readFrame(reinterpret_cast<uint8_t*>(capture.data()), &timestamp);
    }
    void TearDown() override {
        if (sensor) {
            sensor->stop();
            sensor->close();
        }
    }

    ScopedVirtualCamera virtual_camera{"pc"};
    ConfigFolder folder;
    std::unique_ptr<KelvoraTOFSensor> sensor;
    CameraInfo info{};
    std::vector<uint16_t> capture;
    uint64_t timestamp = 0;
};

TEST_F(UsbStandInTest, DefaultCameraStreamsTheSceneAtTheFarRange) {
    ASSERT_EQ(open(""), 0);
    EXPECT_EQ(info.width, 240u);
    EXPECT_EQ(info.height, 180u);
    EXPECT_EQ(info.bit_width, 12u);
    EXPECT_EQ(info.bpp, 2u);
    ASSERT_EQ(sensor->start(), 0);
    const auto expected = rendered({}, Virtual::kFreq37_5MHz);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(firstDifference(capture, expected), -1);
    const uint64_t first = timestamp;
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(firstDifference(capture, expected), -1);
    // Milliseconds; measurements of the default 30 per second are 33 or 34
    // apart, or a multiple when the reader fell behind.
    EXPECT_GE(timestamp - first, 33u) << first << " then " << timestamp;
}

TEST_F(UsbStandInTest, SampleWidthsComeBackAsTwelveBitWords) {
    const struct {
        int bits;
        uint32_t bpp;
        int lost_bits;  // low bits of the 12-bit word the narrower samples drop
    } cases[] = {{8, 1, 4}, {10, 2, 2}, {12, 2, 0}, {16, 2, 0}};
    for (const auto& c : cases) {
        ASSERT_EQ(open("bits=" + std::to_string(c.bits) + "\n"), 0) << c.bits;
        EXPECT_EQ(info.bit_width, static_cast<uint32_t>(c.bits));
        EXPECT_EQ(info.bpp, c.bpp);
        ASSERT_EQ(sensor->start(), 0);
        ASSERT_EQ(read(), 0);
        auto expected = rendered({}, Virtual::kFreq37_5MHz);
        for (uint16_t& w : expected) w = static_cast<uint16_t>(w >> c.lost_bits << c.lost_bits);
        EXPECT_EQ(firstDifference(capture, expected), -1) << c.bits << " bits";
        sensor->stop();
        sensor->close();
    }
}

TEST_F(UsbStandInTest, RangeRegistersChooseTheModulationFrequency) {
    ASSERT_EQ(open(""), 0);
    ASSERT_EQ(sensor->start(), 0);
    const struct {
        int range;
        double frequency;
    } cases[] = {{2000, Virtual::kFreq75MHz},
                 {4000, Virtual::kFreq37_5MHz},
                 {2000, Virtual::kFreq75MHz},
                 {3000, Virtual::kFreq37_5MHz}};
    for (const auto& c : cases) {
        ASSERT_EQ(sensor->setControl(CameraCtrl::RANGE, c.range), 0);
        ASSERT_EQ(read(), 0);
        EXPECT_EQ(firstDifference(capture, rendered({}, c.frequency)), -1) << "range " << c.range;
    }
}

TEST_F(UsbStandInTest, InjectedFaultsFailOrRestartTheCapture) {
    // With noise every measurement differs, so the capture shows which
    // measurement it was assembled from.
    const Virtual::SceneOptions noisy{0.0, 20.0};
    const struct {
        const char* fault;
        int first_status;
    } cases[] = {
        {"timeout_at=2", -1},     // frame 1 lost: the capture fails
        {"wrong_size_at=3", -1},  // frame 2 refused: the capture fails
        {"run_break_at=3", 0},    // frames 2 and 3 late: the run restarts
    };
    for (const auto& c : cases) {
        ASSERT_EQ(open(std::string("fps=5\nnoise=20\n") + c.fault + "\n"), 0) << c.fault;
        ASSERT_EQ(sensor->start(), 0);
        int status = read();
        EXPECT_EQ(status, c.first_status) << c.fault;
        if (status != 0) {
            ASSERT_EQ(read(), 0) << c.fault;
        }
        // The frames left of measurement 0 never form a capture: the next
        // capture is the whole of measurement 1.
        EXPECT_EQ(firstDifference(capture, rendered(noisy, Virtual::kFreq37_5MHz, 1)), -1)
            << c.fault;
        sensor->stop();
        sensor->close();
    }
}

TEST_F(UsbStandInTest, SceneDepthComesFromTheEnvironmentOrTheFile) {
    {
        ScopedVirtualCamera with_depth("pc,sensor=hqvga,depth=1500");
        ASSERT_EQ(open(""), 0);
        ASSERT_EQ(sensor->start(), 0);
        ASSERT_EQ(read(), 0);
        EXPECT_EQ(firstDifference(capture, rendered({1500.0, 0.0}, Virtual::kFreq37_5MHz)), -1);
        sensor->stop();
        sensor->close();

        ASSERT_EQ(open("depth=900\n"), 0);
        ASSERT_EQ(sensor->start(), 0);
        ASSERT_EQ(read(), 0);
        EXPECT_EQ(firstDifference(capture, rendered({900.0, 0.0}, Virtual::kFreq37_5MHz)), -1);
        sensor->stop();
        sensor->close();
    }
    ScopedVirtualCamera bad("pc,depth=far");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open(""), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("depth"), std::string::npos);
}

// The board and the USB camera read the variable with one parser: every
// value the board refuses fails the USB camera's open with the board's own
// reason, and values the board takes open it.
TEST_F(UsbStandInTest, TheVariableMeansTheSameToTheBoardAndTheUsbCamera) {
    const char* texts[] = {
        "pc,fps=1.0",
        "pc,depth=0",
        "pc,depth=0x5DC",
        "pc,fps=fast",
        "beaglebone,depth=900",
        "pc,colour=red",
        "pc,noise=1e999",
        "pc,depth",
        "pc,depth=1500,fps=15,noise=2",
        "pc",
        "raspberry-pi-5,sensor=vga",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Virtual::VirtualBoardOptions options;
        std::string board_error;
        const bool board_takes = Virtual::parseVirtualBoardOptions(text, &options, &board_error);
        ScopedVirtualCamera value(text);
        ::testing::internal::CaptureStderr();
        const int rc = open("");
        const std::string message = ::testing::internal::GetCapturedStderr();
        if (board_takes) {
            EXPECT_EQ(rc, 0) << message;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(message.find(board_error), std::string::npos) << message;
        }
        sensor->close();
    }
}

TEST_F(UsbStandInTest, BadConfigurationIsRefusedNamingTheLine) {
    const struct {
        const char* text;
        const char* where;  // expected in the message after the path
    } cases[] = {
        {"width=0\n", ":1: 'width'"},
        {"# camera\n\nheight=70000\n", ":3: 'height'"},
        {"bits=17\n", ":1: 'bits'"},
        {"bits=twelve\n", ":1: 'bits'"},
        {"fps=0.5\n", ":1: 'fps'"},
        {"fps=1e999\n", ":1: 'fps'"},
        {"depth=-5\n", ":1: 'depth'"},
        {"noise=nan\n", ":1: 'noise'"},
        {"width=240x\n", ":1: 'width'"},
        {"timeout_at=1,,2\n", ":1: 'timeout_at'"},
        {"run_break_at=0\n", ":1: 'run_break_at'"},
        {"wrong_size_at=-1\n", ":1: 'wrong_size_at'"},
        {"colour=blue\n", ":1: 'colour'"},
        {"width 240\n", ":1: expected key=value"},
        {"=5\n", ":1: ''"},
    };
    for (const auto& c : cases) {
        const std::string path = folder.write(c.text);
        sensor = makeUsbTransport(0, path);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sensor->open(info), -1) << c.text;
        const std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(path + c.where), std::string::npos) << message;
    }
    for (const char* path : {"/nonexistent/camera.txt", "/nonexistent/camera.bin"}) {
        sensor = makeUsbTransport(0, path);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sensor->open(info), -1) << path;
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(path), std::string::npos);
    }
    sensor.reset();
}

// The stand-in reads at most 1 MiB of a configuration: a longer file, or an
// endless device handed to it directly, is refused without growing the
// process.
TEST_F(UsbStandInTest, ConfigurationReadsStopAtOneMebibyte) {
    std::string fits(1 << 20, '#');
    fits.back() = '\n';
    EXPECT_EQ(open(fits), 0) << "exactly 1 MiB of comments is a configuration";
    sensor->close();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open(fits + "\n"), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("larger than 1048576 bytes"),
              std::string::npos);
    sensor.reset();

    std::string why;
    auto sdk = loadUsbSdk(&why);
    ASSERT_NE(sdk, nullptr) << why;
    const UsbSdkFunctions& f = sdk->functions();
    KelvoraUsbOpenParams params{};
    f.default_param(&params);
    params.config_file = "/dev/zero";
    KelvoraUsbHandle handle = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(f.open_camera(&handle, &params), 0);
    ::testing::internal::GetCapturedStderr();
    if (handle) f.close_camera(handle);
}

TEST_F(UsbStandInTest, OneByteSamplesBelowEightBitsAreRefused) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open("bits=6\n"), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("fewer than 8 bits"),
              std::string::npos);
}

TEST_F(UsbStandInTest, ConfiguredSizeAndCommentsAreHonoured) {
    ASSERT_EQ(open("# a wider sensor\n width = 320 \nheight=240  # rows\n\n"), 0);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    sensor->frames_per_capture = 1;
    ASSERT_EQ(sensor->start(), 0);
    std::vector<uint16_t> frame(320 * 240);
    ASSERT_EQ(sensor->readFrame(reinterpret_cast<uint8_t*>(frame.data()), &timestamp), 0);
    std::vector<uint16_t> phases(4 * frame.size());
    Virtual::renderHqvgaCapture({}, Virtual::kFreq37_5MHz, 320, 240, 0, phases.data());
    phases.resize(frame.size());
    EXPECT_EQ(firstDifference(frame, phases), -1);
}

}  // namespace
}  // namespace Kelvora
