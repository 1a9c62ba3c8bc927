// What happened to a stream's frames, counted where it happens: the capture
// thread counts delivered, skipped and dropped captures and failed reads; the
// transport counts what its driver did to the frames of a capture. Both run
// on the capture thread while the caller's thread may read the counts at any
// moment, so every count is a relaxed atomic: counting takes no lock and
// allocates nothing, and a reading is a consistent value of each count, not
// of all of them together.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

enum class StreamCount : uint8_t {
    CapturesDelivered,
    FramesSkipped,
    GapRestarts,
    ErrorBuffers,
    ShortBuffers,
    CapturesDropped,
    FailedReads,
    ReadTimeouts,
    StreamRestarts,
    FramesRead,
    kCount,
};

// The requests a failure can be recorded for, each with the name it is
// reported by; the table in stream_counters.cpp holds the names.
enum class StreamRequest : uint8_t {
    None,
    Poll,
    Dqbuf,
    Qbuf,
    Streamoff,
    Streamon,
    SdkCapture,
    kCount,
};

// The name of `request` ("VIDIOC_DQBUF"); "" for None. Static storage.
const char* streamRequestName(StreamRequest request);

class StreamCounters {
public:
    void add(StreamCount count, uint64_t n = 1) {
        values_[index(count)].fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t get(StreamCount count) const {
        return values_[index(count)].load(std::memory_order_relaxed);
    }
    // Records the failure of `request` with error number `error` (positive).
    // The two are kept in one word so a reader never pairs one request's
    // name with another's error.
    void noteError(StreamRequest request, int error) {
        const uint64_t packed = (static_cast<uint64_t>(request) << 32) |
                                static_cast<uint32_t>(error < 0 ? -error : error);
        last_error_.store(packed, std::memory_order_relaxed);
    }
    // Whether the last read met the device gone (set after each read).
    void setDeviceGone(bool gone) { device_gone_.store(gone, std::memory_order_relaxed); }
    // Every count to zero: a new stream.
    void reset();
    StreamStats snapshot() const;

private:
    static constexpr size_t index(StreamCount c) { return static_cast<size_t>(c); }

    std::array<std::atomic<uint64_t>, static_cast<size_t>(StreamCount::kCount)> values_{};
    std::atomic<uint64_t> last_error_{0};
    std::atomic<bool> device_gone_{false};
};

// The one line written when a stream has run `seconds` without forming a
// capture, naming why ("no capture in 2 s: 118 phase-frame gaps over 5 ms"),
// into `out` (always NUL-terminated, newline included). Formats into the
// caller's buffer, so it allocates nothing.
void describeNoCapture(const StreamStats& stats, int seconds, char* out, size_t size);

}  // namespace Kelvora
