// What every simulated device node of the virtual board answers: control
// requests, readiness and memory mapping on a descriptor opened on it.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Kelvora::Virtual {

// One open of a device node, as the device sees it.
struct OpenFile {
    uint64_t id;  // unique for the board's lifetime
    int flags;    // as passed to open
};

// Page-aligned memory of one capture buffer. Shared by the driver's queue and
// by every mapping of it, so a mapping stays valid after the queue let the
// buffer go, as a kernel mapping does.
class BufferMemory {
public:
    explicit BufferMemory(size_t length);
    ~BufferMemory();
    BufferMemory(const BufferMemory&) = delete;
    BufferMemory& operator=(const BufferMemory&) = delete;
    uint8_t* data() const { return data_; }
    size_t length() const { return length_; }

private:
    uint8_t* data_;
    size_t length_;
    size_t mapped_;
};

class VirtualDevice {
public:
    virtual ~VirtualDevice() = default;
    virtual dev_t rdev() const = 0;
    // The request's non-negative result, or -errno (-ENOTTY when unknown).
    virtual int ioctl(const OpenFile& file, unsigned long request, void* arg) = 0;
    // The events that occurred (>0), 0 when `timeout_ms` passed first. Nodes
    // without a queue are always ready for what is asked.
    virtual int poll(const OpenFile&, short events, int) { return events ? events : POLLNVAL; }
    // Maps `length` bytes at `offset`: 0 with *memory and *addr set, or -errno.
    virtual int mmap(const OpenFile&, size_t, int, int, int64_t, std::shared_ptr<BufferMemory>*,
                     void**) {
        return -ENODEV;
    }
    // The descriptor was closed.
    virtual void release(const OpenFile&) {}
};

}  // namespace Kelvora::Virtual
