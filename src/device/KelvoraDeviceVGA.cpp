// Placeholder until the 640 x 480 model lands.
#include "device/device_factory.hpp"

namespace Kelvora {
std::unique_ptr<KelvoraDevice> makeVgaDevice(BoardKind) { return nullptr; }
}  // namespace Kelvora
