// Placeholder until the virtual board lands: the variable is read, no board
// is built yet.
#include <cstdlib>

#include "platform/system_seam.hpp"
#include "platform/virtual_selection.hpp"

namespace Kelvora {
bool virtualCameraRequested() {
    const char* v = std::getenv("KELVORA_VIRTUAL_CAMERA");
    return v && *v;
}
std::shared_ptr<SystemSeam> virtualSeamFromEnvironment() { return nullptr; }
}  // namespace Kelvora
