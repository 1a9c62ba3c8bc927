// The capture thread's pauses between failed reads. A read that fails once
// is tried again at once; one that keeps failing is tried again after 1 ms,
// so a transport that fails without blocking cannot turn the loop into a
// busy spin. A device that is gone (unplugged, its driver unbound) fails
// every read at once for as long as the program runs: its pauses grow up to
// a cap, so it costs a few reads a second instead of hundreds, and the first
// read that succeeds again (the device answers once more) starts over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Kelvora {

class ReadBackOff {
public:
    // The pause before the next read, after a failed one; `gone`: the
    // transport met the device gone on that read.
    std::chrono::milliseconds afterFailure(bool gone);
    // A read succeeded: the next failure is a first one again.
    void afterSuccess() { failures_ = gone_failures_ = 0; }

private:
    uint32_t failures_ = 0;       // failed reads in a row
    uint32_t gone_failures_ = 0;  // the last of them that met the device gone
};

// A pause of the capture thread that the stream's stop cuts short. It waits
// on the camera's own stop flag: stop stores the flag, then wakes the pause,
// so a stop never waits for a pause to run out.
class StopWait {
public:
    explicit StopWait(const std::atomic<bool>& stopped) : stopped_(stopped) {}
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;

    // Waits up to `pause`, or until the flag reads true after a wake.
    void pause(std::chrono::milliseconds pause);
    // Call after storing true in the flag: ends every pause in progress.
    void wake();

private:
    const std::atomic<bool>& stopped_;
    std::mutex mutex_;
    std::condition_variable cond_;
};

}  // namespace Kelvora
