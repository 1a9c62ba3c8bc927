// The door callers pass through to reach the camera's frame pool. requestFrame
// and releaseFrame hold a pass for as long as they touch the pool; replacing
// the pool (start) or freeing it (the camera's destruction) first shuts the
// door, wakes the waiters inside and waits until the last pass is handed
// back, so no caller ever works on a pool that is being freed.
#pragma once

#include <condition_variable>
#include <mutex>

namespace Kelvora {

class DeliveryGate {
public:
    // Held by one call while it uses the pool; false when the gate is shut,
    // and the call must then leave the pool alone.
    class Pass {
    public:
        explicit Pass(DeliveryGate& gate) : gate_(gate), admitted_(gate.enter()) {}
        ~Pass() {
            if (admitted_) gate_.leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return admitted_; }

    private:
        DeliveryGate& gate_;
        bool admitted_;
    };

    // Shuts the gate for the lifetime of the object and waits until every
    // pass is back; `wake` runs once the gate is shut, to wake the callers
    // blocked inside. The gate opens again when the object goes.
    class Shut {
    public:
        template <typename Wake>
        Shut(DeliveryGate& gate, Wake&& wake) : gate_(gate) {
            gate_.shut();
            wake();
            gate_.waitUntilEmpty();
        }
        ~Shut() { gate_.reopen(); }
        Shut(const Shut&) = delete;
        Shut& operator=(const Shut&) = delete;

    private:
        DeliveryGate& gate_;
    };

private:
    bool enter();
    void leave();
    void shut();
    void waitUntilEmpty();
    void reopen();

    std::mutex mutex_;
    std::condition_variable empty_;
    int inside_ = 0;
    bool shut_ = false;
};

}  // namespace Kelvora
