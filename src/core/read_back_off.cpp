#include "core/read_back_off.hpp"

#include <algorithm>
#include <iterator>

namespace Kelvora {

namespace {

// Pauses after the first, second, ... failed read of a gone device in a row;
// the last is the cap. The first is none, so a device that fails one read
// and answers the next loses no time. Doubling reaches the cap within about
// a third of a second; at the cap a gone device costs four reads a second,
// and a device that answers again is read again within a quarter second.
constexpr int kGonePausesMs[] = {0, 5, 10, 20, 40, 80, 160, 250};
// The pause from the second failed read in a row of a device still there.
constexpr int kRepeatedFailurePauseMs = 1;

}  // namespace

std::chrono::milliseconds ReadBackOff::afterFailure(bool gone) {
    constexpr uint32_t kSteps = static_cast<uint32_t>(std::size(kGonePausesMs));
    if (failures_ < UINT32_MAX) ++failures_;
    gone_failures_ = gone ? std::min(gone_failures_ + 1, kSteps) : 0;
    const int repeated = failures_ >= 2 ? kRepeatedFailurePauseMs : 0;
    const int for_gone = gone_failures_ > 0 ? kGonePausesMs[gone_failures_ - 1] : 0;
    return std::chrono::milliseconds(std::max(repeated, for_gone));
}

void StopWait::pause(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, pause, [this] { return stopped_.load(); });
}

void StopWait::wake() {
    // Taking the mutex orders the wake after a pause that read the flag as
    // false and began to wait: that pause is sure to be woken.
    { std::lock_guard<std::mutex> lock(mutex_); }
    cond_.notify_all();
}

}  // namespace Kelvora
