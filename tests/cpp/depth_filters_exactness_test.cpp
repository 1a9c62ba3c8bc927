// Every vector kernel of the depth filters gives the reference's results bit
// for bit, depth and confidence, on random frames and on the frames where
// kernels go wrong: borders and row tails of every width, all invalid,
// constant planes, zeros among valid depths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filters/depth_filters.hpp"

namespace Kelvora::filters {
namespace {

struct Frame {
    int width, height;
    std::vector<float> depth, amplitude, confidence;
};

enum class Fill { Random, Steps, AllInvalid, Constant, Extreme };

// The confidence bounds the threshold is checked with: none, the 640 x 480
// sensor's, and the highest (only a confidence of 1 passes).
constexpr float kConfidenceBounds[] = {0.0f, 0.01f, 0.5f, 1.0f};

// Confidence from 0 to 1, a third of it on the edges of those bounds: 0 and
// -0, each bound and the float just below it, a subnormal. Extreme frames
// add what no camera gives (NaN, negative, infinite).
float confidenceAt(std::mt19937& rng, Fill fill) {
    static const float kEdges[] = {0.0f,
                                   -0.0f,
                                   1e-40f,
                                   0.01f,
                                   std::nextafter(0.01f, 0.0f),
                                   0.5f,
                                   std::nextafter(0.5f, 0.0f),
                                   1.0f,
                                   std::nextafter(1.0f, 0.0f)};
    static const float kExtremes[] = {NAN, -1.0f, INFINITY, 2.0f};
    const unsigned pick = rng() % 3;
    if (pick == 0) return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    if (pick == 1 || fill != Fill::Extreme) return kEdges[rng() % (sizeof kEdges / sizeof *kEdges)];
    return kExtremes[rng() % (sizeof kExtremes / sizeof *kExtremes)];
}

// Depth with about a fifth of the pixels invalid (0); Steps puts surfaces
// 10 % apart with mixed values between them, so every filter's threshold
// is met and missed; Extreme mixes depths no camera gives with ordinary
// ones (negative, -0, subnormal, infinite, NaN), which a caller's planes may
// still hold.
Frame makeFrame(int width, int height, Fill fill, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> depth(200.0f, 5000.0f), amp(0.0f, 400.0f), unit(0, 1);
    const size_t n = static_cast<size_t>(width) * height;
    Frame f{width, height, std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    for (size_t i = 0; i < n; ++i) {
        f.amplitude[i] = amp(rng);
        f.confidence[i] = confidenceAt(rng, fill);
        switch (fill) {
            case Fill::Random: f.depth[i] = unit(rng) < 0.2f ? 0.0f : depth(rng); break;
            case Fill::Steps: {
                const float base = 1000.0f * (1 + static_cast<int>(unit(rng) * 3));
                f.depth[i] = unit(rng) < 0.1f ? 0.0f : base * (1.0f + 0.02f * unit(rng));
                break;
            }
            case Fill::AllInvalid: f.depth[i] = 0.0f; break;
            case Fill::Constant: f.depth[i] = 1234.5f; break;
            case Fill::Extreme: {
                static const float kDepths[] = {0.0f,    -0.0f,    -1.0f,     1e-30f,
                                                1e-40f,  INFINITY, -INFINITY, NAN,
                                                1000.0f, 1000.5f,  3000.0f,   3000.0f};
                f.depth[i] = kDepths[rng() % (sizeof kDepths / sizeof kDepths[0])];
                break;
            }
        }
    }
    return f;
}

::testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b,
                                    int width) {
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "first difference at (" << i % width << ", " << i / width << "): " << a[i]
                   << " against the reference's " << b[i];
    return ::testing::AssertionSuccess();
}

// Each set of kernels and the reference on copies of one frame, for one
// filter (the threshold with the confidence bound given).
void expectSame(const std::vector<const FilterKernels*>& kernels, const Frame& f,
                const char* filter, float min_confidence = 0.0f) {
    const size_t n = f.depth.size();
    auto run = [&](const FilterKernels& k, std::vector<float>& depth, std::vector<float>& conf) {
        depth = f.depth;
        conf = f.confidence;
        std::vector<float> out(n, -1.0f);
        const std::string which = filter;
        if (which == "threshold") {
            ThresholdFilter p;
            p.min_amplitude = 120.0f;
            p.min_depth_mm = 500.0f;
            p.max_depth_mm = 4000.0f;
            p.min_confidence = min_confidence;
            k.threshold({depth.data(), f.amplitude.data(), conf.data(), f.width, f.height}, p);
            return;
        }
        if (which == "flying")
            k.flying(depth.data(), out.data(), conf.data(), f.width, f.height, 0.04f);
        if (which == "spatial") k.spatial(depth.data(), out.data(), f.width, f.height, 0.03f);
        if (which == "fill") k.fill(depth.data(), out.data(), f.width, f.height);
        depth = out;
    };
    std::vector<float> d_ref, c_ref, d, c;
    run(kReferenceKernels, d_ref, c_ref);
    for (const FilterKernels* k : kernels) {
        SCOPED_TRACE(testing::Message() << k->name << " " << filter << " " << f.width << " x "
                                        << f.height << " min_confidence " << min_confidence);
        run(*k, d, c);
        EXPECT_TRUE(sameBits(d, d_ref, f.width));
        EXPECT_TRUE(sameBits(c, c_ref, f.width));
    }
}

// The temporal filter, alone and after the threshold (`threshold`, maybe
// null) in the same pass, and with the flying-pixel filter joined to its
// pass, over a sequence of frames,
// with the history compared after every frame; each set of kernels keeps a
// history of its own. The joined pass is checked against the reference's
// filters one after the other, on planes of their own.
void expectSameTemporal(const std::vector<const FilterKernels*>& kernels,
                        const std::vector<Frame>& frames, const TemporalFilter& p,
                        const ThresholdFilter* thresholded, bool flying) {
    const int width = frames[0].width, height = frames[0].height;
    SCOPED_TRACE(testing::Message()
                 << "temporal " << width << " x " << height << " alpha " << p.alpha
                 << (thresholded ? " with the threshold, min_confidence " : "")
                 << (thresholded ? thresholded->min_confidence : 0.0f)
                 << (flying ? " and the flying filter" : ""));
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<float> h_ref(n, 0.0f), m_ref(n, 0.0f);
    std::vector<std::vector<float>> h(kernels.size(), h_ref), m(kernels.size(), m_ref);
    constexpr float kRatio = 0.04f;
    for (size_t frame = 0; frame < frames.size(); ++frame) {
        const Frame& f = frames[frame];
        std::vector<float> d_ref = f.depth, c_ref = f.confidence;
        const Planes ref{d_ref.data(), f.amplitude.data(), c_ref.data(), width, height};
        kReferenceKernels.temporal(ref, thresholded, {h_ref.data(), m_ref.data()}, p);
        if (flying) {
            std::vector<float> out(n, -1.0f);
            kReferenceKernels.flying(d_ref.data(), out.data(), c_ref.data(), width, height, kRatio);
            d_ref = out;
        }
        for (size_t s = 0; s < kernels.size(); ++s) {
            SCOPED_TRACE(testing::Message() << kernels[s]->name << " frame " << frame);
            std::vector<float> d = f.depth, c = f.confidence;
            const Planes planes{d.data(), f.amplitude.data(), c.data(), width, height};
            const TemporalHistory history{h[s].data(), m[s].data()};
            if (flying)
                kernels[s]->temporal_flying(planes, thresholded, history, p, kRatio);
            else
                kernels[s]->temporal(planes, thresholded, history, p);
            ASSERT_TRUE(sameBits(d, d_ref, width));
            ASSERT_TRUE(sameBits(c, c_ref, width));
            ASSERT_TRUE(sameBits(h[s], h_ref, width));
            ASSERT_TRUE(sameBits(m[s], m_ref, width));
        }
    }
}

TEST(DepthFilterKernels, MatchTheReferenceBitForBit) {
    const std::vector<const FilterKernels*> kernels = availableFilterKernels();
    if (kernels.empty()) GTEST_SKIP() << "no vector filter kernel in this build";
    // The reference's joined pass too, against its filters one by one.
    std::vector<const FilterKernels*> with_reference = kernels;
    with_reference.push_back(&kReferenceKernels);
    // Whole vectors only, an overlapping last vector, rows too short for one
    // (at 4, 8 and 16 lanes), single rows and columns.
    const int sizes[][2] = {{240, 180}, {640, 480}, {1, 1},  {2, 2},  {3, 3},  {1, 9}, {9, 1},
                            {10, 4},    {17, 5},    {18, 4}, {33, 2}, {37, 3}, {41, 6}};
    const Fill fills[] = {Fill::Random, Fill::Steps, Fill::AllInvalid, Fill::Constant,
                          Fill::Extreme};
    // The defaults, and the bounds where a smoothed depth can come out 0
    // (the whole step towards a depth far below the history).
    TemporalFilter usual, extreme;
    extreme.alpha = 1.0f;
    extreme.ratio = 10.0f;
    extreme.persistence = 0;
    // Each with no threshold and with one: with a confidence bound for the
    // defaults, without for the bounds.
    ThresholdFilter bounded, plain;
    bounded.min_amplitude = plain.min_amplitude = 100.0f;
    bounded.max_depth_mm = plain.max_depth_mm = 3500.0f;
    bounded.min_confidence = 0.5f;
    const struct {
        const TemporalFilter& p;
        const ThresholdFilter* threshold;
    } temporal_cases[] = {
        {usual, nullptr}, {usual, &bounded}, {extreme, nullptr}, {extreme, &plain}};
    unsigned seed = 1;
    for (const auto& size : sizes) {
        for (Fill fill : fills) {
            const Frame f = makeFrame(size[0], size[1], fill, seed++);
            for (const float bound : kConfidenceBounds) expectSame(kernels, f, "threshold", bound);
            for (const char* filter : {"flying", "spatial", "fill"}) expectSame(kernels, f, filter);
        }
        // A sequence that holds, jumps, drops out and comes back.
        std::vector<Frame> sequence;
        for (unsigned frame = 0; frame < 8; ++frame) {
            const Fill kinds[] = {Fill::Random, Fill::Steps, Fill::Steps, Fill::Extreme};
            sequence.push_back(makeFrame(size[0], size[1], kinds[frame % 4], frame));
        }
        for (const auto& c : temporal_cases)
            for (const bool flying : {false, true})
                expectSameTemporal(with_reference, sequence, c.p, c.threshold, flying);
    }
}

// The threshold's confidence bound as a pass of its own, before the rest of
// the threshold: a valid pixel whose confidence is not at least the bound
// goes, confidence and all.
void confidencePass(const Planes& planes, float min_confidence) {
    for (size_t i = 0; i < static_cast<size_t>(planes.width) * planes.height; ++i)
        if (planes.depth[i] > 0.0f && !(planes.confidence[i] >= min_confidence))
            planes.depth[i] = planes.confidence[i] = 0.0f;
}

// A chain run with each set of kernels (which joins passes where the chain
// allows) gives what the reference's filters give one by one, in the chain's
// order, each on a plane of its own, with the confidence bound a pass of its
// own before them.
TEST(DepthFilterKernels, ChainsMatchTheReferenceFiltersOneByOne) {
    std::vector<const FilterKernels*> kernels = availableFilterKernels();
    kernels.push_back(&kReferenceKernels);
    DepthFilterChain all = DepthFilterChain::defaults(), flying, temporal_fill;
    all.spatial.enabled = all.fill.enabled = true;
    flying.threshold.enabled = flying.flying.enabled = true;
    temporal_fill.temporal.enabled = temporal_fill.fill.enabled = true;
    // The confidence bound in the threshold's step: beside every filter, in
    // the threshold's own pass (no temporal filter), the 640 x 480 sensor's
    // chain (joined pass), and the bound at 1 alone in rejecting. The
    // default chain has none.
    all.threshold.min_confidence = flying.threshold.min_confidence = 0.5f;
    DepthFilterChain sensor = DepthFilterChain::defaults(), bounded = sensor;
    sensor.threshold.min_amplitude = 20.0f;
    sensor.threshold.min_confidence = 0.01f;
    bounded.threshold.min_amplitude = 0.0f;
    bounded.threshold.min_confidence = 1.0f;
    const DepthFilterChain chains[] = {
        DepthFilterChain::defaults(), all, flying, temporal_fill, sensor, bounded};
    const int sizes[][2] = {{41, 6}, {240, 180}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        const size_t n = static_cast<size_t>(w) * h;
        for (const FilterKernels* k : kernels) {
            for (const DepthFilterChain& c : chains) {
                SCOPED_TRACE(testing::Message()
                             << k->name << " " << w << " x " << h << " chain " << (&c - chains));
                ChainRun run(c, w, h, *k);
                std::vector<float> history(n, 0.0f), missing(n, 0.0f), out(n);
                for (unsigned frame = 0; frame < 6; ++frame) {
                    const Frame f = makeFrame(w, h, frame % 2 ? Fill::Steps : Fill::Random, frame);
                    std::vector<float> d = f.depth, conf = f.confidence;
                    ASSERT_TRUE(run.apply(d.data(), f.amplitude.data(), conf.data()));
                    std::vector<float> d_ref = f.depth, c_ref = f.confidence;
                    const Planes planes{d_ref.data(), f.amplitude.data(), c_ref.data(), w, h};
                    ThresholdFilter unbounded = c.threshold;
                    unbounded.min_confidence = 0.0f;
                    const ThresholdFilter* threshold = c.threshold.enabled ? &unbounded : nullptr;
                    if (c.threshold.enabled && c.threshold.min_confidence > 0.0f)
                        confidencePass(planes, c.threshold.min_confidence);
                    if (c.temporal.enabled)
                        kReferenceKernels.temporal(planes, threshold,
                                                   {history.data(), missing.data()}, c.temporal);
                    else if (threshold)
                        kReferenceKernels.threshold(planes, *threshold);
                    if (c.flying.enabled) {
                        kReferenceKernels.flying(d_ref.data(), out.data(), c_ref.data(), w, h,
                                                 c.flying.ratio);
                        d_ref = out;
                    }
                    if (c.spatial.enabled) {
                        kReferenceKernels.spatial(d_ref.data(), out.data(), w, h, c.spatial.ratio);
                        d_ref = out;
                    }
                    if (c.fill.enabled) {
                        kReferenceKernels.fill(d_ref.data(), out.data(), w, h);
                        d_ref = out;
                    }
                    ASSERT_TRUE(sameBits(d, d_ref, w)) << "frame " << frame;
                    ASSERT_TRUE(sameBits(conf, c_ref, w)) << "frame " << frame;
                }
            }
        }
    }
}

}  // namespace
}  // namespace Kelvora::filters
