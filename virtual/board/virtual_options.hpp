// The settings of one virtual board, and the parser of the text that names
// them: "<board>[,key=value...]", the value of KELVORA_VIRTUAL_CAMERA.
#pragma once

#include <memory>
#include <string>

#include "virtual/board/scene.hpp"

namespace Kelvora::Virtual {

class RecordedTake;

enum class BoardFamily {
    JetsonNano,    // "jetson-nano"
    Jetson,        // "jetson": Xavier, Orin
    RaspberryPi,   // "raspberry-pi": Pi 4 and earlier
    RaspberryPi5,  // "raspberry-pi-5"
    RadxaRock,     // "radxa-rock"
    Pc,            // "pc": a video node, no device tree, no camera module
    Empty,         // a machine without cameras: what a refused text gives
};

enum class SensorKind {
    Hqvga,  // 240 x 180, four phase frames per measurement
    Vga,    // 640 x 480 (and 320 x 240), one raw capture per measurement
};

struct VirtualBoardOptions {
    BoardFamily board = BoardFamily::Empty;
    SensorKind sensor = SensorKind::Hqvga;
    SceneOptions scene;  // still and noise-free unless noise is set
    int fps = 30;        // measurements per second until the module is told otherwise
    // replay=<take.mcap>: the sensor delivers the take's raw captures at
    // their recorded pace instead of rendering the scene; the take decides
    // the sensor.
    std::shared_ptr<const RecordedTake> replay;
};

// Highest measurement rate the virtual sensor runs at: the four phase frames
// of a measurement take 3 ms, and the next burst must begin more than 5 ms
// after the last frame of the previous one.
constexpr int kMaxSensorFps = 100;

// Parses `text`. On success returns true and fills `out`; otherwise returns
// false and `error` holds a one-line explanation (no newline).
bool parseVirtualBoardOptions(const std::string& text, VirtualBoardOptions* out,
                              std::string* error);

// The option text's name of a family ("raspberry-pi-5"); "empty" for Empty.
const char* boardFamilyName(BoardFamily family);

}  // namespace Kelvora::Virtual
