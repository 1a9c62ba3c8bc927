// Time-stamp rules of a CSI capture: when a capture of several frames must
// start over, and how a V4L2 buffer time becomes the capture time.
#pragma once

#include <sys/time.h>

#include <algorithm>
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

// Microseconds of a V4L2 buffer time stamp.
inline int64_t captureTimeUs(const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + static_cast<int64_t>(t.tv_usec);
}

// When the next capture will be complete, from the last frames of the
// captures so far: the sensor delivers a measurement's frames in a burst,
// one measurement period after the last, so a capture thread that sleeps until
// then finds the whole capture waiting and wakes once per measurement instead
// of once per frame. Times are microseconds on the monotonic clock the
// driver stamps buffers with.
class MeasurementClock {
public:
    // The last frame of a capture arrived at `end_us`. The period is taken
    // only once two intervals in a row agree within a tenth: one long
    // interval (a measurement lost in between) would otherwise make the
    // thread sleep past the next capture.
    void captured(int64_t end_us) {
        const int64_t interval = last_end_us_ >= 0 ? end_us - last_end_us_ : 0;
        const int64_t difference = interval > last_interval_us_ ? interval - last_interval_us_
                                                                : last_interval_us_ - interval;
        if (interval > 0 && difference * 10 <= interval) period_us_ = interval;
        last_interval_us_ = interval;
        last_end_us_ = end_us;
    }
    // Forgets the captures so far (a new stream, a restart, a lost frame).
    void reset() { *this = MeasurementClock(); }
    // How long to sleep at `now_us` before reading the next capture: until
    // the next capture's last frame is due, at most `cap_us`; 0 when that is
    // not known. Time stamps that are not on the caller's clock (ahead of
    // it, or further behind than a period) and periods beyond `cap_us` or
    // below 1 ms give no sleep.
    int64_t sleepUs(int64_t now_us, int64_t cap_us) const {
        if (last_end_us_ < 0 || period_us_ < 1000 || period_us_ > cap_us) return 0;
        if (now_us < last_end_us_) return 0;
        const int64_t wait = last_end_us_ + period_us_ - now_us;
        return std::clamp<int64_t>(wait, 0, cap_us);
    }

private:
    int64_t last_end_us_ = -1;
    int64_t last_interval_us_ = 0;
    int64_t period_us_ = 0;
};

}  // namespace Kelvora
