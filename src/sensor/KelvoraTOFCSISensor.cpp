// Placeholder until the CSI transport lands.
#include "sensor/transport_factory.hpp"

namespace Kelvora {
std::unique_ptr<KelvoraTOFSensor> makeCsiTransport(const char*, BoardKind, std::shared_ptr<SystemSeam>) {
    return nullptr;
}
}  // namespace Kelvora
