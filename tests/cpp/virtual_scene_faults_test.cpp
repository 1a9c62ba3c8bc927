// The virtual sensor's faults, each shown against the scene's ground truth:
// light that falls with distance, ambient light, shot noise and mixed pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "KelvoraDepthFilters.hpp"
#include "device/hqvga_depth.hpp"
#include "virtual/board/scene.hpp"
#include "virtual/board/virtual_camera_text.hpp"

namespace Kelvora::Virtual {
namespace {

constexpr int kW = hqvga::kWidth, kH = hqvga::kHeight, kN = hqvga::kPixels;

struct Planes {
    std::vector<float> depth = std::vector<float>(kN), amplitude = std::vector<float>(kN),
                       confidence = std::vector<float>(kN);
};

// Measurement `frame` of the scene at 37.5 MHz, through the library's depth
// computation.
Planes measure(const SceneOptions& scene, uint64_t frame = 0) {
    std::vector<uint16_t> words(4 * kN);
    renderHqvgaCapture(scene, kFreq37_5MHz, kW, kH, frame, words.data());
    Planes p;
    hqvga::computeDepthReference(reinterpret_cast<const uint8_t*>(words.data()), {},
                                 {p.depth.data(), p.amplitude.data(), p.confidence.data()});
    return p;
}

SceneOptions withFaults(const char* text) {
    VirtualCameraText parsed;
    std::string error;
    EXPECT_TRUE(parseVirtualCameraText(text, &parsed, &error)) << text << ": " << error;
    SceneOptions scene(parsed.depth_mm, parsed.noise_counts);
    scene.faults = parsed.scene_faults;
    return scene;
}

int at(int x, int y) {
    return y * kW + x;
}

TEST(SceneFaults, KeysAtTheirDefaultsRenderTodaysScene) {
    std::vector<uint16_t> today(4 * kN), defaults(4 * kN);
    renderHqvgaCapture({0.0, 3.0}, kFreq37_5MHz, kW, kH, 5, today.data());
    renderHqvgaCapture(
        withFaults("pc,noise=3,falloff=off,ambient=0,shot=0,rays=1,multipath=0,motion=0"),
        kFreq37_5MHz, kW, kH, 5, defaults.data());
    EXPECT_EQ(today, defaults);
}

TEST(SceneFaults, KeysRefuseValuesOutsideTheirRanges) {
    for (const char* text :
         {"pc,falloff=yes", "pc,ambient=1001", "pc,shot=-1", "pc,shot=101", "pc,rays=0",
          "pc,rays=9", "pc,rays=2.5", "pc,multipath=1.5", "pc,motion=11"}) {
        VirtualCameraText parsed;
        std::string error;
        EXPECT_FALSE(parseVirtualCameraText(text, &parsed, &error)) << text;
        EXPECT_NE(error.find(std::string(text).substr(3, 4)), std::string::npos) << error;
    }
}

// The return falls with distance squared and grows with reflectivity: on a
// sphere round the camera amplitude goes as 1 / d^2; in the scene the box
// (reflectivity 0.8) outshines the wall (0.5) at the same distance.
TEST(SceneFaults, ReturnLightFallsWithDistanceSquared) {
    const float near = measure(withFaults("pc,depth=1000,falloff=on")).amplitude[at(120, 90)];
    const float far = measure(withFaults("pc,depth=2000,falloff=on")).amplitude[at(120, 90)];
    EXPECT_NEAR(near / far, 4.0, 0.05);
    const float flat = measure(withFaults("pc,depth=2000")).amplitude[at(120, 90)];
    EXPECT_NEAR(flat, near, 0.01 * near) << "without falloff every distance returns as much";

    const SceneOptions scene = withFaults("pc,falloff=on");
    const Planes p = measure(scene);
    // Amplitude x distance^2 / reflectivity is the same everywhere.
    auto normalised = [&](int x, int y) {
        const double d = sceneDistanceMm(scene, x, y, kW, kH);
        return p.amplitude[at(x, y)] * d * d / sceneReflectivity(scene, x, y, kW, kH);
    };
    EXPECT_NEAR(normalised(10, 10) / normalised(230, 10), 1.0, 0.03);
    EXPECT_NEAR(normalised(120, 90) / normalised(230, 170), 1.0, 0.03);
    EXPECT_GT(p.amplitude[at(10, 90)], 4 * p.amplitude[at(230, 90)]) << "near wall against far";
}

// Ambient light is the same in all four phases: depth does not move, but a
// sample already near its limit saturates and the depth goes wrong.
TEST(SceneFaults, AmbientLightCancelsUntilTheSamplesSaturate) {
    const Planes dark = measure(withFaults("pc"));
    const Planes lit = measure(withFaults("pc,ambient=300"));
    EXPECT_EQ(dark.depth, lit.depth);
    const Planes blinding = measure(withFaults("pc,ambient=1000"));
    const SceneOptions scene;
    double worst = 0;
    for (int i = 0; i < kN; ++i)
        worst = std::max(
            worst, std::fabs(blinding.depth[i] - sceneDistanceMm(scene, i % kW, i / kW, kW, kH)));
    EXPECT_GT(worst, 20.0) << "saturated samples bend the phase";
}

// Standard deviation of depth over 24 measurements in a 10 x 10 patch at (x, y).
double depthSpread(const SceneOptions& scene, int x0, int y0) {
    constexpr int kFrames = 24;
    std::vector<double> sum(100), sum2(100);
    for (int f = 0; f < kFrames; ++f) {
        const Planes p = measure(scene, f);
        for (int i = 0; i < 100; ++i) {
            const double d = p.depth[at(x0 + i % 10, y0 + i / 10)];
            sum[i] += d;
            sum2[i] += d * d;
        }
    }
    double variance = 0;
    for (int i = 0; i < 100; ++i)
        variance += sum2[i] / kFrames - (sum[i] / kFrames) * (sum[i] / kFrames);
    return std::sqrt(variance / 100);
}

// Shot noise grows with the square root of what a sample collects, so a far,
// dark pixel is noisier than a near, bright one; more ambient light, more
// noise. Constant noise (noise=) is the same everywhere in counts.
TEST(SceneFaults, ShotNoiseIsLargestWhereLittleLightReturns) {
    const double box = depthSpread(withFaults("pc,falloff=on,shot=1,ambient=50"), 115, 85);
    const double far_wall = depthSpread(withFaults("pc,falloff=on,shot=1,ambient=50"), 225, 85);
    EXPECT_GT(far_wall, 4 * box) << "box " << box << " mm, far wall " << far_wall << " mm";
    EXPECT_GT(box, 0.5);
    const double near_wall = depthSpread(withFaults("pc,falloff=on,shot=1,ambient=50"), 5, 85);
    const double lit = depthSpread(withFaults("pc,falloff=on,shot=1,ambient=400"), 5, 85);
    EXPECT_GT(lit, 1.3 * near_wall) << near_wall << " mm, with more ambient light " << lit;
    EXPECT_EQ(depthSpread(withFaults("pc,falloff=on"), 225, 85), 0.0) << "no noise, still frames";
}

// With several rays a pixel, the pixels straddling the box's edges, and only
// those, are mixed: their depth lies between the box's and the wall's,
// while every other pixel keeps its true distance.
TEST(SceneFaults, MixedPixelsLieOnTheBoxEdgesBetweenTheSurfaces) {
    const SceneOptions scene = withFaults("pc,rays=4");
    std::vector<float> truth(kN);
    std::vector<uint8_t> mixed(kN);
    sceneGroundTruth(scene, kW, kH, truth.data(), mixed.data());
    const Planes p = measure(scene);
    int count = 0;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const bool on_edge = ((x == 80 || x == 160) && y >= 60 && y <= 120) ||
                                 ((y == 60 || y == 120) && x >= 80 && x <= 160);
            ASSERT_EQ(mixed[at(x, y)] != 0, on_edge) << x << ", " << y;
            EXPECT_FLOAT_EQ(truth[at(x, y)], sceneDistanceMm(scene, x, y, kW, kH));
            if (!on_edge) {
                ASSERT_NEAR(p.depth[at(x, y)], truth[at(x, y)], 4.0) << x << ", " << y;
                continue;
            }
            ++count;
            const bool corner = (x == 80 || x == 160) && (y == 60 || y == 120);
            if (corner) continue;
            // Between its neighbours across the edge, box and wall, clear of both.
            const bool column = x == 80 || x == 160;
            const int dx = column ? 1 : 0, dy = column ? 0 : 1;
            const float a = p.depth[at(x - dx, y - dy)], b = p.depth[at(x + dx, y + dy)];
            EXPECT_GT(p.depth[at(x, y)], std::min(a, b) + 30) << x << ", " << y;
            EXPECT_LT(p.depth[at(x, y)], std::max(a, b) - 30) << x << ", " << y;
        }
    }
    EXPECT_EQ(count, 2 * 81 + 2 * 59);
    // One ray a pixel (the default) mixes nothing, and neither does a sphere.
    for (const char* text : {"pc", "pc,depth=1500,rays=4"}) {
        sceneGroundTruth(withFaults(text), kW, kH, nullptr, mixed.data());
        EXPECT_EQ(std::vector<uint8_t>(kN, 0), mixed) << text;
    }
}

// A second return that took a detour adds to every pixel's phase: depth reads
// too far, by less than the detour; the truth does not move.
TEST(SceneFaults, MultipathPushesDepthFarther) {
    const SceneOptions scene = withFaults("pc,multipath=0.3");
    std::vector<float> truth(kN);
    sceneGroundTruth(scene, kW, kH, truth.data(), nullptr);
    const Planes p = measure(scene);
    for (int i : {at(120, 90), at(20, 20), at(220, 150)}) {
        EXPECT_GT(p.depth[i] - truth[i], 30.0) << i % kW << ", " << i / kW;
        EXPECT_LT(p.depth[i] - truth[i], kMultipathDetourMm) << i % kW << ", " << i / kW;
    }
}

// A box that moves while the four phase frames are taken: pixels it crosses
// in between mix its depth with the wall's; the rest of the box is true, and
// the ground truth of a later measurement has the box farther right.
TEST(SceneFaults, MotionBetweenPhaseFramesCorruptsTheEdgesItCrosses) {
    const SceneOptions scene = withFaults("pc,motion=1");
    const Planes p = measure(scene);
    EXPECT_NEAR(p.depth[at(120, 90)], sceneDistanceMm(scene, 120, 90, kW, kH), 4.0);
    // Columns 160 to 162 change from wall to box during the measurement.
    EXPECT_GT(std::fabs(p.depth[at(161, 90)] - sceneDistanceMm(scene, 161, 90, kW, kH)), 50.0);
    EXPECT_NE(measure(scene, 1).depth, p.depth) << "the box moves from measurement to measurement";
    std::vector<float> truth(kN);
    std::string error;
    ASSERT_TRUE(virtualGroundTruth("pc,motion=1", kW, kH, truth.data(), nullptr, &error, 5));
    const double box = 800.0 * 1.01, wall = 1300.0;
    EXPECT_GT(truth[at(99, 90)], wall) << "the box's left edge was at 80 and is now at 100";
    EXPECT_LT(truth[at(100, 90)], box);
}

// The library's ground truth for a variable's text is the scene's; texts the
// variable refuses, and replayed takes, have none.
TEST(SceneFaults, GroundTruthFollowsTheVariablesText) {
    std::vector<float> truth(kN, -1.0f), expected(kN);
    std::vector<uint8_t> mixed(kN, 9), expected_mixed(kN);
    std::string error;
    ASSERT_TRUE(
        virtualGroundTruth("jetson,rays=3,shot=2", kW, kH, truth.data(), mixed.data(), &error))
        << error;
    sceneGroundTruth(withFaults("pc,rays=3"), kW, kH, expected.data(), expected_mixed.data());
    EXPECT_EQ(truth, expected);
    EXPECT_EQ(mixed, expected_mixed);
    for (const char* text : {"jetson,rays=0", "nowhere", "jetson,replay=take.mcap"}) {
        std::vector<float> untouched(kN, -1.0f);
        EXPECT_FALSE(virtualGroundTruth(text, kW, kH, untouched.data(), nullptr, &error)) << text;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(untouched, std::vector<float>(kN, -1.0f));
    }
    EXPECT_FALSE(virtualGroundTruth("pc", 0, kH, truth.data(), nullptr, &error));
}

}  // namespace
}  // namespace Kelvora::Virtual
