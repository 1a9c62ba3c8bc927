#include "virtual/board/vga_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "device/sensor_modes.hpp"
#include "virtual/si4c/vga_raw_layout.hpp"

namespace Kelvora::Virtual {

namespace {

using namespace VgaLayout;

// Deterministic noise of unit variance from a key (a 64-bit finaliser and
// the sum of four uniform draws), so that a noise-free scene renders
// identical captures and a noisy one depends only on pixel, sample and frame.
double unitNoise(uint64_t key) {
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        // The multiple of i + 1 gives each of the four draws its own starting value from the same
        // key. Unsigned arithmetic wraps, so a large key does no harm.
        uint64_t z = key + 0x632BE59BD9B4E019ull * static_cast<uint64_t>(i + 1);
        z ^= z >> 33;
        z *= 0xFF51AFD7ED558CCDull;
        z ^= z >> 33;
        z *= 0xC4CEB9FE1A85EC53ull;
        z ^= z >> 33;
        // Dropping 11 bits leaves 53, which a double holds exactly, and dividing by 2^53 keeps the
        // draw below 1.
        sum += static_cast<double>(z >> 11) / 9007199254740992.0;
    }
    // Four uniforms on [0, 1) have mean 2 and variance 1/3.
    return (sum - 2.0) * 1.7320508075688772;
}

// Rounds to the nearest count within 0..4095 (a plain conversion: llround
// costs more than the rest of a sample).
uint16_t sampleOf(double value) {
    // The negated test also catches NaN, which fails every comparison and would be undefined in
    // the cast below.
    if (!(value > 0.0)) return 0;
    if (value >= kSampleMax) return kSampleMax;
    // The cast truncates, so adding a half rounds: 1203.4 gives 1203 and 1203.5 gives 1204.
    return static_cast<uint16_t>(value + 0.5);
}

// Fills the row that precedes a sub-frame's samples. Words without a meaning stay 0, and the check
// word comes last because it is computed from the finished row.
void writeMetadata(uint16_t* row, int width, int height, int index, int count, int frequency,
                   uint64_t frame_index) {
    for (int i = 0; i < width; ++i) row[i] = 0;
    row[kWordMagic] = kMagic;
    row[kWordVersion] = kVersion;
    row[kWordIndex] = static_cast<uint16_t>(index);
    row[kWordCount] = static_cast<uint16_t>(count);
    row[kWordKind] = static_cast<uint16_t>(index % kSubFramesPerFrequency);
    row[kWordFrequency] = static_cast<uint16_t>(frequency);
    row[kWordWidth] = static_cast<uint16_t>(width & kSampleMask);
    row[kWordHeight] = static_cast<uint16_t>(height & kSampleMask);
    // The frame index is split into two 12-bit words: frame 5000 is stored as 904 and 1. It
    // repeats after 2^24 frames.
    row[kWordFrameLow] = static_cast<uint16_t>(frame_index & kSampleMask);
    row[kWordFrameHigh] = static_cast<uint16_t>((frame_index >> 12) & kSampleMask);
    row[kWordCheck] = metadataCheck(row);
}

}  // namespace

// The outputs are written on a match only, so the caller's values survive a false result.
bool decodeVgaRows(int width, int rows, int* height, bool* dual_frequency) {
    const SensorModes::VgaMode* mode = nullptr;
    bool single = false;
    if (!SensorModes::findVgaRawCapture(width, rows, &mode, &single)) return false;
    *height = mode->height;
    *dual_frequency = !single;
    return true;
}

void renderVgaCapture(const SceneOptions& scene, int width, int height, bool dual_frequency,
                      uint64_t frame_index, uint16_t* out) {
    const int frequencies = dual_frequency ? 2 : 1;
    const int count = frequencies * kSubFramesPerFrequency;
    const SceneFaults& faults = scene.faults;
    // The sub-frames of one measurement all see the box where it was when
    // the measurement began.
    const SceneOptions at = sceneAtFrame(scene, width, frame_index);
    const size_t stride = static_cast<size_t>(width) * (height + 1);
    for (int f = 0; f < frequencies; ++f) {
        const int frequency_index = dual_frequency ? f + 1 : 0;
        const double mod_freq = frequencyForRange(rangeOfFrequencyIndex(frequency_index));
        uint16_t* first = out + static_cast<size_t>(f) * kSubFramesPerFrequency * stride;
        for (int k = 0; k < kSubFramesPerFrequency; ++k)
            writeMetadata(first + k * stride, width, height, f * kSubFramesPerFrequency + k, count,
                          frequency_index, frame_index);

        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const PixelReturn r = scenePixelReturn(at, mod_freq, x, y, width, height);
                const double a = kFullAmplitude * r.strength;
                const double c = a * std::cos(r.phase), s = a * std::sin(r.phase);
                // offset + A cos(phase + k x 90 degrees), then the gray frame.
                double v[kSubFramesPerFrequency] = {kSampleOffset + c, kSampleOffset - s,
                                                    kSampleOffset - c, kSampleOffset + s,
                                                    kGrayFull * r.strength};
                const size_t at = static_cast<size_t>(y + 1) * width + x;
                for (int k = 0; k < kSubFramesPerFrequency; ++k) {
                    const uint64_t key =
                        ((frame_index * 16 + static_cast<uint64_t>(f * 8 + k)) << 32) ^
                        (static_cast<uint64_t>(y) << 16) ^ static_cast<uint64_t>(x);
                    // The shot noise of what the sample collected, ambient light included.
                    const double collected = std::max(0.0, v[k] + faults.ambient_counts);
                    if (scene.noise_counts > 0.0) v[k] += scene.noise_counts * unitNoise(key);
                    if (faults.ambient_counts > 0.0) v[k] += faults.ambient_counts;
                    if (faults.shot > 0.0)
                        v[k] += faults.shot * std::sqrt(collected) * unitNoise(~key);
                    first[k * stride + at] = sampleOf(v[k]);
                }
            }
        }
    }
}

}  // namespace Kelvora::Virtual
