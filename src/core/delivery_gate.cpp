/*
 * Keeps the count of held passes and the shut flag under one mutex, so a caller is either counted
 * before the gate shuts and waited for, or refused.
 */
#include "core/delivery_gate.hpp"

namespace Kelvora {

bool DeliveryGate::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return false;
    ++inside_;
    return true;
}

void DeliveryGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the last pass out can end the wait in waitUntilEmpty.
    if (--inside_ == 0) empty_.notify_all();
}

void DeliveryGate::shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
}

void DeliveryGate::waitUntilEmpty() {
    std::unique_lock<std::mutex> lock(mutex_);
    empty_.wait(lock, [this] { return inside_ == 0; });
}

void DeliveryGate::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = false;
}

}  // namespace Kelvora
