// The raw capture of the virtual 640 x 480 sensor (also run at 320 x 240),
// shared by the virtual board, which renders it, and the depth SDK stand-in,
// which decodes it. docs/vga-raw-layout.md describes it in full.
//
// A capture is a run of sub-frames of (height + 1) rows of `width` 16-bit
// words: one metadata row, then `height` image rows. Each modulation
// frequency contributes five sub-frames: the four phase samples at 0, 90,
// 180 and 270 degrees and a gray (reflectivity) frame. Single-frequency mode
// has one frequency (5 sub-frames), dual-frequency mode two (10 sub-frames).
// Every word holds a 12-bit value, so the capture survives 12-bit transport.
#pragma once

#include <cstdint>

#include "device/sensor_modes.hpp"

namespace Kelvora::Virtual::VgaLayout {

constexpr int kSubFramesPerFrequency = SensorModes::kSubFramesPerFrequency;
constexpr int kGraySubFrame = 4;  // sub-frames 0 to 3 are the phases

// Words of a metadata row; the rest of the row is zero.
enum MetadataWord : int {
    kWordMagic = 0,      // kMagic
    kWordVersion = 1,    // kVersion
    kWordIndex = 2,      // sub-frame index in the capture, from 0
    kWordCount = 3,      // sub-frames in the capture: 5 or 10
    kWordKind = 4,       // 0..3 phase k x 90 degrees, 4 gray
    kWordFrequency = 5,  // 0 single-frequency, 1 and 2 the two dual frequencies
    kWordWidth = 6,
    kWordHeight = 7,
    kWordFrameLow = 8,   // frame counter, low 12 bits
    kWordFrameHigh = 9,  // frame counter, next 12 bits
    kWordCheck = 10,     // sum of words 0 to 9, modulo 4096
    kMetadataWords = 11,
};

constexpr uint16_t kMagic = 0xA5C;
constexpr uint16_t kVersion = 1;
constexpr uint16_t kSampleMask = 0xFFF;
constexpr uint16_t kSampleMax = 4095;

// Phase sample k of a pixel: kSampleOffset + A cos(phase + k x 90 degrees),
// A = kFullAmplitude x reflectivity. Gray sample: kGrayFull x reflectivity.
constexpr double kSampleOffset = 2048.0;
constexpr double kFullAmplitude = 1500.0;
constexpr double kGrayFull = 3000.0;

// Unambiguous ranges (c / 2f) in millimetres. Single-frequency mode measures
// at one frequency of range 1250 mm; dual-frequency mode at two of ranges
// 1125 mm and 1500 mm, whose phases together are unambiguous to 4500 mm,
// the least common multiple of the two.
constexpr double kSingleRangeMm = 1250.0;
constexpr double kDualRangeMm[2] = {1125.0, 1500.0};
constexpr double kDualCombinedRangeMm = 4500.0;

// The model reports the ranges of the sensor-mode table, and the virtual
// sensor renders captures of its raw heights: both must be this layout's.
constexpr bool layoutMatchesSensorModes() {
    for (const SensorModes::VgaMode& m : SensorModes::kVgaModes) {
        if (m.single_frequency.range_mm != kSingleRangeMm ||
            m.dual_frequency.range_mm != kDualCombinedRangeMm)
            return false;
        if (m.single_frequency.raw_rows != kSubFramesPerFrequency * (m.height + 1) ||
            m.dual_frequency.raw_rows != 2 * kSubFramesPerFrequency * (m.height + 1))
            return false;
    }
    return true;
}
static_assert(layoutMatchesSensorModes(), "the sensor-mode table and the raw layout disagree");

constexpr double kSpeedOfLight = 299792458.0;
// Modulation frequency in hertz whose unambiguous range is `range_mm`.
constexpr double frequencyForRange(double range_mm) {
    return kSpeedOfLight / (2.0 * range_mm / 1000.0);
}

// Range of the frequency a sub-frame's kWordFrequency names.
constexpr double rangeOfFrequencyIndex(int frequency_index) {
    return frequency_index == 0 ? kSingleRangeMm : kDualRangeMm[frequency_index - 1];
}

constexpr uint16_t metadataCheck(const uint16_t* row) {
    unsigned sum = 0;
    for (int i = 0; i < kWordCheck; ++i) sum += row[i];
    return static_cast<uint16_t>(sum & kSampleMask);
}

}  // namespace Kelvora::Virtual::VgaLayout
