// Board family of the machine, recognised from the device-tree model.
#pragma once

#include <cstdint>
#include <string_view>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

enum BoardKind : int32_t {
    UNKNOWN = 0,         // no device-tree model, or one no rule recognises (a PC)
    JETSON_NANO = 2,     // Jetson whose model names TX1 or Nano
    JETSON = 3,          // every other Jetson (Xavier, Orin, ...)
    RASPBERRY_PI = 5,    // Raspberry Pi other than the Pi 5
    RASPBERRY_PI_5 = 6,  // Raspberry Pi 5
    RADXA_ROCK = 7,      // Radxa ROCK
};

class SystemSeam;

// Classifies a device-tree model text (already cut to what the model file
// yields: at most 99 characters, up to the first NUL).
BoardKind classifyBoardModel(std::string_view model);

// Reads /sys/firmware/devicetree/base/model through the seam and classifies
// it. Never fails: an absent or unreadable model gives UNKNOWN.
BoardKind detectBoard(SystemSeam& seam);

inline bool isMediaGraphBoard(BoardKind b) {
    return b == RASPBERRY_PI || b == RASPBERRY_PI_5 || b == RADXA_ROCK;
}
inline bool isJetsonBoard(BoardKind b) {
    return b == JETSON_NANO || b == JETSON;
}

}  // namespace Kelvora
