/*
 * Answers requests about the camera's video node by handing the inherited descriptor to the system
 * seam and passing the seam's negative results back as they are. With no seam set, each method
 * gives -EBADF without using the descriptor.
 */
#include "sensor/csi_video_node.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace Kelvora {

int CsiVideoNode::deviceNumbers(unsigned& major, unsigned& minor) {
    if (!seam_) return -EBADF;
    struct stat st {};
    const int rc = seam_->fstat(fd_.get(), &st);
    if (rc < 0) return rc;
    if (!S_ISCHR(st.st_mode)) return -ENODEV;
    major = ::major(st.st_rdev);
    minor = ::minor(st.st_rdev);
    return 0;
}

int CsiVideoNode::waitReadable(int timeout_ms) {
    return seam_ ? seam_->poll(fd_.get(), POLLIN, timeout_ms) : -EBADF;
}

int CsiVideoNode::map(size_t length, int64_t offset, MappedRegion& region) {
    if (!seam_) return -EBADF;
    void* addr = nullptr;
    const int rc =
        seam_->mmap(&addr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), offset);
    if (rc < 0) return rc;
    // The caller's region is replaced only after the mapping has succeeded.
    region = MappedRegion(seam_, addr, length);
    return 0;
}

}  // namespace Kelvora
