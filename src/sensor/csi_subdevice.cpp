/*
 * Fills V4L2 sub-device format records for pad 0 and issues them through the inherited request(),
 * passing negative results back unchanged.
 */
#include "sensor/csi_subdevice.hpp"

#include <linux/media-bus-format.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

namespace Kelvora {

int CsiSubdevice::setActiveFormat(uint32_t width, uint32_t height) {
    v4l2_subdev_format fmt{};
    fmt.which = V4L2_SUBDEV_FORMAT_ACTIVE;
    fmt.pad = 0;
    fmt.format.width = width;
    fmt.format.height = height;
    fmt.format.code = MEDIA_BUS_FMT_Y12_1X12;
    fmt.format.field = V4L2_FIELD_NONE;
    // Success does not promise this exact size: a V4L2 driver may adjust the format to what it
    // supports, and getActiveFormat reads the outcome.
    const int rc = request(VIDIOC_SUBDEV_S_FMT, &fmt);
    return rc < 0 ? rc : 0;
}

int CsiSubdevice::getActiveFormat(uint32_t& width, uint32_t& height) {
    // Zeroing also selects pad 0 and clears the reserved fields, as V4L2 requires.
    v4l2_subdev_format fmt{};
    fmt.which = V4L2_SUBDEV_FORMAT_ACTIVE;
    const int rc = request(VIDIOC_SUBDEV_G_FMT, &fmt, 1);
    // On failure width and height keep the caller's values.
    if (rc < 0) return rc;
    width = fmt.format.width;
    height = fmt.format.height;
    return 0;
}

}  // namespace Kelvora
