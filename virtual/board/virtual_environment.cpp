// KELVORA_VIRTUAL_CAMERA chooses the virtual board each new camera sees. A
// refused value gives a board without cameras, so the camera fails to open
// as on an empty machine instead of reaching the real one. The boards of
// every program share one queue owner per node, as one real board's
// programs do.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KelvoraDepthFilters.hpp"
#include "device/hqvga_depth.hpp"
#include "device/sensor_modes.hpp"
#include "platform/diagnostics.hpp"
#include "platform/system_seam.hpp"
#include "platform/virtual_selection.hpp"
#include "virtual/board/queue_claim.hpp"
#include "virtual/board/virtual_board.hpp"

namespace Kelvora {

bool virtualCameraRequested() {
    const char* v = std::getenv("KELVORA_VIRTUAL_CAMERA");
    return v && *v;
}

std::shared_ptr<SystemSeam> virtualSeamFromEnvironment() {
    if (!virtualCameraRequested()) return nullptr;
    const std::string text = std::getenv("KELVORA_VIRTUAL_CAMERA");
    std::string error;
    Virtual::VirtualBoardOptions options;
    if (Virtual::parseVirtualBoardOptions(text, &options, &error)) {
        options.queue_scope = Virtual::virtualQueueScope();
        return std::make_shared<Virtual::VirtualBoard>(options);
    }
    writeDiagnostic("KELVORA_VIRTUAL_CAMERA=%s refused: %s\n", Virtual::printableText(text).c_str(),
                    error.c_str());
    Virtual::VirtualBoardOptions empty;
    empty.board = Virtual::BoardFamily::Empty;
    return std::make_shared<Virtual::VirtualBoard>(empty);
}

namespace {

// The text of a virtual camera whose scene can be rendered: false, with the
// reason, for a text the variable refuses or a replayed take.
bool parseSceneText(const char* text, Virtual::VirtualCameraText* parsed, std::string* reason) {
    if (!text) {
        *reason = "no virtual camera named";
    } else if (Virtual::parseVirtualCameraText(text, parsed, reason)) {
        if (parsed->replay.empty()) return true;
        *reason = "a replayed take has no ground truth";
    }
    return false;
}

}  // namespace

bool virtualSensorFrame(const char* text, uint32_t* width, uint32_t* height, std::string* error) {
    std::string reason;
    Virtual::VirtualCameraText parsed;
    if (!parseSceneText(text, &parsed, &reason)) {
        if (error) *error = reason;
        return false;
    }
    const bool hqvga = parsed.sensor == Virtual::SensorKind::Hqvga;
    if (width)
        *width = static_cast<uint32_t>(hqvga ? hqvga::kWidth : SensorModes::kVgaModes[0].width);
    if (height)
        *height = static_cast<uint32_t>(hqvga ? hqvga::kHeight : SensorModes::kVgaModes[0].height);
    return true;
}

bool virtualGroundTruth(const char* text, uint32_t width, uint32_t height, float* distance_mm,
                        uint8_t* mixed, std::string* error, uint64_t measurement) {
    std::string reason;
    Virtual::VirtualCameraText parsed;
    if (parseSceneText(text, &parsed, &reason) &&
        (width < 1 || height < 1 || width > 4096 || height > 4096)) {
        reason = "frame size must be 1 to 4096 pixels a side";
    }
    if (!reason.empty()) {
        if (error) *error = reason;
        return false;
    }
    Virtual::SceneOptions scene(parsed.depth_mm, parsed.noise_counts);
    scene.faults = parsed.scene_faults;
    // The 240 x 180 sensor takes four frames a measurement, the other one.
    const uint64_t frames = parsed.sensor == Virtual::SensorKind::Hqvga ? 4 : 1;
    Virtual::sceneGroundTruth(
        Virtual::sceneAtFrame(scene, static_cast<int>(width), measurement * frames),
        static_cast<int>(width), static_cast<int>(height), distance_mm, mixed);
    return true;
}

}  // namespace Kelvora
