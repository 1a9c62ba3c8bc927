// A V4L2 sub-device of the media graph (the sensor, or a receiver the board
// needs configured): its format and the sensor's controls.
#pragma once

#include <cstdint>

#include "platform/system_seam.hpp"

namespace Kelvora {

class CsiSubdevice {
public:
    // Opens the sub-device node read-write: 0, or -errno.
    int open(SystemSeam& seam, const char* path);
    int close() { return fd_.reset(); }
    bool isOpen() const { return fd_.valid(); }

    // Sets the active format of pad 0 to width x height, 12-bit grey.
    int setActiveFormat(uint32_t width, uint32_t height);
    // Reads the try format of pad 0, issued once.
    int getTryFormat(uint32_t& width, uint32_t& height);
    // V4L2 control requests, under the retry rule: 0, or -errno.
    int setControl(uint32_t id, int32_t value);
    int getControl(uint32_t id, int32_t& value);

private:
    SystemSeam* seam_ = nullptr;
    UniqueFd fd_;
};

}  // namespace Kelvora
