// What each depth filter does, on small planes that show its rule and on the
// virtual scene with its faults, against the scene's ground truth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelvoraDepthFilters.hpp"
#include "filters/depth_filters.hpp"
#include "support/scene_frame.hpp"

namespace Kelvora {
namespace {

using Plane = std::vector<float>;

// The chain with only the filters `on` names enabled.
DepthFilterChain only(const std::string& on) {
    DepthFilterChain c;
    c.threshold.enabled = on.find("threshold") != std::string::npos;
    c.flying.enabled = on.find("flying") != std::string::npos;
    c.spatial.enabled = on.find("spatial") != std::string::npos;
    c.temporal.enabled = on.find("temporal") != std::string::npos;
    c.fill.enabled = on.find("fill") != std::string::npos;
    return c;
}

TEST(DepthFilters, ThresholdRejectsDimPixelsAndDepthOutsideTheBounds) {
    DepthFilterChain c = only("threshold");
    c.threshold.min_amplitude = 50;
    c.threshold.min_depth_mm = 300;
    c.threshold.max_depth_mm = 3000;
    DepthFilterRunner run(c, 5, 1);
    Plane depth{1000, 1000, 200, 3500, 0}, amplitude{49, 50, 400, 400, 400};
    Plane confidence{9, 9, 9, 9, 9};
    ASSERT_TRUE(run.apply(depth.data(), amplitude.data(), confidence.data()));
    EXPECT_EQ(depth, (Plane{0, 1000, 0, 0, 0}));
    EXPECT_EQ(confidence, (Plane{0, 9, 0, 0, 9})) << "an invalid pixel's confidence is left alone";
    EXPECT_FALSE(run.apply(depth.data(), nullptr, nullptr)) << "the threshold needs amplitude";

    // A confidence bound: a valid pixel below it goes, before the others run.
    c.threshold.min_confidence = 0.5f;
    DepthFilterRunner bounded(c, 5, 1);
    depth = {1000, 1000, 1000, 0, 1000};
    confidence = {0.49f, 0.5f, 0.0f, 0.1f, 1.0f};
    amplitude = {400, 400, 400, 400, 400};
    ASSERT_TRUE(bounded.apply(depth.data(), amplitude.data(), confidence.data()));
    EXPECT_EQ(depth, (Plane{0, 1000, 0, 0, 1000}));
    EXPECT_EQ(confidence, (Plane{0, 0.5f, 0, 0.1f, 1.0f}));
    EXPECT_FALSE(bounded.apply(depth.data(), amplitude.data(), nullptr))
        << "a confidence bound needs the confidence plane";
}

// A step from 1000 to 2000 mm with a flying pixel between, and a lone spike:
// both go, while the pixels on either side of the step stay. On the top and
// bottom rows only the line across exists, and one line is not enough.
TEST(DepthFilters, FlyingPixelsGoAndEdgesStay) {
    const Plane row{1000, 1000, 1500, 2000, 2000, 2000, 2600, 2000, 2000};
    Plane depth;
    for (int y = 0; y < 4; ++y) depth.insert(depth.end(), row.begin(), row.end());
    Plane confidence(depth.size(), 7.0f);
    DepthFilterRunner run(only("flying"), 9, 4);
    ASSERT_TRUE(run.apply(depth.data(), nullptr, confidence.data()));
    const Plane kept{1000, 1000, 0, 2000, 2000, 2000, 0, 2000, 2000};
    for (int y = 0; y < 4; ++y) {
        const bool border = y == 0 || y == 3;
        EXPECT_EQ(Plane(depth.begin() + 9 * y, depth.begin() + 9 * y + 9), border ? row : kept)
            << "row " << y;
        EXPECT_EQ(confidence[9 * y + 2], border ? 7.0f : 0.0f);
        EXPECT_EQ(confidence[9 * y + 3], 7.0f);
    }
    // Steps gentler than the ratio keep every pixel.
    Plane gentle;
    for (int y = 0; y < 3; ++y) gentle.insert(gentle.end(), {1000, 1035, 1070});
    const Plane before = gentle;
    DepthFilterRunner(only("flying"), 3, 3).apply(gentle.data(), nullptr, nullptr);
    EXPECT_EQ(gentle, before);
}

// Within a surface the spatial filter averages; across an edge it does not
// reach, so both sides keep their depth and the hole stays a hole.
TEST(DepthFilters, SpatialFilterSmoothsSurfacesNotEdges) {
    Plane depth{1000, 1010, 990,  3000, 3000, 0,  //
                1010, 1000, 1000, 3000, 3000, 3000};
    DepthFilterRunner run(only("spatial"), 6, 2);
    ASSERT_TRUE(run.apply(depth.data(), nullptr, nullptr));
    EXPECT_FLOAT_EQ(depth[1], (1000 + 1010 + 990 + 1010 + 1000 + 1000) / 6.0f);
    EXPECT_FLOAT_EQ(depth[3], 3000.0f);
    EXPECT_EQ(depth[5], 0.0f);
    EXPECT_FLOAT_EQ(depth[8], (1010 + 1000 + 990 + 1000) / 4.0f) << "the edge pixel beside 3000";
}

// One pixel over frames: it settles towards a steady depth, starts again at
// a jump, holds its depth through `persistence` invalid frames, then goes.
TEST(DepthFilters, TemporalFilterSmoothsRestartsAndHoldsForItsPersistence) {
    DepthFilterChain c = only("temporal");
    c.temporal.alpha = 0.5f;
    c.temporal.persistence = 2;
    DepthFilterRunner run(c, 1, 1);
    auto step = [&](float d) {
        run.apply(&d, nullptr, nullptr);
        return d;
    };
    EXPECT_EQ(step(1000), 1000);
    EXPECT_EQ(step(1020), 1010);
    EXPECT_EQ(step(1030), 1020);
    EXPECT_EQ(step(2000), 2000) << "a jump restarts";
    EXPECT_EQ(step(0), 2000);
    EXPECT_EQ(step(0), 2000);
    EXPECT_EQ(step(0), 0) << "after two held frames the pixel goes";
    EXPECT_EQ(step(1500), 1500);
    run.reset();
    EXPECT_EQ(step(0), 0) << "reset forgets the history";
}

TEST(DepthFilters, HoleFillingTakesTheFarthestNeighbour) {
    Plane depth{0,   1000, 0,     //
                900, 0,    2000,  //
                0,   0,    0};
    DepthFilterRunner run(only("fill"), 3, 3);
    ASSERT_TRUE(run.apply(depth.data(), nullptr, nullptr));
    EXPECT_EQ(depth, (Plane{1000, 1000, 2000, 900, 2000, 2000, 900, 0, 2000}));
}

TEST(DepthFilters, ChainsOutsideTheirRangesAreRefused) {
    struct Case {
        void (*spoil)(DepthFilterChain&);
        const char* named;
    } cases[] = {
        {[](DepthFilterChain& c) { c.flying.ratio = 0; }, "flying ratio"},
        {[](DepthFilterChain& c) { c.spatial.ratio = -1; }, "spatial ratio"},
        {[](DepthFilterChain& c) { c.temporal.alpha = 1.5f; }, "temporal alpha"},
        {[](DepthFilterChain& c) { c.temporal.persistence = 256; }, "temporal persistence"},
        {[](DepthFilterChain& c) { c.threshold.min_amplitude = 0.0f / 0.0f; }, "min_amplitude"},
        {[](DepthFilterChain& c) { c.threshold.min_confidence = 1.5f; }, "min_confidence"},
        {[](DepthFilterChain& c) {
             c.threshold.min_depth_mm = 500;
             c.threshold.max_depth_mm = 100;
         },
         "is above threshold max_depth_mm"},
    };
    std::string error;
    EXPECT_TRUE(validDepthFilterChain(DepthFilterChain::defaults(), &error)) << error;
    for (const Case& c : cases) {
        DepthFilterChain chain = DepthFilterChain::defaults();
        c.spoil(chain);
        EXPECT_FALSE(validDepthFilterChain(chain, &error)) << c.named;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

// The scene with mixed pixels and noise that grows with distance.
constexpr const char* kFaultScene = "pc,falloff=on,ambient=50,shot=0.5,rays=4";

// On the scene, the flying-pixel filter (after the threshold) takes out
// nearly every mixed pixel at a small cost in good ones; the default chain,
// whose temporal filter calms the noise first, keeps at most 5 % of the
// mixed pixels, loses at most 2 % of the others and at least halves the
// error of what is left.
TEST(DepthFilters, OnTheFaultySceneMixedPixelsGoAndTheErrorFalls) {
    const Virtual::SceneOptions scene = Testing::sceneFromText(kFaultScene);
    const Testing::SceneFrame raw = Testing::measureScene(scene, 1);
    const Testing::DepthQuality before = Testing::depthQuality(raw, raw.depth);
    ASSERT_EQ(before.mixed_left, 1.0);

    Plane depth = raw.depth, confidence = raw.confidence;
    DepthFilterRunner(only("threshold flying"), 240, 180)
        .apply(depth.data(), raw.amplitude.data(), confidence.data());
    const Testing::DepthQuality flying = Testing::depthQuality(raw, depth);
    EXPECT_LE(flying.mixed_left, 0.05);
    EXPECT_LE(flying.good_lost, 0.03);

    DepthFilterRunner chain(DepthFilterChain::defaults(), 240, 180);
    for (uint64_t frame = 1; frame <= 5; ++frame) {
        const Testing::SceneFrame f = Testing::measureScene(scene, frame);
        depth = f.depth;
        confidence = f.confidence;
        chain.apply(depth.data(), f.amplitude.data(), confidence.data());
    }
    const Testing::DepthQuality filtered = Testing::depthQuality(raw, depth);
    EXPECT_LE(filtered.rms_mm, before.rms_mm / 2);
    EXPECT_LE(filtered.mixed_left, 0.05);
    EXPECT_LE(filtered.good_lost, 0.02);
    RecordProperty("rms_before_mm", std::to_string(before.rms_mm));
    std::printf(
        "RMS %.1f -> %.1f mm (flying only %.1f); mixed left %.3f / %.3f; good lost "
        "%.4f / %.4f\n",
        before.rms_mm, filtered.rms_mm, flying.rms_mm, flying.mixed_left, filtered.mixed_left,
        flying.good_lost, filtered.good_lost);
}

}  // namespace
}  // namespace Kelvora
