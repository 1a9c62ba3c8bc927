// Placeholder until the USB transport lands.
#include "sensor/transport_factory.hpp"

namespace Kelvora {
std::unique_ptr<KelvoraTOFSensor> makeUsbTransport(int, std::string) { return nullptr; }
}  // namespace Kelvora
