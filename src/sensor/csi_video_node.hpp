// The V4L2 video node of a CSI camera: the descriptor frames are captured
// from. Every request goes through the retry rule unless issued once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensor/csi_node.hpp"

namespace Kelvora {

class CsiVideoNode : public CsiNode {
public:
    using CsiNode::request;

    // Major and minor of the character device the node is: 0, or -ENODEV
    // when it is no character device (or -errno from fstat).
    int deviceNumbers(unsigned& major, unsigned& minor);

    // Waits up to timeout_ms for a filled buffer or an error condition: the
    // poll events (>0), 0 on time-out, or -errno.
    int waitReadable(int timeout_ms);

    // Maps a buffer read-write and shared from the node into `region`.
    int map(size_t length, int64_t offset, MappedRegion& region);
};

}  // namespace Kelvora
