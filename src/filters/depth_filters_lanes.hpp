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
#include <algorithm>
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

// f in every lane, as one broadcast (the integer sum keeps every bit of f,
// the sign of zero and NaN included).
VF splat(float f) {
    int32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return reinterpret_cast<VF>(VI{} + bits);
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

// A row of invalid depth stands for the rows above and below the image: a
// missing neighbour and an invalid one count the same in every filter. Planes
// mark invalid depth with 0, the temporal history with NaN.
constexpr int kZeroRowFloats = 4096;
alignas(64) const float kZeroRow[kZeroRowFloats] = {};
struct NoDepthRow {
    float depth[kZeroRowFloats];
    constexpr NoDepthRow() : depth() {
        for (float& d : depth) d = kNoDepth;
    }
};
alignas(64) constexpr NoDepthRow kNoDepthRow{};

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
          min_confidence_(splat(p.min_confidence)),
          lower_(p.min_depth_mm > 0.0f),
          upper_(p.max_depth_mm > 0.0f),
          bounded_(p.min_confidence > 0.0f) {}

    // The depth kept or 0; `keep` where kept (where the result is valid).
    // The confidence bound reads the confidence plane that the pass loads
    // anyway to clear it, so it costs a comparison (NaN fails it, as in
    // the reference).
    VF apply(const Planes& planes, int i, VI& keep) const {
        const VF d = load(planes.depth + i);
        keep = (d > zero_) & (load(planes.amplitude + i) >= min_amplitude_);
        if (lower_) keep &= d >= min_depth_;
        if (upper_) keep &= d <= max_depth_;
        if (planes.confidence) {
            const VF c = load(planes.confidence + i);
            if (bounded_) keep &= c >= min_confidence_;
            const VI cleared = (d > zero_) & ~keep;
            store(planes.confidence + i, select(cleared, zero_, c));
        }
        return select(keep, d, zero_);
    }

private:
    VF zero_, min_amplitude_, min_depth_, max_depth_, min_confidence_;
    bool lower_, upper_, bounded_;
};

void thresholdPlanes(const Planes& planes, const ThresholdFilter& p) {
    const int n = planes.width * planes.height;
    const ThresholdLanes lanes(p);
    int i = 0;
    VI keep;
    for (; i + kLanes <= n; i += kLanes) store(planes.depth + i, lanes.apply(planes, i, keep));
    for (; i < n; ++i) thresholdPixel(planes, static_cast<size_t>(i), p);
}

// The flying-pixel filter, a row or two at a time: `in` to `out`, clearing
// the confidence of the pixels it rejects. Two rows share the loads of the
// rows around them. `kNaNMarked`: `in` is a temporal history, above 0 where
// valid and NaN elsewhere, so no neighbour needs a test of its own (every
// comparison with NaN is false, which leaves the line out as an invalid
// neighbour does).
template <bool kNaNMarked>
class FlyingRows {
public:
    FlyingRows(const float* in, float* out, float* confidence, int width, int height, float ratio)
        : in_(in),
          out_(out),
          confidence_(confidence),
          width_(width),
          height_(height),
          ratio_(ratio) {}

    // Rows y to y + kRows - 1.
    template <int kRows>
    void rows(int y) const {
        // Locals, not members, in the loop: the planes' stores cannot alias
        // them, so they stay in registers.
        const float* in = in_;
        float* out = out_;
        float* confidence = confidence_;
        const int width = width_, height = height_;
        const float ratio = ratio_;
        const VF zero = splat(0.0f), r = splat(ratio);
        auto pixel = [&](int x, int y) {
            const size_t i = static_cast<size_t>(y) * width + x;
            out[i] = flyingPixelAt(in, width, height, x, y, ratio);
            if (confidence && in[i] > 0.0f && out[i] == 0.0f) confidence[i] = 0.0f;
        };
        if (width < kLanes + 2 || width > kZeroRowFloats) {
            for (int j = 0; j < kRows; ++j)
                for (int x = 0; x < width; ++x) pixel(x, y + j);
            return;
        }
        // The rows from the one above the first to the one below the last.
        const float* lines[kRows + 2];
        for (int k = 0; k < kRows + 2; ++k) {
            const int row = y - 1 + k;
            lines[k] = row >= 0 && row < height ? in + static_cast<size_t>(row) * width
                                                : (kNaNMarked ? kNoDepthRow.depth : kZeroRow);
        }
        auto vector = [&](int x) {
            VF v[kRows + 2][3];
            for (int k = 0; k < kRows + 2; ++k)
                for (int dx = 0; dx < 3; ++dx) v[k][dx] = load(lines[k] + x - 1 + dx);
            // |a - b| between each row and the next at x, which the pixel
            // above and the pixel below both take (a - b is exactly -(b - a)).
            VF vertical[kRows + 1];
            for (int k = 0; k < kRows + 1; ++k) vertical[k] = magnitude(v[k][1] - v[k + 1][1]);
            for (int j = 0; j < kRows; ++j) {
                const VF* above = v[j];
                const VF* row = v[j + 1];
                const VF* below = v[j + 2];
                const VF d = row[1], t = r * d;
                auto far = [&](VF distance, VF n) {
                    const VI beyond = distance > t;
                    return kNaNMarked ? beyond : beyond & (n > zero);
                };
                auto apart = [&](VF n) { return far(magnitude(d - n), n); };
                // Each line -1 where both its neighbours are apart, 0 elsewhere.
                const VI across = apart(row[0]) & apart(row[2]);
                const VI down = far(vertical[j], above[1]) & far(vertical[j + 1], below[1]);
                const VI diagonal = apart(above[0]) & apart(below[2]);
                const VI antidiagonal = apart(below[0]) & apart(above[2]);
                const VI flying = across + down + diagonal + antidiagonal <= -kFlyingLines;
                const VI valid = d > zero;
                const size_t i = static_cast<size_t>(y + j) * width + x;
                store(out + i, select(valid & ~flying, d, zero));
                // On the history an invalid pixel's comparisons all fail, so
                // a flying one is valid.
                if (confidence)
                    store(confidence + i,
                          select(kNaNMarked ? flying : valid & flying, zero, load(confidence + i)));
            }
        };
        // Runs of kLanes pixels from x = 1 to width - 2, the last overlapping
        // the one before it (out is not in, so a pixel done twice comes out
        // the same), and the first and last column pixel by pixel. There
        // only the line down has both neighbours, and one line is not
        // enough: a valid pixel stays.
        static_assert(kFlyingLines > 1, "the first and last column keep their pixels");
        auto edge = [&](int x, int y) {
            const size_t i = static_cast<size_t>(y) * width + x;
            out[i] = in[i] > 0.0f ? in[i] : 0.0f;
        };
        for (int j = 0; j < kRows; ++j) edge(0, y + j);
        int x = 1;
        for (; x + kLanes <= width - 1; x += kLanes) vector(x);
        if (x < width - 1) vector(width - 1 - kLanes);
        for (int j = 0; j < kRows; ++j) edge(width - 1, y + j);
    }

private:
    const float* in_;
    float* out_;
    float* confidence_;
    int width_, height_;
    float ratio_;
};

void flyingPlanes(const float* in, float* out, float* confidence, int width, int height,
                  float ratio) {
    const FlyingRows<false> rows(in, out, confidence, width, height, ratio);
    int y = 0;
    for (; y + 2 <= height; y += 2) rows.rows<2>(y);
    if (y < height) rows.rows<1>(y);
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

// The temporal filter (after the threshold, given one) on the pixels of the
// frame in order, as far as asked each time. With `store_depth` false it
// updates the history alone, which holds the same output where it is valid.
class TemporalSweep {
public:
    TemporalSweep(const Planes& planes, const ThresholdFilter* threshold,
                  const TemporalHistory& history, const TemporalFilter& p, bool store_depth)
        : planes_(planes),
          threshold_(threshold),
          history_(history),
          p_(p),
          store_depth_(store_depth),
          n_(planes.width * planes.height) {}

    // Steps every pixel before `end` (and, in whole vectors, maybe a few
    // after it) that is not stepped yet.
    void advanceTo(int end) {
        int i = i_;
        if (i < end && i + kLanes <= n_) vectorsTo(end, i);
        for (; i < end; ++i) {
            const float d = threshold_
                                ? thresholdPixel(planes_, static_cast<size_t>(i), *threshold_)
                                : planes_.depth[i];
            const float out = temporalAt(d, history_.depth + i, history_.missing + i, p_);
            if (store_depth_) planes_.depth[i] = out;
        }
        i_ = i;
    }

private:
    void vectorsTo(int end, int& at) const {
        // Locals, not members, in the loop: the planes' stores cannot alias
        // them, so they stay in registers.
        const Planes planes = planes_;
        const bool thresholded = threshold_ != nullptr, store_depth = store_depth_;
        const ThresholdLanes threshold(thresholded ? *threshold_ : ThresholdFilter{});
        float* const history = history_.depth;
        float* const missing = history_.missing;
        const VF zero = splat(0.0f), one = splat(1.0f), alpha = splat(p_.alpha),
                 r = splat(p_.ratio);
        const VF persistence = splat(static_cast<float>(p_.persistence)), none = splat(kNoDepth);
        const int n = n_;
        int i = at;
        for (; i < end && i + kLanes <= n; i += kLanes) {
            VI valid;
            VF d;
            if (thresholded) {
                d = threshold.apply(planes, i, valid);
            } else {
                d = load(planes.depth + i);
                valid = d > zero;
            }
            const VF h = load(history + i), m = load(missing + i);
            const VF step = d - h, t = r * h;
            // |step| <= t is the reference's two comparisons (-step is
            // exactly the negation; NaN fails both).
            const VI had = h > zero, same = had & (magnitude(step) <= t);
            const VF smoothed = select(same, h + alpha * step, d);
            const VI hold = ~valid & had & (m < persistence);
            const VF out = select(valid, smoothed, select(hold, h, zero));
            if (store_depth) store(planes.depth + i, out);
            store(history + i, select(out > zero, out, none));
            store(missing + i, select(hold, m + one, zero));
        }
        at = i;
    }

    Planes planes_;
    const ThresholdFilter* threshold_;
    TemporalHistory history_;
    TemporalFilter p_;
    bool store_depth_;
    int n_, i_ = 0;
};

void temporalPlanes(const Planes& planes, const ThresholdFilter* threshold,
                    const TemporalHistory& history, const TemporalFilter& p) {
    TemporalSweep(planes, threshold, history, p, true).advanceTo(planes.width * planes.height);
}

// Rows y and y + 1 of the output need the temporal result of rows y - 1 to
// y + 2: the temporal sweep runs a row ahead of the flying filter, which
// writes the frame's depth plane once the sweep has read it.
void temporalFlyingPlanes(const Planes& planes, const ThresholdFilter* threshold,
                          const TemporalHistory& history, const TemporalFilter& p,
                          float flying_ratio) {
    const int width = planes.width, height = planes.height;
    TemporalSweep temporal(planes, threshold, history, p, false);
    const FlyingRows<true> flying(history.depth, planes.depth, planes.confidence, width, height,
                                  flying_ratio);
    int y = 0;
    for (; y + 2 <= height; y += 2) {
        temporal.advanceTo(std::min(height, y + 3) * width);
        flying.rows<2>(y);
    }
    if (y < height) {
        temporal.advanceTo(height * width);
        flying.rows<1>(y);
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
                                fillPlanes,
                                temporalFlyingPlanes};

}  // namespace Kelvora::filters::KELVORA_FILTER_ISA
