#include "virtual/board/scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace Kelvora::Virtual {

namespace {

constexpr double kSpeedOfLight = 299792458.0;
constexpr double kTwoPi = 6.283185307179586;
// Amplitude of a fully reflecting pixel, in sample counts; leaves headroom
// below the 11-bit limit for noise.
constexpr double kFullAmplitude = 1200.0;

// A small deterministic generator (splitmix64) so that noise depends only on
// the pixel, the phase and the frame.
uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Standard normal value from two uniform draws (Box-Muller).
double gaussian(uint64_t seed) {
    uint64_t a = mix(seed), b = mix(a);
    // Adding 1 keeps u1 above zero, where the logarithm would be infinite.
    double u1 = (static_cast<double>(a >> 11) + 1.0) / 9007199254740993.0;
    double u2 = static_cast<double>(b >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

bool inBox(int x, int y, int width, int height) {
    return x >= width / 3 && x < 2 * width / 3 && y >= height / 3 && y < 2 * height / 3;
}

// The box in continuous image coordinates (pixel x covers [x, x + 1)).
bool inBoxAt(double u, double v, int width, int height) {
    return u >= width / 3 + kBoxEdgeOffsetPx && u < 2 * width / 3 + kBoxEdgeOffsetPx &&
           v >= height / 3 + kBoxEdgeOffsetPx && v < 2 * height / 3 + kBoxEdgeOffsetPx;
}

double focalLength(int width) {
    return (width / 2.0) / std::tan(kSceneHfovDeg * kTwoPi / 720.0);
}

// Radial distance of the default scene along the ray through image point
// (u, v); at a pixel centre the same as sceneDistanceMm.
double distanceAt(double u, double v, int width, int height, double shift) {
    const double focal = focalLength(width);
    const double rx = (u - width / 2.0) / focal, ry = (v - height / 2.0) / focal;
    const double along_ray = std::sqrt(1.0 + rx * rx + ry * ry);
    if (inBoxAt(u - shift, v, width, height)) return 800.0 * along_ray;
    const double left = (0.5 - width / 2.0) / focal, right = (width - 0.5 - width / 2.0) / focal;
    const double t = (rx - left) / (right - left);
    return along_ray / ((1.0 - t) / 1200.0 + t / 2800.0);
}

double falloffFactor(const SceneFaults& faults, double distance_mm) {
    if (!faults.falloff) return 1.0;
    const double ratio = kFalloffReferenceMm / distance_mm;
    return ratio * ratio;
}

// How many of a pixel's n rays per side lie inside [lo, hi) along one axis.
// Whether pixel (x, y)'s centre ray meets the box, wherever it has moved.
bool boxAt(const SceneOptions& scene, int x, int y, int width, int height) {
    if (scene.box_shift_px == 0.0) return inBox(x, y, width, height);
    return inBoxAt(x + 0.5 - scene.box_shift_px, y + 0.5, width, height);
}

int raysInside(int pixel, int n, double lo, double hi) {
    int inside = 0;
    for (int i = 0; i < n; ++i) {
        const double at = pixel + (i + 0.5) / n;
        if (at >= lo && at < hi) ++inside;
    }
    return inside;
}

// The mean return of the n x n rays of a mixed pixel, summed as phasors.
PixelReturn mixedReturn(const SceneOptions& scene, double mod_freq_hz, int x, int y, int width,
                        int height) {
    const int n = scene.faults.rays;
    double re = 0.0, im = 0.0;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const double u = x + (i + 0.5) / n, v = y + (j + 0.5) / n;
            const double d = distanceAt(u, v, width, height, scene.box_shift_px);
            const double strength =
                (inBoxAt(u - scene.box_shift_px, v, width, height) ? 0.8 : 0.5) *
                falloffFactor(scene.faults, d);
            const double phase = phaseForDistance(d, mod_freq_hz);
            re += strength * std::cos(phase);
            im += strength * std::sin(phase);
        }
    }
    re /= n * n;
    im /= n * n;
    const double phase = std::atan2(im, re);
    return {std::sqrt(re * re + im * im), phase < 0 ? phase + kTwoPi : phase};
}

int clampCount(double v) {
    long r = std::lround(v);
    // Saturates because sampleWord keeps only the low 11 bits: an unclamped 1024 would turn into
    // the word for -1024.
    if (r < -1024) r = -1024;
    if (r > 1023) r = 1023;
    return static_cast<int>(r);
}

}  // namespace

void sceneRay(int x, int y, int width, int height, double* rx, double* ry) {
    // Dividing by 720 instead of 360 halves the angle, as the tangent needs: 70 degrees becomes
    // 35, and a width of 240 gives a focal length of about 171 pixels.
    const double focal = (width / 2.0) / std::tan(kSceneHfovDeg * kTwoPi / 720.0);
    *rx = (x + 0.5 - width / 2.0) / focal;
    *ry = (y + 0.5 - height / 2.0) / focal;
}

double sceneDistanceMm(const SceneOptions& scene, int x, int y, int width, int height) {
    if (scene.depth_mm > 0.0) return scene.depth_mm;
    double rx = 0, ry = 0;
    sceneRay(x, y, width, height, &rx, &ry);
    const double along_ray = std::sqrt(1.0 + rx * rx + ry * ry);
    if (boxAt(scene, x, y, width, height)) return 800.0 * along_ray;
    // On a plane holding vertical lines, 1 / z is linear in rx.
    double left = 0, right = 0, unused = 0;
    sceneRay(0, y, width, height, &left, &unused);
    sceneRay(width - 1, y, width, height, &right, &unused);
    const double t = right > left ? (rx - left) / (right - left) : 0.0;
    const double inverse_z = (1.0 - t) / 1200.0 + t / 2800.0;
    return along_ray / inverse_z;
}

double sceneReflectivity(const SceneOptions& scene, int x, int y, int width, int height) {
    if (scene.depth_mm > 0.0) return 0.7;
    return boxAt(scene, x, y, width, height) ? 0.8 : 0.5;
}

bool sceneMixedPixel(const SceneOptions& scene, int x, int y, int width, int height) {
    const int n = scene.faults.rays;
    if (scene.depth_mm > 0.0 || n <= 1) return false;
    const int in_x = raysInside(x, n, width / 3 + kBoxEdgeOffsetPx + scene.box_shift_px,
                                2 * width / 3 + kBoxEdgeOffsetPx + scene.box_shift_px);
    const int in_y =
        raysInside(y, n, height / 3 + kBoxEdgeOffsetPx, 2 * height / 3 + kBoxEdgeOffsetPx);
    return in_x * in_y > 0 && in_x * in_y < n * n;
}

namespace {

PixelReturn directReturn(const SceneOptions& scene, double mod_freq_hz, int x, int y, int width,
                         int height) {
    if (sceneMixedPixel(scene, x, y, width, height))
        return mixedReturn(scene, mod_freq_hz, x, y, width, height);
    const double d = sceneDistanceMm(scene, x, y, width, height);
    return {sceneReflectivity(scene, x, y, width, height) * falloffFactor(scene.faults, d),
            phaseForDistance(d, mod_freq_hz)};
}

}  // namespace

PixelReturn scenePixelReturn(const SceneOptions& scene, double mod_freq_hz, int x, int y, int width,
                             int height) {
    const PixelReturn direct = directReturn(scene, mod_freq_hz, x, y, width, height);
    const double share = scene.faults.multipath;
    if (share <= 0.0) return direct;
    // The detour's return, a phasor `share` as long turned by the detour's phase.
    const double turned = direct.phase + phaseForDistance(kMultipathDetourMm, mod_freq_hz);
    const double re = direct.strength * (std::cos(direct.phase) + share * std::cos(turned));
    const double im = direct.strength * (std::sin(direct.phase) + share * std::sin(turned));
    const double phase = std::atan2(im, re);
    return {std::sqrt(re * re + im * im), phase < 0 ? phase + kTwoPi : phase};
}

SceneOptions sceneAtFrame(const SceneOptions& scene, int width, uint64_t sensor_frame) {
    SceneOptions at = scene;
    if (scene.faults.motion <= 0.0) return at;
    // Back and forth over a sixth of the width: a triangle wave.
    const double span = width / 6.0;
    const double travelled =
        std::fmod(scene.faults.motion * static_cast<double>(sensor_frame), 2.0 * span);
    at.box_shift_px = travelled <= span ? travelled : 2.0 * span - travelled;
    return at;
}

void sceneGroundTruth(const SceneOptions& scene, int width, int height, float* distance_mm,
                      uint8_t* mixed) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            if (distance_mm)
                distance_mm[i] = static_cast<float>(sceneDistanceMm(scene, x, y, width, height));
            if (mixed) mixed[i] = sceneMixedPixel(scene, x, y, width, height) ? 1 : 0;
        }
    }
}

double phaseForDistance(double distance_mm, double mod_freq_hz) {
    // The extra factor 2 covers the way out and back. The phase repeats every c / (2 f), about
    // 1999 mm at 75 MHz, so 2800 mm looks like about 801 mm there.
    double phase =
        std::fmod(distance_mm / 1000.0 * 2.0 * kTwoPi * mod_freq_hz / kSpeedOfLight, kTwoPi);
    return phase < 0 ? phase + kTwoPi : phase;
}

namespace {

// Sample k's share of a return of amplitude a and that phase, as the
// sensor orders the samples at each frequency.
double phaseSample(int k, double a, double phase, double mod_freq_hz) {
    const double s = a * std::sin(phase) / 2.0, c = a * std::cos(phase) / 2.0;
    if (mod_freq_hz == kFreq75MHz) {
        const double v[4] = {-c, s, c, -s};
        return v[k];
    }
    const double v[4] = {-s, -c, s, c};
    return v[k];
}

}  // namespace

void hqvgaPhaseCounts(const SceneOptions& scene, double mod_freq_hz, int x, int y, int width,
                      int height, uint64_t frame_index, int counts[4]) {
    const SceneFaults& faults = scene.faults;
    // Each phase frame sees the scene of its own moment when the box moves.
    double a[4], v[4];
    PixelReturn r{};
    for (int k = 0; k < 4; ++k) {
        if (k == 0 && faults.motion <= 0.0)
            r = scenePixelReturn(scene, mod_freq_hz, x, y, width, height);
        else if (faults.motion > 0.0)
            r = scenePixelReturn(sceneAtFrame(scene, width, frame_index * 4 + k), mod_freq_hz, x, y,
                                 width, height);
        a[k] = kFullAmplitude * r.strength;
        v[k] = phaseSample(k, a[k], r.phase, mod_freq_hz);
    }
    for (int k = 0; k < 4; ++k) {
        const uint64_t seed = (frame_index * 4 + k) * 0x100000001ull +
                              static_cast<uint64_t>(y) * 65536u + static_cast<uint64_t>(x);
        double noise = 0.0;
        if (scene.noise_counts > 0.0) noise = scene.noise_counts * gaussian(seed);
        double value = v[k] + noise;
        if (faults.ambient_counts > 0.0) value += faults.ambient_counts;
        if (faults.shot > 0.0) {
            // The sample collects the ambient light and the return's offset
            // (half its amplitude) plus the modulation v[k].
            const double collected = std::max(0.0, faults.ambient_counts + a[k] / 2.0 + v[k]);
            value += faults.shot * std::sqrt(collected) * gaussian(~seed);
        }
        counts[k] = clampCount(value);
    }
}

void renderHqvgaCapture(const SceneOptions& scene, double mod_freq_hz, int width, int height,
                        uint64_t frame_index, uint16_t* out) {
    const size_t plane = static_cast<size_t>(width) * height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int counts[4];
            hqvgaPhaseCounts(scene, mod_freq_hz, x, y, width, height, frame_index, counts);
            const size_t i = static_cast<size_t>(y) * width + x;
            // out must hold 4 x plane words.
            for (int k = 0; k < 4; ++k) out[k * plane + i] = sampleWord(counts[k]);
        }
    }
}

}  // namespace Kelvora::Virtual
