/*
 * Answers file and device calls such as open, ioctl, mmap and poll from an in-memory file tree and
 * a table of virtual devices, returning a negative errno on failure. A call first passes enter,
 * which counts it and may inject a fault, then does its work, and leaves through note, which logs
 * the result. Descriptors, mappings, fault rules and the file tree share mutex_, which is not
 * recursive, so a method must not call enter, note or replugIfDue while holding it. Device ioctl,
 * mmap, poll and release run without that lock, on shared pointers copied or moved out of the
 * descriptor table. Successful dequeues can trigger a simulated unplug, and later path lookups
 * bring the video node back.
 */
#include "virtual/board/virtual_board.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "virtual/board/requested_faults.hpp"
#include "virtual/board/virtual_device.hpp"
#include "virtual/board/virtual_media_device.hpp"
#include "virtual/board/virtual_sensor.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora::Virtual {

namespace {
constexpr size_t kPage = 4096;
// 0, 1 and 2 belong to standard input, output and error.
constexpr int kFirstDescriptor = 3;
constexpr size_t kMaxDescriptors = 1024;  // the usual soft limit: then EMFILE

// Rounds up to whole pages: 1 and 4096 bytes give 1, 4097 gives 2, and 0 gives 0.
size_t pages(size_t length) {
    return (length + kPage - 1) / kPage;
}
}  // namespace

const char* seamCallName(SeamCall call) {
    switch (call) {
        case SeamCall::Any: return "any";
        case SeamCall::Open: return "open";
        case SeamCall::Close: return "close";
        case SeamCall::Ioctl: return "ioctl";
        case SeamCall::Mmap: return "mmap";
        case SeamCall::Munmap: return "munmap";
        case SeamCall::Fstat: return "fstat";
        case SeamCall::Readlink: return "readlink";
        case SeamCall::ListDirectory: return "listDirectory";
        case SeamCall::ReadFile: return "readFile";
        case SeamCall::Poll: return "poll";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler can
    // warn when a new enumerator lacks its case.
    return "?";
}

// The topology comes first because it fills parts_, which the queue sharing reads. The requested
// faults come last, when the board they are applied to is built.
VirtualBoard::VirtualBoard(const VirtualBoardOptions& options) : options_(options) {
    buildBoardTopology(options_, parts_);
    if (!options_.queue_scope.empty() && parts_.video)
        parts_.video->shareQueue(options_.queue_scope + parts_.video_path);
    applyRequestedFaults(options_.faults, *this);
}

// Descriptors and mappings a program left behind go with the board; the
// accounting methods let tests see them first.
VirtualBoard::~VirtualBoard() = default;

// Returns null when the text does not parse; the parser is handed `error` to explain why.
std::shared_ptr<VirtualBoard> VirtualBoard::fromText(const std::string& text, std::string* error) {
    VirtualBoardOptions options;
    if (!parseVirtualBoardOptions(text, &options, error)) return nullptr;
    return std::make_shared<VirtualBoard>(options);
}

// Returns 0 to let the call proceed, or the negative errno to inject. calls_ rises in both cases,
// so injected failures count as calls too.
int VirtualBoard::enter(SeamCall call, unsigned long request, const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    int result = 0;
    for (FaultRule& rule : faults_) {
        if (rule.call != SeamCall::Any && rule.call != call) continue;
        // A rule with a request number matches only that ioctl, even when its call is Any; request
        // 0 matches whatever the request is.
        if (rule.request != 0 && (call != SeamCall::Ioctl || rule.request != request)) continue;
        ++rule.seen;
        // The first rule in order that is due decides the error, but the loop goes on so that
        // later matching rules still count this call.
        if (result == 0 && rule.seen >= rule.first && rule.seen <= rule.last) result = -rule.error;
    }
    // Kept whether or not recording is on, unlike the log that note writes.
    if (result != 0) injected_.push_back({call, request, path ? path : "", result});
    return result;
}

// Hands the result straight back so that callers can log and return in one step. Entries are added
// as calls finish, so with several threads the log is in order of completion, not of entry.
int VirtualBoard::note(SeamCall call, unsigned long request, const char* path, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recording_) log_.push_back({call, request, path ? path : "", result});
    return result;
}

// The caller holds mutex_. The walk relies on fds_ being in ascending order: with 3, 4 and 6 in
// use it stops at 6 and returns 5; with none in use it returns 3.
int VirtualBoard::lowestFreeDescriptorLocked() const {
    int fd = kFirstDescriptor;
    for (const auto& [used, d] : fds_) {
        if (used != fd) break;
        ++fd;
    }
    return fd;
}

int VirtualBoard::open(const char* path, int flags) {
    // Before the lookup, so that a node due back can be found by this very call, and before the
    // lock, which it takes itself.
    replugIfDue();
    int rc = enter(SeamCall::Open, 0, path);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        int error = 0;
        const VirtualFilesystem::Node* node = path ? parts_.fs.lookup(path, true, &error) : nullptr;
        if (!path) {
            rc = -EFAULT;
        } else if (!node) {
            rc = -error;
        } else if (node->kind == VirtualFilesystem::Kind::Directory &&
                   (flags & O_ACCMODE) != O_RDONLY) {
            rc = -EISDIR;
        } else if (fds_.size() >= kMaxDescriptors) {
            rc = -EMFILE;
        } else {
            Descriptor d;
            if (node->kind == VirtualFilesystem::Kind::CharDevice) {
                auto it = parts_.devices.find(node->rdev);
                if (it == parts_.devices.end()) {
                    rc = -ENXIO;  // a node whose driver is gone
                } else {
                    d.device = it->second;
                    d.st.st_mode = S_IFCHR | 0660;
                    d.st.st_rdev = node->rdev;
                }
            } else if (node->kind == VirtualFilesystem::Kind::Directory) {
                d.st.st_mode = S_IFDIR | 0755;
            } else {
                d.st.st_mode = S_IFREG | 0444;
                d.st.st_size = static_cast<off_t>(node->content.size());
            }
            if (rc == 0) {
                // A new OpenFile for each open, so two opens of one path reach the device with
                // different ids.
                d.file = std::make_shared<OpenFile>(OpenFile{next_file_id_++, flags});
                // The number is chosen only once nothing else can fail, under the same lock as the
                // insertion, so two threads cannot get the same one.
                rc = lowestFreeDescriptorLocked();
                fds_[rc] = std::move(d);
            }
        }
    }
    return note(SeamCall::Open, 0, path, rc);
}

// An injected fault does not keep the descriptor open: it is removed and released first, and the
// fault is returned afterwards. On Linux too, a close that reports an error has usually freed the
// descriptor. An unknown descriptor gives -EBADF whatever the fault.
int VirtualBoard::close(int fd) {
    const int fault = enter(SeamCall::Close, 0, nullptr);
    Descriptor d;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fds_.find(fd);
        if (it != fds_.end()) {
            // Taken out under the lock, so of two threads closing the same descriptor one releases
            // it and the other gets -EBADF.
            d = std::move(it->second);
            fds_.erase(it);
            found = true;
        }
    }
    if (!found) return note(SeamCall::Close, 0, nullptr, -EBADF);
    // The device learns of it outside the board's lock: a video node wakes
    // a thread blocked in a dequeue on this descriptor.
    if (d.device) d.device->release(*d.file);
    return note(SeamCall::Close, 0, nullptr, fault);
}

int VirtualBoard::deviceOf(int fd, std::shared_ptr<VirtualDevice>* device,
                           std::shared_ptr<OpenFile>* file, int no_device) {
    // The shared pointers are copied under the lock, so a close on another thread cannot destroy
    // the device or the open file while a call is using them. A descriptor without a device yields
    // the caller's own `no_device` value.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return -EBADF;
    *device = it->second.device;
    *file = it->second.file;
    return *device ? 0 : no_device;
}

int VirtualBoard::ioctl(int fd, unsigned long request, void* arg) {
    int rc = enter(SeamCall::Ioctl, request, nullptr);
    if (rc == 0) {
        std::shared_ptr<VirtualDevice> device;
        std::shared_ptr<OpenFile> file;
        rc = deviceOf(fd, &device, &file, -ENOTTY);
        if (rc == 0) rc = device->ioctl(*file, request, arg);
        // Only successful dequeues count, and only after the device has answered, so the dequeue
        // that triggers the unplug still succeeds for its caller.
        if (rc == 0 && request == VIDIOC_DQBUF) countDequeued(device);
    }
    return note(SeamCall::Ioctl, request, nullptr, rc);
}

int VirtualBoard::mmap(void** addr, size_t length, int prot, int flags, int fd, int64_t offset) {
    int rc = enter(SeamCall::Mmap, 0, nullptr);
    if (rc == 0) {
        std::shared_ptr<VirtualDevice> device;
        std::shared_ptr<OpenFile> file;
        rc = deviceOf(fd, &device, &file, -ENODEV);
        std::shared_ptr<BufferMemory> memory;
        void* p = nullptr;
        // Checked before the device is asked, so no mapping is made that could not be handed back.
        if (rc == 0 && !addr) rc = -EFAULT;
        if (rc == 0) rc = device->mmap(*file, length, prot, flags, offset, &memory, &p);
        if (rc == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            // One mapping per buffer at a time: the memory's own address
            // stands for it (a second mapping of the same buffer is refused).
            if (mappings_.count(p)) {
                rc = -ENOMEM;
            } else {
                // The entry shares ownership of the memory, so a mapping stays valid after its
                // descriptor is closed, until munmap or the end of the board.
                mappings_[p] = Mapping{length, std::move(memory)};
                *addr = p;
            }
        }
    }
    return note(SeamCall::Mmap, 0, nullptr, rc);
}

int VirtualBoard::munmap(void* addr, size_t length) {
    int rc = enter(SeamCall::Munmap, 0, nullptr);
    if (rc == 0) {
        // Declared before the lock so that it is destroyed after it: if this was the last
        // reference, the buffer memory is freed with mutex_ already released.
        std::shared_ptr<BufferMemory> released;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = mappings_.find(addr);
        // Stricter than the kernel, which accepts any range: an address or a
        // length this board did not map is a fault of the caller.
        if (it == mappings_.end() || length == 0 || pages(length) != pages(it->second.length)) {
            // Lengths are compared in pages: a mapping of 5000 bytes spans two, so 8192 unmaps it
            // but 4096 is refused. Part of a mapping cannot be unmapped.
            rc = -EINVAL;
        } else {
            released = std::move(it->second.memory);
            mappings_.erase(it);
        }
    }
    return note(SeamCall::Munmap, 0, nullptr, rc);
}

// Reports what open stored in the descriptor, so a file's size is the one it had when opened, even
// if the tree has changed since.
int VirtualBoard::fstat(int fd, struct stat* st) {
    int rc = enter(SeamCall::Fstat, 0, nullptr);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) {
            rc = -EBADF;
        } else if (!st) {
            rc = -EFAULT;
        } else {
            *st = it->second.st;
        }
    }
    return note(SeamCall::Fstat, 0, nullptr, rc);
}

int VirtualBoard::readlink(const char* path, char* buf, size_t size) {
    replugIfDue();
    int rc = enter(SeamCall::Readlink, 0, path);
    if (rc == 0) {
        std::string target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rc = path ? parts_.fs.readlink(path, target) : -EFAULT;
        }
        if (rc == 0) {
            // As with the system call, a long target is cut to the buffer without an error and no
            // terminator is added: a 10-character target with size 4 copies and returns 4. The
            // check for 0 below keeps memcpy away from a buffer that may be null.
            const size_t n = std::min(size, target.size());
            if (n > 0) std::memcpy(buf, target.data(), n);
            rc = static_cast<int>(n);
        }
    }
    return note(SeamCall::Readlink, 0, path, rc);
}

int VirtualBoard::listDirectory(const char* path, std::vector<std::string>& names) {
    replugIfDue();
    int rc = enter(SeamCall::ListDirectory, 0, path);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        rc = path ? parts_.fs.listDirectory(path, names) : -EFAULT;
    }
    return note(SeamCall::ListDirectory, 0, path, rc);
}

int VirtualBoard::readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) {
    // Cleared before enter, so an injected fault or a null path leaves it false.
    if (opened) *opened = false;
    int rc = enter(SeamCall::ReadFile, 0, path);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        rc = path ? parts_.fs.readFile(path, out, max_bytes, opened) : -EFAULT;
    }
    return note(SeamCall::ReadFile, 0, path, rc);
}

// A result of 0 or more is the set of ready events, not a count of descriptors as in the system
// call. The device may wait up to `timeout_ms`, and as mutex_ is not held meanwhile, other threads
// can still close descriptors or queue buffers.
int VirtualBoard::poll(int fd, short events, int timeout_ms) {
    int rc = enter(SeamCall::Poll, 0, nullptr);
    if (rc == 0) {
        std::shared_ptr<VirtualDevice> device;
        std::shared_ptr<OpenFile> file;
        // An unknown descriptor reports POLLNVAL and a plain file is always
        // ready: either way poll answers at once.
        const int found = deviceOf(fd, &device, &file, 1);
        // 0 means a device was found, a negative value an unknown descriptor, and the 1 passed
        // above a file or directory without a device.
        if (found == 0)
            rc = device->poll(*file, events, timeout_ms);
        else
            rc = found < 0 ? POLLNVAL : (events ? events : POLLNVAL);
    }
    return note(SeamCall::Poll, 0, nullptr, rc);
}

VirtualSensor& VirtualBoard::sensor() const {
    return *parts_.sensor;
}
// Locked because a re-plug can change parts_.video. The raw pointer keeps nothing alive, so fetch
// it again after a re-plug.
VirtualVideoNode* VirtualBoard::videoNode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parts_.video.get();
}
MediaGraph* VirtualBoard::mediaGraph() const {
    return parts_.graph.get();
}

std::vector<I2cTransfer> VirtualBoard::moduleTransfers() const {
    return parts_.module_adapter ? parts_.module_adapter->transfers() : std::vector<I2cTransfer>{};
}

void VirtualBoard::failCall(SeamCall call, uint64_t nth, int error, unsigned long request,
                            uint64_t times) {
    // `nth` counts from 1, starting with the first matching call after the rule is added. With nth
    // 3 and times 2 the range is 3 to 4, so the third and fourth calls fail and the fifth goes
    // through. `error` is a positive errno, which enter negates.
    if (nth == 0 || times == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(FaultRule{call, request, nth, nth + times - 1, error});
}

std::vector<SeamCallRecord> VirtualBoard::injectedFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return injected_;
}

// Drops the rules only; the failures already injected stay listed.
void VirtualBoard::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

void VirtualBoard::countDequeued(const std::shared_ptr<VirtualDevice>& device) {
    if (options_.unplug_after <= 0) return;
    // unplug_after is in measurements, and the Hqvga sensor needs four dequeues for each: a value
    // of 3 unplugs at the twelfth dequeue there and at the third otherwise.
    const uint64_t per_measurement = options_.sensor == SensorKind::Hqvga ? 4 : 1;
    std::shared_ptr<VirtualVideoNode> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // unplugged_ is never reset here, so the unplug happens once and the node that comes back
        // is not counted.
        if (unplugged_ || device != parts_.video) return;
        if (++dequeued_ < static_cast<uint64_t>(options_.unplug_after) * per_measurement) return;
        unplugged_ = true;
        replug_at_ = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::max(options_.replug_ms, 0L));
        // The node goes in the same step, so a re-plug due at once cannot
        // come between and lose the new node instead.
        gone = parts_.video;
        parts_.fs.remove(parts_.video_path);
        // The kernel takes the node out of its class folder with it.
        parts_.fs.remove("/sys/class/video4linux" +
                         parts_.video_path.substr(parts_.video_path.rfind('/')));
    }
    // Called without the lock and through the copy, so the old node is the one that vanishes even
    // if another thread has already re-plugged.
    gone->vanish();
}

// No timer runs: the node returns at the first open, readlink or listDirectory after the delay. A
// negative replug_ms means it never returns, and 0 means the next such call brings it back.
void VirtualBoard::replugIfDue() {
    if (options_.replug_ms < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!unplugged_ || replugged_ || std::chrono::steady_clock::now() < replug_at_) return;
    replugged_ = true;
    // The old node is still open in the program, so its number stays taken.
    replugVideoNode(parts_, 1);
    // The constructor shared only the first node's queue, so the new node needs it again, under
    // its present path.
    if (!options_.queue_scope.empty())
        parts_.video->shareQueue(options_.queue_scope + parts_.video_path);
}

// Unplugs at once on request. unplugged_ stays as it was, so this does not start the re-plug
// delay.
void VirtualBoard::removeVideoDevice() {
    std::shared_ptr<VirtualVideoNode> video;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        video = parts_.video;
        if (!video) return;
        parts_.fs.remove(parts_.video_path);
    }
    // The local copy keeps the node alive here, after the lock has been dropped.
    video->vanish();
}

void VirtualBoard::addFile(const std::string& path, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_.fs.addFile(path, content);
}

void VirtualBoard::addSymlink(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_.fs.addSymlink(path, target);
}

// Descriptors already open on the path keep working, since they hold their own device pointer and
// file status.
bool VirtualBoard::removePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return parts_.fs.remove(path);
}

void VirtualBoard::addUnreadableFile(const std::string& path, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_.fs.addUnreadableFile(path, error);
}

size_t VirtualBoard::openDescriptors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_.size();
}

// Falls only through munmap; closing the descriptor a buffer was mapped from leaves the count
// unchanged.
size_t VirtualBoard::liveMappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mappings_.size();
}

uint64_t VirtualBoard::seamCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Turning recording off keeps the entries logged so far, and turning it on again appends to them.
void VirtualBoard::recordCalls(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

std::vector<SeamCallRecord> VirtualBoard::callLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

}  // namespace Kelvora::Virtual
