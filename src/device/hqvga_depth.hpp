// Depth, amplitude and confidence of the 240 x 180 four-phase sensor, and its
// raw interleave: pure functions of one capture and the model's settings.
//
// A capture holds four phase frames S0..S3 of 240 x 180 16-bit words, frame k
// at word 43 200 x k. Each word is decoded to a signed multiple of 16; the
// range picks which phase differences form the I/Q pair (y, x); the angle of
// (x, y) scaled by the modulation frequency is the depth in millimetres and
// half the length of (x, y) is both the amplitude and the confidence.
//
// Two implementations compute the planes: the reference, a plain per-pixel
// loop that defines every result bit, and vector kernels built per
// instruction set that reproduce it bit for bit. computeDepth picks the
// widest kernel the processor runs, or the reference when the library was
// built without a vector kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kelvora::hqvga {

constexpr int kWidth = 240;
constexpr int kHeight = 180;
constexpr int kPixels = kWidth * kHeight;  // of one phase frame and of each output plane
constexpr int kPhaseFrames = 4;
constexpr size_t kCaptureBytes = sizeof(uint16_t) * kPhaseFrames * kPixels;
constexpr int kRawHeight = kPhaseFrames * kHeight;  // rows of the interleaved raw image

// Ranges in millimetres that select a modulation frequency; only kRange2000
// also changes how the phase frames pair up.
constexpr int32_t kRange2000 = 2000;
constexpr int32_t kRange4000 = 4000;
constexpr float kModFreq75MHz = 75000000.0f;
constexpr float kModFreq37_5MHz = 37500000.0f;

constexpr float kTwoPi = 6.2831855f;   // 0x40C90FDB
constexpr float kFourPi = 12.566371f;  // 0x41490FDB
constexpr float kSpeedOfLight = 300000000.0f;
constexpr float kMillimetresPerMetre = 1000.0f;

// Metres per radian of phase, c / (4 pi f) in float in this order; depth in
// millimetres is then (phase x this) x 1000, again in float.
[[gnu::always_inline]] inline float metresPerRadian(float mod_freq) {
    return kSpeedOfLight / (kFourPi * mod_freq);
}

// One captured word as a signed multiple of 16 in -16 384..16 368: the low 11
// bits of (v >> shift) as two's complement, times 16. Always inlined so that
// the per-instruction-set kernels each carry their own copy (so do the other
// always-inlined helpers here).
[[gnu::always_inline]] inline int16_t decodeSample(uint16_t v, unsigned shift) {
    const uint16_t t = static_cast<uint16_t>(v >> shift);
    return static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(t << 5)) >> 1);
}

// Which phase frames form y = S[y_plus] - S[y_minus] and x = S[x_plus] -
// S[x_minus]: the 2000 mm range pairs them differently from every other.
struct PhasePairing {
    int y_plus, y_minus, x_plus, x_minus;
};
[[gnu::always_inline]] inline PhasePairing phasePairing(int32_t range) {
    return range == kRange2000 ? PhasePairing{1, 3, 2, 0} : PhasePairing{2, 0, 3, 1};
}

// The settings one frame is computed with; a frame reads them once.
struct DepthSettings {
    int32_t range = kRange4000;
    float mod_freq = kModFreq37_5MHz;
    unsigned sample_shift = 0;
};

// Output planes, kPixels floats each, row by row.
struct DepthPlanes {
    float* depth;
    float* amplitude;
    float* confidence;
};

// `capture` is kCaptureBytes in native byte order, at any alignment.
using DepthKernelFn = void (*)(const uint8_t* capture, const DepthSettings& settings,
                               const DepthPlanes& out);

// The definition every kernel is checked against: atan2 and sqrt in double
// per pixel.
void computeDepthReference(const uint8_t* capture, const DepthSettings& settings,
                           const DepthPlanes& out);

// What the model runs: the selected kernel.
void computeDepth(const uint8_t* capture, const DepthSettings& settings, const DepthPlanes& out);

struct DepthKernel {
    const char* name;
    DepthKernelFn compute;
};

// Every vector kernel built into the library that this processor can run,
// widest first; empty when none was built.
std::vector<DepthKernel> availableDepthKernels();
// The kernel computeDepth uses: the first available one, else the reference.
const DepthKernel& selectedDepthKernel();

// The raw image: 720 rows of 240 decoded samples, output row 4 r + k holding
// row r of phase frame k.
void interleaveRaw(const uint8_t* capture, unsigned sample_shift, int16_t* raw);

}  // namespace Kelvora::hqvga
