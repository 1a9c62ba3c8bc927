// A scripted, in-memory system seam for tests: files, directories listed in
// a given order, symbolic links, device nodes with descriptors, memory that
// mappings hand out, and per-request ioctl handlers, with error injection.
// Every call is recorded so a test can check what reached the "kernel".
//
// FakeCsiBoard scripts a whole CSI camera on top of it: a video node with
// streaming buffers, the board's sysfs names, media graph and sub-devices,
// and an I2C adapter.
#pragma once

#include <linux/media.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/board.hpp"
#include "platform/system_seam.hpp"

namespace KelvoraTest {

class FakeSeam : public Kelvora::SystemSeam {
public:
    // An ioctl handler: the path of the descriptor's node and the argument;
    // returns the request's result or -errno.
    using Handler = std::function<int(const std::string& path, void* arg)>;

    struct Call {
        std::string path;
        unsigned long request;
    };

    // ---- scripting
    void addFile(const std::string& path, std::string content);
    void addDirectory(const std::string& path, std::vector<std::string> names);
    void addSymlink(const std::string& path, std::string target);
    // A node open() accepts; fstat reports `mode` and `rdev`.
    void addNode(const std::string& path, mode_t mode = S_IFCHR, dev_t rdev = 0);
    // open(path) fails with -err.
    void failOpen(const std::string& path, int err);
    void onIoctl(unsigned long request, Handler handler);
    // The next `times` calls of `request` fail with -err before any handler.
    void failIoctl(unsigned long request, int err, int times = 1);
    // Answers poll(); by default every descriptor is ready at once.
    void onPoll(std::function<int(const std::string& path, int timeout_ms)> handler);
    // Memory the mapping at `offset` hands out, grown to `length` bytes.
    uint8_t* memoryAt(int64_t offset, size_t length);

    // ---- inspection
    std::vector<Call> calls() const;
    int countCalls(unsigned long request) const;
    // Paths opened, in order, successful opens only.
    std::vector<std::string> opened() const;
    int openDescriptors() const;
    int activeMappings() const;
    std::vector<int> pollTimeouts() const;

    // ---- SystemSeam
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int mmap(void** addr, size_t length, int prot, int flags, int fd, int64_t offset) override;
    int munmap(void* addr, size_t length) override;
    int fstat(int fd, struct stat* st) override;
    int readlink(const char* path, char* buf, size_t size) override;
    int listDirectory(const char* path, std::vector<std::string>& names) override;
    using SystemSeam::readFile;
    int readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) override;
    int poll(int fd, short events, int timeout_ms) override;

private:
    struct Node {
        mode_t mode;
        dev_t rdev;
    };
    struct Failure {
        int err;
        int times;
    };

    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::vector<std::string>> dirs_;
    std::map<std::string, std::string> links_;
    std::map<std::string, Node> nodes_;
    std::map<std::string, int> open_errors_;
    std::map<unsigned long, Handler> handlers_;
    std::map<unsigned long, Failure> failures_;
    std::function<int(const std::string&, int)> poll_handler_;
    std::map<int, std::string> fds_;
    int next_fd_ = 100;
    std::map<int64_t, std::vector<uint8_t>> memory_;
    std::map<void*, size_t> mappings_;
    std::vector<Call> calls_;
    std::vector<std::string> opened_;
    std::vector<int> poll_timeouts_;
};

// One entity of a scripted media graph. Entities with a sub-device name one
// ("v4l-subdevN") get a sysfs link and a node.
struct FakeEntity {
    uint32_t id;
    std::string name;
    std::string subdev;  // e.g. "v4l-subdev2", empty for none
};

// A CSI camera on a scripted board. Configure the public fields, then
// install(); the stream fields can be changed between reads.
class FakeCsiBoard {
public:
    static constexpr const char* kVideoPath = "/dev/video0";
    static constexpr unsigned kVideoMajor = 81;
    static constexpr unsigned kVideoMinor = 0;

    FakeCsiBoard(FakeSeam& seam, Kelvora::BoardKind board);

    // ---- configuration (before install)
    Kelvora::BoardKind board;
    uint32_t capabilities;  // V4L2 capability bits
    uint32_t width = 240, height = 180;
    std::string node_name = "vi-output, kelvora-quadrinet 30-000c";  // Jetson sysfs name
    std::vector<std::string> device_entries;  // the video device's sysfs folder
    std::vector<FakeEntity> entities;
    int i2c_bus;
    unsigned long i2c_funcs;
    uint32_t granted_buffers = 8;
    size_t buffer_length = 0;  // 0: 2 x width x height

    void install();

    // ---- stream script
    // Time stamp of the n-th frame the sensor delivers (default 1 ms apart).
    std::function<timeval(int n)> timestamp_of;
    // Fills the n-th delivered frame into its mapped buffer.
    std::function<void(int n, uint8_t* data, size_t length)> fill;
    bool stalled = false;  // poll times out

    // ---- what the board saw
    bool streaming = false;
    uint32_t allocated = 0;  // buffers the last VIDIOC_REQBUFS granted
    std::deque<uint32_t> queued;
    int delivered = 0;
    std::vector<std::vector<uint8_t>> i2c_writes;  // bytes of each write message
    std::vector<uint16_t> i2c_addresses;
    std::map<uint32_t, int32_t> controls;
    std::vector<media_link_desc> links;       // each link set up, as sent
    std::vector<std::string> subdev_formats;  // sub-device paths given an active format

    static int64_t bufferOffset(uint32_t index) { return int64_t(index) << 20; }
    size_t bufferLength() const { return buffer_length ? buffer_length : 2u * width * height; }

private:
    FakeSeam& seam_;
};

}  // namespace KelvoraTest
