// The settings of one virtual board, and the parser of the text that names
// them: "<board>[,key=value...]", the value of KELVORA_VIRTUAL_CAMERA.
#pragma once

#include <memory>
#include <string>

#include "virtual/board/scene.hpp"
#include "virtual/board/virtual_camera_text.hpp"

namespace Kelvora::Virtual {

class RecordedTake;

struct VirtualBoardOptions {
    BoardFamily board = BoardFamily::Empty;
    SensorKind sensor = SensorKind::Hqvga;
    SceneOptions scene;  // still and noise-free unless noise is set
    int fps = 30;        // measurements per second until the module is told otherwise
    // replay=<take.mcap>: the sensor delivers the take's raw captures at
    // their recorded pace instead of rendering the scene; the take decides
    // the sensor.
    std::shared_ptr<const RecordedTake> replay;
    // Faults the text asks for, set up when the board is made.
    RequestedFaults faults;
    FramePacing pacing = FramePacing::Burst;
    // Each buffer is stamped (and handed out) up to this many microseconds
    // after its frame was due, as a driver stamps a buffer when it has filled
    // it; 0 stamps every frame on its schedule.
    int jitter_us = 0;
    NodePlanes planes = NodePlanes::Board;
    SensorControls controls = SensorControls::Board;
    // The camera is unplugged once it has delivered this many measurements
    // (0: never), and comes back replug_ms later under the next node number
    // (negative: never).
    long unplug_after = 0;
    long replug_ms = -1;
    // Non-empty: the video node's queue is owned machine-wide among the
    // boards of this scope (QueueClaim), as one node is among programs.
    std::string queue_scope;
};

// Parses `text` with the one parser of the variable (virtual_camera_text)
// and opens a take to replay. On success returns true and fills `out`;
// otherwise returns false and `error` holds a one-line explanation.
bool parseVirtualBoardOptions(const std::string& text, VirtualBoardOptions* out,
                              std::string* error);

}  // namespace Kelvora::Virtual
