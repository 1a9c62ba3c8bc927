// Construction of the two sensor transports, so the camera core needs no
// concrete transport header.
#pragma once

#include <memory>
#include <string>

#include "platform/board.hpp"
#include "sensor/KelvoraTOFSensor.hpp"

namespace Kelvora {

class SystemSeam;

// The CSI transport for a video node path ("/dev/video%d").
std::unique_ptr<KelvoraTOFSensor> makeCsiTransport(const char* video_path, BoardKind board,
                                                   std::shared_ptr<SystemSeam> seam);
// The USB transport for a device index and a configuration path (empty for
// a plain open).
std::unique_ptr<KelvoraTOFSensor> makeUsbTransport(int index, std::string config_path);

}  // namespace Kelvora
