/*
 * Opens a device node through the seam and issues its requests; the control calls all go through
 * request(), which relies on the seam open() stored.
 */
#include "sensor/csi_node.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <cerrno>

namespace Kelvora {

int CsiNode::open(SystemSeam& seam, const char* path, int extra_flags) {
    const int fd = seam.open(path, O_RDWR | extra_flags);
    if (fd < 0) return fd;
    // Reached only on success, so a failed open leaves an earlier seam and descriptor in place.
    seam_ = &seam;
    fd_ = UniqueFd(&seam, fd);
    return 0;
}

int CsiNode::request(unsigned long request, void* arg, int attempts) {
    if (!seam_) return -EBADF;
    return csiRequest(*seam_, fd_.get(), request, arg, attempts);
}

int CsiNode::setControl(uint32_t id, int32_t value) {
    v4l2_control ctrl{};
    ctrl.id = id;
    ctrl.value = value;
    const int rc = request(VIDIOC_S_CTRL, &ctrl);
    return rc < 0 ? rc : 0;
}

int CsiNode::getControl(uint32_t id, int32_t& value) {
    v4l2_control ctrl{};
    ctrl.id = id;
    const int rc = request(VIDIOC_G_CTRL, &ctrl);
    if (rc < 0) return rc;
    // On an error the caller's variable keeps its old value.
    value = ctrl.value;
    return 0;
}

bool CsiNode::offersControl(uint32_t id) {
    v4l2_queryctrl query{};
    query.id = id;
    // A query can succeed for a disabled control, so the flag is checked too.
    return request(VIDIOC_QUERYCTRL, &query, 1) == 0 && !(query.flags & V4L2_CTRL_FLAG_DISABLED);
}

}  // namespace Kelvora
