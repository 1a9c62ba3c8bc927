// The grammar of KELVORA_VIRTUAL_CAMERA, "<board>[,key=value...]", and its
// one table of keys. Both the virtual board and the virtual USB camera read
// the variable through this parser, so a value one refuses the other refuses
// too. Parsing checks every value and touches nothing: naming a file (replay)
// does not open it.
#pragma once

#include <string>
#include <vector>

#include "virtual/board/scene.hpp"

namespace Kelvora::Virtual {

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

// How the sensor spaces the frames of one measurement.
enum class FramePacing {
    Burst,  // "burst": the frames of a measurement 1 ms apart, measurements `fps` a second
    Even,   // "even": every frame one period of `fps` after the last, as a video sensor streams
};

// Which buffer type the capture node offers.
enum class NodePlanes {
    Board,   // the board's own driver's
    Single,  // "single": single-planar only, as some drivers of that board family
    Multi,   // "multi": multi-planar only
};

// Where the module's range and exposure controls are offered.
enum class SensorControls {
    Board,  // "board": where the board's driver offers them, the sensor sub-device (none on
            // Jetsons)
    Node,   // "node": on the capture node too, as a Jetson's video-input driver may offer them
};

// Longest time-stamp jitter the text accepts, in microseconds.
constexpr int kMaxJitterUs = 100000;

// Bounds of the sensor-fault keys.
constexpr double kMaxAmbientCounts = 1000.0;
constexpr double kMaxShotFactor = 100.0;
constexpr int kMaxRaysPerSide = 8;
constexpr double kMaxMultipathShare = 1.0;
constexpr double kMaxMotionPx = 10.0;

// Highest measurement rate the virtual sensor runs at: the four phase frames
// of a measurement take 3 ms, and the next burst must begin more than 5 ms
// after the last frame of the previous one.
constexpr int kMaxSensorFps = 100;

// Faults a program asks for to test its own recovery, each as the kernel
// shows it (docs/virtual-camera.md, "Faults on request"). Measurements and
// frames count from the board's first stream-on; 0 means none.
struct RequestedFaults {
    long stall_after = 0;        // stall=<n>: the sensor stops after its n-th measurement
    long stall_ms = -1;          // stall_ms=<ms>: and resumes that long after (-1: never)
    long queue_error_after = 0;  // queue_error=<n>: a fatal queue error after the n-th measurement
    long error_frame = 0;        // error_frame=<n>: the n-th frame is flagged as an error
    long short_frame = 0;        // short_frame=<n>: the n-th frame holds half an image
    // fail=<request>:<errno>[:<nth>]: the nth call (from the board's start)
    // of a kernel request fails with that error number.
    std::string fail_request;  // "VIDIOC_DQBUF", ..., "poll", "open", "mmap"; empty: none
    int fail_errno = 0;
    long fail_nth = 1;
};

// Every setting the text can carry, as written; unset keys keep these values.
struct VirtualCameraText {
    BoardFamily board = BoardFamily::Empty;
    SensorKind sensor = SensorKind::Hqvga;
    bool sensor_named = false;
    double depth_mm = 0;  // 0: the documented scene
    int fps = 30;
    double noise_counts = 0;
    std::string replay;  // a recorded take to replay; empty: none
    FramePacing pacing = FramePacing::Burst;
    int jitter_us = 0;
    NodePlanes planes = NodePlanes::Board;
    SensorControls controls = SensorControls::Board;
    // unplug=<n>: the camera is unplugged once it has delivered its n-th
    // measurement (0: never); replug=<ms>: it comes back that long after,
    // under the next node number (-1: never).
    long unplug_after = 0;
    long replug_ms = -1;
    RequestedFaults faults;
    SceneFaults scene_faults;  // falloff, ambient, shot, rays, multipath, motion
};

// Longest unplug and replug values the text accepts.
constexpr long kMaxUnplugMeasurements = 100000000;
constexpr long kMaxReplugMs = 600000;

// Parses `text`. On success returns true and fills `out`; otherwise returns
// false and `error` holds a one-line explanation (no newline).
bool parseVirtualCameraText(const std::string& text, VirtualCameraText* out, std::string* error);

// `text` with control characters (line breaks included) shown as '?', so
// that a message quoting it stays one line.
std::string printableText(const std::string& text);

// The option text's name of a family ("raspberry-pi-5"); "empty" for Empty.
const char* boardFamilyName(BoardFamily family);

// Every board family's option text name, in the order of the name table.
std::vector<std::string> boardFamilyNames();

}  // namespace Kelvora::Virtual
