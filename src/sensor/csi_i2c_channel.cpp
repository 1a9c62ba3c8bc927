/*
 * Packs a command and its payload into one I2C write message; setFrameRate() builds its payload
 * and goes through send(), which needs an attached adapter.
 */
#include "sensor/csi_i2c_channel.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>

namespace Kelvora {

namespace {
// Largest payload a command carries.
constexpr size_t kMaxPayload = 8;
}  // namespace

int CsiI2cChannel::send(SystemSeam& seam, uint16_t chip, uint16_t command, const uint8_t* payload,
                        size_t payload_len) {
    if (!fd_.valid()) return -EBADF;
    if (payload_len > kMaxPayload) return -EINVAL;
    uint8_t bytes[2 + kMaxPayload];
    bytes[0] = static_cast<uint8_t>(command >> 8);
    bytes[1] = static_cast<uint8_t>(command & 0xFF);
    // With no payload the pointer may be null, which memcpy must not be given.
    if (payload_len) std::memcpy(bytes + 2, payload, payload_len);

    i2c_msg msg{};
    msg.addr = chip;
    msg.flags = 0;
    msg.len = static_cast<uint16_t>(2 + payload_len);
    msg.buf = bytes;
    i2c_rdwr_ioctl_data transfer{&msg, 1};
    const int rc = seam.ioctl(fd_.get(), I2C_RDWR, &transfer);
    if (rc < 0) return rc;
    // I2C_RDWR returns the number of messages done, so 0 is a failure here although it is no error
    // code.
    return rc < 1 ? -EIO : 0;
}

int CsiI2cChannel::setFrameRate(SystemSeam& seam, uint16_t chip, int32_t rate) {
    const uint32_t v = static_cast<uint32_t>(rate);
    // A rate of 30 goes out as 00 00 00 1E after the command bytes 06 33.
    const uint8_t payload[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return send(seam, chip, kSetFrameRate, payload, sizeof payload);
}

}  // namespace Kelvora
