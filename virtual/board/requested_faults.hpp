// The faults KELVORA_VIRTUAL_CAMERA asks for (RequestedFaults), set up on a
// board made from the text.
#pragma once

#include "virtual/board/virtual_board.hpp"
#include "virtual/board/virtual_camera_text.hpp"

namespace Kelvora::Virtual {

void applyRequestedFaults(const RequestedFaults& faults, VirtualBoard& board);

}  // namespace Kelvora::Virtual
