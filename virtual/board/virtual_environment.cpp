// KELVORA_VIRTUAL_CAMERA chooses the virtual board each new camera sees. A
// refused value gives a board without cameras, so the camera fails to open
// as on an empty machine instead of reaching the real one. The boards of
// every program share one queue owner per node, as one real board's
// programs do.
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace Kelvora
