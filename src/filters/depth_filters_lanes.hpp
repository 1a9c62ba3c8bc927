// The vector kernels of the depth filters, written once in the compiler's
// generic vectors and compiled once per instruction set: each kernel source
// defines KELVORA_FILTER_ISA (the namespace, and the kernels' name) and
// KELVORA_FILTER_LANES (floats per vector), then includes this file, so each
// copy is built with that set's flags and has symbols of its own.
//
// Every lane computes what the reference's per-pixel function computes, with
// the same operations in the same order (the build forbids contracting a
// multiply and an add), so the results are equal bit for bit; lanes whose
// result the reference does not take are masked out, never rounded
// differently.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "filters/depth_filters.hpp"

#define KELVORA_FILTER_TEXT(x) KELVORA_FILTER_TEXT2(x)
#define KELVORA_FILTER_TEXT2(x) #x

namespace Kelvora::filters::KELVORA_FILTER_ISA {

namespace {

constexpr int kLanes = KELVORA_FILTER_LANES;
typedef float VF __attribute__((vector_size(sizeof(float) * kLanes)));
typedef int32_t VI __attribute__((vector_size(sizeof(float) * kLanes)));

// Planes come at any alignment.
VF load(const float* p) {
    VF v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(float* p, VF v) {
    std::memcpy(p, &v, sizeof v);
}

VF splat(float f) {
    VF v;
    for (int i = 0; i < kLanes; ++i) v[i] = f;
    return v;
}

// a where the mask is set, b elsewhere.
VF select(VI mask, VF a, VF b) {
    return reinterpret_cast<VF>((reinterpret_cast<VI>(a) & mask) |
                                (reinterpret_cast<VI>(b) & ~mask));
}

// |v| (the sign bit cleared).
VF magnitude(VF v) {
    return reinterpret_cast<VF>(reinterpret_cast<VI>(v) & (VI{} + 0x7FFFFFFF));
}

// A row of zeros stands for the rows above and below the image: a missing
// neighbour and an invalid one (depth 0) count the same in every filter.
constexpr int kZeroRowFloats = 4096;
alignas(64) const float kZeroRow[kZeroRowFloats] = {};

// Runs `vector(x, above, row, below, y)` on runs of kLanes pixels, x from 1
// to width - 2 (the last run overlapping the one before it, so it ends at
// width - 2: the neighbourhood filters write a plane other than the one they
// read, so a pixel done twice comes out the same), and `pixel(x, y)` on the
// first and last column, and everywhere in a frame too narrow for a run.
template <typename Pixel, typename Vector>
void eachPixel(const float* in, int width, int height, Pixel pixel, Vector vector) {
    const bool vectors = width >= kLanes + 2 && width <= kZeroRowFloats;
    for (int y = 0; y < height; ++y) {
        if (!vectors) {
            for (int x = 0; x < width; ++x) pixel(x, y);
            continue;
        }
        const float* row = in + static_cast<size_t>(y) * width;
        const float* above = y > 0 ? row - width : kZeroRow;
        const float* below = y + 1 < height ? row + width : kZeroRow;
        pixel(0, y);
        int x = 1;
        for (; x + kLanes <= width - 1; x += kLanes) vector(x, above, row, below, y);
        if (x < width - 1) vector(width - 1 - kLanes, above, row, below, y);
        pixel(width - 1, y);
    }
}

// The threshold on kLanes pixels from `i` on: depth kept or 0, confidence
// 0 where a valid pixel is rejected.
class ThresholdLanes {
public:
    explicit ThresholdLanes(const ThresholdFilter& p)
        : zero_(splat(0.0f)),
          min_amplitude_(splat(p.min_amplitude)),
          min_depth_(splat(p.min_depth_mm)),
          max_depth_(splat(p.max_depth_mm)),
          lower_(p.min_depth_mm > 0.0f),
          upper_(p.max_depth_mm > 0.0f) {}

    VF apply(const Planes& planes, int i) const {
        const VF d = load(planes.depth + i);
        VI keep = (d > zero_) & (load(planes.amplitude + i) >= min_amplitude_);
        if (lower_) keep &= d >= min_depth_;
        if (upper_) keep &= d <= max_depth_;
        if (planes.confidence) {
            const VI cleared = (d > zero_) & ~keep;
            store(planes.confidence + i, select(cleared, zero_, load(planes.confidence + i)));
        }
        return select(keep, d, zero_);
    }

private:
    VF zero_, min_amplitude_, min_depth_, max_depth_;
    bool lower_, upper_;
};

void thresholdPlanes(const Planes& planes, const ThresholdFilter& p) {
    const int n = planes.width * planes.height;
    const ThresholdLanes lanes(p);
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) store(planes.depth + i, lanes.apply(planes, i));
    for (; i < n; ++i) thresholdPixel(planes, static_cast<size_t>(i), p);
}

void flyingPlanes(const float* in, float* out, float* confidence, int width, int height,
                  float ratio) {
    const VF zero = splat(0.0f), r = splat(ratio);
    auto pixel = [&](int x, int y) {
        const size_t i = static_cast<size_t>(y) * width + x;
        out[i] = flyingPixelAt(in, width, height, x, y, ratio);
        if (confidence && in[i] > 0.0f && out[i] == 0.0f) confidence[i] = 0.0f;
    };
    auto vector = [&](int x, const float* above, const float* row, const float* below, int y) {
        const VF d = load(row + x), t = r * d;
        VI lines = VI{};
        auto line = [&](VF a, VF b) {
            lines -= (magnitude(d - a) > t) & (magnitude(b - d) > t) & (a > zero) & (b > zero);
        };
        line(load(row + x - 1), load(row + x + 1));
        line(load(above + x), load(below + x));
        line(load(above + x - 1), load(below + x + 1));
        line(load(below + x - 1), load(above + x + 1));
        const VI flying = lines >= kFlyingLines;
        const VI valid = d > zero;
        const size_t i = static_cast<size_t>(y) * width + x;
        store(out + i, select(valid & ~flying, d, zero));
        if (confidence) store(confidence + i, select(valid & flying, zero, load(confidence + i)));
    };
    eachPixel(in, width, height, pixel, vector);
}

void spatialPlanes(const float* in, float* out, int width, int height, float ratio) {
    const VF zero = splat(0.0f), one = splat(1.0f), r = splat(ratio);
    auto pixel = [&](int x, int y) {
        out[static_cast<size_t>(y) * width + x] = spatialAt(in, width, height, x, y, ratio);
    };
    auto vector = [&](int x, const float* above, const float* row, const float* below, int y) {
        const float* rows[3] = {above, row, below};
        const VF d = load(row + x), t = r * d;
        // |n - d| <= t is the reference's two comparisons (d - n is exactly
        // -(n - d)); a neighbour left out adds +0 to the sum, which leaves
        // it as it is, and the count is a whole number, exact in a float.
        VF sum = zero;
        VI count = VI{};
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const VF n = load(rows[dy + 1] + x + dx);
                const VI similar = (n > zero) & (magnitude(n - d) <= t);
                sum += reinterpret_cast<VF>(reinterpret_cast<VI>(n) & similar);
                count -= similar;
            }
        }
        const VI valid = d > zero;
        const VF counted = __builtin_convertvector(count, VF);
        store(out + static_cast<size_t>(y) * width + x,
              select(valid, sum / select(valid, counted, one), zero));
    };
    eachPixel(in, width, height, pixel, vector);
}

void temporalPlanes(const Planes& planes, const ThresholdFilter* threshold,
                    const TemporalHistory& history, const TemporalFilter& p) {
    const VF zero = splat(0.0f), one = splat(1.0f), alpha = splat(p.alpha), r = splat(p.ratio);
    const VF persistence = splat(static_cast<float>(p.persistence));
    const ThresholdLanes thresholded(threshold ? *threshold : ThresholdFilter{});
    const int n = planes.width * planes.height;
    float* depth = planes.depth;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const VF d = threshold ? thresholded.apply(planes, i) : load(depth + i);
        const VF h = load(history.depth + i), m = load(history.missing + i);
        const VF step = d - h, t = r * h;
        const VI same = (h > zero) & (step <= t) & ((-step) <= t);
        const VF smoothed = select(same, h + alpha * step, d);
        const VI valid = d > zero;
        const VI hold = ~valid & (h > zero) & (m < persistence);
        const VF kept = select(hold, h, zero);
        store(depth + i, select(valid, smoothed, kept));
        store(history.depth + i, select(valid, smoothed, kept));
        store(history.missing + i, select(valid, zero, select(hold, m + one, zero)));
    }
    for (; i < n; ++i) {
        const float d =
            threshold ? thresholdPixel(planes, static_cast<size_t>(i), *threshold) : depth[i];
        depth[i] = temporalAt(d, history.depth + i, history.missing + i, p);
    }
}

void fillPlanes(const float* in, float* out, int width, int height) {
    const VF zero = splat(0.0f);
    auto pixel = [&](int x, int y) {
        out[static_cast<size_t>(y) * width + x] = fillAt(in, width, height, x, y);
    };
    auto vector = [&](int x, const float* above, const float* row, const float* below, int y) {
        const VF d = load(row + x);
        VF farthest = zero;
        // The reference's order: up, left, right, down.
        for (const VF n : {load(above + x), load(row + x - 1), load(row + x + 1), load(below + x)})
            farthest = select(n > farthest, n, farthest);
        store(out + static_cast<size_t>(y) * width + x, select(d > zero, d, farthest));
    };
    eachPixel(in, width, height, pixel, vector);
}

}  // namespace

extern const FilterKernels kKernels;
const FilterKernels kKernels = {KELVORA_FILTER_TEXT(KELVORA_FILTER_ISA),
                                thresholdPlanes,
                                flyingPlanes,
                                spatialPlanes,
                                temporalPlanes,
                                fillPlanes};

}  // namespace Kelvora::filters::KELVORA_FILTER_ISA
