/*
 * Answers i2c-dev requests for one bus. The ioctl method handles the settings itself and passes
 * combined transfers to transfer, which checks the whole request, then hands writes to the
 * attached module and records what happened. One mutex guards the module pointer, the addresses
 * kept per open file and the record.
 */
#include "virtual/board/virtual_i2c_adapter.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstring>

namespace Kelvora::Virtual {

namespace {
// Limits of the kernel's i2c-dev.
constexpr uint32_t kMaxMessages = I2C_RDWR_IOCTL_MAX_MSGS;
constexpr uint16_t kMaxMessageBytes = 8192;
// Kept transfers: enough for any test, bounded for a long-running program.
constexpr size_t kMaxRecordedTransfers = 4096;
}  // namespace

void VirtualI2cAdapter::attachModule(std::shared_ptr<VirtualSensor> sensor) {
    std::lock_guard<std::mutex> lock(mutex_);
    module_ = std::move(sensor);
}

int VirtualI2cAdapter::ioctl(const OpenFile& file, unsigned long request, void* arg) {
    // I2C_SLAVE, I2C_TIMEOUT and I2C_RETRIES take their value in place of a pointer.
    const unsigned long value = reinterpret_cast<unsigned long>(arg);
    switch (request) {
        case I2C_FUNCS:
            if (!arg) return -EFAULT;
            *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
            return 0;
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            // Addresses have seven bits, so 0x7f is the highest accepted.
            if (value > 0x7f) return -EINVAL;
            std::lock_guard<std::mutex> lock(mutex_);
            // The module's address counts as taken by a driver once a module is attached;
            // I2C_SLAVE_FORCE skips this check.
            if (request == I2C_SLAVE && module_ && value == kModuleAddress) return -EBUSY;
            slave_address_[file.id] = static_cast<uint16_t>(value);
            return 0;
        }
        case I2C_TIMEOUT:
        // Only the range is checked; an accepted value is not stored.
        case I2C_RETRIES: return value > 0x7fffffff ? -EINVAL : 0;
        case I2C_RDWR: return transfer(arg);
        default: return -ENOTTY;
    }
}

int VirtualI2cAdapter::transfer(void* arg) {
    if (!arg) return -EFAULT;
    const auto* data = static_cast<const i2c_rdwr_ioctl_data*>(arg);
    if (data->nmsgs > kMaxMessages) return -EINVAL;
    if (!data->msgs) return -EFAULT;
    I2cTransfer record;
    record.bus = bus_;
    // All messages are checked before the first is delivered, so a malformed one fails the request
    // with no effect on the module and no record. A null buffer is accepted for a zero-length
    // message.
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        if (m.len > kMaxMessageBytes) return -EINVAL;
        if (m.len > 0 && !m.buf) return -EFAULT;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int result = static_cast<int>(data->nmsgs);
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        I2cMessage message;
        message.address = m.addr;
        message.flags = m.flags;
        // Nothing answers at another address: the controller sees no
        // acknowledge and the transfer ends there.
        if (!module_ || m.addr != kModuleAddress || (m.flags & I2C_M_TEN)) {
            // With three messages and the second one unanswered, the first has already reached the
            // module, the second is recorded without bytes, the third is not looked at, and the
            // result is -ENXIO.
            record.messages.push_back(std::move(message));
            result = -ENXIO;
            break;
        }
        if (m.flags & I2C_M_RD) {
            std::memset(m.buf, 0, m.len);
        } else {
            // Runs with the adapter's mutex held, so the module must not call back into this
            // adapter from here.
            module_->handleCommand(m.buf, m.len);
        }
        // Copied after the read has filled the buffer, so the record shows what the caller
        // received.
        message.bytes.assign(m.buf, m.buf + m.len);
        record.messages.push_back(std::move(message));
    }
    record.result = result;
    // Once the record is full the earliest transfers stay and later ones go unrecorded, though
    // they still take effect.
    if (transfers_.size() < kMaxRecordedTransfers) transfers_.push_back(std::move(record));
    return result;
}

void VirtualI2cAdapter::release(const OpenFile& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    slave_address_.erase(file.id);
}

std::vector<I2cTransfer> VirtualI2cAdapter::transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

}  // namespace Kelvora::Virtual
