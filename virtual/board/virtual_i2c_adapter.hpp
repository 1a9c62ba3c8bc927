// An i2c-dev adapter node: answers the functionality query, the slave
// address, time-out and retry settings, and combined transfers, which it
// records and delivers to the modules on its bus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "virtual/board/virtual_device.hpp"
#include "virtual/board/virtual_sensor.hpp"

namespace Kelvora::Virtual {

// One message of a combined transfer, as the adapter received it.
struct I2cMessage {
    uint16_t address = 0;
    uint16_t flags = 0;          // I2C_M_*
    std::vector<uint8_t> bytes;  // written bytes, or the bytes a read returned
};

struct I2cTransfer {
    int bus = 0;
    std::vector<I2cMessage> messages;
    int result = 0;  // what the request returned: messages done, or -errno
};

class VirtualI2cAdapter final : public VirtualDevice {
public:
    VirtualI2cAdapter(int bus, dev_t rdev) : bus_(bus), rdev_(rdev) {}

    // The module answers at its address; its kernel driver holds the address.
    void attachModule(std::shared_ptr<VirtualSensor> sensor);

    dev_t rdev() const override { return rdev_; }
    int ioctl(const OpenFile& file, unsigned long request, void* arg) override;
    void release(const OpenFile& file) override;

    std::vector<I2cTransfer> transfers() const;

private:
    int transfer(void* arg);

    const int bus_;
    const dev_t rdev_;
    mutable std::mutex mutex_;
    std::shared_ptr<VirtualSensor> module_;
    std::map<uint64_t, uint16_t> slave_address_;  // per open file
    std::vector<I2cTransfer> transfers_;
};

}  // namespace Kelvora::Virtual
