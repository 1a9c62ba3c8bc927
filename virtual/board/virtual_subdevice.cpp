/*
 * Answers format and control requests on a sub-device node, and whether sensor_ is set decides
 * between the sensor's behaviour and a bridge's. With a sensor, active formats and controls are
 * passed to the shared VirtualSensor, which does its own locking; a bridge keeps one active format
 * under mutex_. Try formats are held per open file in both cases, from a file's first try request
 * until release() drops them.
 */
#include "virtual/board/virtual_subdevice.hpp"

#include <linux/media-bus-format.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>

namespace Kelvora::Virtual {

std::shared_ptr<VirtualSubdevice> VirtualSubdevice::sensor(std::shared_ptr<VirtualSensor> sensor,
                                                           dev_t rdev) {
    // The mode is read before std::move gives the pointer away; as an argument of the same call it
    // could be evaluated after the move.
    const SensorMode mode = sensor->mode();
    return std::shared_ptr<VirtualSubdevice>(
        new VirtualSubdevice(std::move(sensor), 1, mode, rdev));
}

std::shared_ptr<VirtualSubdevice> VirtualSubdevice::bridge(uint16_t pads, SensorMode mode,
                                                           dev_t rdev) {
    return std::shared_ptr<VirtualSubdevice>(new VirtualSubdevice(nullptr, pads, mode, rdev));
}

int VirtualSubdevice::ioctl(const OpenFile& file, unsigned long request, void* arg) {
    if (!arg) return -EFAULT;
    switch (request) {
        case VIDIOC_SUBDEV_G_FMT:
        case VIDIOC_SUBDEV_S_FMT: return format(file, request, arg);
        case VIDIOC_S_CTRL:
        case VIDIOC_G_CTRL:
        case VIDIOC_QUERYCTRL: return control(request, arg);
        default: return -ENOTTY;
    }
}

SensorMode VirtualSubdevice::defaultTryFormat() const {
    if (sensor_ && sensor_->kind() == SensorKind::Vga) return {320, 240};
    return {640, 480};
}

// Erasing by id is harmless for a file that never asked for a try format.
void VirtualSubdevice::release(const OpenFile& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    try_formats_.erase(file.id);
}

int VirtualSubdevice::format(const OpenFile& file, unsigned long request, void* arg) {
    auto* f = static_cast<v4l2_subdev_format*>(arg);
    if (f->which != V4L2_SUBDEV_FORMAT_TRY && f->which != V4L2_SUBDEV_FORMAT_ACTIVE) return -EINVAL;
    if (f->pad >= pads_) return -EINVAL;
    // Capped while still unsigned, so a request of 0xFFFFFFFF becomes 65535 and not a negative
    // int.
    const int asked_width = static_cast<int>(std::min<uint32_t>(f->format.width, 65535));
    const int asked_height = static_cast<int>(std::min<uint32_t>(f->format.height, 65535));
    SensorMode mode;
    if (f->which == V4L2_SUBDEV_FORMAT_TRY) {
        // A file handle's own format, which starts as the driver's default
        // and never touches what the sensor streams.
        std::lock_guard<std::mutex> lock(mutex_);
        // emplace() leaves an existing entry alone, so only a file's first try request sees the
        // default; later ones read what S_FMT stored.
        auto it = try_formats_.emplace(file.id, defaultTryFormat()).first;
        if (request == VIDIOC_SUBDEV_S_FMT)
            it->second = sensor_ ? sensor_->nearestMode(asked_width, asked_height)
                                 : SensorMode{std::clamp(asked_width, 1, 8192),
                                              std::clamp(asked_height, 1, 8192)};
        mode = it->second;
    } else if (request == VIDIOC_SUBDEV_S_FMT) {
        if (sensor_) {
            // The mode the sensor settled on comes back in mode, so the caller learns the applied
            // size. A refusal returns before the request is overwritten.
            int rc = sensor_->setMode(asked_width, asked_height, &mode);
            if (rc != 0) return rc;
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            mode_ = {std::clamp(asked_width, 1, 8192), std::clamp(asked_height, 1, 8192)};
            mode = mode_;
        }
    } else if (sensor_) {
        mode = sensor_->mode();
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
    }
    // The asked size has been used by now; clearing drops every field the caller filled in that is
    // not set below.
    std::memset(&f->format, 0, sizeof f->format);
    f->format.width = static_cast<uint32_t>(mode.width);
    f->format.height = static_cast<uint32_t>(mode.height);
    f->format.code = MEDIA_BUS_FMT_Y12_1X12;  // the only bus format of the module
    f->format.field = V4L2_FIELD_NONE;
    f->format.colorspace = V4L2_COLORSPACE_RAW;
    return 0;
}

int VirtualSubdevice::control(unsigned long request, void* arg) {
    // Bridges register no control handler.
    if (!sensor_) return -ENOTTY;
    return sensor_->controlRequest(request, arg);
}

}  // namespace Kelvora::Virtual
