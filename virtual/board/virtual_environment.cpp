// KELVORA_VIRTUAL_CAMERA chooses the virtual board each new camera sees. A
// refused value gives a board without cameras, so the camera fails to open
// as on an empty machine instead of reaching the real one. The boards of
// every program share one queue owner per node, as one real board's
// programs do.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KelvoraDepthFilters.hpp"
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

bool virtualGroundTruth(const char* text, uint32_t width, uint32_t height, float* distance_mm,
                        uint8_t* mixed, std::string* error, uint64_t measurement) {
    std::string reason;
    Virtual::VirtualCameraText parsed;
    if (!text || !Virtual::parseVirtualCameraText(text, &parsed, &reason)) {
        if (!text) reason = "no virtual camera named";
    } else if (!parsed.replay.empty()) {
        reason = "a replayed take has no ground truth";
    } else if (width < 1 || height < 1 || width > 4096 || height > 4096) {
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
