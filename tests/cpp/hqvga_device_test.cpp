// The 240 x 180 device model: depth of known phase samples, sample decoding,
// the raw interleave, plane sizes and controls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "device/KelvoraDeviceHQVGA.hpp"
#include "device/hqvga_depth.hpp"
#include "sensor/KelvoraTOFSensor.hpp"
#include "virtual/board/scene.hpp"

namespace Kelvora {
namespace {

using hqvga::kPixels;
using hqvga::kWidth;

// Records what reaches the transport and answers getControl with a fixed reply.
class RecordingSensor final : public KelvoraTOFSensor {
public:
    int open(CameraInfo&) override { return 0; }
    int close() override { return 0; }
    int start() override { return 0; }
    int stop() override { return 0; }
    CameraInfo getCameraInfo() override { return CameraInfo{}; }
    int readFrame(uint8_t*, uint64_t*) override { return 0; }
    // Counts the call and reports success, so a control wrongly passed on would show twice: in
    // set_calls, and as a 0 where the test expects the model to answer 1.
    int setControl(CameraCtrl, int) override {
        ++set_calls;
        return 0;
    }
    // Writes the value even though the default status is an error, so the test can tell that the
    // model hands back both the transport's value and its status unchanged.
    int getControl(CameraCtrl ctrl, int* value) override {
        last_get = ctrl;
        *value = reply_value;
        return reply_status;
    }

    int set_calls = 0;
    // Starts as RANGE, which is not among the controls the test forwards, so even the first
    // forwarded one has to change it.
    CameraCtrl last_get = CameraCtrl::RANGE;
    int reply_value = 1234;
    int reply_status = KelvoraSystemError;
};

// One capture: four phase frames of 16-bit words.
struct Capture {
    std::vector<uint16_t> words = std::vector<uint16_t>(hqvga::kPhaseFrames * kPixels);

    // The array reference lets a caller pass a braced list of four samples directly. The phase
    // frames lie one after another, so frame k starts at word k * kPixels.
    static Capture uniform(const uint16_t (&phase)[4]) {
        Capture c;
        for (int k = 0; k < hqvga::kPhaseFrames; ++k) {
            std::fill_n(c.words.begin() + k * kPixels, kPixels, phase[k]);
        }
        return c;
    }
    // A view into words in the host's byte order, valid only while this Capture lives and words is
    // not resized.
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(words.data()); }
};

// The planes start at -1, a value no case expects for depth or amplitude, so a pixel the kernel
// leaves unwritten fails the comparison.
struct Planes {
    std::vector<float> depth = std::vector<float>(kPixels, -1.0f);
    std::vector<float> amplitude = std::vector<float>(kPixels, -1.0f);
    std::vector<float> confidence = std::vector<float>(kPixels, -1.0f);
};

struct DepthCase {
    const char* name;
    std::vector<int> ranges;  // setControl(RANGE) calls, in order
    // Samples S0 to S3 before decoding; with no board shift a sample of 10 decodes to 160.
    uint16_t phase[4];
    float depth;
    float amplitude;
};

// Every pixel sees the same samples; the model's kernel and the reference
// must both give the exact expected values everywhere.
TEST(HqvgaDevice, DepthOfKnownPhases) {
    // At 4000, y is S2 - S0 and x is S3 - S1. Samples 0, 0, 10, 0 give y = 160 and x = 0, a
    // quarter turn, hence a quarter of 4000 mm and an amplitude of 160 / 2 = 80. At 2000 the same
    // samples are x = 160 and y = 0, so the depth is 0. After 2000 then 3000 the pairing is that
    // of 4000 but a full turn is still 2000 mm, so the quarter turn gives 500.
    const DepthCase cases[] = {
        {"identical phases", {}, {0x123, 0x123, 0x123, 0x123}, 0.0f, 0.0f},
        {"y 160 x 0 at 4000", {}, {0, 0, 10, 0}, 1000.0f, 80.0f},
        {"y 0 x -160 at 4000", {}, {0, 10, 0, 0}, 2000.0f, 80.0f},
        {"y -160 x 0 wraps at 4000", {}, {10, 0, 0, 0}, 3000.0f, 80.0f},
        {"2000 pairs S2 - S0 as x", {2000}, {0, 0, 10, 0}, 0.0f, 80.0f},
        {"2000 pairs S1 - S3 as y", {2000}, {0, 10, 0, 0}, 500.0f, 80.0f},
        {"3000 keeps 75 MHz, pairs as 4000", {2000, 3000}, {0, 0, 10, 0}, 500.0f, 80.0f},
        {"4000 after 2000 restores 37.5 MHz", {2000, 4000}, {0, 0, 10, 0}, 1000.0f, 80.0f},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new model, because the frequency depends on the ranges set before and
        // would carry over from one case to the next.
        KelvoraDeviceHQVGA model(UNKNOWN);
        for (int r : c.ranges) ASSERT_EQ(model.setControl(CameraCtrl::RANGE, r), 0);
        const Capture capture = Capture::uniform(c.phase);

        Planes fast, reference;
        ASSERT_TRUE(model.getPhaseImage(capture.bytes(), fast.depth.data(), fast.amplitude.data(),
                                        fast.confidence.data()));
        // The range and frequency are read back from the model, so the reference follows whatever
        // the setControl calls left behind. The shift is 0 because the UNKNOWN board does not
        // shift its samples.
        const hqvga::DepthSettings settings{model.setting.load().range,
                                            model.setting.load().mod_freq, 0};
        hqvga::computeDepthReference(
            capture.bytes(), settings,
            {reference.depth.data(), reference.amplitude.data(), reference.confidence.data()});

        // Both results are held against the table rather than against each other, so an error
        // shared by kernel and reference is still found. Confidence is expected to equal
        // amplitude.
        for (const Planes* p : {&fast, &reference}) {
            const char* which = p == &fast ? "model" : "reference";
            for (int i = 0; i < kPixels; ++i) {
                ASSERT_EQ(p->depth[i], c.depth) << which << " pixel " << i;
                ASSERT_EQ(p->amplitude[i], c.amplitude) << which << " pixel " << i;
                ASSERT_EQ(p->confidence[i], c.amplitude) << which << " pixel " << i;
            }
        }
    }
}

TEST(HqvgaDevice, RangeSelectsFrequencyOnlyFor2000And4000) {
    // A range other than 2000 or 4000 is stored but leaves the frequency as it was: 1000 on a new
    // model stays at 37.5 MHz, while 3000 after 2000 stays at 75 MHz.
    struct Case {
        std::vector<int> ranges;
        int32_t range;
        float mod_freq;
    } cases[] = {
        {{}, 4000, hqvga::kModFreq37_5MHz},           {{2000}, 2000, hqvga::kModFreq75MHz},
        {{2000, 3000}, 3000, hqvga::kModFreq75MHz},   {{2000, 1}, 1, hqvga::kModFreq75MHz},
        {{2000, 4000}, 4000, hqvga::kModFreq37_5MHz}, {{1000}, 1000, hqvga::kModFreq37_5MHz},
    };
    for (const Case& c : cases) {
        KelvoraDeviceHQVGA model(UNKNOWN);
        for (int r : c.ranges) ASSERT_EQ(model.setControl(CameraCtrl::RANGE, r), 0);
        int value = 0;
        EXPECT_EQ(model.getControl(CameraCtrl::RANGE, &value), 0);
        EXPECT_EQ(value, c.range);
        EXPECT_EQ(model.setting.load().mod_freq, c.mod_freq) << "after range " << c.range;
    }
    // No distance is no range: refused, and the setting stays.
    KelvoraDeviceHQVGA model(UNKNOWN);
    // Moves away from the initial 4000 first, so that a refused value which reset the range would
    // be noticed.
    ASSERT_EQ(model.setControl(CameraCtrl::RANGE, 2000), 0);
    for (int r : {0, -5, INT32_MIN})
        EXPECT_EQ(model.setControl(CameraCtrl::RANGE, r), KelvoraInvalidParameter) << r;
    EXPECT_EQ(model.setting.load().range, 2000);
}

// The decoded value of a captured word, as both conversions see it, on the
// boards that decide the shift.
TEST(HqvgaDevice, DecodesSamplesWithTheBoardsShift) {
    // The low 11 bits are a signed number, scaled by 16: 0x03FF is 1023 and gives 16368, 0x0400 is
    // -1024 and gives -16384, and bit 11 of 0x0800 is ignored. JETSON first shifts right by 4, so
    // 0xFFF0 becomes 0xFFF, whose low 11 bits are -1, giving -16. JETSON_NANO does not shift.
    const struct {
        uint16_t word;
        BoardKind board;
        int16_t decoded;
    } cases[] = {
        {0x0001, UNKNOWN, 16},      {0x03FF, UNKNOWN, 16368},  {0x0400, UNKNOWN, -16384},
        {0x07FF, UNKNOWN, -16},     {0x0800, UNKNOWN, 0},      {0x0010, UNKNOWN, 256},
        {0x0010, JETSON_NANO, 256}, {0x0010, JETSON, 16},      {0xFFF0, JETSON, -16},
        {0x000F, JETSON, 0},        {0x0800, RASPBERRY_PI, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "word 0x" << c.word << " board " << std::dec << c.board);
        KelvoraDeviceHQVGA model(c.board);
        const Capture capture = Capture::uniform({c.word, c.word, c.word, c.word});
        // The fill 0x5555 is 21845, above the largest decoded value of 16368, so a sample that was
        // not written cannot pass.
        std::vector<int16_t> raw(hqvga::kRawHeight * kWidth, 0x5555);
        ASSERT_TRUE(model.getRawImages(capture.bytes(), raw.data()));
        for (size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(raw[i], c.decoded) << "sample " << i;

        // Depth sees the same decoding: x = S3 - S1 = 0 - decoded.
        const Capture one = Capture::uniform({0, c.word, 0, 0});
        Planes p;
        model.getPhaseImage(one.bytes(), p.depth.data(), p.amplitude.data(), p.confidence.data());
        // With y = 0 the amplitude is half of |x|. The sign is lost here, but the raw check above
        // has already covered it.
        EXPECT_EQ(p.amplitude[0], std::abs(c.decoded) / 2.0f);
    }
}

TEST(HqvgaDevice, RawImageInterleavesPhaseFrameRows) {
    // Word of frame k, row r, column c: distinct for every (k, r) at a column.
    auto code = [](int k, int r, int c) { return (k + 4 * r + 7 * c) & 0x3FF; };
    // At one column k + 4 * r runs from 0 to 719, below 1024, so the mask keeps the words
    // distinct. It also keeps bit 10, the sign bit, clear, so each word decodes to 16 times
    // itself.
    Capture capture;
    for (int k = 0; k < 4; ++k) {
        for (int r = 0; r < hqvga::kHeight; ++r) {
            for (int c = 0; c < kWidth; ++c)
                capture.words[k * kPixels + r * kWidth + c] = code(k, r, c);
        }
    }
    KelvoraDeviceHQVGA model(UNKNOWN);
    std::vector<int16_t> raw(hqvga::kRawHeight * kWidth);
    ASSERT_TRUE(model.getRawImages(capture.bytes(), raw.data()));

    auto at = [&](int row, int c) { return raw[row * kWidth + c]; };
    // Output row n comes from phase frame n % 4, row n / 4. For row 5, column 17 the word is 1 + 4
    // + 119 = 124, which decodes to 1984.
    EXPECT_EQ(at(5, 17), 16 * code(1, 1, 17)) << "row 5 is row 1 of phase frame 1";
    EXPECT_EQ(at(719, 239), 16 * code(3, 179, 239)) << "row 719 is row 179 of phase frame 3";
    for (int row = 0; row < hqvga::kRawHeight; ++row) {
        for (int c = 0; c < kWidth; ++c) {
            ASSERT_EQ(at(row, c), 16 * code(row % 4, row / 4, c)) << "row " << row << " col " << c;
        }
    }
}

TEST(HqvgaDevice, FrameSizesAndLifecycle) {
    KelvoraDeviceHQVGA model(UNKNOWN);
    EXPECT_EQ(model.getDeviceType(), HQVGA);
    // Zeroed so that the sizes checked below must have been written by the model. The raw height
    // is four phase frames of 180 rows, 720.
    FrameSize raw{0, 0, 0}, depth{0, 0, 0};
    model.getFrameSize(&raw, &depth, CameraInfo{});
    EXPECT_EQ(raw.kind, 2);
    EXPECT_EQ(raw.width, 240);
    EXPECT_EQ(raw.height, 720);
    EXPECT_EQ(depth.kind, 2);
    EXPECT_EQ(depth.width, 240);
    EXPECT_EQ(depth.height, 180);
    EXPECT_EQ(model.init(nullptr), 0);
    EXPECT_EQ(model.preStart(), 0);
    EXPECT_EQ(model.postStart(), 0);
    EXPECT_EQ(model.stop(), 0);
    EXPECT_EQ(model.close(), 0);
}

TEST(HqvgaDevice, OnlyRangeIsKeptOtherControlsGoToTheTransport) {
    // Declared before the model, so it is destroyed after it and the pointer the model keeps stays
    // valid.
    RecordingSensor sensor;
    KelvoraDeviceHQVGA model(JETSON);
    ASSERT_EQ(model.init(&sensor), 0);
    EXPECT_EQ(model.sensor, &sensor);

    const CameraCtrl others[] = {
        CameraCtrl::FMT_WIDTH,  CameraCtrl::FMT_HEIGHT,      CameraCtrl::MODE,
        CameraCtrl::FRAME_MODE, CameraCtrl::EXPOSURE,        CameraCtrl::FRAME_RATE,
        CameraCtrl::SKIP_FRAME, CameraCtrl::AUTO_FRAME_RATE, static_cast<CameraCtrl>(99),
    };
    for (CameraCtrl ctrl : others) {
        SCOPED_TRACE(testing::Message() << "control " << static_cast<int>(ctrl));
        // The answer 1 differs from the 0 of a control the model keeps. Reading is not symmetric
        // to writing: getControl below does go to the transport.
        for (int value : {0, 30, 2000}) EXPECT_EQ(model.setControl(ctrl, value), 1);
        int value = 0;
        EXPECT_EQ(model.getControl(ctrl, &value), KelvoraSystemError);
        EXPECT_EQ(value, 1234);
        EXPECT_EQ(sensor.last_get, ctrl);
    }
    EXPECT_EQ(sensor.set_calls, 0) << "no control may reach the transport's setControl";
    EXPECT_EQ(model.setting.load().range, 4000);

    // Set to something other than RANGE, so that a RANGE query reaching the transport would
    // overwrite it.
    sensor.last_get = CameraCtrl::MODE;
    EXPECT_EQ(model.setControl(CameraCtrl::RANGE, 3000), 0);
    int value = 0;
    EXPECT_EQ(model.getControl(CameraCtrl::RANGE, &value), 0);
    EXPECT_EQ(value, 3000);
    EXPECT_EQ(sensor.last_get, CameraCtrl::MODE) << "RANGE is answered by the model";

    const char* text = "untouched";
    EXPECT_EQ(model.setControlExt(CameraCtrl::CONFIG_DIR_EXT, "/tmp"), 1);
    // The text pointer must stay as it was, so a caller may preset a default before asking.
    EXPECT_EQ(model.getControlExt(CameraCtrl::CONFIG_DIR_EXT, &text), 1);
    EXPECT_STREQ(text, "untouched");
}

TEST(HqvgaDevice, ForwardedControlWithoutTransportFails) {
    KelvoraDeviceHQVGA model(UNKNOWN);
    ASSERT_EQ(model.init(nullptr), 0);
    // A marker value: on failure the caller's variable must not be written.
    int value = 77;
    EXPECT_EQ(model.getControl(CameraCtrl::EXPOSURE, &value), KelvoraUnkownError);
    EXPECT_EQ(value, 77);
}

// The virtual sensor's phase layout and the model's pairing agree: depth of a
// rendered scene comes back as the scene's distance, at both ranges.
TEST(HqvgaDevice, RecoversVirtualSceneDistance) {
    // The range and the rendering frequency of a case must belong together. The default wall
    // reaches 2800 mm, which would wrap at 75 MHz where a full turn is 2000 mm, so the second case
    // sets a depth of 1500 mm.
    struct Case {
        int range;
        double mod_freq;
        Virtual::SceneOptions scene;
    } cases[] = {
        {4000, Virtual::kFreq37_5MHz, {}},  // wall 1200..2800 mm deep, box 800 mm deep
        {2000, Virtual::kFreq75MHz, {/*depth_mm=*/1500.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.range);
        Capture capture;
        Virtual::renderHqvgaCapture(c.scene, c.mod_freq, kWidth, hqvga::kHeight, 0,
                                    capture.words.data());
        KelvoraDeviceHQVGA model(UNKNOWN);
        ASSERT_EQ(model.setControl(CameraCtrl::RANGE, c.range), 0);
        Planes p;
        model.getPhaseImage(capture.bytes(), p.depth.data(), p.amplitude.data(),
                            p.confidence.data());
        double worst = 0.0;
        // Pixels run row by row: index 43199 is column 239, row 179. Keeping the largest error
        // gives one failure message instead of one for each pixel.
        for (int i = 0; i < kPixels; ++i) {
            const double truth =
                Virtual::sceneDistanceMm(c.scene, i % kWidth, i / kWidth, kWidth, hqvga::kHeight);
            worst = std::max(worst, std::abs(p.depth[i] - truth));
        }
        // The capture holds whole counts, so the rendered distance comes back with a rounding
        // error and an exact comparison would fail.
        EXPECT_LT(worst, 6.0) << "largest depth error in mm";
    }
}

}  // namespace
}  // namespace Kelvora
