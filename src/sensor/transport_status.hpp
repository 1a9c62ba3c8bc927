// The one place where a device-node result (a count or 0, or -errno from the
// seam) becomes a transport status: the node classes below speak -errno,
// the transports above speak TofErrorCode.
#pragma once

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

// KelvoraSuccess for a result of 0 or more; `failure` (the status the
// operation reports for that step) for -errno.
constexpr int statusOf(int result, TofErrorCode failure) {
    return result < 0 ? failure : KelvoraSuccess;
}

}  // namespace Kelvora
