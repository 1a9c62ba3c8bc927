// What every CSI device node shares: the descriptor, opened read-write
// through the seam and owned for the node's lifetime, and the one request
// path with the retry rule.
#pragma once

#include "platform/system_seam.hpp"
#include "sensor/csi_request.hpp"

namespace Kelvora {

class CsiNode {
public:
    // Opens `path` read-write, with `extra_flags` (O_NONBLOCK) besides: 0,
    // or -errno.
    int open(SystemSeam& seam, const char* path, int extra_flags = 0);
    // 0, or the seam's -errno.
    int close() { return fd_.reset(); }
    bool isOpen() const { return fd_.valid(); }

    // V4L2 control requests, under the retry rule: 0, or -errno. A sensor
    // sub-device carries the module's controls; so does the capture node of
    // a board whose video-input driver exposes the sensor's controls there.
    int setControl(uint32_t id, int32_t value);
    int getControl(uint32_t id, int32_t& value);
    // Whether the node's control handler holds the control (VIDIOC_QUERYCTRL,
    // issued once), enabled.
    bool offersControl(uint32_t id);

protected:
    CsiNode() = default;
    ~CsiNode() = default;

    // A request on the node: its result, or -errno (-EBADF when not open).
    int request(unsigned long request, void* arg, int attempts = kRequestAttempts);

    SystemSeam* seam_ = nullptr;
    UniqueFd fd_;
};

}  // namespace Kelvora
