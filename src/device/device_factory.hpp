// Construction of the two device models, so the camera core needs no
// concrete model header.
#pragma once

#include <memory>

#include "device/KelvoraDevice.hpp"

namespace Kelvora {

// The 240 x 180 model (depth computed by the library); the connection says
// in which terms it tells the transport its range.
std::unique_ptr<KelvoraDevice> makeHqvgaDevice(BoardKind board, Connection connection);
// The 640 x 480 / 320 x 240 model (depth through the depth SDK).
std::unique_ptr<KelvoraDevice> makeVgaDevice(BoardKind board);

}  // namespace Kelvora
