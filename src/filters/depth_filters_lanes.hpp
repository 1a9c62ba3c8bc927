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

// Runs `pixel` on the border and the row tails and `vector` on every run of
// kLanes interior pixels, x from 1 to width - 2.
template <typename Pixel, typename Vector>
void eachPixel(int width, int height, Pixel pixel, Vector vector) {
    for (int y = 0; y < height; ++y) {
        if (y == 0 || y == height - 1 || width < 3) {
            for (int x = 0; x < width; ++x) pixel(x, y);
            continue;
        }
        pixel(0, y);
        int x = 1;
        for (; x + kLanes <= width - 1; x += kLanes) vector(x, y);
        for (; x < width; ++x) pixel(x, y);
    }
}

void thresholdPlanes(const Planes& planes, const ThresholdFilter& p) {
    const int n = planes.width * planes.height;
    const VF zero = splat(0.0f), min_amplitude = splat(p.min_amplitude);
    const VF min_depth = splat(p.min_depth_mm), max_depth = splat(p.max_depth_mm);
    const bool lower = p.min_depth_mm > 0.0f, upper = p.max_depth_mm > 0.0f;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const VF d = load(planes.depth + i);
        VI keep = (d > zero) & (load(planes.amplitude + i) >= min_amplitude);
        if (lower) keep &= d >= min_depth;
        if (upper) keep &= d <= max_depth;
        store(planes.depth + i, select(keep, d, zero));
        if (planes.confidence) {
            const VI cleared = (d > zero) & ~keep;
            store(planes.confidence + i, select(cleared, zero, load(planes.confidence + i)));
        }
    }
    for (; i < n; ++i) {
        const float d = planes.depth[i];
        planes.depth[i] = thresholdAt(d, planes.amplitude[i], p);
        if (planes.confidence && d > 0.0f && planes.depth[i] == 0.0f) planes.confidence[i] = 0.0f;
    }
}

void flyingPlanes(const float* in, float* out, float* confidence, int width, int height,
                  float ratio) {
    const VF zero = splat(0.0f), r = splat(ratio);
    auto pixel = [&](int x, int y) {
        const size_t i = static_cast<size_t>(y) * width + x;
        out[i] = flyingPixelAt(in, width, height, x, y, ratio);
        if (confidence && in[i] > 0.0f && out[i] == 0.0f) confidence[i] = 0.0f;
    };
    auto vector = [&](int x, int y) {
        const float* above = in + static_cast<size_t>(y - 1) * width;
        const float* row = above + width;
        const float* below = row + width;
        const VF d = load(row + x), t = r * d;
        VI flying = VI{};
        auto line = [&](VF a, VF b) {
            const VI both = (a > zero) & (b > zero);
            const VI rising = ((d - a) > t) & ((b - d) > t);
            const VI falling = ((a - d) > t) & ((d - b) > t);
            flying |= both & (rising | falling);
        };
        line(load(row + x - 1), load(row + x + 1));
        line(load(above + x), load(below + x));
        line(load(above + x - 1), load(below + x + 1));
        line(load(below + x - 1), load(above + x + 1));
        const VI valid = d > zero;
        const size_t i = static_cast<size_t>(y) * width + x;
        store(out + i, select(valid & ~flying, d, zero));
        if (confidence) store(confidence + i, select(valid & flying, zero, load(confidence + i)));
    };
    eachPixel(width, height, pixel, vector);
}

void spatialPlanes(const float* in, float* out, int width, int height, float ratio) {
    const VF zero = splat(0.0f), one = splat(1.0f), r = splat(ratio);
    auto pixel = [&](int x, int y) {
        out[static_cast<size_t>(y) * width + x] = spatialAt(in, width, height, x, y, ratio);
    };
    auto vector = [&](int x, int y) {
        const float* row = in + static_cast<size_t>(y) * width;
        const VF d = load(row + x), t = r * d;
        VF sum = zero, count = zero;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const VF n = load(row + dy * width + x + dx);
                const VI similar = (n > zero) & ((n - d) <= t) & ((d - n) <= t);
                sum += select(similar, n, zero);
                count += select(similar, one, zero);
            }
        }
        const VI valid = d > zero;
        store(out + static_cast<size_t>(y) * width + x,
              select(valid, sum / select(valid, count, one), zero));
    };
    eachPixel(width, height, pixel, vector);
}

void temporalPlanes(float* depth, const TemporalHistory& history, int pixels,
                    const TemporalFilter& p) {
    const VF zero = splat(0.0f), one = splat(1.0f), alpha = splat(p.alpha), r = splat(p.ratio);
    const VF persistence = splat(static_cast<float>(p.persistence));
    int i = 0;
    for (; i + kLanes <= pixels; i += kLanes) {
        const VF d = load(depth + i), h = load(history.depth + i), m = load(history.missing + i);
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
    for (; i < pixels; ++i)
        depth[i] = temporalAt(depth[i], history.depth + i, history.missing + i, p);
}

void fillPlanes(const float* in, float* out, int width, int height) {
    const VF zero = splat(0.0f);
    auto pixel = [&](int x, int y) {
        out[static_cast<size_t>(y) * width + x] = fillAt(in, width, height, x, y);
    };
    auto vector = [&](int x, int y) {
        const float* row = in + static_cast<size_t>(y) * width;
        const VF d = load(row + x);
        VF farthest = zero;
        // The reference's order: up, left, right, down.
        for (const VF n :
             {load(row - width + x), load(row + x - 1), load(row + x + 1), load(row + width + x)})
            farthest = select(n > farthest, n, farthest);
        store(out + static_cast<size_t>(y) * width + x, select(d > zero, d, farthest));
    };
    eachPixel(width, height, pixel, vector);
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
