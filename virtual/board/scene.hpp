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

// The faults of a real time-of-flight sensor, each off by default so that
// the scene renders as it always has.
struct SceneFaults {
    // Return light falls with the square of the distance: a surface returns
    // its reflectivity's share of the full amplitude at kFalloffReferenceMm
    // and (kFalloffReferenceMm / distance)^2 of that elsewhere. Off: every
    // distance returns the full share.
    bool falloff = false;
    // Ambient light collected by every sample, in sample counts: the same in
    // the four phases, so it cancels in the phase differences, but it adds
    // shot noise and eats the samples' headroom.
    double ambient_counts = 0.0;
    // Shot noise: a sample that collected N counts (ambient, the return's
    // offset and its modulation) varies with standard deviation
    // shot x sqrt(N), so dark and far pixels are noisier.
    double shot = 0.0;
    // Rays per pixel side. Above 1, a pixel whose footprint straddles an edge
    // of the box integrates rays x rays rays over the footprint and sums
    // their returns, so it reads a depth between the two surfaces (a mixed,
    // or flying, pixel). Every other pixel sees its centre ray.
    int rays = 1;
    // Multipath: beside its direct return every pixel receives light that
    // reached its surface by way of another one, `multipath` times as
    // strong and kMultipathDetourMm longer, so it reads too far. 0: none.
    double multipath = 0.0;
    // Motion: the box moves sideways by this many pixels from one sensor
    // frame to the next (the 240 x 180 sensor's four phase frames each see
    // it in another place), back and forth over a sixth of the image's
    // width. 0: the box stands still.
    double motion = 0.0;
};

struct SceneOptions {
    // Written {depth, noise} by most callers; the faults are set by name.
    SceneOptions(double depth = 0.0, double noise = 0.0) : depth_mm(depth), noise_counts(noise) {}

    double depth_mm = 0.0;      // > 0: every pixel at that distance
    double noise_counts = 0.0;  // standard deviation of sample noise, in sample counts
    SceneFaults faults;
    // How far the box has moved to the right, in pixels (set from the
    // motion for the frame being rendered).
    double box_shift_px = 0.0;

    // Whether consecutive measurements differ (noise of either kind, motion).
    bool changes() const { return noise_counts > 0.0 || faults.shot > 0.0 || faults.motion > 0.0; }
};

// The extra path of the multipath return.
constexpr double kMultipathDetourMm = 500.0;

// Distance at which a surface returns its full share of light when the
// return falls off with distance.
constexpr double kFalloffReferenceMm = 1000.0;

// The box's edges lie this far (in pixels) past the pixel boundaries of the
// thirds of the image: through the centres of the pixels along them, so that
// with several rays per pixel those pixels see box and wall in equal parts.
// A pixel's centre is inside the box (the box includes its left and top
// edges) exactly when it was before.
constexpr double kBoxEdgeOffsetPx = 0.5;

constexpr double kSceneHfovDeg = 70.0;

// The ray (rx, ry, 1) of pixel (x, y) of a width x height sensor.
void sceneRay(int x, int y, int width, int height, double* rx, double* ry);

// True radial distance in millimetres seen by pixel (x, y) of a width x height sensor.
double sceneDistanceMm(const SceneOptions& scene, int x, int y, int width, int height);
// Reflectivity from 0 to 1 of the same pixel.
double sceneReflectivity(const SceneOptions& scene, int x, int y, int width, int height);

// What pixel (x, y) receives: the strength of its return (the reflectivity,
// times the falloff when it is on) and its phase (0 to 2 pi) at the
// modulation frequency. A mixed pixel's return is the mean of its rays'
// returns, as phasors. With no faults on this is the reflectivity and the
// phase of sceneDistanceMm.
struct PixelReturn {
    double strength;
    double phase;
};
PixelReturn scenePixelReturn(const SceneOptions& scene, double mod_freq_hz, int x, int y, int width,
                             int height);

// Whether pixel (x, y)'s rays meet both the box and the wall (never with one
// ray per pixel, nor with depth_mm set).
bool sceneMixedPixel(const SceneOptions& scene, int x, int y, int width, int height);

// The scene as sensor frame `sensor_frame` of a width-wide sensor sees it:
// the box moved by the motion so far (frame 4 m is the first phase frame of
// measurement m of the 240 x 180 sensor).
SceneOptions sceneAtFrame(const SceneOptions& scene, int width, uint64_t sensor_frame);

// The ground truth of a width x height frame: the true radial distance of
// every pixel's centre ray in millimetres, and 1 where the pixel is mixed,
// row by row. Either output may be null.
void sceneGroundTruth(const SceneOptions& scene, int width, int height, float* distance_mm,
                      uint8_t* mixed);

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
