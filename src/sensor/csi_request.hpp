// The one path by which the CSI transport issues V4L2 and media-controller
// requests, so that every request follows the same retry rule.
#pragma once

namespace Kelvora {

class SystemSeam;

// Attempts a request gets under the retry rule.
constexpr int kRequestAttempts = 5;

// Issues `request` on `fd` up to `attempts` times, repeating at once (no
// pause) only while it fails with EINTR, EAGAIN or ETIMEDOUT. Returns the
// request's non-negative result or the last -errno. Prints nothing: the
// caller knows what the request was for. Pass attempts 1 for requests that
// are issued once.
int csiRequest(SystemSeam& seam, int fd, unsigned long request, void* arg,
               int attempts = kRequestAttempts);

}  // namespace Kelvora
