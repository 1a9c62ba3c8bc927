// The modes of the two sensors, written once. The device models read them
// (plane sizes, the raw capture height announced to the transport, the range
// and the frame-rate bound), and the virtual sensor reads the same rows to
// decide which formats it takes and how it renders them. A new mode of the
// 640 x 480 sensor is one row of kVgaModes.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace Kelvora::SensorModes {

// What one frequency mode of a resolution gives.
struct FrequencyFacts {
    int32_t raw_rows;     // rows of one raw capture, `width` samples each
    int32_t highest_fps;  // highest frame rate the sensor runs this mode at
    int32_t range_mm;     // unambiguous range reported by `RANGE`
};

// One resolution of the 640 x 480 sensor with its two frequency modes.
struct VgaMode {
    int32_t width;
    int32_t height;
    FrequencyFacts single_frequency;
    FrequencyFacts dual_frequency;

    constexpr const FrequencyFacts& facts(bool single) const {
        return single ? single_frequency : dual_frequency;
    }
};

// A raw capture is a run of sub-frames of (height + 1) rows each (one
// metadata row, then the image): five per modulation frequency.
constexpr int32_t kSubFramesPerFrequency = 5;
constexpr int32_t rawRowsFor(int32_t height, bool single) {
    return (single ? 1 : 2) * kSubFramesPerFrequency * (height + 1);
}

inline constexpr VgaMode kVgaModes[] = {
    //  width height  single: rows fps range     dual: rows fps range
    {640, 480, {2405, 41, 1250}, {4810, 23, 4500}},
    {320, 240, {1205, 61, 1250}, {2410, 36, 4500}},
};

// The row of a width x height pair, or null for a pair the sensor has no
// mode for (640 x 240, 320 x 480, ...).
constexpr const VgaMode* findVgaMode(int32_t width, int32_t height) {
    for (const VgaMode& m : kVgaModes)
        if (m.width == width && m.height == height) return &m;
    return nullptr;
}

constexpr bool isVgaWidth(int32_t width) {
    for (const VgaMode& m : kVgaModes)
        if (m.width == width) return true;
    return false;
}

constexpr bool isVgaHeight(int32_t height) {
    for (const VgaMode& m : kVgaModes)
        if (m.height == height) return true;
    return false;
}

// The mode and frequency whose raw capture is `width` x `rows`; false for a
// size that is no mode's raw capture.
constexpr bool findVgaRawCapture(int32_t width, int32_t rows, const VgaMode** mode, bool* single) {
    for (const VgaMode& m : kVgaModes) {
        if (m.width != width) continue;
        for (bool s : {true, false}) {
            if (m.facts(s).raw_rows == rows) {
                *mode = &m;
                *single = s;
                return true;
            }
        }
    }
    return false;
}

// The rows above must follow the capture layout, and no two raw captures
// may share a size, or the virtual sensor could not tell the mode from it.
constexpr bool modesAreConsistent() {
    for (const VgaMode& m : kVgaModes) {
        for (bool s : {true, false}) {
            if (m.facts(s).raw_rows != rawRowsFor(m.height, s)) return false;
            const VgaMode* found = nullptr;
            bool found_single = false;
            if (!findVgaRawCapture(m.width, m.facts(s).raw_rows, &found, &found_single) ||
                found != &m || found_single != s)
                return false;
        }
    }
    return true;
}
static_assert(modesAreConsistent(), "a 640 x 480 sensor mode breaks the raw capture layout");

// The 240 x 180 sensor has one mode (four phase frames per capture, sizes in
// hqvga_depth.hpp); this is its highest frame rate. The four frames of a
// measurement arrive 1 ms apart and the capture's gap rule needs more than
// 5 ms between bursts, which leaves room for 100 measurements a second.
inline constexpr int32_t kHqvgaHighestFps = 100;

}  // namespace Kelvora::SensorModes
