// Depth filters: what turns a time-of-flight depth plane into depth a program
// can trust, and the virtual camera's ground truth they are measured against.
//
// Every filter reads and writes planes of 32-bit floats, row by row: depth in
// millimetres (radial), amplitude and confidence as the camera delivers them.
// A pixel without usable depth holds depth 0, as the depth plane marks it; a
// filter that rejects a pixel writes depth 0 and confidence 0 there. The
// planes come from any camera, any size (240 x 180, 640 x 480, 320 x 240).
//
// A chain runs its filters in this order, each on the output of the last
// (temporal before the neighbourhood filters, so they see less noise):
//   threshold  rejects pixels whose amplitude is below min_amplitude, whose
//              confidence is below min_confidence, or whose depth is
//              outside [min_depth_mm, max_depth_mm] (0: no bound);
//   temporal   per-pixel exponential smoothing over frames: a valid pixel
//              within ratio x the smoothed depth moves alpha of the way
//              towards the new depth; a larger jump restarts it there. A
//              pixel that goes invalid keeps its smoothed depth for up to
//              `persistence` frames, then goes invalid too;
//   flying     rejects flying pixels, those that belong to neither surface
//              around them: on at least two of the four lines through the
//              pixel (across, down and the diagonals) both neighbours are
//              valid and each differs from the pixel by more than ratio x its
//              depth. A pixel between two surfaces goes, and so does a lone
//              spike; a pixel on either side of an edge has a neighbour of
//              its own surface on every line but the one along a corner;
//   spatial    edge-preserving smoothing: each valid pixel becomes the mean
//              of the valid pixels of its 3 x 3 neighbourhood whose depth is
//              within ratio x its own (itself included), so surfaces are
//              smoothed and edges are not crossed;
//   fill       hole filling: an invalid pixel takes the farthest valid depth
//              of its four neighbours (the background rather than the
//              foreground), one pixel deep per frame.
// Pixels on the image border use the neighbours that exist.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#ifndef KELVORA_API
#if defined(KELVORA_BUILDING_LIBRARY)
#define KELVORA_API __attribute__((visibility("default")))
#else
#define KELVORA_API
#endif
#endif

namespace Kelvora {

struct ThresholdFilter {
    bool enabled = false;
    float min_amplitude = 100.0f;  // in the amplitude plane's units
    float min_depth_mm = 0.0f;     // 0: no lower bound
    float max_depth_mm = 0.0f;     // 0: no upper bound
    // 0 to 1, 0: none. The 640 x 480 depth SDK's confidence falls to 0 where
    // a pixel's two frequencies do not describe one surface (a mixed pixel).
    float min_confidence = 0.0f;
};

struct FlyingPixelFilter {
    bool enabled = false;
    float ratio = 0.04f;  // share of the pixel's depth
};

struct SpatialFilter {
    bool enabled = false;
    float ratio = 0.03f;  // share of the pixel's depth
};

struct TemporalFilter {
    bool enabled = false;
    float alpha = 0.4f;   // weight of the new frame, above 0, at most 1
    float ratio = 0.05f;  // share of the smoothed depth that still counts as the same surface
    int persistence = 2;  // frames an invalid pixel keeps its smoothed depth, 0 to 255
};

struct HoleFillFilter {
    bool enabled = false;
};

struct KELVORA_API DepthFilterChain {
    ThresholdFilter threshold;
    FlyingPixelFilter flying;
    SpatialFilter spatial;
    TemporalFilter temporal;
    HoleFillFilter fill;

    // The default chain: threshold, temporal and flying on with their
    // default parameters; spatial smoothing and hole filling off.
    static DepthFilterChain defaults();
    bool any() const;
};

// Whether every parameter of `chain` is in its range; otherwise false and
// `error` (when not null) says which one is not.
KELVORA_API bool validDepthFilterChain(const DepthFilterChain& chain, std::string* error);

// Runs a chain on the frames of one stream, all width x height: the temporal
// filter keeps its history between calls. Allocates only when constructed.
class KELVORA_API DepthFilterRunner {
public:
    // `chain` must be valid (validDepthFilterChain); width and height at least 1.
    DepthFilterRunner(const DepthFilterChain& chain, uint32_t width, uint32_t height);
    ~DepthFilterRunner();
    DepthFilterRunner(const DepthFilterRunner&) = delete;
    DepthFilterRunner& operator=(const DepthFilterRunner&) = delete;

    // Filters one frame in place and returns true. `amplitude` is read by
    // the threshold only and may be null without it (with it, a null
    // amplitude returns false and leaves the planes alone); `confidence`
    // may be null, except for a threshold with a min_confidence (false,
    // planes left alone).
    bool apply(float* depth, const float* amplitude, float* confidence);
    // Forgets the temporal history, as at a new stream.
    void reset();

    const DepthFilterChain& chain() const;
    uint32_t width() const;
    uint32_t height() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The frame the sensor of the virtual camera `text` names delivers at its
// full size (240 x 180 or 640 x 480). Returns false, with `error` set, as
// virtualGroundTruth does.
KELVORA_API bool virtualSensorFrame(const char* text, uint32_t* width, uint32_t* height,
                                    std::string* error);

// The ground truth of the virtual camera that `text` names (a value of
// KELVORA_VIRTUAL_CAMERA): for each pixel of a width x height frame the true
// radial distance of its centre ray in millimetres, and 1 where the pixel is
// mixed (it sees the box and the wall), 0 elsewhere, at the start of
// measurement `measurement` since stream-on (which matters only when the box
// moves). Either output may be null. Returns false, with `error` set, for a
// text the variable refuses, a replayed take or a library built without the
// virtual board; the outputs are then untouched.
KELVORA_API bool virtualGroundTruth(const char* text, uint32_t width, uint32_t height,
                                    float* distance_mm, uint8_t* mixed, std::string* error,
                                    uint64_t measurement = 0);

}  // namespace Kelvora
