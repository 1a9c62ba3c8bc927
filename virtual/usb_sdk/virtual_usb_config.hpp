// Settings of one virtual USB camera, read from the configuration file the
// program hands to the SDK's open (docs/usb-standin.md lists the keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "virtual/board/scene.hpp"

namespace Kelvora::Virtual {

struct VirtualUsbConfig {
    uint32_t width = 240;
    uint32_t height = 180;
    uint32_t bits = 12;  // significant bits per sample; 1 byte per sample up to 8
    double fps = 30.0;   // measurements (four phase frames) per second
    SceneOptions scene;
    // Capture calls, counted from 1 at every start, that fail as timed out,
    // deliver a frame one row too long, or arrive 10 ms late (which breaks
    // the run of time stamps).
    std::vector<uint64_t> timeout_at;
    std::vector<uint64_t> wrong_size_at;
    std::vector<uint64_t> run_break_at;
    // unplug= and replug= of KELVORA_VIRTUAL_CAMERA: the camera leaves after
    // delivering this many measurements (0: never) and can be opened again
    // replug_ms later (negative: never).
    long unplug_after = 0;
    long replug_ms = -1;

    uint32_t bytesPerSample() const { return bits > 8 ? 2 : 1; }
};

// The scene keys (depth, noise, fps) of KELVORA_VIRTUAL_CAMERA, read by the
// virtual board's own parser, so one variable sets the scene for every
// virtual camera; a value the board refuses fails the USB camera's open too.
bool applyEnvironment(const char* value, VirtualUsbConfig* config, std::string* error);

// Most a configuration file may hold; a longer one is refused unread.
constexpr size_t kConfigFileMaxBytes = 1 << 20;

// Reads `path` (key=value lines, '#' comments, blank lines) over the values
// already in `config`. False with a one-line reason on the first bad line,
// or when the file holds more than kConfigFileMaxBytes.
bool readConfigFile(const char* path, VirtualUsbConfig* config, std::string* error);
// The same for a text already read; `name` leads every message.
bool parseConfigText(const std::string& text, const std::string& name, VirtualUsbConfig* config,
                     std::string* error);

}  // namespace Kelvora::Virtual
