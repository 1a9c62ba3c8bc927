// Placeholder until the 240 x 180 model lands.
#include "device/device_factory.hpp"

namespace Kelvora {
std::unique_ptr<KelvoraDevice> makeHqvgaDevice(BoardKind) { return nullptr; }
}  // namespace Kelvora
