// The virtual 640 x 480 sensor's raw captures decoded by the depth SDK
// stand-in: distances of the scene in both modes and both resolutions, the
// confidence of pixels that see two surfaces, and captures it must refuse
// without reading past them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "KelvoraDepthFilters.hpp"
#include "support/depth_standin.hpp"
#include "support/scene_frame.hpp"
#include "virtual/board/vga_render.hpp"
#include "virtual/si4c/vga_raw_layout.hpp"

namespace Kelvora {
namespace {

using Testing::StandInInstance;
using Virtual::renderVgaCapture;
using Virtual::SceneOptions;

// Samples are 16-bit words: 640 x 480 takes 640 x 10 x 481 = 3078400 of them in dual mode and half
// as many in single mode. frame marks which frame the capture belongs to, and the refusal test
// mixes two of them.
std::vector<uint16_t> render(const SceneOptions& scene, int width, int height, bool dual,
                             uint64_t frame = 0) {
    // Exactly one capture, so that a read past it is caught.
    std::vector<uint16_t> capture(static_cast<size_t>(width) * (dual ? 10 : 5) * (height + 1));
    renderVgaCapture(scene, width, height, dual, frame, capture.data());
    return capture;
}

// The library is loaded once for the suite and shared, while each test creates its own instances,
// so mode and start state do not carry over.
class DepthStandIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        library_ = Testing::loadDepthStandIn(&error);
        // If loading fails here the tests have no function table to work with, so the reason from
        // the loader is attached to the failure.
        ASSERT_NE(library_, nullptr) << error;
    }
    static void TearDownTestSuite() { library_.reset(); }
    const DepthSdkFunctions& fns() { return library_->functions(); }

    static std::shared_ptr<const DepthSdkLibrary> library_;
};
std::shared_ptr<const DepthSdkLibrary> DepthStandIn::library_;

struct SceneCase {
    int width, height;
    bool dual;
    SceneOptions scene;
    // Largest distance error allowed at a single pixel, not an average.
    double tolerance_mm;
};

TEST_F(DepthStandIn, DistanceMatchesTheSceneInBothModesAndResolutions) {
    SceneOptions wall;                 // wall 1200 to 2800 mm deep, box 800 mm deep
    SceneOptions near{100.0, 0.0};     // close to the sensor
    SceneOptions far{4400.0, 0.0};     // near the end of the dual-frequency range
    SceneOptions noisy{2000.0, 20.0};  // noise of 20 sample counts per sample
    const SceneCase cases[] = {
        {640, 480, true, wall, 1.0},  {640, 480, false, wall, 1.0}, {320, 240, true, wall, 1.0},
        {320, 240, false, wall, 1.0}, {640, 480, true, near, 1.0},  {640, 480, true, far, 1.0},
        {320, 240, false, near, 1.0}, {640, 240, false, wall, 1.0}, {640, 480, true, noisy, 30.0},
    };
    for (const SceneCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << " x " << c.height << (c.dual ? " dual" : " single") << " depth "
                     << c.scene.depth_mm << " noise " << c.scene.noise_counts);
        // The last argument selects single mode, hence the negation; it has to match the layout of
        // the capture rendered below.
        StandInInstance sdk(fns(), c.width, c.height, !c.dual);
        ASSERT_TRUE(sdk.ready());
        ASSERT_TRUE(sdk.convert(render(c.scene, c.width, c.height, c.dual)));

        // Single-frequency distances repeat every 1250 mm.
        const double range = c.dual ? 4500.0 : 1250.0;
        // The worst pixel is collected and checked once after the loops. A check per pixel could
        // print up to 307200 failures for one case.
        double worst = 0.0;
        int worst_x = 0, worst_y = 0;
        double worst_amplitude = 0.0, worst_confidence = 1.0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const size_t i = static_cast<size_t>(y) * c.width + x;
                // The scene's distance reduced to what the mode can tell apart: 2800 mm is 300 mm
                // in single mode and stays 2800 mm in dual mode.
                const double truth =
                    std::fmod(Virtual::sceneDistanceMm(c.scene, x, y, c.width, c.height), range);
                double error = std::fabs(sdk.depth[i] - truth);
                // Near the wrap a tiny error looks huge. A result of 1249.8 mm for a true 0.3 mm
                // differs by 1249.5, and 1250 - 1249.5 gives the real error of 0.5 mm.
                error = std::fmin(error, range - error);  // circular, at the wrap
                if (error > worst) {
                    worst = error;
                    worst_x = x;
                    worst_y = y;
                }
                const double reflectivity =
                    Virtual::sceneReflectivity(c.scene, x, y, c.width, c.height);
                // The expected amplitude is proportional to the reflectivity of the surface, with
                // 1500 sample counts at a reflectivity of 1.
                worst_amplitude =
                    std::fmax(worst_amplitude, std::fabs(sdk.amplitude[i] - 1500.0 * reflectivity));
                worst_confidence = std::fmin(worst_confidence, sdk.confidence[i]);
            }
        }
        EXPECT_LE(worst, c.tolerance_mm) << "worst at (" << worst_x << ", " << worst_y << ")";
        // With noise, amplitude and confidence vary from pixel to pixel, so the noisy case is
        // judged by its distance alone.
        if (c.scene.noise_counts == 0.0) {
            EXPECT_LE(worst_amplitude, 2.0) << "amplitude in sample counts";
            EXPECT_GE(worst_confidence, 0.45);
        }
    }
}

// The confidence bound of the 640 x 480 chain in docs/filters.md.
constexpr float kChainMinConfidence = 0.01f;

// A mixed pixel's two frequencies disagree beyond the noise, so its
// confidence falls below the chain's bound; a pixel that sees one surface
// stays above it, noise or not (a few noisy ones excepted).
TEST_F(DepthStandIn, PixelsThatSeeTwoSurfacesHaveNoConfidence) {
    struct Case {
        const char* scene;
        int width, height;
        double mixed_kept_at_most;  // share of mixed pixels at or above the bound
        double good_below_at_most;  // share of the others below it
    } cases[] = {
        {"pc,rays=4", 640, 480, 0.0, 0.0},
        {"pc,rays=4", 320, 240, 0.0, 0.0},
        // Some dim pixels of the far wall, noise alone, are below it too.
        {"pc,falloff=on,ambient=50,shot=0.5,rays=4", 640, 480, 0.03, 0.01},
        {"pc,depth=2000,noise=20", 640, 480, 0.0, 0.002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scene << " at " << c.width << " x " << c.height);
        const SceneOptions scene = Testing::sceneFromText(c.scene);
        std::vector<uint8_t> mixed(static_cast<size_t>(c.width) * c.height);
        Virtual::sceneGroundTruth(scene, c.width, c.height, nullptr, mixed.data());
        StandInInstance sdk(fns(), c.width, c.height, false);
        ASSERT_TRUE(sdk.convert(render(scene, c.width, c.height, true)));
        size_t mixed_count = 0, mixed_kept = 0, good = 0, good_below = 0;
        for (size_t i = 0; i < mixed.size(); ++i) {
            if (mixed[i]) {
                ++mixed_count;
                mixed_kept += sdk.confidence[i] >= kChainMinConfidence;
            } else if (sdk.depth[i] > 0.0f) {
                ++good;
                good_below += sdk.confidence[i] < kChainMinConfidence;
            }
        }
        EXPECT_LE(mixed_kept, c.mixed_kept_at_most * mixed_count) << "of " << mixed_count;
        EXPECT_LE(good_below, c.good_below_at_most * good) << "of " << good;
    }
}

// The 640 x 480 chain on a few frames of the scene with mixed pixels and
// noise that grows with distance: at most 5 % of the mixed pixels left, at
// most 2 % of the others lost, the error of what is left at most half the
// unfiltered frame's.
TEST_F(DepthStandIn, TheChainWithAConfidenceBoundRemovesMixedPixels) {
    const SceneOptions scene = Testing::sceneFromText("pc,falloff=on,ambient=50,shot=0.5,rays=4");
    DepthFilterChain chain = DepthFilterChain::defaults();
    chain.threshold.min_amplitude = 20.0f;
    chain.threshold.min_confidence = kChainMinConfidence;
    DepthFilterRunner run(chain, 640, 480);
    StandInInstance sdk(fns(), 640, 480, false);
    Testing::SceneFrame frame{
        {}, {}, {}, std::vector<float>(640 * 480), std::vector<uint8_t>(640 * 480)};
    Virtual::sceneGroundTruth(scene, 640, 480, frame.truth.data(), frame.mixed.data());
    Testing::DepthQuality before{}, after{};
    for (uint64_t f = 0; f < 4; ++f) {
        ASSERT_TRUE(sdk.convert(render(scene, 640, 480, true, f)));
        frame.depth = sdk.depth;
        before = Testing::depthQuality(frame, sdk.depth);
        ASSERT_TRUE(run.apply(sdk.depth.data(), sdk.amplitude.data(), sdk.confidence.data()));
        after = Testing::depthQuality(frame, sdk.depth);
    }
    EXPECT_EQ(before.mixed_left, 1.0);
    EXPECT_LE(after.mixed_left, 0.05);
    EXPECT_LE(after.good_lost, 0.02);
    EXPECT_LE(after.rms_mm, before.rms_mm / 2);
    std::printf("RMS %.1f -> %.1f mm; mixed left %.3f; good lost %.4f\n", before.rms_mm,
                after.rms_mm, after.mixed_left, after.good_lost);
}

TEST_F(DepthStandIn, SamplesInTheHighBitsOfTheirWordsDecodeAlike) {
    // Two instances, so that the second result cannot be left over from the first. Both run in
    // dual mode, like the capture.
    StandInInstance low(fns(), 320, 240, false), high(fns(), 320, 240, false);
    std::vector<uint16_t> capture = render(SceneOptions{}, 320, 240, true);
    ASSERT_TRUE(low.convert(capture));
    // Moves each word up by four bits, metadata included. The decoder has to find the position of
    // the bits itself, and the distances must then be equal and not just close.
    for (uint16_t& word : capture) word = static_cast<uint16_t>(word << 4);
    ASSERT_TRUE(high.convert(capture));
    EXPECT_EQ(low.depth, high.depth);
}

TEST_F(DepthStandIn, CapturesOfAnotherModeSizeOrFrameAreRefusedWithoutReadingPastThem) {
    using namespace Virtual::VgaLayout;
    // Words in one sub-frame: 640 x 481 = 307840. A dual capture has ten of these and a single
    // capture five, so multiples of it address the start of a sub-frame.
    const size_t stride = 640u * 481u;
    struct Case {
        const char* what;
        std::vector<uint16_t> capture;
        bool sdk_single;
    };
    std::vector<Case> cases;
    cases.push_back({"single-frequency capture, dual-frequency SDK",
                     render(SceneOptions{}, 640, 480, false), false});
    cases.push_back(
        {"320 x 240 capture, 640 x 480 SDK", render(SceneOptions{}, 320, 240, true), false});
    Case mixed{"sub-frame of another frame", render(SceneOptions{}, 640, 480, true), false};
    const std::vector<uint16_t> other = render(SceneOptions{}, 640, 480, true, 1);
    // Replaces the sub-frame with index 7 by the one from frame 1. Size and mode still fit, so the
    // difference between frames is the one thing left to notice.
    std::copy(other.begin() + 7 * stride, other.begin() + 8 * stride,
              mixed.capture.begin() + 7 * stride);
    cases.push_back(mixed);
    Case corrupt{"damaged metadata word", render(SceneOptions{}, 640, 480, false), true};
    // Changes one word in the sub-frame with index 3 and leaves the first one intact, so checking
    // the metadata at the start of the capture would not be enough.
    corrupt.capture[3 * stride + kWordHeight] = 479;
    cases.push_back(corrupt);
    // The length is right for single mode, 640 x 2405 words, so the refusal has to come from the
    // content.
    cases.push_back({"no metadata at all", std::vector<uint16_t>(640 * 2405, 2048), true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandInInstance sdk(fns(), 640, 480, c.sdk_single);
        // A distance the decoder does not produce, so an untouched plane can be told from one that
        // was written before the refusal.
        std::fill(sdk.depth.begin(), sdk.depth.end(), -1.0f);
        EXPECT_FALSE(sdk.convert(c.capture));
        EXPECT_EQ(sdk.depth.front(), -1.0f) << "planes are left alone";
    }
}

TEST_F(DepthStandIn, AcceptsEveryCallTheModelMakes) {
    SiSDKHandle sdk = nullptr;
    ASSERT_TRUE(fns().create(&sdk));
    EXPECT_FALSE(fns().is_single_freq(sdk)) << "starts in dual-frequency mode";
    // The model makes this call when the calibration file can be opened but not mapped, so it must
    // succeed without reading through the pointer.
    EXPECT_TRUE(fns().set_cali_data(sdk, nullptr, 1024)) << "mapping failed: null with a length";
    EXPECT_TRUE(fns().set_config(sdk, "/some/dir"));
    // Start is refused until an init has succeeded. The failed init with width 0 must not prevent
    // the valid one after it.
    EXPECT_FALSE(fns().start(sdk)) << "not initialised";
    EXPECT_FALSE(fns().init(sdk, 0, 480));
    EXPECT_TRUE(fns().init(sdk, 320, 240));
    std::vector<float> plane(320 * 240);
    const std::vector<uint16_t> capture = render(SceneOptions{}, 320, 240, true);
    const auto* bytes = reinterpret_cast<const uint8_t*>(capture.data());
    // One plane serves as all three outputs, because this test looks at the results of the calls
    // and not at the values.
    EXPECT_FALSE(fns().get_phase_image(sdk, bytes, plane.data(), plane.data(), plane.data()))
        << "not started";
    EXPECT_TRUE(fns().start(sdk));
    EXPECT_TRUE(fns().get_phase_image(sdk, bytes, plane.data(), plane.data(), plane.data()));
    // The mode can be changed on a started instance, which is what the model's MODE control relies
    // on while streaming.
    EXPECT_TRUE(fns().set_single_freq(sdk, true));
    EXPECT_TRUE(fns().is_single_freq(sdk));
    EXPECT_TRUE(fns().destroy(&sdk));
    // The handle is cleared through the pointer, so a second destroy sees null and returns false
    // instead of releasing the instance twice.
    EXPECT_EQ(sdk, nullptr);
    EXPECT_FALSE(fns().destroy(&sdk));
    EXPECT_FALSE(fns().init(nullptr, 640, 480));
}

}  // namespace
}  // namespace Kelvora
