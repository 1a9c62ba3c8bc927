// The V4L2 video node of a CSI camera: the descriptor frames are captured
// from. Every request goes through the retry rule unless issued once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system_seam.hpp"
#include "sensor/csi_request.hpp"

namespace Kelvora {

class CsiVideoNode {
public:
    explicit CsiVideoNode(SystemSeam& seam) : seam_(seam) {}

    // Opens the node read-write in blocking mode: 0, or -errno.
    int open(const char* path);
    // 0, or the seam's -errno.
    int close() { return fd_.reset(); }
    bool isOpen() const { return fd_.valid(); }

    // A V4L2 request on the node: its result, or -errno.
    int request(unsigned long request, void* arg, int attempts = kRequestAttempts) {
        return csiRequest(seam_, fd_.get(), request, arg, attempts);
    }

    // Major and minor of the character device the node is: 0, or -ENODEV
    // when it is no character device (or -errno from fstat).
    int deviceNumbers(unsigned& major, unsigned& minor);

    // Waits up to timeout_ms for a filled buffer: >0 ready, 0 time-out, -errno.
    int waitReadable(int timeout_ms);

    // Maps a buffer read-write and shared from the node into `region`.
    int map(size_t length, int64_t offset, MappedRegion& region);

private:
    SystemSeam& seam_;
    UniqueFd fd_;
};

}  // namespace Kelvora
