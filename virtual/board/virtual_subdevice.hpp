// A V4L2 sub-device node: the image sensor's (format of its one pad, the
// range and exposure controls) or a bridge's on the way to the capture unit
// (a CSI-2 receiver or D-PHY: a format per node, no controls).
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "virtual/board/virtual_device.hpp"
#include "virtual/board/virtual_sensor.hpp"

namespace Kelvora::Virtual {

class VirtualSubdevice final : public VirtualDevice {
public:
    // The sensor's sub-device: formats and controls are the sensor's.
    static std::shared_ptr<VirtualSubdevice> sensor(std::shared_ptr<VirtualSensor> sensor,
                                                    dev_t rdev);
    // A bridge with `pads` pads; it starts with the sensor's mode.
    static std::shared_ptr<VirtualSubdevice> bridge(uint16_t pads, SensorMode mode, dev_t rdev);

    dev_t rdev() const override { return rdev_; }
    int ioctl(const OpenFile& file, unsigned long request, void* arg) override;
    void release(const OpenFile& file) override;

    // The format a file handle's try format starts as: the driver's default
    // mode, which is not the mode the sensor streams in (640 x 480 for the
    // 240 x 180 sensor and for bridges, 320 x 240 for the 640 x 480 sensor).
    SensorMode defaultTryFormat() const;

private:
    VirtualSubdevice(std::shared_ptr<VirtualSensor> sensor, uint16_t pads, SensorMode mode,
                     dev_t rdev)
        : sensor_(std::move(sensor)), pads_(pads), mode_(mode), rdev_(rdev) {}
    int format(const OpenFile& file, unsigned long request, void* arg);
    int control(unsigned long request, void* arg);

    const std::shared_ptr<VirtualSensor> sensor_;  // null for a bridge
    const uint16_t pads_;
    std::mutex mutex_;
    SensorMode mode_;  // a bridge's active format
    // Try formats, one per open file handle, as the kernel keeps them.
    std::map<uint64_t, SensorMode> try_formats_;
    const dev_t rdev_;
};

}  // namespace Kelvora::Virtual
