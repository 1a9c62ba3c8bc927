// The line a stream writes when it forms no capture: each cause with its
// count, the last failed request, and a newline even when cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/stream_counters.hpp"

namespace Kelvora {
namespace {

TEST(StreamCounters, NoCaptureLineNamesEveryCause) {
    struct Case {
        const char* what;
        StreamStats stats;
        const char* line;
    };
    StreamStats gaps{};
    gaps.gap_restarts = 118;
    gaps.frames_read = 120;
    StreamStats gone{};
    gone.failed_reads = 40;
    gone.last_error = ENODEV;
    gone.last_request = "VIDIOC_DQBUF";
    // With last_error left at zero, the line must end without a "last error" part.
    StreamStats stalled{};
    stalled.read_timeouts = 1;
    stalled.failed_reads = 1;
    StreamStats broken{};
    broken.error_buffers = 3;
    broken.short_buffers = 2;
    broken.stream_restarts = 1;
    broken.frames_read = 9;
    broken.last_error = EIO;
    broken.last_request = "VIDIOC_DQBUF";
    // Causes whose count is zero are left out. "No frame arrived" appears where frames_read is
    // zero, so gaps and broken, which did read frames, lack it.
    const Case cases[] = {
        {"gaps", gaps, "no capture in 2 s: 118 phase-frame gaps over 5 ms\n"},
        {"gone", gone,
         "no capture in 2 s: 40 failed reads, no frame arrived, last error VIDIOC_DQBUF: "
         "No such device\n"},
        {"stalled", stalled,
         "no capture in 2 s: 1 read time-outs, 1 failed reads, no frame arrived\n"},
        {"broken", broken,
         "no capture in 2 s: 3 buffers flagged as errors, 2 short buffers, 1 stream restarts "
         "after a fatal queue error, last error VIDIOC_DQBUF: Input/output error\n"},
    };
    for (const Case& c : cases) {
        char line[256];
        describeNoCapture(c.stats, 2, line, sizeof line);
        EXPECT_STREQ(line, c.line) << c.what;
    }
}

TEST(StreamCounters, ShortBufferStillEndsTheLine) {
    StreamStats s{};
    s.gap_restarts = 118;
    // The whole line is longer than 30 characters, so each size cuts it. Size 2 leaves room for
    // just the newline and the final zero.
    for (size_t size : {size_t(2), size_t(10), size_t(30)}) {
        char line[32];
        // The fill marks untouched bytes. The array is larger than the largest size tried, so
        // line[size] can be read below.
        std::memset(line, '#', sizeof line);
        describeNoCapture(s, 2, line, size);
        const size_t n = std::strlen(line);
        EXPECT_LT(n, size) << size;
        EXPECT_EQ(line[n - 1], '\n') << size;
        EXPECT_EQ(line[size], '#') << "nothing written past " << size << " bytes";
    }
}

TEST(StreamCounters, ErrorAndRequestAreReadTogetherAndResetClearsAll) {
    StreamCounters c;
    c.add(StreamCount::GapRestarts, 5);
    // The error goes in negated, as -EINVAL, and must come back positive.
    c.noteError(StreamRequest::Qbuf, -EINVAL);
    StreamStats s = c.snapshot();
    EXPECT_EQ(s.gap_restarts, 5u);
    EXPECT_EQ(s.last_error, EINVAL);
    EXPECT_STREQ(s.last_request, "VIDIOC_QBUF");
    c.reset();
    s = c.snapshot();
    EXPECT_EQ(s.gap_restarts, 0u);
    EXPECT_EQ(s.last_error, 0);
    // After a reset the request is an empty string rather than null, so it can be printed without
    // a check.
    EXPECT_STREQ(s.last_request, "");
}

}  // namespace
}  // namespace Kelvora
