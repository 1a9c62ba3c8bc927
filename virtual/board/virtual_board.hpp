// The virtual board: a simulated Linux board behind the system seam. It shows
// the device tree, sysfs, procfs and /dev of one board family with a camera
// module attached, and runs the V4L2, media-controller, sub-device and
// i2c-dev requests the CSI transport makes, with a sensor rendering the scene.
//
// Tests reach the devices and inject faults through the methods below; every
// method is safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_seam.hpp"
#include "virtual/board/board_topology.hpp"
#include "virtual/board/virtual_i2c_adapter.hpp"
#include "virtual/board/virtual_options.hpp"

namespace Kelvora::Virtual {

class BufferMemory;
class MediaGraph;
class VirtualSensor;
class VirtualVideoNode;
struct OpenFile;

enum class SeamCall {
    Any,
    Open,
    Close,
    Ioctl,
    Mmap,
    Munmap,
    Fstat,
    Readlink,
    ListDirectory,
    ReadFile,
    Poll,
};

const char* seamCallName(SeamCall call);

struct SeamCallRecord {
    SeamCall call = SeamCall::Any;
    unsigned long request = 0;  // ioctl only
    std::string path;           // calls that take a path
    int result = 0;
};

class VirtualBoard final : public SystemSeam {
public:
    explicit VirtualBoard(const VirtualBoardOptions& options);
    ~VirtualBoard() override;
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // The board a KELVORA_VIRTUAL_CAMERA text names; null with `error` set
    // when the text is refused.
    static std::shared_ptr<VirtualBoard> fromText(const std::string& text, std::string* error);

    // ---- the system seam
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

    // ---- what the board is made of
    const VirtualBoardOptions& options() const { return options_; }
    VirtualSensor& sensor() const;
    VirtualVideoNode* videoNode() const;  // null on the empty board; replug= replaces it
    MediaGraph* mediaGraph() const;       // null without a media graph
    int moduleBus() const { return parts_.module_bus; }  // -1 without a module
    // Transfers the module's adapter received, oldest first.
    std::vector<I2cTransfer> moduleTransfers() const;

    // ---- faults
    // The `nth` matching call from now on (1 = the next) and the `times - 1`
    // after it fail with -error without being carried out. `request` limits
    // an Ioctl rule to one request (0: any). A failed close still releases
    // the descriptor, as Linux does.
    void failCall(SeamCall call, uint64_t nth, int error, unsigned long request = 0,
                  uint64_t times = 1);
    void clearFaults();
    // The calls an injected fault failed so far, oldest first.
    std::vector<SeamCallRecord> injectedFailures() const;
    // The video device is unplugged: its node disappears, every request on
    // an open descriptor fails with ENODEV, poll reports it at once.
    void removeVideoDevice();
    // Adds or replaces a file (for example /proc/bus/i2c).
    void addFile(const std::string& path, const std::string& content);
    // Adds or replaces a symbolic link; removes a path (false when absent).
    void addSymlink(const std::string& path, const std::string& target);
    bool removePath(const std::string& path);
    // Adds or replaces a file that opens but cannot be read (`error`).
    void addUnreadableFile(const std::string& path, int error);

    // ---- accounting
    size_t openDescriptors() const;
    size_t liveMappings() const;
    uint64_t seamCalls() const;
    // Keeps a record of every seam call from now on (off by default, so a
    // long-running program does not grow).
    void recordCalls(bool on);
    std::vector<SeamCallRecord> callLog() const;

private:
    struct FaultRule {
        SeamCall call;
        unsigned long request;
        uint64_t first, last;  // 1-based range of matching calls that fail
        int error;
        uint64_t seen = 0;
    };
    struct Descriptor {
        std::shared_ptr<OpenFile> file;
        std::shared_ptr<VirtualDevice> device;  // null for a plain file or directory
        struct stat st {};
    };
    struct Mapping {
        size_t length;
        std::shared_ptr<BufferMemory> memory;
    };

    // Counts the call and answers an injected fault: 0 to go on, else the
    // -errno to return.
    int enter(SeamCall call, unsigned long request, const char* path);
    // Records a finished call when recording is on; returns `result`.
    int note(SeamCall call, unsigned long request, const char* path, int result);
    int lowestFreeDescriptorLocked() const;
    // The device and open file behind `fd`: 0, -EBADF, or `no_device` for
    // a descriptor of a plain file or directory.
    int deviceOf(int fd, std::shared_ptr<VirtualDevice>* device, std::shared_ptr<OpenFile>* file,
                 int no_device);

    // unplug= and replug=: counts the buffers the program takes from the
    // video node and unplugs it once it has the measurement the options
    // name; the device comes back, under the next node number, at the first
    // seam call after its time.
    void countDequeued(const std::shared_ptr<VirtualDevice>& device);
    void replugIfDue();

    const VirtualBoardOptions options_;
    BoardParts parts_;  // the filesystem inside is guarded by mutex_

    mutable std::mutex mutex_;
    std::map<int, Descriptor> fds_;
    std::map<void*, Mapping> mappings_;
    std::vector<FaultRule> faults_;
    uint64_t next_file_id_ = 1;
    uint64_t calls_ = 0;
    bool recording_ = false;
    std::vector<SeamCallRecord> log_;
    std::vector<SeamCallRecord> injected_;
    uint64_t dequeued_ = 0;
    bool unplugged_ = false;
    bool replugged_ = false;
    std::chrono::steady_clock::time_point replug_at_;
};

}  // namespace Kelvora::Virtual
