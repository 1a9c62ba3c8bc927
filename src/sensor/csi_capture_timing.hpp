// Time-stamp rules of a CSI capture: when a capture of several frames must
// start over, and how a V4L2 buffer time becomes the capture time.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace Kelvora {

// True when `next` is too far from `prev` to belong to the same capture: more
// than 5 ms apart, so a frame was lost in between. The gap is measured across
// a change of second as well; the microsecond fields alone would miss a loss
// there and join frames of two measurements into one capture.
inline bool captureRestarts(const timeval& prev, const timeval& next) {
    const int64_t gap =
        (static_cast<int64_t>(next.tv_sec) - static_cast<int64_t>(prev.tv_sec)) * 1000000 +
        (static_cast<int64_t>(next.tv_usec) - static_cast<int64_t>(prev.tv_usec));
    return gap > 5000;
}

// Milliseconds of a V4L2 buffer time stamp.
inline uint64_t captureTimeMs(const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_usec) / 1000u;
}

}  // namespace Kelvora
