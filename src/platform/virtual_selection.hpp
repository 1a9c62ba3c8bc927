// How the process chooses the virtual board: KELVORA_VIRTUAL_CAMERA names a
// board and options; without it the library never touches the virtual board.
#pragma once

#include <memory>

namespace Kelvora {

class SystemSeam;

// True when KELVORA_VIRTUAL_CAMERA is set to a non-empty value.
bool virtualCameraRequested();

// The seam of the virtual board that KELVORA_VIRTUAL_CAMERA names, built anew
// for each call; null when the variable is unset or empty.
std::shared_ptr<SystemSeam> virtualSeamFromEnvironment();

}  // namespace Kelvora
