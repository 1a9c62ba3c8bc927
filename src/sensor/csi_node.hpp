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

protected:
    CsiNode() = default;
    ~CsiNode() = default;

    // A request on the node: its result, or -errno (-EBADF when not open).
    int request(unsigned long request, void* arg, int attempts = kRequestAttempts);

    SystemSeam* seam_ = nullptr;
    UniqueFd fd_;
};

}  // namespace Kelvora
