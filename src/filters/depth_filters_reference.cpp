/*
 * Scalar depth filters that work one pixel at a time, gathered behind function pointers in
 * kReferenceKernels. The functions ending in At or Pixel decide a single pixel, and the plane
 * functions loop over the image and store the results. A depth counts as valid only when it is
 * above zero, and the comparisons are written so that NaN falls on the invalid side. Threshold and
 * temporal work in place, while flying, spatial and fill read neighbours, so their input and
 * output must be separate buffers.
 */
#include <cmath>
#include <cstddef>

#include "filters/depth_filters.hpp"

namespace Kelvora::filters {

namespace {

// The four lines through a pixel: across, down and the two diagonals, each
// as the offset of one neighbour (the other is opposite).
constexpr int kLines[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};

bool inside(int width, int height, int x, int y) {
    return x >= 0 && y >= 0 && x < width && y < height;
}

}  // namespace

// Both depth limits are inclusive, and a limit of zero or below is switched off. With a minimum of
// 200 and a maximum of 0, a depth of 200 stays and 199 becomes 0.
float thresholdAt(float depth, float amplitude, const ThresholdFilter& p) {
    const bool keep = depth > 0.0f && amplitude >= p.min_amplitude &&
                      (p.min_depth_mm <= 0.0f || depth >= p.min_depth_mm) &&
                      (p.max_depth_mm <= 0.0f || depth <= p.max_depth_mm);
    return keep ? depth : 0.0f;
}

float thresholdPixel(const Planes& planes, size_t i, const ThresholdFilter& p) {
    const float d = planes.depth[i];
    float out = thresholdAt(d, planes.amplitude[i], p);
    // The confidence bound, where there is a confidence plane to read (a
    // NaN confidence is below every bound).
    if (p.min_confidence > 0.0f && planes.confidence && !(planes.confidence[i] >= p.min_confidence))
        out = 0.0f;
    planes.depth[i] = out;
    // Only a pixel rejected here loses its confidence; one that arrived without valid depth keeps
    // the value it had.
    if (planes.confidence && d > 0.0f && out == 0.0f) planes.confidence[i] = 0.0f;
    return out;
}

// Counts the lines on which both neighbours lie farther from the centre than ratio times its
// depth, on either side. At depth 1000 and ratio 0.05 the limit is 50, so neighbours 900 and 1100
// count, but 960 and 1100 do not. A line with an invalid or outside neighbour never counts, so in
// the top row only the across line can.
float flyingPixelAt(const float* in, int width, int height, int x, int y, float ratio) {
    const float d = in[static_cast<size_t>(y) * width + x];
    if (!(d > 0.0f)) return 0.0f;
    const float t = ratio * d;
    int apart = 0;
    for (const auto& line : kLines) {
        const int ax = x - line[0], ay = y - line[1], bx = x + line[0], by = y + line[1];
        if (!inside(width, height, ax, ay) || !inside(width, height, bx, by)) continue;
        const float a = in[static_cast<size_t>(ay) * width + ax];
        const float b = in[static_cast<size_t>(by) * width + bx];
        if (!(a > 0.0f) || !(b > 0.0f)) continue;
        if (std::fabs(d - a) > t && std::fabs(b - d) > t) ++apart;
    }
    return apart >= kFlyingLines ? 0.0f : d;
}

float spatialAt(const float* in, int width, int height, int x, int y, float ratio) {
    const float d = in[static_cast<size_t>(y) * width + x];
    if (!(d > 0.0f)) return 0.0f;
    const float t = ratio * d;
    float sum = 0.0f, count = 0.0f;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (!inside(width, height, x + dx, y + dy)) continue;
            const float n = in[static_cast<size_t>(y + dy) * width + x + dx];
            // For a finite centre and a ratio of zero or more, the centre passes its own test, so
            // count is at least 1 at the division. With centre 1000 and a limit of 20, neighbours
            // 1010 and 1020 join the mean, giving 1010, and 1030 is left out.
            if (n > 0.0f && n - d <= t && d - n <= t) {
                sum += n;
                count += 1.0f;
            }
        }
    }
    return sum / count;
}

float fillAt(const float* in, int width, int height, int x, int y) {
    const float d = in[static_cast<size_t>(y) * width + x];
    if (d > 0.0f) return d;
    constexpr int kNeighbours[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
    // Stays 0 when no direct neighbour is valid. Filled values are not read back, so one pass
    // closes a hole by one pixel from each side.
    float farthest = 0.0f;
    for (const auto& n : kNeighbours) {
        if (!inside(width, height, x + n[0], y + n[1])) continue;
        const float v = in[static_cast<size_t>(y + n[1]) * width + x + n[0]];
        if (v > farthest) farthest = v;
    }
    return farthest;
}

float temporalAt(float depth, float* history, float* missing, const TemporalFilter& p) {
    const float h = *history;
    float out = 0.0f;
    if (depth > 0.0f) {
        *missing = 0.0f;
        const float step = depth - h;
        const float t = p.ratio * h;
        // A small step is blended and a large one restarts from the new depth. With history 1000,
        // ratio 0.1 and alpha 0.25, depth 1040 gives 1010, while 1200 is taken as it is.
        out = h > 0.0f && step <= t && -step <= t ? h + p.alpha * step : depth;
    } else if (h > 0.0f && *missing < static_cast<float>(p.persistence)) {
        *missing += 1.0f;
        // The old depth is repeated for at most persistence frames in a row; with 2, the third
        // missing frame gives 0 and clears the history.
        out = h;
    } else {
        *missing = 0.0f;
    }
    *history = out > 0.0f ? out : kNoDepth;
    return out;
}

namespace {

void thresholdPlanes(const Planes& planes, const ThresholdFilter& p) {
    const size_t n = static_cast<size_t>(planes.width) * planes.height;
    for (size_t i = 0; i < n; ++i) thresholdPixel(planes, i, p);
}

void flyingPlanes(const float* in, float* out, float* confidence, int width, int height,
                  float ratio) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            out[i] = flyingPixelAt(in, width, height, x, y, ratio);
            if (confidence && in[i] > 0.0f && out[i] == 0.0f) confidence[i] = 0.0f;
        }
}

void spatialPlanes(const float* in, float* out, int width, int height, float ratio) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[static_cast<size_t>(y) * width + x] = spatialAt(in, width, height, x, y, ratio);
}

void temporalPlanes(const Planes& planes, const ThresholdFilter* threshold,
                    const TemporalHistory& history, const TemporalFilter& p) {
    const size_t n = static_cast<size_t>(planes.width) * planes.height;
    for (size_t i = 0; i < n; ++i) {
        // A pixel the threshold rejects counts as missing, so the history may still supply its
        // depth although its confidence is already 0.
        const float d = threshold ? thresholdPixel(planes, i, *threshold) : planes.depth[i];
        planes.depth[i] = temporalAt(d, history.depth + i, history.missing + i, p);
    }
}

void fillPlanes(const float* in, float* out, int width, int height) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[static_cast<size_t>(y) * width + x] = fillAt(in, width, height, x, y);
}

// The two filters one after the other; the flying filter reads the temporal
// filter's output from the history, where it is too (NaN, which it takes
// for invalid, where the output is 0).
void temporalFlyingPlanes(const Planes& planes, const ThresholdFilter* threshold,
                          const TemporalHistory& history, const TemporalFilter& p,
                          float flying_ratio) {
    temporalPlanes(planes, threshold, history, p);
    // Pixels removed here stay in the history, so the next frame still blends with them.
    flyingPlanes(history.depth, planes.depth, planes.confidence, planes.width, planes.height,
                 flying_ratio);
}

}  // namespace

const FilterKernels kReferenceKernels = {"reference",         thresholdPlanes, flyingPlanes,
                                         spatialPlanes,       temporalPlanes,  fillPlanes,
                                         temporalFlyingPlanes};

}  // namespace Kelvora::filters
