// A V4L2 sub-device of the media graph (the sensor, or a receiver the board
// needs configured): its format; the sensor's controls are the node's.
#pragma once

#include <cstdint>

#include "sensor/csi_node.hpp"

namespace Kelvora {

class CsiSubdevice : public CsiNode {
public:
    // Sets the active format of pad 0 to width x height, 12-bit grey.
    int setActiveFormat(uint32_t width, uint32_t height);
    // Reads the active format of pad 0 (what the sensor streams), issued
    // once. Not the try format: that belongs to the file handle and starts
    // as the driver's default, whatever the sensor is set to.
    int getActiveFormat(uint32_t& width, uint32_t& height);
};

}  // namespace Kelvora
