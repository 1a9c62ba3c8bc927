/*
 * Computes the samples a virtual time-of-flight camera would take of a simple scene. For each
 * pixel, renderHqvgaCapture has hqvgaPhaseCounts turn distance into phase and reflectivity into
 * amplitude, then add optional noise and clamp. No state is kept between calls and the noise is
 * seeded per sample, so pixels can be computed in any order with the same result.
 */
#include "virtual/board/scene.hpp"

#include <cmath>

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
    if (inBox(x, y, width, height)) return 800.0 * along_ray;
    // On a plane holding vertical lines, 1 / z is linear in rx.
    double left = 0, right = 0, unused = 0;
    sceneRay(0, y, width, height, &left, &unused);
    sceneRay(width - 1, y, width, height, &right, &unused);
    // t runs from 0 at the left column to 1 at the right. Halfway, the wall is 1680 mm deep, not
    // 2000, since the inverses are averaged. In a one-pixel-wide image both end rays are equal,
    // and the test avoids dividing by zero.
    const double t = right > left ? (rx - left) / (right - left) : 0.0;
    const double inverse_z = (1.0 - t) / 1200.0 + t / 2800.0;
    return along_ray / inverse_z;
}

double sceneReflectivity(const SceneOptions& scene, int x, int y, int width, int height) {
    if (scene.depth_mm > 0.0) return 0.7;
    return inBox(x, y, width, height) ? 0.8 : 0.5;
}

double phaseForDistance(double distance_mm, double mod_freq_hz) {
    // The extra factor 2 covers the way out and back. The phase repeats every c / (2 f), about
    // 1999 mm at 75 MHz, so 2800 mm looks like about 801 mm there.
    double phase =
        std::fmod(distance_mm / 1000.0 * 2.0 * kTwoPi * mod_freq_hz / kSpeedOfLight, kTwoPi);
    return phase < 0 ? phase + kTwoPi : phase;
}

void hqvgaPhaseCounts(const SceneOptions& scene, double mod_freq_hz, int x, int y, int width,
                      int height, uint64_t frame_index, int counts[4]) {
    const double phase = phaseForDistance(sceneDistanceMm(scene, x, y, width, height), mod_freq_hz);
    const double a = kFullAmplitude * sceneReflectivity(scene, x, y, width, height);
    // Halved because the difference of two opposite samples adds the halves up to a again.
    const double s = a * std::sin(phase) / 2.0, c = a * std::cos(phase) / 2.0;
    double v[4];
    // The match is exact; any other frequency gets the 37.5 MHz order.
    if (mod_freq_hz == kFreq75MHz) {
        v[0] = -c;
        v[1] = s;
        v[2] = c;
        v[3] = -s;
    } else {
        v[0] = -s;
        v[1] = -c;
        v[2] = s;
        v[3] = c;
    }
    for (int k = 0; k < 4; ++k) {
        double noise = 0.0;
        if (scene.noise_counts > 0.0) {
            // Phases are numbered on across frames: frame 0 ends with 3 and frame 1 starts with 4.
            uint64_t seed = (frame_index * 4 + k) * 0x100000001ull +
                            static_cast<uint64_t>(y) * 65536u + static_cast<uint64_t>(x);
            noise = scene.noise_counts * gaussian(seed);
        }
        counts[k] = clampCount(v[k] + noise);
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
