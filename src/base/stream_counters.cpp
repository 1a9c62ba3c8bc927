/*
 * Turns the live atomic counts of a stream into a plain StreamStats copy, and such a copy into one
 * line saying why no capture formed. The capture loop in camera.cpp feeds the counters and, after
 * two seconds without a capture, passes a snapshot to describeNoCapture. Formatting reads only
 * that copy, so the numbers cannot change while the line is built.
 */
#include "base/stream_counters.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Kelvora {

namespace {

// Indexed by the value of StreamRequest, so the order must follow the enumerators. The assertion
// below catches a missing name, not two swapped ones.
constexpr const char* kRequestNames[] = {
    "", "poll", "VIDIOC_DQBUF", "VIDIOC_QBUF", "VIDIOC_STREAMOFF", "VIDIOC_STREAMON", "SDK capture",
};
static_assert(sizeof kRequestNames / sizeof kRequestNames[0] ==
                  static_cast<size_t>(StreamRequest::kCount),
              "a name for every request");

// Why a stream formed no capture: each cause that occurred, in the order a
// reader looks for them, with its count.
struct Cause {
    // A pointer to member lets one loop read a different count for each table row.
    uint64_t StreamStats::*count;
    const char* text;
};
constexpr Cause kCauses[] = {
    {&StreamStats::gap_restarts, "phase-frame gaps over 5 ms"},
    {&StreamStats::error_buffers, "buffers flagged as errors"},
    {&StreamStats::short_buffers, "short buffers"},
    {&StreamStats::read_timeouts, "read time-outs"},
    {&StreamStats::stream_restarts, "stream restarts after a fatal queue error"},
    {&StreamStats::failed_reads, "failed reads"},
};

// Appends printf-style text at `used`; `used` stays below `capacity`, the
// bytes the text and its NUL may take.
template <typename... Args>
void append(char* out, size_t capacity, size_t& used, const char* format, Args... args) {
    if (used + 1 >= capacity) return;
    const int n = std::snprintf(out + used, capacity - used, format, args...);
    // snprintf returns the length the whole text needed, not what it wrote, hence the clamp: with
    // capacity 255, used 250 and n 20, used becomes 254, the index of the NUL, and later calls
    // return at once.
    if (n > 0) used = std::min(capacity - 1, used + static_cast<size_t>(n));
}

}  // namespace

const char* streamRequestName(StreamRequest request) {
    const auto i = static_cast<size_t>(request);
    return i < static_cast<size_t>(StreamRequest::kCount) ? kRequestNames[i] : "";
}

void StreamCounters::reset() {
    for (auto& v : values_) v.store(0, std::memory_order_relaxed);
    last_error_.store(0, std::memory_order_relaxed);
    device_gone_.store(false, std::memory_order_relaxed);
}

StreamStats StreamCounters::snapshot() const {
    StreamStats s{};
    s.captures_delivered = get(StreamCount::CapturesDelivered);
    s.frames_skipped = get(StreamCount::FramesSkipped);
    s.gap_restarts = get(StreamCount::GapRestarts);
    s.error_buffers = get(StreamCount::ErrorBuffers);
    s.short_buffers = get(StreamCount::ShortBuffers);
    s.captures_dropped = get(StreamCount::CapturesDropped);
    s.failed_reads = get(StreamCount::FailedReads);
    s.read_timeouts = get(StreamCount::ReadTimeouts);
    s.stream_restarts = get(StreamCount::StreamRestarts);
    s.frames_read = get(StreamCount::FramesRead);
    // Loaded once, so both halves belong to the same failure: Dqbuf (2) with error 5 is
    // 0x200000005, giving 5 and "VIDIOC_DQBUF".
    const uint64_t packed = last_error_.load(std::memory_order_relaxed);
    s.last_error = static_cast<int32_t>(packed & 0xFFFFFFFFu);
    s.last_request = streamRequestName(static_cast<StreamRequest>(packed >> 32));
    s.device_gone = device_gone_.load(std::memory_order_relaxed);
    return s;
}

void describeNoCapture(const StreamStats& stats, int seconds, char* out, size_t size) {
    if (!out || size < 2) {
        if (out && size) out[0] = '\0';
        return;
    }
    // One byte is kept for the newline, which goes in even when the text
    // was cut short.
    const size_t capacity = size - 1;
    size_t used = 0;
    out[0] = '\0';
    append(out, capacity, used, "no capture in %d s:", seconds);
    // Doubles as a flag: while it is still a space no cause has been written, and without an error
    // the line ends with the frames read instead.
    const char* separator = " ";
    for (const Cause& cause : kCauses) {
        const uint64_t n = stats.*cause.count;
        if (n == 0) continue;
        append(out, capacity, used, "%s%llu %s", separator, static_cast<unsigned long long>(n),
               cause.text);
        separator = ", ";
    }
    if (stats.frames_read == 0) {
        append(out, capacity, used, "%sno frame arrived", separator);
        separator = ", ";
    }
    if (stats.last_error != 0)
        append(out, capacity, used, "%slast error %s: %s", separator, stats.last_request,
               std::strerror(stats.last_error));
    else if (separator[0] == ' ')
        append(out, capacity, used, " %llu frames read",
               static_cast<unsigned long long>(stats.frames_read));
    // used is at most size - 2, so in a 256-byte buffer the newline lands at 254 or lower and the
    // NUL at 255 or lower.
    out[used] = '\n';
    out[used + 1] = '\0';
}

}  // namespace Kelvora
