// The depth filters as functions of whole planes, in two kinds: the plain
// reference, a loop over pixels that defines every result bit, and vector
// kernels per instruction set that reproduce it exactly. The filters' rules
// are written in include/KelvoraDepthFilters.hpp.
//
// The per-pixel functions are the reference itself; the kernels call them
// for the pixels they do not cover with whole vectors (the image border and
// the tail of each row), so both kinds agree there by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KelvoraDepthFilters.hpp"

namespace Kelvora::filters {

// One frame's planes of `width` x `height` floats. `confidence` may be null.
struct Planes {
    float* depth;
    const float* amplitude;
    float* confidence;
    int width;
    int height;
};

// The temporal filter's history: the smoothed depth and the frames each
// pixel has been missing (a whole number held as a float), width x height each.
// The smoothed depth is the filter's output where that is above 0 and
// kNoDepth, a NaN, elsewhere (0 before the first frame, which the filter reads
// the same). Comparisons with NaN are false, so a filter that reads the
// history needs no test of a neighbour's validity of its own.
constexpr float kNoDepth = __builtin_nanf("");

struct TemporalHistory {
    float* depth;
    float* missing;
};

// A pixel is flying when it stands apart from both neighbours on at least
// this many of the four lines through it: one line alone is also what a
// good pixel beside the corner of a surface shows, between two flying pixels.
constexpr int kFlyingLines = 2;

// Per pixel: the output for pixel (x, y) of `in` (width x height).
float thresholdAt(float depth, float amplitude, const ThresholdFilter& p);
float flyingPixelAt(const float* in, int width, int height, int x, int y, float ratio);
float spatialAt(const float* in, int width, int height, int x, int y, float ratio);
float fillAt(const float* in, int width, int height, int x, int y);
// Steps pixel i's history by the new depth and returns the output depth.
float temporalAt(float depth, float* history, float* missing, const TemporalFilter& p);
// The threshold on pixel i of `planes`: writes its depth (and confidence 0
// where it rejects a valid pixel) and returns the depth. Its confidence
// bound (`min_confidence` above 0) reads `planes.confidence` and is left
// out where that is null (the chain refuses such a frame).
float thresholdPixel(const Planes& planes, size_t i, const ThresholdFilter& p);

// A set of whole-plane filters. `threshold` and `temporal` work in place;
// the neighbourhood filters read `in` and write `out` (distinct planes).
// Where a filter rejects a pixel that was valid, it writes confidence 0.
// `temporal` given a threshold applies it to each pixel first, in the same
// pass: what the two kernels one after the other give.
//
// `temporal_flying` is `temporal` in place and then `flying` on its result,
// written to planes.depth, in one sweep: the temporal filter's output is also
// in its new history (NaN where it is invalid), so the flying filter reads it
// there, a row behind, while those rows are still in cache, and no plane is
// copied.
struct FilterKernels {
    const char* name;
    void (*threshold)(const Planes& planes, const ThresholdFilter& p);
    void (*flying)(const float* in, float* out, float* confidence, int width, int height,
                   float ratio);
    void (*spatial)(const float* in, float* out, int width, int height, float ratio);
    void (*temporal)(const Planes& planes, const ThresholdFilter* threshold,
                     const TemporalHistory& history, const TemporalFilter& p);
    void (*fill)(const float* in, float* out, int width, int height);
    void (*temporal_flying)(const Planes& planes, const ThresholdFilter* threshold,
                            const TemporalHistory& history, const TemporalFilter& p,
                            float flying_ratio);
};

extern const FilterKernels kReferenceKernels;
// Each exists only where the build targets its instruction set
// (KELVORA_FILTER_KERNEL_<ISA> defined).
namespace avx512 {
extern const FilterKernels kKernels;
}
namespace avx2 {
extern const FilterKernels kKernels;
}
namespace sse2 {
extern const FilterKernels kKernels;
}
namespace neon {
extern const FilterKernels kKernels;
}

// The vector kernels this processor runs, widest first (empty without any).
std::vector<const FilterKernels*> availableFilterKernels();
// The widest of them, or the reference; chosen once.
const FilterKernels& selectedFilterKernels();

// A chain run on the frames of one stream with one set of kernels: what
// DepthFilterRunner does with selectedFilterKernels() (the benchmark and the
// tests run it with each set). Allocates only when constructed.
class ChainRun {
public:
    ChainRun(const DepthFilterChain& chain, int width, int height, const FilterKernels& kernels);

    // As DepthFilterRunner::apply.
    bool apply(float* depth, const float* amplitude, float* confidence);
    void reset();

    const DepthFilterChain& chain() const { return chain_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    // The temporal and flying filters run as one pass.
    bool fused() const { return chain_.temporal.enabled && chain_.flying.enabled; }

    DepthFilterChain chain_;
    int width_, height_;
    const FilterKernels* kernels_;
    std::vector<float> scratch_, history_, missing_;
};

}  // namespace Kelvora::filters
