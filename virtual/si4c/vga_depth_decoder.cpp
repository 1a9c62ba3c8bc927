#include "virtual/si4c/vga_depth_decoder.hpp"

#include <cmath>
#include <cstddef>

#include "virtual/si4c/vga_raw_layout.hpp"

namespace Kelvora::Virtual {

namespace {

using namespace VgaLayout;

constexpr float kTwoPi = 6.28318530718f;
// Below this amplitude (sample counts) a pixel saw too little modulated
// light for a distance.
constexpr float kMinAmplitude = 8.0f;
// The two dual-frequency distances of one pixel can only disagree by
// multiples of 375 mm (the greatest common divisor of the two ranges) when
// the wrong wrap counts are paired; half of that is the largest residual the
// right pairing leaves.
constexpr float kPairingSpacingMm = 375.0f;
// Read noise every sensor has, in sample counts, added to the capture's own
// noise estimate: a capture without noise (the virtual sensor's default) must
// not make rounding look like a second return.
constexpr float kNoiseFloorCounts = 2.0f;
// The sample noise is estimated on every 8th row, enough for a stable figure
// at a small share of a frame's decoding.
constexpr int kNoiseRowStep = 8;
// A pixel whose two frequencies disagree by up to kConsistentSigmas noise
// deviations (a chi-square of two degrees of freedom: 1.1 % of single
// surfaces go past 3) keeps its confidence; past kInconsistentSigmas (0.03 %
// of single surfaces, nearly every pixel that sees two) it has none, and
// between the two its confidence falls linearly.
constexpr float kConsistentSigmas = 3.0f;
constexpr float kInconsistentSigmas = 4.0f;

// Checks the metadata row of every sub-frame, each before any row after it
// is read. Returns the bit position of the samples in their words (0 or 4),
// or -1 when the capture is not one of this size, mode and a single frame.
int checkMetadata(const uint16_t* capture, int width, int height, bool dual_frequency) {
    const int count = (dual_frequency ? 2 : 1) * kSubFramesPerFrequency;
    const size_t stride = static_cast<size_t>(width) * (height + 1);
    int shift;
    if (capture[kWordMagic] == kMagic)
        shift = 0;
    else if (capture[kWordMagic] == (kMagic << 4))
        shift = 4;
    else
        return -1;
    const uint16_t outside = static_cast<uint16_t>(~(kSampleMask << shift));

    uint16_t frame_low = 0, frame_high = 0;
    for (int sub = 0; sub < count; ++sub) {
        const uint16_t* words = capture + sub * stride;
        uint16_t row[kMetadataWords];
        for (int i = 0; i < kMetadataWords; ++i) {
            if (words[i] & outside) return -1;
            row[i] = static_cast<uint16_t>(words[i] >> shift);
        }
        const int frequency = dual_frequency ? 1 + sub / kSubFramesPerFrequency : 0;
        if (row[kWordMagic] != kMagic || row[kWordVersion] != kVersion || row[kWordIndex] != sub ||
            row[kWordCount] != count || row[kWordKind] != sub % kSubFramesPerFrequency ||
            row[kWordFrequency] != frequency || row[kWordWidth] != width ||
            row[kWordHeight] != height || row[kWordCheck] != metadataCheck(row))
            return -1;
        if (sub == 0) {
            frame_low = row[kWordFrameLow];
            frame_high = row[kWordFrameHigh];
        } else if (row[kWordFrameLow] != frame_low || row[kWordFrameHigh] != frame_high) {
            return -1;
        }
    }
    return shift;
}

// Angle of (i, q) in [0, 2 pi). glibc's atan2f costs most of a frame's
// decoding at 640 x 480, so the arctangent is an odd minimax polynomial on
// [0, 1] (Hastings' form, as tabulated in Abramowitz and Stegun, 4.4.49),
// absolute error below 1e-5 rad, spread to all octants by symmetry.
float phaseAngle(float q, float i) {
    const float ai = std::fabs(i), aq = std::fabs(q);
    const float hi = ai > aq ? ai : aq, lo = ai > aq ? aq : ai;
    if (hi == 0.0f) return 0.0f;
    const float z = lo / hi, z2 = z * z;
    float a =
        z *
        (0.99997726f +
         z2 * (-0.33262347f +
               z2 * (0.19354346f + z2 * (-0.11643287f + z2 * (0.05265332f + z2 * -0.01172120f)))));
    if (aq > ai) a = kTwoPi / 4 - a;
    if (i < 0.0f) a = kTwoPi / 2 - a;
    if (q < 0.0f) a = kTwoPi - a;
    return a >= kTwoPi ? a - kTwoPi : a;
}

// The four samples of one pixel at one frequency, `stride` words apart from
// `phase0` on.
void samplesAt(const uint16_t* phase0, size_t stride, int shift, int s[4]) {
    for (int k = 0; k < 4; ++k) s[k] = (phase0[k * stride] >> shift) & kSampleMask;
}

bool saturatedSample(const int s[4]) {
    bool saturated = false;
    for (int k = 0; k < 4; ++k) saturated |= s[k] == 0 || s[k] == kSampleMax;
    return saturated;
}

// The variance of one sample's noise in a dual-frequency capture, in counts
// squared, with the floor's. (S0 + S2) - (S1 + S3) cancels every return at the modulation
// frequency, however many surfaces a pixel sees, and leaves the noise of the
// four samples: its mean square is four times a sample's variance.
float sampleNoiseVariance(const uint16_t* capture, int width, int height, int shift,
                          size_t stride) {
    double squares = 0.0;
    size_t count = 0;
    for (int f = 0; f < 2; ++f) {
        const uint16_t* first = capture + static_cast<size_t>(f) * kSubFramesPerFrequency * stride;
        for (int y = 0; y < height; y += kNoiseRowStep) {
            const uint16_t* row = first + static_cast<size_t>(y + 1) * width;
            for (int x = 0; x < width; ++x) {
                int s[4];
                samplesAt(row + x, stride, shift, s);
                if (saturatedSample(s)) continue;
                const double e = (s[0] + s[2]) - (s[1] + s[3]);
                squares += e * e;
                ++count;
            }
        }
    }
    const double variance = count ? squares / (4.0 * static_cast<double>(count)) : 0.0;
    return static_cast<float>(variance) + kNoiseFloorCounts * kNoiseFloorCounts;
}

struct PhaseMeasure {
    float distance_mm;  // within [0, range)
    float amplitude;
    bool usable;  // no saturated sample and enough light
};

// The four-phase measurement of one pixel: `phase0` points at the pixel in
// the 0-degree sub-frame, the others follow `stride` words apart.
PhaseMeasure measure(const uint16_t* phase0, size_t stride, int shift, float range_mm) {
    int s[4];
    samplesAt(phase0, stride, shift, s);
    const bool saturated = saturatedSample(s);
    // S_k = offset + A cos(phase + k x 90 degrees).
    const float i = static_cast<float>(s[0] - s[2]);
    const float q = static_cast<float>(s[3] - s[1]);
    const float amplitude = 0.5f * std::sqrt(i * i + q * q);
    float distance = phaseAngle(q, i) * (range_mm / kTwoPi);
    if (distance >= range_mm) distance -= range_mm;
    return {distance, amplitude, !saturated && amplitude >= kMinAmplitude};
}

float confidenceOf(float amplitude) {
    const float c = amplitude / static_cast<float>(kFullAmplitude);
    return c < 1.0f ? c : 1.0f;
}

// How far one pixel's two frequencies agree with a single surface, from 1
// (within the noise) to 0. A single return has the same amplitude at both
// frequencies and, once unwrapped, the same distance; two returns (a pixel
// on a depth edge, or light by way of another surface) add as phasors whose
// sum cancels differently at each frequency, so the amplitudes part and the
// distances disagree. Both differences are weighed against the sample noise:
// the amplitude difference has twice an amplitude's variance (half a
// sample's), and the residual distance r, turned into the arc it spans at
// the mean amplitude, A r 2 pi / sqrt(R1^2 + R2^2), one amplitude's.
// `residual_mm` is the unwrapped distances' difference; the variance is a
// sample's (sampleNoiseVariance).
float singleSurfaceConsistency(const PhaseMeasure& a, const PhaseMeasure& b, float residual_mm,
                               float inverse_noise_variance) {
    const float range_a = static_cast<float>(kDualRangeMm[0]);
    const float range_b = static_cast<float>(kDualRangeMm[1]);
    const float arc_per_mm = kTwoPi / std::sqrt(range_a * range_a + range_b * range_b);
    const float mean = 0.5f * (a.amplitude + b.amplitude);
    const float apart = a.amplitude - b.amplitude;
    const float arc = residual_mm * arc_per_mm * mean;
    // (apart^2 / 2 + arc^2) over an amplitude's variance, half a sample's.
    const float sigmas_squared = (apart * apart + 2.0f * arc * arc) * inverse_noise_variance;
    if (sigmas_squared <= kConsistentSigmas * kConsistentSigmas) return 1.0f;
    if (sigmas_squared >= kInconsistentSigmas * kInconsistentSigmas) return 0.0f;
    return (kInconsistentSigmas - std::sqrt(sigmas_squared)) /
           (kInconsistentSigmas - kConsistentSigmas);
}

// Pairs the wrap counts of the two distances and averages them, the finer
// one weighted more. The pair d_a + 1125 n, d_b + 1500 m (n < 4, m < 3) that
// agrees best differs by 375 (3n - 4m) plus d_a - d_b, and 3n - 4m takes each
// residue modulo 12 exactly once (Chinese remainder theorem), so the best
// residue k, the rounded (d_b - d_a) / 375, gives n = 3k mod 4 and
// m = -k mod 3 directly. Distances agree circularly over the 4500 mm range.
// `residual` is the paired distances' difference in millimetres.
void unwrapDual(const PhaseMeasure& a, const PhaseMeasure& b, float* distance, float* agreement,
                float* residual) {
    const float range_a = static_cast<float>(kDualRangeMm[0]);
    const float range_b = static_cast<float>(kDualRangeMm[1]);
    const float combined = static_cast<float>(kDualCombinedRangeMm);
    const float steps = (b.distance_mm - a.distance_mm) / kPairingSpacingMm;
    int k = static_cast<int>(steps + (steps >= 0.0f ? 0.5f : -0.5f)) % 12;
    if (k < 0) k += 12;
    const int n = (3 * k) % 4, m = (3 - k % 3) % 3;
    const float da = a.distance_mm + n * range_a, db = b.distance_mm + m * range_b;
    float diff = da - db;
    if (diff >= combined / 2) diff -= combined;
    if (diff < -combined / 2) diff += combined;
    // Inverse-variance weights: the phase noise in millimetres grows with the range.
    const float weight_a = range_b * range_b / (range_a * range_a + range_b * range_b);
    float fused = db + weight_a * diff;
    if (fused >= combined) fused -= combined;
    if (fused < 0.0f) fused += combined;
    *distance = fused;
    *residual = diff;
    const float left = 1.0f - (diff < 0.0f ? -diff : diff) / (kPairingSpacingMm / 2);
    *agreement = left > 0.0f ? left : 0.0f;
}

}  // namespace

bool decodeVgaCapture(const uint16_t* capture, int width, int height, bool dual_frequency,
                      float* depth, float* amplitude, float* confidence) {
    if (!capture || !depth || !amplitude || !confidence || width < kMetadataWords || height < 1)
        return false;
    const int shift = checkMetadata(capture, width, height, dual_frequency);
    if (shift < 0) return false;

    const size_t stride = static_cast<size_t>(width) * (height + 1);
    const size_t second = kSubFramesPerFrequency * stride;
    const float single_range = static_cast<float>(kSingleRangeMm);
    const float inverse_noise_variance =
        dual_frequency ? 1.0f / sampleNoiseVariance(capture, width, height, shift, stride) : 0.0f;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t in = static_cast<size_t>(y + 1) * width + x;
            const size_t out = static_cast<size_t>(y) * width + x;
            if (!dual_frequency) {
                const PhaseMeasure m = measure(capture + in, stride, shift, single_range);
                depth[out] = m.usable ? m.distance_mm : 0.0f;
                amplitude[out] = m.amplitude;
                confidence[out] = m.usable ? confidenceOf(m.amplitude) : 0.0f;
                continue;
            }
            const PhaseMeasure a =
                measure(capture + in, stride, shift, static_cast<float>(kDualRangeMm[0]));
            const PhaseMeasure b =
                measure(capture + second + in, stride, shift, static_cast<float>(kDualRangeMm[1]));
            const float mean_amplitude = 0.5f * (a.amplitude + b.amplitude);
            amplitude[out] = mean_amplitude;
            if (!a.usable || !b.usable) {
                depth[out] = 0.0f;
                confidence[out] = 0.0f;
                continue;
            }
            float agreement = 0.0f, residual = 0.0f;
            unwrapDual(a, b, &depth[out], &agreement, &residual);
            confidence[out] = confidenceOf(mean_amplitude) * agreement *
                              singleSurfaceConsistency(a, b, residual, inverse_noise_variance);
        }
    }
    return true;
}

}  // namespace Kelvora::Virtual
