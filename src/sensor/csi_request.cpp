/*
 * Repeats an ioctl while its error is transient; with `attempts` zero or less nothing is issued
 * and the result is -EINVAL.
 */
#include "sensor/csi_request.hpp"

#include <cerrno>

#include "platform/system_seam.hpp"

namespace Kelvora {

namespace {
bool isTransient(int rc) {
    return rc == -EINTR || rc == -EAGAIN || rc == -ETIMEDOUT;
}
}  // namespace

int csiRequest(SystemSeam& seam, int fd, unsigned long request, void* arg, int attempts) {
    int rc = -EINVAL;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        rc = seam.ioctl(fd, request, arg);
        if (rc >= 0 || !isTransient(rc)) return rc;
    }
    return rc;
}

}  // namespace Kelvora
