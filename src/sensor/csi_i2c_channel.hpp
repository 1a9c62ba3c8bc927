// The camera module's I2C command channel: 16-bit commands, high byte first,
// each sent with its payload as one write message of a combined transfer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system_seam.hpp"

namespace Kelvora {

class CsiI2cChannel {
public:
    // Command that sets the sensor's frame rate (32-bit big-endian payload).
    static constexpr uint16_t kSetFrameRate = 0x0633;

    // Takes over an open adapter descriptor.
    void attach(UniqueFd fd) { fd_ = std::move(fd); }
    int close() { return fd_.reset(); }
    bool isOpen() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // Sends `command` and `payload` to `chip`: 0, or -errno (-EIO when the
    // adapter reports the message not done).
    int send(SystemSeam& seam, uint16_t chip, uint16_t command, const uint8_t* payload,
             size_t payload_len);

    int setFrameRate(SystemSeam& seam, uint16_t chip, int32_t rate);

private:
    UniqueFd fd_;
};

}  // namespace Kelvora
