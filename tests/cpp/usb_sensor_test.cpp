// The USB transport against a scripted SDK: what it hands the SDK at open,
// how it turns SDK frames into captures, and what it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sensor/KelvoraTOFUSBSensor.hpp"
#include "sensor/transport_factory.hpp"
#include "sensor/usb_sdk.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/temp_work_dir.hpp"

namespace Kelvora {
namespace {

// Runs KelvoraTOFUSBSensor on a table of plain functions that answer from a ScriptedSdk. Those
// functions carry no context of their own, so they reach the script through g_sdk, which the
// fixture points at its own member during a test. A test sets the configuration, status values and
// queued frames first, then calls open, start and readFrame, and finally compares the results with
// what the script recorded. Captured frames are lent out one at a time: captureImage marks one as
// held and freeImage must release it before the next capture.
constexpr const char* kDefaultFile = "sdk-default";
// Neither 0 nor 1, so a flag left at the default can be told from one derived from the file name.
constexpr uint8_t kDefaultBinaryFlag = 7;

// One answer of captureImage. The tests fill it by position, so the order of the fields matters.
// With a non-zero status the stamp and data are ignored.
struct ScriptedFrame {
    int status = 0;
    uint64_t timestamp = 0;
    std::vector<uint8_t> data;
    // The image then reports the full data size but carries a null pointer.
    bool null_data = false;
    int wait_ms = 0;  // how long the call takes before it answers
};

// What the scripted SDK answers, and what it saw.
struct ScriptedSdk {
    // Four samples by one row at 12 bits, so a frame is 8 bytes unless a test changes this.
    KelvoraUsbCameraConfig config{4, 1, 12, {}};
    int open_status = 0, init_status = 0, start_status = 0;
    bool null_handle = false;
    std::deque<ScriptedFrame> frames;

    // Kept as a pointer to compare identity with kDefaultFile; null means that openCamera was not
    // reached.
    const char* seen_file = nullptr;
    // A copy of the text, readable even after the transport's own string is gone.
    std::string seen_path;
    uint8_t seen_binary = 0;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // Owns the bytes image->data points to. They must stay in place until the transport has copied
    // them and called freeImage.
    std::vector<uint8_t> held;
    bool holding = false;
    int captures = 0, frees = 0, closes = 0, starts = 0, stops = 0;
};

// Must point to a live script before any scripted function other than defaultParam runs.
ScriptedSdk* g_sdk = nullptr;
int g_handle_tag;  // the scripted camera's handle points here

int defaultParam(KelvoraUsbOpenParams* p) {
    std::memset(p, 0, sizeof *p);
    p->config_file = kDefaultFile;
    p->binary_config = kDefaultBinaryFlag;
    return 0;
}
// Records its parameters before it can fail, so refused opens can be inspected too. On failure the
// handle is left unwritten, while null_handle gives the other case: success without a handle.
int openCamera(KelvoraUsbHandle* handle, KelvoraUsbOpenParams* p) {
    g_sdk->seen_file = p->config_file;
    // Compares addresses, not text: only a path put in by the transport is copied, and with the
    // default file seen_path keeps its earlier value.
    if (p->config_file && p->config_file != kDefaultFile) g_sdk->seen_path = p->config_file;
    g_sdk->seen_binary = p->binary_config;
    if (g_sdk->open_status != 0) return g_sdk->open_status;
    *handle = g_sdk->null_handle ? nullptr : &g_handle_tag;
    return 0;
}
int initCamera(KelvoraUsbHandle) {
    return g_sdk->init_status;
}
int getCameraConfig(KelvoraUsbHandle, KelvoraUsbCameraConfig* c) {
    *c = g_sdk->config;
    return 0;
}
int startCamera(KelvoraUsbHandle) {
    ++g_sdk->starts;
    return g_sdk->start_status;
}
int stopCamera(KelvoraUsbHandle) {
    ++g_sdk->stops;
    return 0;
}
// Takes one queued answer per call and checks the transport's side of the contract: the right
// handle, a 2000 ms time-out and no frame still held.
int captureImage(KelvoraUsbHandle h, KelvoraUsbImage* image, int timeout_ms) {
    EXPECT_EQ(h, &g_handle_tag);
    EXPECT_EQ(timeout_ms, 2000);
    EXPECT_FALSE(g_sdk->holding) << "a frame was captured before the previous one was freed";
    // Counts failed calls as well, so captures equals frees only when every call delivered a
    // frame.
    ++g_sdk->captures;
    // An exhausted script fails at once instead of waiting, so a read that asks for too many
    // frames ends with an error and does not hang.
    if (g_sdk->frames.empty()) return -1;
    ScriptedFrame f = std::move(g_sdk->frames.front());
    // Removed before the status is looked at, so a failing entry is also used up and the next call
    // gets the next answer.
    g_sdk->frames.pop_front();
    if (f.wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.wait_ms));
    // A failed call lends nothing out: holding stays false and no freeImage is due.
    if (f.status != 0) return f.status;
    // The bytes move into held before their address is taken; a pointer into the local frame would
    // dangle after the return.
    g_sdk->held = std::move(f.data);
    g_sdk->holding = true;
    std::memset(image, 0, sizeof *image);
    image->timestamp = f.timestamp;
    image->data_size = static_cast<uint32_t>(g_sdk->held.size());
    image->data = f.null_data ? nullptr : g_sdk->held.data();
    return 0;
}
// A frame with a null data pointer was still handed out and must be freed like any other.
int freeImage(KelvoraUsbHandle, KelvoraUsbImage image) {
    EXPECT_TRUE(g_sdk->holding);
    EXPECT_TRUE(image.data == g_sdk->held.data() || image.data == nullptr);
    g_sdk->holding = false;
    ++g_sdk->frees;
    return 0;
}
int closeCamera(KelvoraUsbHandle h) {
    EXPECT_EQ(h, &g_handle_tag);
    ++g_sdk->closes;
    return 0;
}
// Keeps the writes in call order, so a comparison with a register table also checks the sequence.
int writeSensorReg(KelvoraUsbHandle, uint32_t reg, uint32_t value) {
    g_sdk->writes.emplace_back(reg, value);
    return 0;
}

// fromTable returns null when an entry point is unset, so a slot added to UsbSdkFunctions needs a
// scripted function here too.
std::shared_ptr<const UsbSdk> scriptedTable() {
    UsbSdkFunctions f;
    f.default_param = defaultParam;
    f.open_camera = openCamera;
    f.init_camera = initCamera;
    f.get_camera_config = getCameraConfig;
    f.start_camera = startCamera;
    f.stop_camera = stopCamera;
    f.capture_image = captureImage;
    f.free_image = freeImage;
    f.close_camera = closeCamera;
    f.write_sensor_reg = writeSensorReg;
    return UsbSdk::fromTable(f);
}

// A two-byte frame whose every sample is `value`.
std::vector<uint8_t> frameOf(size_t samples, uint16_t value) {
    std::vector<uint8_t> data(2 * samples);
    for (size_t j = 0; j < samples; ++j) std::memcpy(&data[2 * j], &value, 2);
    return data;
}

// Reads the bytes in native order, as frameOf wrote them; an odd last byte would be dropped.
std::vector<uint16_t> wordsOf(const std::vector<uint8_t>& bytes) {
    std::vector<uint16_t> words(bytes.size() / 2);
    std::memcpy(words.data(), bytes.data(), words.size() * 2);
    return words;
}

// Each test gets a new fixture, and with it a fresh script and counters at zero.
class UsbSensorTest : public ::testing::Test {
protected:
    void SetUp() override { g_sdk = &sdk; }
    // Sensors are locals of the test body and are destroyed before this runs, so a close made by
    // their destructor still finds the script.
    void TearDown() override { g_sdk = nullptr; }

    std::unique_ptr<KelvoraTOFUSBSensor> makeSensor(const std::string& path = "") {
        return std::make_unique<KelvoraTOFUSBSensor>(0, path, scriptedTable());
    }
    // An opened, streaming transport for the scripted camera.
    std::unique_ptr<KelvoraTOFUSBSensor> streamingSensor(int frames_per_capture) {
        // The checks are EXPECT because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        auto sensor = makeSensor();
        CameraInfo info{};
        EXPECT_EQ(sensor->open(info), 0);
        // Set after open and before start, the order in which the tests rely on it.
        sensor->frames_per_capture = frames_per_capture;
        EXPECT_EQ(sensor->start(), 0);
        return sensor;
    }
    // Uses the configuration as it is now, so a test must change sdk.config before it calls
    // script().
    size_t samples() const { return size_t{sdk.config.width} * sdk.config.height; }
    void script(uint64_t timestamp, uint16_t value) {
        sdk.frames.push_back({0, timestamp, frameOf(samples(), value), false});
    }

    ScriptedSdk sdk;
};

// Only the exact lower-case ending counts: "camera.BIN" gives 0 and ".bin" alone gives 1. "bin"
// and "a.b" are shorter than the four-character suffix and must not be read before their start.
TEST_F(UsbSensorTest, BinaryFlagFollowsLowerCaseBinSuffix) {
    const struct {
        const char* path;
        uint8_t binary;
    } cases[] = {
        {"/etc/kelvora/camera.bin", 1}, {".bin", 1},       {"camera.BIN", 0}, {"camera.Bin", 0},
        {"camera.bin.txt", 0},          {"camera.ini", 0}, {"bin", 0},        {"a.b", 0},
    };
    // None of the names exists here (a directory "bin" would be refused).
    Kelvora::Testing::TempWorkDir dir;
    for (const auto& c : cases) {
        auto sensor = makeSensor(c.path);
        CameraInfo info{};
        EXPECT_EQ(sensor->open(info), 0) << c.path;
        EXPECT_EQ(sdk.seen_path, c.path);
        EXPECT_EQ(sdk.seen_binary, c.binary) << c.path;
    }
}

// Endless or blocking files never reach the SDK, which would read them to
// their end.
TEST_F(UsbSensorTest, AConfigurationPathThatIsNotARegularFileIsRefusedBeforeTheSdk) {
    // With no writer at the other end, an ordinary open of this FIFO for reading would block.
    const std::string fifo = ::testing::TempDir() + "usb-config-fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), fifo, ::testing::TempDir()}) {
        SCOPED_TRACE(path);
        // Clears seen_file from the previous path; g_sdk stays valid because the object is
        // assigned in place.
        sdk = ScriptedSdk{};
        auto sensor = makeSensor(path);
        CameraInfo info{};
        Kelvora::Testing::DiagnosticsCapture diagnostics;
        EXPECT_EQ(sensor->open(info), -1);
        EXPECT_EQ(diagnostics.take(),
                  "USB camera: the configuration file '" + path + "' is not a regular file\n");
        EXPECT_EQ(sdk.seen_file, nullptr) << "the SDK was asked to open it";
    }
    ::unlink(fifo.c_str());
}

TEST_F(UsbSensorTest, EmptyPathKeepsTheSdkDefaults) {
    auto sensor = makeSensor();
    CameraInfo info{};
    ASSERT_EQ(sensor->open(info), 0);
    // Compares the two pointers, so an equal text at another address would not pass.
    EXPECT_EQ(sdk.seen_file, kDefaultFile);
    EXPECT_EQ(sdk.seen_binary, kDefaultBinaryFlag);
}

// Samples are scaled to 12 bits by shifting. At 8 bits 0x7f moves up four places to 0x7f0, at 10
// bits 0x3ff moves up two to 0xffc, and at 16 bits 0x001f moves down four to 0x001, losing its low
// bits. 12-bit samples stay as they are.
TEST_F(UsbSensorTest, SamplesBecomeTwelveBitWords) {
    const struct {
        uint8_t bits;
        uint32_t bpp;
        std::vector<uint8_t> data;  // SDK frame bytes, native order
        std::vector<uint16_t> expected;
    } cases[] = {
        {8, 1, {0x00, 0x01, 0x7f, 0xff}, {0x000, 0x010, 0x7f0, 0xff0}},
        {10, 2, frameOf(4, 0x3ff), {0xffc, 0xffc, 0xffc, 0xffc}},
        {12, 2, frameOf(4, 0xabc), {0xabc, 0xabc, 0xabc, 0xabc}},
        {16, 2, frameOf(4, 0xffff), {0xfff, 0xfff, 0xfff, 0xfff}},
        {16, 2, frameOf(4, 0x001f), {0x001, 0x001, 0x001, 0x001}},
    };
    for (const auto& c : cases) {
        sdk.config = {4, 1, c.bits, {}};
        sdk.frames.push_back({0, 500, c.data, false});
        auto sensor = makeSensor();
        CameraInfo info{};
        info.index = 3;
        ASSERT_EQ(sensor->open(info), 0);
        EXPECT_EQ(info.width, 4u);
        EXPECT_EQ(info.height, 1u);
        EXPECT_EQ(info.bit_width, c.bits);
        EXPECT_EQ(info.bpp, c.bpp) << "bits " << int{c.bits};
        CameraInfo copy = sensor->getCameraInfo();
        // The stored copy must match what open gave the caller byte for byte, including the index
        // set before the call.
        EXPECT_EQ(std::memcmp(&copy, &info, sizeof info), 0);

        ASSERT_EQ(sensor->start(), 0);
        // Four samples at two bytes each: 8-bit input also leaves as 16-bit words. One queued
        // frame is enough because frames_per_capture keeps its default of one here.
        std::vector<uint8_t> capture(8, 0xee);
        uint64_t t = 0;
        ASSERT_EQ(sensor->readFrame(capture.data(), &t), 0) << "bits " << int{c.bits};
        EXPECT_EQ(wordsOf(capture), c.expected) << "bits " << int{c.bits};
        EXPECT_EQ(t, 500u);
    }
}

// Bit depths of 0, 1, 7, 17 and 255 are refused, and so is a zero width or height. In the last
// case 65536 x 65536 is 2^32, which wraps to 0 in 32-bit arithmetic, so the size must be checked
// without that overflow.
TEST_F(UsbSensorTest, UnstreamableFormatsAreRefusedAtOpen) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    const KelvoraUsbCameraConfig cases[] = {
        {4, 1, 7, {}},   {4, 1, 1, {}},  {4, 1, 0, {}},  {4, 1, 17, {}},
        {4, 1, 255, {}}, {0, 1, 12, {}}, {4, 0, 12, {}}, {65536, 65536, 12, {}},
    };
    for (const auto& c : cases) {
        sdk.config = c;
        auto sensor = makeSensor();
        CameraInfo info{};
        // A marker value: a refused open must leave the caller's info alone.
        info.width = 11;
        diagnostics.clear();
        EXPECT_EQ(sensor->open(info), -1)
            << c.width << " x " << c.height << ", " << int{c.bits_per_sample} << " bits";
        EXPECT_NE(diagnostics.take().find("USB camera"), std::string::npos);
        EXPECT_EQ(info.width, 11u);
        EXPECT_EQ(sensor->close(), 0);
    }
    // One close for each of the eight cases. The camera was opened before its format was refused,
    // so its handle has to be given back, and the sensor's destructor must not close it again.
    EXPECT_EQ(sdk.closes, 8);
}

// A step of up to 5 continues a run; a larger step or one backwards starts a new run at the
// current frame. In the first case 102 to 110 is a step of 8, so three frames are dropped and 110
// to 113 form the capture. In the fourth, 101 to 99 goes back and the run restarts at 99. The
// capture takes the stamp of its last frame.
TEST_F(UsbSensorTest, CaptureIsARunOfCloseTimeStamps) {
    const struct {
        std::vector<uint64_t> stamps;
        std::vector<uint16_t> captured;  // one sample per frame, the frame's stamp
        uint64_t timestamp;
    } cases[] = {
        {{100, 101, 102, 110, 111, 112, 113}, {110, 111, 112, 113}, 113},
        {{100, 105, 110, 115}, {100, 105, 110, 115}, 115},
        {{100, 106, 107, 108, 109}, {106, 107, 108, 109}, 109},
        {{100, 101, 99, 100, 101, 102}, {99, 100, 101, 102}, 102},
        {{5, 6, 7, 8}, {5, 6, 7, 8}, 8},
    };
    // With one sample per frame, each word of the capture shows which frame it came from.
    sdk.config = {1, 1, 12, {}};
    for (const auto& c : cases) {
        sdk.frames.clear();
        for (uint64_t s : c.stamps) script(s, static_cast<uint16_t>(s));
        auto sensor = streamingSensor(4);
        std::vector<uint8_t> capture(8);
        uint64_t t = 0;
        // The script is shared by all cases and its counters keep rising, so only the difference
        // belongs to this read.
        const int frees_before = sdk.frees;
        ASSERT_EQ(sensor->readFrame(capture.data(), &t), 0);
        EXPECT_EQ(wordsOf(capture), c.captured) << "first stamp " << c.stamps[0];
        EXPECT_EQ(t, c.timestamp);
        // Frames dropped at a restart must be freed as well: seven in the first case, though only
        // four are delivered.
        EXPECT_EQ(sdk.frees - frees_before, static_cast<int>(c.stamps.size()));
        EXPECT_TRUE(sdk.frames.empty());
    }
}

// Frames that never come close enough together to form a run would keep the
// capture thread taking them for as long as the camera sends them, so that
// the stream could never be stopped; the read gives up after four captures'
// worth of frames and leaves the rest to the next read.
TEST_F(UsbSensorTest, StampsThatNeverFormARunFailTheReadInBoundedTime) {
    sdk.config = {1, 1, 12, {}};
    // Stamps 10 apart exceed the allowed step of 5, so each frame starts a new run.
    for (uint64_t k = 0; k < 100; ++k) script(1000 + 10 * k, static_cast<uint16_t>(k));
    auto sensor = streamingSensor(4);
    std::vector<uint8_t> capture(8);
    uint64_t t = 0;
    EXPECT_EQ(sensor->readFrame(capture.data(), &t), -1);
    // Four captures of four frames each, out of the 100 queued.
    EXPECT_EQ(sdk.captures, 16) << "frames taken by one read";
    EXPECT_EQ(sdk.frees, sdk.captures);
    EXPECT_FALSE(sdk.holding);

    // A run that follows is read as usual.
    sdk.frames.clear();
    for (uint64_t s : {5000, 5001, 5002, 5003}) script(s, static_cast<uint16_t>(s));
    ASSERT_EQ(sensor->readFrame(capture.data(), &t), 0);
    // 5000 is above the 12-bit maximum of 4095 and still comes through unchanged, so 12-bit input
    // is copied without a mask.
    EXPECT_EQ(wordsOf(capture), (std::vector<uint16_t>{5000, 5001, 5002, 5003}));
    EXPECT_EQ(t, 5003u);
}

// The size has to match exactly. A frame here is 4 x 2 samples, or 16 bytes, and the second frame
// of the capture arrives with 15, 17, 24 (one row too many) or 0 bytes.
TEST_F(UsbSensorTest, FrameOfWrongSizeIsRefusedUncopied) {
    sdk.config = {4, 2, 12, {}};
    const size_t len = 2 * samples();
    for (size_t size : {len - 1, len + 1, len + 2 * 4, size_t{0}}) {
        sdk.frames.clear();
        script(100, 0x123);
        sdk.frames.push_back({0, 101, std::vector<uint8_t>(size, 0x55), false});
        auto sensor = streamingSensor(2);
        // Two frames' room and a guard that must stay untouched.
        std::vector<uint8_t> capture(2 * len + 16, 0xee);
        uint64_t t = 0;
        EXPECT_EQ(sensor->readFrame(capture.data(), &t), -1) << "size " << size;
        EXPECT_FALSE(sdk.holding) << "the refused frame was not freed";
        // The good first frame is already in the caller's buffer when the read fails, so a failed
        // read can leave part of a capture behind.
        EXPECT_EQ(wordsOf(capture)[0], 0x123);
        // Bytes 16 to 31 are the second frame's place and 32 to 47 the guard; neither may be
        // written.
        for (size_t j = len; j < capture.size(); ++j)
            ASSERT_EQ(capture[j], 0xee) << "byte " << j << " written for size " << size;
    }
}

TEST_F(UsbSensorTest, FrameWithoutDataIsRefused) {
    // The reported size is right, so the null pointer alone is the reason for the refusal.
    sdk.frames.push_back({0, 100, frameOf(samples(), 1), true});
    auto sensor = streamingSensor(1);
    std::vector<uint8_t> capture(2 * samples());
    uint64_t t = 0;
    EXPECT_EQ(sensor->readFrame(capture.data(), &t), -1);
    EXPECT_EQ(sdk.frees, 1);
}

// A failure in mid-capture drops the frames gathered so far. The first read takes stamp 100 and
// then fails; the second starts from nothing and delivers 140 to 143.
TEST_F(UsbSensorTest, TimedOutCaptureIsNotDeliveredAsNew) {
    script(100, 1);
    sdk.frames.push_back({-1, 0, {}, false});
    for (uint64_t s : {140, 141, 142, 143}) script(s, 2);
    auto sensor = streamingSensor(4);
    std::vector<uint8_t> capture(8 * samples());
    uint64_t t = 0;
    EXPECT_EQ(sensor->readFrame(capture.data(), &t), -1);
    EXPECT_FALSE(sdk.holding);
    ASSERT_EQ(sensor->readFrame(capture.data(), &t), 0);
    EXPECT_EQ(t, 143u);
    // All 16 words are 2, so nothing of the frame with value 1 is left in the buffer.
    EXPECT_EQ(wordsOf(capture), std::vector<uint16_t>(4 * samples(), 2));
}

// A capture call that fails without waiting for a frame says the SDK has
// none to wait for: the camera left the bus. One that waited out its
// time-out, and a frame the transport refuses, are no sign of that.
TEST_F(UsbSensorTest, ACaptureCallThatFailsAtOnceMeansTheCameraIsGone) {
    // The order of the steps matters: the good frame has to clear the state set by the first
    // failure, and the two later failures then show that they do not set it again.
    struct Step {
        const char* what;
        ScriptedFrame frame;
        int status;
        bool gone;
    };
    const Step steps[] = {
        {"a call that fails at once", {-1, 0, {}, false}, -1, true},
        {"a good frame", {0, 100, frameOf(samples(), 1), false}, 0, false},
        {"a call that fails after its time-out",
         {-1, 0, {}, false, KelvoraTOFUSBSensor::kGoneWithinMs + 50},
         -1,
         false},
        {"a frame of the wrong size", {0, 101, std::vector<uint8_t>(3, 0), false}, -1, false},
    };
    // With one frame per capture, each read uses up exactly one step.
    for (const Step& step : steps) sdk.frames.push_back(step.frame);
    auto sensor = streamingSensor(1);
    std::vector<uint8_t> capture(2 * samples());
    uint64_t t = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(sensor->readFrame(capture.data(), &t), step.status) << step.what;
        EXPECT_EQ(sensor->deviceGone(), step.gone) << step.what;
    }
}

TEST_F(UsbSensorTest, ReadWithoutStreamFails) {
    script(100, 1);
    auto sensor = streamingSensor(1);
    ASSERT_EQ(sensor->stop(), 0);
    std::vector<uint8_t> capture(2 * samples());
    uint64_t t = 0;
    EXPECT_EQ(sensor->readFrame(capture.data(), &t), -1);
    // The read is refused before the SDK is asked, and the queued frame stays where it is.
    EXPECT_EQ(sdk.captures, 0);
}

TEST_F(UsbSensorTest, StartTwiceFailsUntilStopped) {
    auto sensor = makeSensor();
    CameraInfo info{};
    ASSERT_EQ(sensor->open(info), 0);
    EXPECT_EQ(sensor->start(), 0);
    EXPECT_EQ(sensor->start(), -1);
    // The second start is turned away by the transport itself and does not reach the SDK.
    EXPECT_EQ(sdk.starts, 1);
    EXPECT_EQ(sensor->stop(), 0);

    // A start the SDK refused still counts as started.
    sdk.start_status = 3;
    EXPECT_EQ(sensor->start(), -1);
    sdk.start_status = 0;
    EXPECT_EQ(sensor->start(), -1);
    // Only the first start and the refused one reached the SDK. The last attempt was stopped by
    // the started state, which stop() has to clear even after a refusal.
    EXPECT_EQ(sdk.starts, 2);
    EXPECT_EQ(sensor->stop(), 0);
    EXPECT_EQ(sensor->start(), 0);
    EXPECT_EQ(sdk.stops, 2);
}

// Only 2000 selects the near table; 3000 and 0 both fall to the far one. The four registers must
// be written in the listed order.
TEST_F(UsbSensorTest, RangeWritesItsRegisterTableAndNothingElseIsHandled) {
    using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
    const Writes near{{0x216c, 0x08}, {0x2179, 0x0a}, {0x217a, 0x0e}, {0x217b, 0x12}};
    const Writes far{{0x216c, 0x10}, {0x2179, 0x0e}, {0x217a, 0x16}, {0x217b, 0x1e}};
    auto sensor = makeSensor();
    CameraInfo info{};
    ASSERT_EQ(sensor->open(info), 0);
    const struct {
        int range;
        const Writes& table;
    } cases[] = {{2000, near}, {4000, far}, {3000, far}, {0, far}};
    for (const auto& c : cases) {
        sdk.writes.clear();
        EXPECT_EQ(sensor->setControl(CameraCtrl::RANGE, c.range), 0);
        EXPECT_EQ(sdk.writes, c.table) << "range " << c.range;
    }
    sdk.writes.clear();
    for (CameraCtrl ctrl :
         {CameraCtrl::EXPOSURE, CameraCtrl::MODE, CameraCtrl::FRAME_RATE, CameraCtrl::FMT_WIDTH}) {
        // For these controls a set returns 1 and a get returns 4, with the caller's value
        // untouched.
        EXPECT_EQ(sensor->setControl(ctrl, 100), 1);
        int value = 42;
        EXPECT_EQ(sensor->getControl(ctrl, &value), 4);
        EXPECT_EQ(value, 42);
    }
    int value = 42;
    // RANGE can be set on the transport but not read back from it.
    EXPECT_EQ(sensor->getControl(CameraCtrl::RANGE, &value), 4);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(sdk.writes.empty());
}

// The blocks share one script, so closes adds up across them: 0 after the refused open, 1 after
// the refused initialisation, 2 after the second open and 3 at the end.
TEST_F(UsbSensorTest, HandleIsClosedExactlyOnce) {
    {  // refused open: no handle, nothing to close, info untouched
        sdk.open_status = -5;
        auto sensor = makeSensor();
        CameraInfo info{};
        info.width = 9;
        EXPECT_EQ(sensor->open(info), -1);
        EXPECT_EQ(info.width, 9u);
        EXPECT_EQ(sensor->close(), 0);
        EXPECT_EQ(sdk.closes, 0);
        sdk.open_status = 0;
    }
    {  // an open that reports success without a handle
        sdk.null_handle = true;
        auto sensor = makeSensor();
        CameraInfo info{};
        EXPECT_EQ(sensor->open(info), -1);
        // A null handle counts as a failed open, so there is nothing to start.
        EXPECT_EQ(sensor->start(), -1);
        sdk.null_handle = false;
    }
    {  // refused initialisation: the camera stays open until close
        sdk.init_status = -1;
        auto sensor = makeSensor();
        CameraInfo info{};
        EXPECT_EQ(sensor->open(info), -1);
        EXPECT_EQ(sdk.closes, 0);
        EXPECT_EQ(sensor->close(), 0);
        // The second close still returns 0 but must not reach the SDK again.
        EXPECT_EQ(sensor->close(), 0);
        EXPECT_EQ(sdk.closes, 1);
        sdk.init_status = 0;
    }
    {  // a second open gives the first camera back
        auto sensor = makeSensor();
        CameraInfo info{};
        EXPECT_EQ(sensor->open(info), 0);
        EXPECT_EQ(sensor->open(info), 0);
        // Opening again closed the first handle; the second one is still open until the sensor
        // goes out of scope.
        EXPECT_EQ(sdk.closes, 2);
    }
    // ...and destruction closes what close() did not.
    EXPECT_EQ(sdk.closes, 3);
}

TEST(UsbSdkLoading, MissingLibraryFailsOpenWithOneLineNamingIt) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    const char* saved = std::getenv("KELVORA_VIRTUAL_CAMERA");
    // Copied because the pointer from getenv may no longer be valid once the environment changes.
    const std::string keep = saved ? saved : "";
    unsetenv("KELVORA_VIRTUAL_CAMERA");
    // Goes through the factory and the real library loader, not the scripted table, so g_sdk is
    // not needed.
    auto sensor = makeUsbTransport(0, "");
    CameraInfo info{};
    diagnostics.clear();
    EXPECT_EQ(sensor->open(info), -1);
    const std::string message = diagnostics.take();
    EXPECT_EQ(message.rfind("libkelvora_evk_sdk", 0), 0u) << message;
    // The first newline is also the last character, which makes the message exactly one line.
    EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
    EXPECT_EQ(sensor->start(), -1);
    EXPECT_EQ(sensor->close(), 0);
    // Restores the variable for the tests that run later in the same process; if it was unset
    // before, it stays unset.
    if (saved) setenv("KELVORA_VIRTUAL_CAMERA", keep.c_str(), 1);
}

}  // namespace
}  // namespace Kelvora
