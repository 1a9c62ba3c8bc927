// Time-stamp rules of a CSI capture: when a capture of several frames must
// start over, and how a V4L2 buffer time becomes the capture time.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace Kelvora {

// True when `next` is too far from `prev` to belong to the same capture: the
// signed difference of the microsecond fields alone exceeds 5000 within the
// same second, or 4000 across seconds (a frame was lost in between).
inline bool captureRestarts(const timeval& prev, const timeval& next) {
    const int64_t d = static_cast<int64_t>(next.tv_usec) - static_cast<int64_t>(prev.tv_usec);
    return prev.tv_sec == next.tv_sec ? d > 5000 : d > 4000;
}

// Milliseconds of a V4L2 buffer time stamp.
inline uint64_t captureTimeMs(const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_usec) / 1000u;
}

}  // namespace Kelvora
