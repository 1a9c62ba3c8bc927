// Every vector kernel of the depth filters gives the reference's results bit
// for bit, depth and confidence, on random frames and on the frames where
// kernels go wrong: borders and row tails of every width, all invalid,
// constant planes, zeros among valid depths.
#include <gtest/gtest.h>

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

enum class Fill { Random, Steps, AllInvalid, Constant };

// Depth with about a fifth of the pixels invalid (0); Steps puts surfaces
// 10 % apart with mixed values between them, so every filter's threshold
// is met and missed.
Frame makeFrame(int width, int height, Fill fill, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> depth(200.0f, 5000.0f), amp(0.0f, 400.0f), unit(0, 1);
    const size_t n = static_cast<size_t>(width) * height;
    Frame f{width, height, std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    for (size_t i = 0; i < n; ++i) {
        f.amplitude[i] = amp(rng);
        f.confidence[i] = f.amplitude[i];
        switch (fill) {
            case Fill::Random: f.depth[i] = unit(rng) < 0.2f ? 0.0f : depth(rng); break;
            case Fill::Steps: {
                const float base = 1000.0f * (1 + static_cast<int>(unit(rng) * 3));
                f.depth[i] = unit(rng) < 0.1f ? 0.0f : base * (1.0f + 0.02f * unit(rng));
                break;
            }
            case Fill::AllInvalid: f.depth[i] = 0.0f; break;
            case Fill::Constant: f.depth[i] = 1234.5f; break;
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

// Both kinds of a filter, run on copies of one frame.
void expectSame(const FilterKernels& kernels, const Frame& f, const char* filter) {
    SCOPED_TRACE(testing::Message()
                 << kernels.name << " " << filter << " " << f.width << " x " << f.height);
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
    run(kernels, d, c);
    EXPECT_TRUE(sameBits(d, d_ref, f.width));
    EXPECT_TRUE(sameBits(c, c_ref, f.width));
}

// The temporal filter, alone and after the threshold in the same pass, over
// a sequence that holds, jumps, drops out and comes back, with the history
// compared after every frame.
void expectSameTemporal(const FilterKernels& kernels, int width, int height, bool threshold) {
    SCOPED_TRACE(testing::Message() << kernels.name << " temporal " << width << " x " << height
                                    << (threshold ? " with the threshold" : ""));
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<float> h_ref(n, 0.0f), m_ref(n, 0.0f), h(n, 0.0f), m(n, 0.0f);
    TemporalFilter p;
    p.persistence = 2;
    ThresholdFilter t;
    t.min_amplitude = 100.0f;
    t.max_depth_mm = 3500.0f;
    for (unsigned frame = 0; frame < 8; ++frame) {
        Frame f = makeFrame(width, height, frame % 3 ? Fill::Steps : Fill::Random, frame);
        std::vector<float> d_ref = f.depth, c_ref = f.confidence, d = f.depth, c = f.confidence;
        const int w = width, ht = height;
        kReferenceKernels.temporal({d_ref.data(), f.amplitude.data(), c_ref.data(), w, ht},
                                   threshold ? &t : nullptr, {h_ref.data(), m_ref.data()}, p);
        kernels.temporal({d.data(), f.amplitude.data(), c.data(), w, ht}, threshold ? &t : nullptr,
                         {h.data(), m.data()}, p);
        ASSERT_TRUE(sameBits(d, d_ref, width)) << "frame " << frame;
        ASSERT_TRUE(sameBits(c, c_ref, width)) << "frame " << frame;
        ASSERT_TRUE(sameBits(h, h_ref, width)) << "frame " << frame;
        ASSERT_TRUE(sameBits(m, m_ref, width)) << "frame " << frame;
    }
}

TEST(DepthFilterKernels, MatchTheReferenceBitForBit) {
    const std::vector<const FilterKernels*> kernels = availableFilterKernels();
    if (kernels.empty()) GTEST_SKIP() << "no vector filter kernel in this build";
    // Whole vectors only, an overlapping last vector, rows too short for one
    // (at 4, 8 and 16 lanes), single rows and columns.
    const int sizes[][2] = {{240, 180}, {640, 480}, {1, 1},  {2, 2},  {3, 3},  {1, 9}, {9, 1},
                            {10, 4},    {17, 5},    {18, 4}, {33, 2}, {37, 3}, {41, 6}};
    const Fill fills[] = {Fill::Random, Fill::Steps, Fill::AllInvalid, Fill::Constant};
    for (const FilterKernels* k : kernels) {
        unsigned seed = 1;
        for (const auto& size : sizes) {
            for (Fill fill : fills) {
                const Frame f = makeFrame(size[0], size[1], fill, seed++);
                for (const char* filter : {"threshold", "flying", "spatial", "fill"})
                    expectSame(*k, f, filter);
            }
            expectSameTemporal(*k, size[0], size[1], false);
            expectSameTemporal(*k, size[0], size[1], true);
        }
    }
}

}  // namespace
}  // namespace Kelvora::filters
