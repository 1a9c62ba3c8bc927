#include "sensor/csi_node.hpp"

#include <fcntl.h>

#include <cerrno>

namespace Kelvora {

int CsiNode::open(SystemSeam& seam, const char* path, int extra_flags) {
    const int fd = seam.open(path, O_RDWR | extra_flags);
    if (fd < 0) return fd;
    seam_ = &seam;
    fd_ = UniqueFd(&seam, fd);
    return 0;
}

int CsiNode::request(unsigned long request, void* arg, int attempts) {
    if (!seam_) return -EBADF;
    return csiRequest(*seam_, fd_.get(), request, arg, attempts);
}

}  // namespace Kelvora
