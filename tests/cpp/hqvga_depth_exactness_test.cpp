// Every vector depth kernel this processor runs gives the reference's depth,
// amplitude and confidence bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "device/hqvga_depth.hpp"

namespace Kelvora::hqvga {
namespace {

struct Planes {
    std::vector<float> depth = std::vector<float>(kPixels);
    std::vector<float> amplitude = std::vector<float>(kPixels);
    std::vector<float> confidence = std::vector<float>(kPixels);
    DepthPlanes view() { return {depth.data(), amplitude.data(), confidence.data()}; }
};

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Adds to `wrong` the pixels where `got` differs from `want` in any plane and
// reports the first few overall, each with what `describe` says of the pixel.
template <class Describe>
void countMismatches(const Planes& want, const Planes& got, Describe describe, int& wrong) {
    for (int i = 0; i < kPixels; ++i) {
        const bool same = bits(want.depth[i]) == bits(got.depth[i]) &&
                          bits(want.amplitude[i]) == bits(got.amplitude[i]) &&
                          bits(want.confidence[i]) == bits(got.confidence[i]);
        if (same) continue;
        if (++wrong <= 5) {
            ADD_FAILURE() << describe(i) << ": depth " << want.depth[i] << " want, " << got.depth[i]
                          << " got; amplitude " << want.amplitude[i] << " / " << got.amplitude[i]
                          << "; confidence " << want.confidence[i] << " / " << got.confidence[i];
        }
    }
}

// The largest magnitude of a phase difference in units of 16, and the number
// of distinct differences.
constexpr int kMaxStep = 2047;
constexpr int kSteps = 2 * kMaxStep + 1;
constexpr int64_t kPairs = int64_t{kSteps} * kSteps;

// Writes sample words into frames `plus` and `minus` of pixel i so that their
// decoded difference is 16 x step, for any step in -2047..2047.
void setDifference(std::vector<uint16_t>& words, int plus, int minus, int i, int step) {
    const int p = step >= 0 ? std::min(step, 1023) : std::max(step, -1024);
    const int m = p - step;
    words[plus * kPixels + i] = static_cast<uint16_t>(p & 0x7FF);
    words[minus * kPixels + i] = static_cast<uint16_t>(m & 0x7FF);
}

// All 4095 x 4095 (x, y) pairs, 43 200 to a capture, at the pairing and
// frequency of both ranges that select a frequency.
TEST(HqvgaDepthExactness, EveryInputPairMatchesTheReference) {
    const std::vector<DepthKernel> kernels = availableDepthKernels();
    if (kernels.empty()) GTEST_SKIP() << "built without a vector kernel";
    const DepthSettings settings[] = {{kRange4000, kModFreq37_5MHz, 0},
                                      {kRange2000, kModFreq75MHz, 0}};
    for (const DepthSettings& s : settings) {
        SCOPED_TRACE(testing::Message() << "range " << s.range);
        const PhasePairing pairing = phasePairing(s.range);
        std::vector<uint16_t> words(kPhaseFrames * kPixels);
        Planes want, got;
        std::vector<int> wrong(kernels.size());
        for (int64_t first = 0; first < kPairs; first += kPixels) {
            auto pairOf = [&](int i) {
                const int64_t n = std::min<int64_t>(first + i, kPairs - 1);
                return std::pair<int, int>(static_cast<int>(n % kSteps) - kMaxStep,
                                           static_cast<int>(n / kSteps) - kMaxStep);
            };
            for (int i = 0; i < kPixels; ++i) {
                const auto [xs, ys] = pairOf(i);
                setDifference(words, pairing.x_plus, pairing.x_minus, i, xs);
                setDifference(words, pairing.y_plus, pairing.y_minus, i, ys);
            }
            const auto* capture = reinterpret_cast<const uint8_t*>(words.data());
            computeDepthReference(capture, s, want.view());
            for (size_t k = 0; k < kernels.size(); ++k) {
                kernels[k].compute(capture, s, got.view());
                countMismatches(
                    want, got,
                    [&](int i) {
                        return testing::Message()
                               << kernels[k].name << " x " << 16 * pairOf(i).first << " y "
                               << 16 * pairOf(i).second;
                    },
                    wrong[k]);
            }
        }
        for (size_t k = 0; k < kernels.size(); ++k) {
            EXPECT_EQ(wrong[k], 0) << kernels[k].name << ": pixels unlike the reference";
        }
    }
}

// Arbitrary 16-bit words (high bits set, Jetson's shift, range values that
// only change the pairing), read from a capture at an odd address.
TEST(HqvgaDepthExactness, ArbitraryWordsMatchTheReference) {
    const std::vector<DepthKernel> kernels = availableDepthKernels();
    if (kernels.empty()) GTEST_SKIP() << "built without a vector kernel";
    std::mt19937 rng(7);
    std::vector<uint8_t> buffer(kCaptureBytes + 1);
    for (uint8_t& b : buffer) b = static_cast<uint8_t>(rng());
    const uint8_t* capture = buffer.data() + 1;

    const DepthSettings settings[] = {
        {kRange4000, kModFreq37_5MHz, 0},
        {kRange2000, kModFreq75MHz, 4},
        {3000, kModFreq75MHz, 4},
        {0, kModFreq37_5MHz, 0},
    };
    for (const DepthSettings& s : settings) {
        Planes want, got;
        computeDepthReference(capture, s, want.view());
        for (const DepthKernel& kernel : kernels) {
            kernel.compute(capture, s, got.view());
            int wrong = 0;
            countMismatches(
                want, got,
                [&](int i) {
                    return testing::Message() << kernel.name << " range " << s.range << " shift "
                                              << s.sample_shift << " pixel " << i;
                },
                wrong);
            EXPECT_EQ(wrong, 0) << kernel.name << ": pixels unlike the reference";
        }
    }
}

TEST(HqvgaDepthExactness, ModelRunsTheWidestAvailableKernel) {
    const std::vector<DepthKernel> kernels = availableDepthKernels();
    const char* expected = kernels.empty() ? "reference" : kernels.front().name;
    EXPECT_STREQ(selectedDepthKernel().name, expected);
}

}  // namespace
}  // namespace Kelvora::hqvga
