// The scene the virtual cameras look at: a known true distance and
// reflectivity for every pixel, and the phase samples a time-of-flight
// sensor would measure of it. Shared by the virtual board and the USB
// stand-in so that every virtual camera sees the same world.
//
// The scene is seen through a pinhole camera with a horizontal field of view
// of kSceneHfovDeg, square pixels and the principal point at the image
// centre: pixel (x, y) looks along the ray (rx, ry, 1) through its centre.
//
// Default scene (depth_mm == 0): a flat wall turned about the vertical axis,
// 1200 mm away along the optical axis where the left column's rays meet it
// and 2800 mm where the right column's do (reflectivity 0.5), and a box whose
// flat front, parallel to the image, stands 800 mm away over the middle third
// of the image in both directions (reflectivity 0.8). With depth_mm > 0 every
// pixel sees that distance with reflectivity 0.7 (a sphere round the camera).
// sceneDistanceMm gives the radial distance, the one the sensor measures: the
// distance along the pixel's ray.
#pragma once

#include <cstdint>

namespace Kelvora::Virtual {

struct SceneOptions {
    double depth_mm = 0.0;      // > 0: every pixel at that distance
    double noise_counts = 0.0;  // standard deviation of sample noise, in sample counts
};

constexpr double kSceneHfovDeg = 70.0;

// The ray (rx, ry, 1) of pixel (x, y) of a width x height sensor.
void sceneRay(int x, int y, int width, int height, double* rx, double* ry);

// True radial distance in millimetres seen by pixel (x, y) of a width x height sensor.
double sceneDistanceMm(const SceneOptions& scene, int x, int y, int width, int height);
// Reflectivity from 0 to 1 of the same pixel.
double sceneReflectivity(const SceneOptions& scene, int x, int y, int width, int height);

// Modulation frequencies of the four-phase sensor, and the phase the sensor
// measures for a distance at that frequency (0 to 2 pi).
constexpr double kFreq37_5MHz = 37.5e6;
constexpr double kFreq75MHz = 75e6;
double phaseForDistance(double distance_mm, double mod_freq_hz);

// The four phase samples S0..S3 of one pixel of the 240 x 180 sensor as
// signed 11-bit counts (-1024 to 1023). At 37.5 MHz the sensor orders them so
// that S2 - S0 = A sin(phase) and S3 - S1 = A cos(phase); at 75 MHz so that
// S1 - S3 = A sin(phase) and S2 - S0 = A cos(phase). A grows with the
// reflectivity. `frame_index` seeds the noise, so a noise-free scene gives
// identical captures.
void hqvgaPhaseCounts(const SceneOptions& scene, double mod_freq_hz, int x, int y, int width,
                      int height, uint64_t frame_index, int counts[4]);

// The sensor's 12-bit sample word for a signed 11-bit count: the count in
// two's complement in the low 11 bits, bit 11 clear.
inline uint16_t sampleWord(int count) {
    return static_cast<uint16_t>(count & 0x7FF);
}

// Renders the four 240 x 180 phase frames of one capture as 12-bit sample
// words, frame k at out + k * width * height, rows in order.
void renderHqvgaCapture(const SceneOptions& scene, double mod_freq_hz, int width, int height,
                        uint64_t frame_index, uint16_t* out);

}  // namespace Kelvora::Virtual
