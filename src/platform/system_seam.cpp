/*
 * Forwards system calls to the C library, turning errno into negative results, and decides which
 * seam a caller gets. A seam set through installSeam() wins; otherwise processSeam() falls back to
 * one shared C library seam, while seamForNewCamera() tries the virtual board first. The mutex
 * guards the installed pointer alone. Callers leave with their own shared_ptr, so replacing the
 * seam does not destroy one still in use.
 */
#include "platform/system_seam.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/virtual_selection.hpp"

namespace Kelvora {

namespace {

class LibcSeam final : public SystemSeam {
public:
    int open(const char* path, int flags) override {
        int fd;
        do {
            fd = ::open(path, flags | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return fd >= 0 ? fd : -errno;
    }
    // Not retried on EINTR: Linux has already released the descriptor, and a second close could
    // hit a number just given to another thread.
    int close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int rc = ::ioctl(fd, request, arg);
        return rc >= 0 ? rc : -errno;
    }
    int mmap(void** addr, size_t length, int prot, int flags, int fd, int64_t offset) override {
        void* p = ::mmap(nullptr, length, prot, flags, fd, static_cast<off_t>(offset));
        // mmap reports failure as MAP_FAILED, not null; *addr is then left as it was.
        if (p == MAP_FAILED) return -errno;
        *addr = p;
        return 0;
    }
    int munmap(void* addr, size_t length) override {
        return ::munmap(addr, length) == 0 ? 0 : -errno;
    }
    int fstat(int fd, struct stat* st) override { return ::fstat(fd, st) == 0 ? 0 : -errno; }
    int readlink(const char* path, char* buf, size_t size) override {
        ssize_t n = ::readlink(path, buf, size);
        return n >= 0 ? static_cast<int>(n) : -errno;
    }
    int listDirectory(const char* path, std::vector<std::string>& names) override {
        DIR* dir = ::opendir(path);
        if (!dir) return -errno;
        names.clear();
        // readdir returns null both at the end and on an error, so errno must be zero beforehand
        // to tell them apart. It is saved before closedir can change it.
        errno = 0;
        while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
        int err = errno;
        ::closedir(dir);
        return err ? -err : 0;
    }
    int readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) override {
        if (opened) *opened = false;
        int fd = open(path, O_RDONLY);
        if (fd < 0) return fd;
        if (opened) *opened = true;
        out.clear();
        char chunk[4096];
        while (out.size() < max_bytes) {
            // With max_bytes 5000 the first request is for 4096 bytes and, once that is filled,
            // the next is for 904.
            size_t want = std::min(sizeof chunk, max_bytes - out.size());
            ssize_t n = ::read(fd, chunk, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                return -err;
            }
            if (n == 0) break;
            out.append(chunk, static_cast<size_t>(n));
        }
        ::close(fd);
        return 0;
    }
    int poll(int fd, short events, int timeout_ms) override {
        // A signal cuts the wait short; it goes on until the first deadline,
        // so signals arriving faster than the time-out cannot make it endless.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        pollfd p{fd, events, 0};
        int rc, wait = timeout_ms;
        while ((rc = ::poll(&p, 1, wait)) < 0 && errno == EINTR) {
            // A negative time-out waits without limit, so the deadline does not apply.
            if (timeout_ms < 0) continue;
            // Rounded up, so 0.4 ms left waits 1 ms more instead of counting as expired.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return 0;
            wait = static_cast<int>(left.count());
        }
        if (rc < 0) return -errno;
        return rc == 0 ? 0 : p.revents;
    }
};

std::mutex g_seam_mutex;
std::shared_ptr<SystemSeam> g_installed_seam;  // guarded by g_seam_mutex

std::shared_ptr<SystemSeam> libcSeam() {
    static const std::shared_ptr<SystemSeam> seam = makeLibcSeam();
    return seam;
}

}  // namespace

int SystemSeam::readFirstLine(const char* path, char* buf, size_t size) {
    if (size == 0) return -EINVAL;
    buf[0] = '\0';
    std::string text;
    int rc = readFile(path, text, size);
    if (rc < 0) return rc;
    if (text.empty()) return -ENODATA;
    size_t n = text.find('\n');
    if (n == std::string::npos) n = text.size();
    // With size 8, a ten-character line arrives as 8 bytes and is cut to 7, leaving room for the
    // NUL.
    if (n > size - 1) n = size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return 0;
}

std::shared_ptr<SystemSeam> makeLibcSeam() {
    return std::make_shared<LibcSeam>();
}

void installSeam(std::shared_ptr<SystemSeam> seam) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_installed_seam = std::move(seam);
}

std::shared_ptr<SystemSeam> processSeam() {
    {
        std::lock_guard<std::mutex> lock(g_seam_mutex);
        if (g_installed_seam) return g_installed_seam;
    }
    return libcSeam();
}

std::shared_ptr<SystemSeam> seamForNewCamera() {
    {
        std::lock_guard<std::mutex> lock(g_seam_mutex);
        if (g_installed_seam) return g_installed_seam;
    }
    // Called after the lock is released, so building a board does not hold up threads that want
    // the installed seam.
    if (auto seam = virtualSeamFromEnvironment()) return seam;
    return libcSeam();
}

}  // namespace Kelvora
