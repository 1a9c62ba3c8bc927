// The system seam: the one interface through which the library asks the
// operating system for device nodes, control requests, mappings and the
// files of sysfs and procfs. The default implementation forwards to the C
// library; tests and the virtual board install their own.
//
// Every call returns a non-negative value on success and -errno on failure;
// none of them prints anything, since the caller knows the context to report.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kelvora {

class SystemSeam {
public:
    virtual ~SystemSeam() = default;

    // open(2): a descriptor, or -errno.
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    // ioctl(2): the request's non-negative result, or -errno.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // mmap(2): 0 with *addr set, or -errno.
    virtual int mmap(void** addr, size_t length, int prot, int flags, int fd, int64_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
    virtual int fstat(int fd, struct stat* st) = 0;
    // readlink(2): the link's length (at most `size`, no terminator added).
    virtual int readlink(const char* path, char* buf, size_t size) = 0;
    // The names of a directory's entries ("." and ".." included) in the order
    // the directory yields them: 0, or -errno when it cannot be read.
    virtual int listDirectory(const char* path, std::vector<std::string>& names) = 0;
    // Reads at most `max_bytes` of a file into `out` (replacing its contents):
    // 0, or -errno when it cannot be opened or read. On failure `*opened`
    // (when given) says which: true when the file opened but its read
    // failed, as a sysfs attribute whose driver refuses the read does.
    virtual int readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) = 0;
    int readFile(const char* path, std::string& out, size_t max_bytes) {
        return readFile(path, out, max_bytes, nullptr);
    }
    // poll(2) on one descriptor: the events that occurred (POLLIN, and
    // POLLERR or POLLHUP whether asked for or not; never 0), 0 on time-out,
    // or -errno.
    virtual int poll(int fd, short events, int timeout_ms) = 0;

    // Reads the first line of a file into `buf` (at most size - 1 characters,
    // NUL-terminated, newline removed): 0, or -errno when the file cannot be
    // opened or holds nothing.
    int readFirstLine(const char* path, char* buf, size_t size);
};

// The seam that forwards to the C library.
std::shared_ptr<SystemSeam> makeLibcSeam();

// Installs `seam` for every camera constructed afterwards and for the
// exported C helpers (null restores the C library). For tests.
void installSeam(std::shared_ptr<SystemSeam> seam);

// The seam a camera takes when it is constructed: the installed one, else the
// virtual board named by KELVORA_VIRTUAL_CAMERA, else the C library.
std::shared_ptr<SystemSeam> seamForNewCamera();

// The seam of calls made without a camera (the exported C helpers): the
// installed one, else the C library.
std::shared_ptr<SystemSeam> processSeam();

// Installs a seam for the lifetime of a scope.
class ScopedSeam {
public:
    explicit ScopedSeam(std::shared_ptr<SystemSeam> seam) { installSeam(std::move(seam)); }
    ~ScopedSeam() { installSeam(nullptr); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;
};

// A descriptor opened through a seam, closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    UniqueFd(SystemSeam* seam, int fd) : seam_(seam), fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : seam_(o.seam_), fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            seam_ = o.seam_;
            fd_ = o.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor: 0, or the seam's -errno.
    int reset() {
        int rc = 0;
        if (fd_ >= 0 && seam_) rc = seam_->close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    SystemSeam* seam_ = nullptr;
    int fd_ = -1;
};

// A memory mapping made through a seam, unmapped when it goes out of scope.
class MappedRegion {
public:
    MappedRegion() = default;
    MappedRegion(SystemSeam* seam, void* addr, size_t length)
        : seam_(seam), addr_(addr), length_(length) {}
    ~MappedRegion() { reset(); }
    MappedRegion(MappedRegion&& o) noexcept : seam_(o.seam_), addr_(o.addr_), length_(o.length_) {
        o.addr_ = nullptr;
        o.length_ = 0;
    }
    MappedRegion& operator=(MappedRegion&& o) noexcept {
        if (this != &o) {
            reset();
            seam_ = o.seam_;
            addr_ = o.addr_;
            length_ = o.length_;
            o.addr_ = nullptr;
            o.length_ = 0;
        }
        return *this;
    }
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;

    void* data() const { return addr_; }
    size_t size() const { return length_; }
    bool valid() const { return addr_ != nullptr; }
    // Unmaps: 0, or the seam's -errno.
    int reset() {
        int rc = 0;
        if (addr_ && seam_) rc = seam_->munmap(addr_, length_);
        addr_ = nullptr;
        length_ = 0;
        return rc;
    }

private:
    SystemSeam* seam_ = nullptr;
    void* addr_ = nullptr;
    size_t length_ = 0;
};

}  // namespace Kelvora
